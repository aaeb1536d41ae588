/* The passkey shim: C entry points between the native services and the platform's passkey facility, and
 * the view functions that hold the native window a system sheet attaches to.
 *
 * Linux has no platform passkeys: this build's shim reports them unsupported. The entry points may be
 * called from any thread; they touch no shared state. */
#ifndef WEXO_SHIM_PASSKEY_H
#define WEXO_SHIM_PASSKEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when this build runs platform passkey ceremonies; 0 on Linux. */
int32_t wexo_passkeys_supported(void);

/* Takes a reference on a native view (a GObject: the toolkit's window) and returns it; null passes through.
 */
void* wexo_view_retain(void* view);
/* Lets go of a reference that wexo_view_retain took, on the main thread; returns at once. Ignores null. */
void wexo_view_release(void* view);

#ifdef __cplusplus
}
#endif

#endif
