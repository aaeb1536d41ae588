#include "framework/utf8.h"

namespace framework::utf8 {

std::string make_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto cp = decode(s, i)) {
      out.append(s, i, cp->length);
      i += cp->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace framework::utf8
