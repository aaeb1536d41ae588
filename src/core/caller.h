// The caller check of the shell's own page commands, as their rejection.
#pragma once

#include "error_reply.h"
#include "framework/window.h"
#include "native/src/origin.h"

namespace wexo_desktop::core {

// origin::check_caller's answer, its refusal as {code text, message}. Any thread.
ReplyResult<void> check_caller(const framework::Window& window,
                               wexo_desktop_native::origin::CallerWindow which);

}  // namespace wexo_desktop::core
