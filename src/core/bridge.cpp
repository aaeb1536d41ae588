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

NativeResult<std::string> page_url(const framework::Window& window) {
  auto no_frame_url = [] {
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  };
  const auto page = window.page();
  if (!page || !page->parsed) return no_frame_url();
  return page->parsed->href();
}

NativeResult<framework::Reply> app_session_status(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_session_status(url);
}

NativeResult<framework::Reply> app_session_begin(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_session_begin(url);
}

NativeResult<framework::Reply> app_session_store(framework::WindowPtr window, nlohmann::json& request) {
  auto url = page_url(*window);
  if (!url) {
    framework::wipe_strings(request);
    return framework::fail(std::move(url).error());
  }
  return wexo_desktop_native::bridge::app_session_store(*url, request);
}

NativeResult<framework::Reply> app_session_auth(framework::WindowPtr window, const nlohmann::json& request) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_session_auth(url, request);
}

NativeResult<framework::Reply> app_session_clear(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_session_clear(url);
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
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_connect_begin(url);
}

NativeResult<framework::Reply> app_connect_take(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_connect_take(url);
}

NativeResult<framework::Reply> app_connect_cancel(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::app_connect_cancel(url);
}

NativeResult<framework::Reply> app_connect_open(framework::WindowPtr window, const nlohmann::json& request) {
  auto url = TRY(page_url(*window));
  auto parent = TRY(native_parent(*window));  // released when the call ends, whatever the outcome
  auto origin = TRY(wexo_desktop_native::origin::FrameOrigin::from_frame_url(url));
  auto read = TRY(
      parse_request<wexo_desktop_native::session::connect::ConnectOpenRequest>("app_connect_open", request));
  return wexo_desktop_native::bridge::app_connect_open(origin, *parent, read);
}

NativeResult<framework::Reply> native_capabilities(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  return wexo_desktop_native::bridge::native_capabilities(url);
}

NativeResult<framework::Reply> passkey_get(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  auto url = TRY(page_url(*window));
  auto parent = TRY(native_parent(*window));
  auto origin = TRY(wexo_desktop_native::origin::FrameOrigin::from_frame_url(url));
  auto read = TRY(parse_request<passkey::PasskeyGetRequest>("passkey_get", request));
  return passkey::get(origin, *parent, read);
}

NativeResult<framework::Reply> passkey_create(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  auto url = TRY(page_url(*window));
  auto parent = TRY(native_parent(*window));
  auto origin = TRY(wexo_desktop_native::origin::FrameOrigin::from_frame_url(url));
  auto read = TRY(parse_request<passkey::PasskeyCreateRequest>("passkey_create", request));
  return passkey::create(origin, *parent, read);
}

NativeResult<framework::Reply> password_get(framework::WindowPtr window) {
  auto url = TRY(page_url(*window));
  auto parent = TRY(native_parent(*window));
  auto origin = TRY(wexo_desktop_native::origin::FrameOrigin::from_frame_url(url));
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
