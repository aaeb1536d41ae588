// Shell side of the account commands: check the calling page's address as the window's web view holds it
// and hand its verified origin, with the request, to the native side (wexo_desktop_native::bridge).
//
// Any thread unless a function says otherwise; the asynchronous account commands call these on a runtime
// worker, app_connect_take, app_connect_cancel and native_capabilities on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/result.h"
#include "framework/window.h"
#include "native/src/bridge.h"
#include "native/src/error.h"
#include "native/src/origin.h"
#include "native/src/passkey/mod.h"

namespace wexo_desktop::core::bridge {

using wexo_desktop_native::NativeResult;

// The current address of the window's web view, serialised; origin_not_allowed "no frame URL" when the
// web view is gone or its address does not parse.
NativeResult<std::string> page_url(const framework::Window& window);

// The calling page's verified origin: the checks of FrameOrigin::from_frame_url on that serialised address,
// read without serialising it. origin_not_allowed "no frame URL" as page_url, or the checks' refusal.
NativeResult<wexo_desktop_native::origin::FrameOrigin> caller(const framework::Window& window);

// One body per account command. The window is released when the body returns.

// The body of a command whose native side needs the caller's origin and nothing else: `Native` given
// caller(*window), or caller's refusal.
template <NativeResult<framework::Reply> (*Native)(const wexo_desktop_native::origin::FrameOrigin&)>
NativeResult<framework::Reply> with_caller(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return Native(origin);
}

inline constexpr auto app_session_status = &with_caller<wexo_desktop_native::bridge::app_session_status>;
inline constexpr auto app_session_begin = &with_caller<wexo_desktop_native::bridge::app_session_begin>;
// Every text in `request` is wiped before this returns.
NativeResult<framework::Reply> app_session_store(framework::WindowPtr window, nlohmann::json& request);
NativeResult<framework::Reply> app_session_auth(framework::WindowPtr window, const nlohmann::json& request);
inline constexpr auto app_session_clear = &with_caller<wexo_desktop_native::bridge::app_session_clear>;

// The native view that a system sheet attaches to, held until the result is dropped. window_unavailable
// "the window has no native handle", or the backend's refusal of another toolkit's window.
NativeResult<std::unique_ptr<wexo_desktop_native::passkey::Parent>> native_parent(
    const framework::Window& window);

// Reads a request record; a refusal is invalid_request "<command>: <the reader's message>".
template <class R>
NativeResult<R> parse_request(std::string_view command, const nlohmann::json& value) {
  auto read = R::record().read(value);
  if (!read) {
    return framework::fail(wexo_desktop_native::NativeError::make(
        wexo_desktop_native::ErrorCode::invalid_request, std::string(command) + ": " + read.error().message));
  }
  return std::move(*read);
}

inline constexpr auto app_connect_begin = &with_caller<wexo_desktop_native::bridge::app_connect_begin>;
inline constexpr auto app_connect_take = &with_caller<wexo_desktop_native::bridge::app_connect_take>;
inline constexpr auto app_connect_cancel = &with_caller<wexo_desktop_native::bridge::app_connect_cancel>;
NativeResult<framework::Reply> app_connect_open(framework::WindowPtr window, const nlohmann::json& request);
inline constexpr auto native_capabilities = &with_caller<wexo_desktop_native::bridge::native_capabilities>;
// The ceremonies: page address, native view (held until the call ends), origin, request; then the native
// side. They wait for the system's answer: runtime worker only.
NativeResult<framework::Reply> passkey_get(framework::WindowPtr window, const nlohmann::json& request);
NativeResult<framework::Reply> passkey_create(framework::WindowPtr window, const nlohmann::json& request);
NativeResult<framework::Reply> password_get(framework::WindowPtr window);

// Tells the page that a sign-in came back ("app-connect:returned" to window "main"), then brings that window
// back from the minimised state, shows and focuses it. Failures are ignored. Main thread.
void announce_connect_return(framework::App& app);

}  // namespace wexo_desktop::core::bridge
