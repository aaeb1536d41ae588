// Shell side of the account commands: read the calling page's address from the window and hand it, with
// the request, to the native side (wexo_desktop_native::bridge).
//
// Any thread; the account commands call these on a runtime worker.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "framework/ipc.h"
#include "framework/result.h"
#include "framework/window.h"
#include "native/src/error.h"

namespace wexo_desktop::core::bridge {

using wexo_desktop_native::NativeResult;

// The current address of the window's web view, serialised; origin_not_allowed "no frame URL" when the
// web view is gone or its address does not parse.
NativeResult<std::string> page_url(const framework::Window& window);

// One body per account command. The window is released when the body returns.
NativeResult<framework::Reply> app_session_status(framework::WindowPtr window);
NativeResult<framework::Reply> app_session_begin(framework::WindowPtr window);
// Every text in `request` is wiped before this returns.
NativeResult<framework::Reply> app_session_store(framework::WindowPtr window, nlohmann::json& request);
NativeResult<framework::Reply> app_session_auth(framework::WindowPtr window, const nlohmann::json& request);
NativeResult<framework::Reply> app_session_clear(framework::WindowPtr window);

}  // namespace wexo_desktop::core::bridge
