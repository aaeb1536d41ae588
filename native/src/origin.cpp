#include "native/src/origin.h"

#include <charconv>

#include "framework/url/url.h"
#include "native/src/constants.h"

namespace wexo_desktop_native::origin {
namespace {

NativeError refuse(std::string_view message) {
  return NativeError::make(ErrorCode::origin_not_allowed, message);
}

// Unicode white space and control characters (C0, DEL and C1).
bool is_space_or_control(char32_t cp) {
  return cp <= 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

enum class Scan { clean, space_or_control, bad_utf8 };

// Walks the text's code points. A white-space or control character decides at once; a byte that is not
// valid UTF-8 is remembered, since the text then is no URL input at all.
Scan scan(std::string_view s) {
  bool bad = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1fU;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0fU;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07U;
    }
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3fU);
    }
    valid = valid && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
            !(cp >= 0xd800 && cp <= 0xdfff);
    if (!valid) {
      bad = true;
      ++i;
      continue;
    }
    if (is_space_or_control(cp)) return Scan::space_or_control;
    i += len;
  }
  return bad ? Scan::bad_utf8 : Scan::clean;
}

}  // namespace

framework::Result<FrameOrigin, NativeError> FrameOrigin::from_frame_url(std::string_view frame_url) {
  if (frame_url.empty()) return framework::fail(refuse("no frame URL"));
  const Scan scanned = scan(frame_url);
  if (scanned == Scan::space_or_control)
    return framework::fail(refuse("frame URL has whitespace or control characters"));
  const auto url = scanned == Scan::clean ? framework::url::parse(frame_url) : std::nullopt;
  if (!url) return framework::fail(refuse("frame URL does not parse"));
  if (url->includes_credentials()) return framework::fail(refuse("frame URL has credentials"));
  const auto& host = url->serialized_host();
  if (!host) return framework::fail(refuse("frame URL has no host"));

  std::string origin_text;
  origin_text.reserve(url->scheme().size() + 3 + host->size() + 6);
  origin_text += url->scheme();
  origin_text += "://";
  origin_text += *host;
  if (const auto port = url->port_number()) {
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, *port).ptr;
    origin_text += ':';
    origin_text.append(digits, end);
  }
  if (origin_text != APP_ORIGIN) return framework::fail(refuse("not the app's own page"));
  return FrameOrigin(std::move(origin_text), std::string(WEB_DOMAIN));
}

}  // namespace wexo_desktop_native::origin
