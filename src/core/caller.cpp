/*
 * Turns the native caller check's refusal into the shell's error reply, its code as text and its
 * message moved over.
 */
#include "core/caller.h"

namespace wexo_desktop::core {

ReplyResult<void> check_caller(const framework::Window& window,
                               wexo_desktop_native::origin::CallerWindow which) {
  auto checked = wexo_desktop_native::origin::check_caller(window, which);
  if (!checked) {
    auto& error = checked.error();
    return framework::fail(ErrorReply{std::string(code_text(error.code)), std::move(error.message)});
  }
  return {};
}

}  // namespace wexo_desktop::core
