// The Linux passkey shim: no platform passkeys. Ceremonies answer once, on the main thread, with kind 2; the
// view is held until then. Views are GObjects released on the main thread.
#include <glib-object.h>

#include "native/shim/linux_answer.h"
#include "native/shim/passkey.h"

namespace {

struct PasskeyAnswer {
  void* view;
  void* context;
  wexo_passkey_callback callback;
};

constexpr const char* NOT_SUPPORTED = "passkeys are not supported on this platform";

}  // namespace

extern "C" {

int32_t wexo_passkeys_supported(void) {
  return 0;
}

void* wexo_view_retain(void* view) {
  return view != nullptr ? g_object_ref(view) : nullptr;
}

void wexo_view_release(void* view) {
  if (view == nullptr) return;
  wexo_shim::on_main([view] { g_object_unref(view); });
}

void wexo_passkey_register(void* view, const char*, const uint8_t*, uint64_t, const uint8_t*, uint64_t,
                           const char*, const char*, const wexo_bytes*, uint64_t, const uint8_t*, uint64_t,
                           void* context, wexo_passkey_callback callback) {
  PasskeyAnswer answer{wexo_view_retain(view), context, callback};
  wexo_shim::queue_on_main(
      [answer] {
        wexo_passkey_result result{};
        result.kind = WEXO_RESULT_NOT_SUPPORTED;
        result.message = NOT_SUPPORTED;
        result.prf_supported = -1;
        answer.callback(answer.context, &result);
        if (answer.view != nullptr) g_object_unref(answer.view);
      },
      [answer] {
        // The main loop is gone: no record, and the view is let go here.
        answer.callback(answer.context, nullptr);
        if (answer.view != nullptr) g_object_unref(answer.view);
      });
}

void wexo_passkey_assert(void* view, const char* rp_id, const uint8_t* challenge, uint64_t challenge_length,
                         const wexo_bytes*, uint64_t, const uint8_t*, uint64_t, void* context,
                         wexo_passkey_callback callback) {
  wexo_passkey_register(view, rp_id, challenge, challenge_length, nullptr, 0, nullptr, nullptr, nullptr, 0,
                        nullptr, 0, context, callback);
}

// Every ceremony has answered, or is about to, by itself.
void wexo_passkey_cancel(void*) {}

}  // extern "C"
