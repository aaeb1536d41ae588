// The Linux passkey shim: no platform passkeys; views are GObjects released on the main thread.
#include <glib-object.h>

#include "native/shim/passkey.h"

extern "C" {

int32_t wexo_passkeys_supported(void) {
  return 0;
}

void* wexo_view_retain(void* view) {
  return view != nullptr ? g_object_ref(view) : nullptr;
}

void wexo_view_release(void* view) {
  if (view == nullptr) return;
  // Runs at once on the thread that owns the main context, else queued there.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer object) -> gboolean {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      view, nullptr);
}

}  // extern "C"
