/*
 * Connects a window's calls to the native account services. Each entry first derives the caller's
 * frame origin from the web view's parsed page address, then hands that origin and the request to
 * the native bridge, passkey or password code. The connect-open and passkey ceremonies also need
 * the window's native parent and a request read into its typed form, taken in that order, with the
 * first failure ending the call. announce_connect_return tells the main page that a connect flow
 * came back and brings that window forward.
 */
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

namespace {

// The web view's address, held with its parse; origin_not_allowed "no frame URL" when the web view is gone or
// its address does not parse.
NativeResult<std::shared_ptr<const framework::PageAddress>> parsed_page(const framework::Window& window) {
  // A missing page, meaning the web view is gone, and an address that did not parse give the same
  // origin_not_allowed error.
  auto page = window.page();
  if (!page || !page->parsed)
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  return page;
}

}  // namespace

NativeResult<std::string> page_url(const framework::Window& window) {
  const auto page = TRY(parsed_page(window));
  return page->parsed->href();
}

NativeResult<FrameOrigin> caller(const framework::Window& window) {
  const auto page = TRY(parsed_page(window));
  return FrameOrigin::from_url(*page->parsed);
}

// The request is taken by mutable reference. When the origin fails, its strings are zeroed here
// before the error returns; otherwise the native store receives it.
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

NativeResult<std::unique_ptr<wexo_desktop_native::passkey::Parent>> native_parent(
    const framework::Window& window) {
  // The parent is built from the OS handle by the passkey backend and owned by the returned
  // unique_ptr.
  auto handle = window.native_handle();
  if (!handle) {
    return framework::fail(
        NativeError::make(ErrorCode::window_unavailable, "the window has no native handle"));
  }
  return wexo_desktop_native::passkey::backend().parent_from(*handle);
}

namespace {

// A ceremony's steps in order: the caller's origin, the native view (held until the call ends), the request
// read as `Request`; then `Native` with all three.
template <class Request, auto Native>
NativeResult<framework::Reply> ceremony(const framework::Window& window, std::string_view command,
                                        const nlohmann::json& request) {
  // Checking the origin first means a call from an unknown page fails with origin_not_allowed
  // before any native view is taken or the request is read. The parent stays alive until Native
  // returns.
  auto origin = TRY(caller(window));
  auto parent = TRY(native_parent(window));
  auto read = TRY(parse_request<Request>(command, request));
  return Native(origin, *parent, read);
}

}  // namespace

NativeResult<framework::Reply> app_connect_open(framework::WindowPtr window, const nlohmann::json& request) {
  return ceremony<wexo_desktop_native::session::connect::ConnectOpenRequest,
                  wexo_desktop_native::bridge::app_connect_open>(*window, "app_connect_open", request);
}

NativeResult<framework::Reply> passkey_get(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  return ceremony<passkey::PasskeyGetRequest, passkey::get>(*window, "passkey_get", request);
}

NativeResult<framework::Reply> passkey_create(framework::WindowPtr window, const nlohmann::json& request) {
  namespace passkey = wexo_desktop_native::passkey;
  return ceremony<passkey::PasskeyCreateRequest, passkey::create>(*window, "passkey_create", request);
}

// Password lookup needs the same origin and native parent as a ceremony, but takes no request.
NativeResult<framework::Reply> password_get(framework::WindowPtr window) {
  auto origin = TRY(caller(*window));
  auto parent = TRY(native_parent(*window));
  return wexo_desktop_native::password::get(origin, *parent);
}

void announce_connect_return(framework::App& app) {
  // The event goes out first, even when the main window cannot be found. Each window step's result
  // is ignored, so one failing step does not stop the next.
  app.emit_to("main", "app-connect:returned", nlohmann::json());
  auto main = app.window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace wexo_desktop::core::bridge
