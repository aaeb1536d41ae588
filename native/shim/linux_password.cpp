// The Linux saved-password shim: no shared saved-password store. A request answers once, on the main
// thread, with kind 2; the view is held until then.
#include <glib-object.h>

#include "native/shim/linux_answer.h"
#include "native/shim/passkey.h"
#include "native/shim/password.h"

extern "C" {

int32_t wexo_passwords_supported(void) {
  return 0;
}

void wexo_password_get(void* view, void* context, wexo_password_callback callback) {
  void* held = wexo_view_retain(view);
  wexo_shim::queue_on_main(
      [held, context, callback] {
        wexo_password_result result{};
        result.kind = WEXO_RESULT_NOT_SUPPORTED;
        result.message = "saved passwords are not available on this platform";
        callback(context, &result);
        if (held != nullptr) g_object_unref(held);
      },
      [held, context, callback] {
        // The main loop is gone: no record, and the view is let go here.
        callback(context, nullptr);
        if (held != nullptr) g_object_unref(held);
      });
}

void wexo_password_cancel(void*) {}

}  // extern "C"
