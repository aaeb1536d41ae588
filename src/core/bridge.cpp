#include "core/bridge.h"

#include "framework/url/url.h"
#include "framework/wipe.h"
#include "native/src/bridge.h"

namespace wexo_desktop::core::bridge {

using wexo_desktop_native::ErrorCode;
using wexo_desktop_native::NativeError;

NativeResult<std::string> page_url(const framework::Window& window) {
  auto no_frame_url = [] {
    return framework::fail(NativeError::make(ErrorCode::origin_not_allowed, "no frame URL"));
  };
  auto address = window.url();
  if (!address) return no_frame_url();
  auto parsed = framework::url::parse(*address);
  if (!parsed) return no_frame_url();
  return parsed->href();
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

}  // namespace wexo_desktop::core::bridge
