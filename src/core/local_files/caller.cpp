// The caller check of the shared-folder commands.
#include "core/caller.h"
#include "core/local_files/mod.h"

namespace wexo_desktop::core::local_files {

ReplyResult<void> main_window_page(const framework::Window& window) {
  return core::check_caller(window, wexo_desktop_native::origin::CallerWindow::main);
}

}  // namespace wexo_desktop::core::local_files
