/* The saved-password shim: C entry points between the native services and the platform's saved-password
 * facility. Linux has no store that the service shares with the app: this build's shim reports it
 * unsupported and answers with kind 2. Any thread; the callback runs on the main thread, once. */
#ifndef WEXO_SHIM_PASSWORD_H
#define WEXO_SHIM_PASSWORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The answer; kinds as the passkey shim's. Pointers are valid only during the callback. */
typedef struct wexo_password_result {
  int32_t kind;
  const char* domain;
  int64_t code;
  const char* message;
  int32_t presented; /* 1 when the sheet was shown */
  const uint8_t* user;
  uint64_t user_length;
  const uint8_t* password;
  uint64_t password_length;
} wexo_password_result;

typedef void (*wexo_password_callback)(void* context, const wexo_password_result* result);

/* 1 when this build can ask for saved passwords; 0 on Linux. */
int32_t wexo_passwords_supported(void);
/* Asks for a saved password that is available at once, over the view's window. */
void wexo_password_get(void* view, void* context, wexo_password_callback callback);
/* As wexo_passkey_cancel. */
void wexo_password_cancel(void* context);

#ifdef __cplusplus
}
#endif

#endif
