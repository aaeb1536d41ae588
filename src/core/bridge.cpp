#include "core/bridge.h"

#include "framework/wipe.h"
#include "native/src/bridge.h"
#include "native/src/passkey/mod.h"
#include "native/src/password/mod.h"
#include "native/src/session/connect.h"
#include "native/src/util.h"

namespace wexo_desktop::core::bridge {

using wexo_desktop_native::ErrorCode;
using wexo_desktop_native::NativeError;
using wexo_desktop_native::origin::FrameOrigin;

NativeResult<std::string> page_url(const framework::Window& window) {
  auto no_frame_url = [] {
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  };
  const auto page = window.page();
  if (!page || !page->parsed) return no_frame_url();
  return page->parsed->href();
}

NativeResult<FrameOrigin> caller(const framework::Window& window) {
  const auto page = window.page();
  if (!page || !page->parsed)
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  return FrameOrigin::from_url(*page->parsed);
}

NativeResult<framework::Reply> app_session_status(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_session_status(origin);
}

NativeResult<framework::Reply> app_session_begin(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_session_begin(origin);
}

NativeResult<framework::Reply> app_session_store(framework::WindowPtr window, nlohmann::json& request) {
  auto origin = caller(*window);
  if (!origin) {
    framework::wipe_strings(request);
    return framework::fail(std::move(origin).error());
  }
  return wexo_desktop_native::bridge::app_session_store(*origin, request);
}

NativeResult<framework::Reply> app_session_auth(framework::WindowPtr window, const nlohmann::json& request) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_session_auth(origin, request);
}

NativeResult<framework::Reply> app_session_clear(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_session_clear(origin);
}

NativeResult<std::unique_ptr<wexo_desktop_native::passkey::Parent>> native_parent(
    const framework::Window& window) {
  auto handle = window.native_handle();
  if (!handle) {
    return framework::fail(
        NativeError::make(ErrorCode::window_unavailable, "the window has no native handle"));
  }
  return wexo_desktop_native::passkey::backend().parent_from(*handle);
}

NativeResult<framework::Reply> app_connect_begin(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_connect_begin(origin);
}

NativeResult<framework::Reply> app_connect_take(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_connect_take(origin);
}

NativeResult<framework::Reply> app_connect_cancel(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::app_connect_cancel(origin);
}

NativeResult<framework::Reply> app_connect_open(framework::WindowPtr window, const nlohmann::json& request) {
  auto origin = TRY(caller(*window));
  auto parent = TRY(native_parent(*window));  // released when the call ends, whatever the outcome
  auto read = TRY(
      parse_request<wexo_desktop_native::session::connect::ConnectOpenRequest>("app_connect_open", request));
  return wexo_desktop_native::bridge::app_connect_open(origin, *parent, read);
}

NativeResult<framework::Reply> native_capabilities(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  return wexo_desktop_native::bridge::native_capabilities(origin);
}

NativeResult<framework::Reply> passkey_get(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  auto origin = TRY(caller(*window));
  auto parent = TRY(native_parent(*window));
  auto read = TRY(parse_request<passkey::PasskeyGetRequest>("passkey_get", request));
  return passkey::get(origin, *parent, read);
}

NativeResult<framework::Reply> passkey_create(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  auto origin = TRY(caller(*window));
  auto parent = TRY(native_parent(*window));
  auto read = TRY(parse_request<passkey::PasskeyCreateRequest>("passkey_create", request));
  return passkey::create(origin, *parent, read);
}

NativeResult<framework::Reply> password_get(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  auto parent = TRY(native_parent(*window));
  return wexo_desktop_native::password::get(origin, *parent);
}

void announce_connect_return(framework::App& app) {
  app.emit_to("main", "app-connect:returned", nlohmann::json());
  auto main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace wexo_desktop::core::bridge
