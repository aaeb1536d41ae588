// Strict UTF-8 decoding and the few character classes several modules test.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace framework::utf8 {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// Decodes the well-formed sequence at s[i] (shortest form, no surrogates, at most U+10FFFF); nullopt when
// the bytes there are not one.
inline std::optional<CodePoint> decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return CodePoint{c, 1};
  std::size_t len;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1fU;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0fU;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07U;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3fU);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return std::nullopt;
  return CodePoint{cp, len};
}

inline bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = decode(s, i);
    if (!cp) return false;
    i += cp->length;
  }
  return true;
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string make_valid(std::string_view s);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// C0 controls, DEL and C1 controls.
constexpr bool is_control(char32_t cp) {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

}  // namespace framework::utf8
