/* The passkey shim: C entry points between the native services and the platform's passkey facility, and
 * the view functions that hold the native window a system sheet attaches to.
 *
 * Linux has no platform passkeys: this build's shim reports them unsupported and answers every ceremony
 * with kind 2. The entry points may be called from any thread: they copy their arguments and queue the work
 * on the main thread, where the callback runs, exactly once per ceremony entry call. */
#ifndef WEXO_SHIM_PASSKEY_H
#define WEXO_SHIM_PASSKEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte range; lists are consecutive pairs with a count. */
typedef struct wexo_bytes {
  const uint8_t* bytes;
  uint64_t length;
} wexo_bytes;

enum {
  WEXO_RESULT_OK = 0,
  WEXO_RESULT_SYSTEM_ERROR = 1,
  WEXO_RESULT_NOT_SUPPORTED = 2,
  WEXO_RESULT_NO_WINDOW = 3,
  WEXO_RESULT_MISSING_INPUT = 4,
};

/* One ceremony's answer. Zero-filled before anything is written; a missing byte field is null with length 0.
 * Every pointer is valid only during the callback. */
typedef struct wexo_passkey_result {
  int32_t kind;        /* WEXO_RESULT_* */
  const char* domain;  /* error domain (kind 1), may be null */
  int64_t code;        /* error code (kind 1) */
  const char* message; /* error text (kinds 1 to 4), may be null */
  wexo_bytes credential_id;
  wexo_bytes client_data; /* the raw client data JSON */
  wexo_bytes attestation_object;
  wexo_bytes authenticator_data;
  wexo_bytes signature;
  wexo_bytes user_id;
  int32_t attachment;    /* 0 unknown, 1 platform, 2 cross-platform */
  int32_t prf_supported; /* -1 unknown, 0 no, 1 yes (registration only) */
  wexo_bytes prf_first;
} wexo_passkey_result;

typedef void (*wexo_passkey_callback)(void* context, const wexo_passkey_result* result);

/* 1 when this build runs platform passkey ceremonies; 0 on Linux. */
int32_t wexo_passkeys_supported(void);

/* Takes a reference on a native view (a GObject: the toolkit's window) and returns it; null passes through.
 */
void* wexo_view_retain(void* view);
/* Lets go of a reference that wexo_view_retain took, on the main thread; returns at once. Ignores null. */
void wexo_view_release(void* view);

/* Registers a platform passkey with user verification and the PRF extension (salt), excluding the ids. */
void wexo_passkey_register(void* view, const char* rp_id, const uint8_t* challenge, uint64_t challenge_length,
                           const uint8_t* user_id, uint64_t user_id_length, const char* user_name,
                           const char* display_name, const wexo_bytes* excluded, uint64_t excluded_count,
                           const uint8_t* prf_salt, uint64_t prf_salt_length, void* context,
                           wexo_passkey_callback callback);
/* Asserts with a platform passkey among the allowed ids (any when none); a salt length of 0 asks no PRF. */
void wexo_passkey_assert(void* view, const char* rp_id, const uint8_t* challenge, uint64_t challenge_length,
                         const wexo_bytes* allowed, uint64_t allowed_count, const uint8_t* prf_salt,
                         uint64_t prf_salt_length, void* context, wexo_passkey_callback callback);
/* Asks the ceremony of `context` to end; it then answers as a cancelled one. Queued on the main thread; a
 * context that has already answered is ignored. */
void wexo_passkey_cancel(void* context);

#ifdef __cplusplus
}
#endif

#endif
