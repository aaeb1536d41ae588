// The caller check of the shared-folder commands.
#include "core/local_files/mod.h"
#include "native/src/origin.h"

namespace wexo_desktop::core::local_files {

ReplyResult<void> main_window_page(const framework::Window& window) {
  const auto refuse = [](const char* message) {
    return framework::fail(ErrorReply{"origin_not_allowed", message});
  };
  if (window.label() != "main") return refuse("not the main window");
  auto url = window.url();
  if (!url) return refuse("no frame URL");
  if (!wexo_desktop_native::origin::FrameOrigin::from_frame_url(*url))
    return refuse("not the app's own page");
  return {};
}

}  // namespace wexo_desktop::core::local_files
