/*
 * Replaces ill-formed UTF-8 with U+FFFD. Well-formed stretches are copied in bulk only when a bad
 * sequence is met or at the end.
 */
#include "framework/utf8.h"

namespace framework::utf8 {

std::string make_valid(std::string_view s, Replace replace) {
  std::string out;
  out.reserve(s.size());
  std::size_t kept = 0;  // where the well-formed stretch not yet copied begins
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint cp = decode(s, i);
    if (cp.valid) {
      i += cp.length;
      continue;
    }
    out.append(s, kept, i - kept);
    out += "\xEF\xBF\xBD";
    // For a truncated "\xE2\x82", each_subpart skips both bytes and writes one U+FFFD; each_byte
    // skips one byte, so 0x82 is replaced as well, giving two.
    i += replace == Replace::each_subpart ? cp.length : 1;
    kept = i;
  }
  out.append(s, kept, s.size() - kept);
  return out;
}

}  // namespace framework::utf8
