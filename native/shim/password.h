/* The saved-password shim: C entry points between the native services and the platform's saved-password
 * facility. Linux has no store that the service shares with the app: this build's shim reports it
 * unsupported. Any thread. */
#ifndef WEXO_SHIM_PASSWORD_H
#define WEXO_SHIM_PASSWORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when this build can ask for saved passwords; 0 on Linux. */
int32_t wexo_passwords_supported(void);

#ifdef __cplusplus
}
#endif

#endif
