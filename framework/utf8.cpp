#include "framework/utf8.h"

namespace framework::utf8 {

std::string make_valid(std::string_view s, Replace replace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = decode(s, i);
    if (cp.valid) {
      out.append(s, i, cp.length);
      i += cp.length;
    } else {
      out += "\xEF\xBF\xBD";
      i += replace == Replace::each_subpart ? cp.length : 1;
    }
  }
  return out;
}

}  // namespace framework::utf8
