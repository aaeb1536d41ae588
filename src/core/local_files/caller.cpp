// The caller check of the shared-folder commands.
#include "core/local_files/mod.h"
#include "native/src/origin.h"

namespace wexo_desktop::core::local_files {

ReplyResult<void> main_window_page(const framework::Window& window) {
  namespace origin = wexo_desktop_native::origin;
  auto checked = origin::check_caller(window, origin::CallerWindow::main);
  if (!checked) {
    auto& error = checked.error();
    return framework::fail(ErrorReply{std::string(code_text(error.code)), std::move(error.message)});
  }
  return {};
}

}  // namespace wexo_desktop::core::local_files
