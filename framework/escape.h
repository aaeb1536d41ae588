// The backslash forms that JSON strings (json_writer) and the reader's quoted texts write alike. Pure; any
// thread.
#pragma once

#include <string_view>

namespace framework {

// The two-character form of `"`, `\`, line feed, carriage return and tab ("\\n" for a line feed); empty for
// every other byte, which each format writes its own way.
constexpr std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace framework
