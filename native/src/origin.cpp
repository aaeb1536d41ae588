#include "native/src/origin.h"

#include "framework/url/url.h"
#include "framework/utf8.h"
#include "native/src/constants.h"

namespace wexo_desktop_native::origin {
namespace {

constexpr std::string_view MAIN_WINDOW = "main";

NativeError refuse(std::string_view message) {
  return NativeError::make(ErrorCode::origin_not_allowed, message);
}

enum class Scan { clean, space_or_control, bad_utf8 };

// Walks the text's code points. A white-space or control character decides at once; a byte that is not
// valid UTF-8 is remembered, since the text then is no URL input at all.
Scan scan(std::string_view s) {
  bool bad = false;
  for (const auto& cp : framework::utf8::code_points(s)) {
    if (!cp.valid)
      bad = true;
    else if (framework::utf8::is_white_space(cp.value) || framework::utf8::is_control(cp.value))
      return Scan::space_or_control;
  }
  return bad ? Scan::bad_utf8 : Scan::clean;
}

// The checks of the address text itself; true when the text may be read as URL input at all.
NativeResult<bool> check_text(std::string_view frame_url) {
  if (frame_url.empty()) return framework::fail(refuse("no frame URL"));
  const Scan scanned = scan(frame_url);
  if (scanned == Scan::space_or_control)
    return framework::fail(refuse("frame URL has whitespace or control characters"));
  return scanned == Scan::clean;
}

// The checks of the parsed address; nullptr when it does not parse.
framework::Result<void, NativeError> check_url(const framework::url::Url* url) {
  if (!url) return framework::fail(refuse("frame URL does not parse"));
  if (url->includes_credentials()) return framework::fail(refuse("frame URL has credentials"));
  if (!url->serialized_host()) return framework::fail(refuse("frame URL has no host"));
  if (!url->has_origin(APP_ORIGIN)) return framework::fail(refuse("not the app's own page"));
  return {};
}

}  // namespace

NativeResult<FrameOrigin> FrameOrigin::from_frame_url(std::string_view frame_url) {
  const bool clean = TRY(check_text(frame_url));
  const auto url = clean ? framework::url::parse(frame_url) : std::nullopt;
  TRY(check_url(url ? &*url : nullptr));
  return FrameOrigin(std::string(APP_ORIGIN), std::string(WEB_DOMAIN));
}

NativeResult<FrameOrigin> FrameOrigin::from_page(const framework::PageAddress& page) {
  const bool clean = TRY(check_text(page.text));
  TRY(check_url(clean && page.parsed ? &*page.parsed : nullptr));
  return FrameOrigin(std::string(APP_ORIGIN), std::string(WEB_DOMAIN));
}

NativeResult<FrameOrigin> FrameOrigin::from_url(const framework::url::Url& url) {
  TRY(check_url(&url));
  return FrameOrigin(std::string(APP_ORIGIN), std::string(WEB_DOMAIN));
}

framework::Result<void, NativeError> check_caller(const framework::Window& window, CallerWindow which) {
  if (which == CallerWindow::main && window.label() != MAIN_WINDOW)
    return framework::fail(refuse("not the main window"));
  const auto page = window.page();
  if (!page) return framework::fail(refuse("no frame URL"));
  if (!FrameOrigin::from_page(*page)) return framework::fail(refuse("not the app's own page"));
  return {};
}

}  // namespace wexo_desktop_native::origin
