// Internals shared by the URL parser's source files: scheme kinds, code-point classes, percent-encoding
// and host parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/url/url.h"

namespace framework::url::detail {

enum class SchemeType : std::uint8_t { other, http, https, ws, wss, ftp, file };

// Scheme text (already lower case) to its kind; `other` for every non-special scheme.
inline SchemeType scheme_type(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return SchemeType::ws;
      break;
    case 3:
      if (s == "wss") return SchemeType::wss;
      if (s == "ftp") return SchemeType::ftp;
      break;
    case 4:
      if (s == "http") return SchemeType::http;
      if (s == "file") return SchemeType::file;
      break;
    case 5:
      if (s == "https") return SchemeType::https;
      break;
    default:
      break;
  }
  return SchemeType::other;
}

// The special schemes' default ports; 0 for none.
inline std::uint16_t default_port(SchemeType t) {
  switch (t) {
    case SchemeType::http:
    case SchemeType::ws:
      return 80;
    case SchemeType::https:
    case SchemeType::wss:
      return 443;
    case SchemeType::ftp:
      return 21;
    default:
      return 0;
  }
}

// Percent-encode sets, one bit each in the table below. Each set includes the ones it builds on.
enum EncodeSet : std::uint8_t {
  C0_CONTROL = 1,
  FRAGMENT = 2,
  QUERY = 4,
  SPECIAL_QUERY = 8,
  PATH = 16,
  USERINFO = 32,
};

// Other byte classes, in a second table.
enum ByteClass : std::uint8_t {
  ALPHA = 1,
  DIGIT = 2,
  HEX = 4,
  SCHEME_CHAR = 8,        // alphanumeric, "+", "-", "."
  FORBIDDEN_HOST = 16,    // forbidden host code points
  FORBIDDEN_DOMAIN = 32,  // forbidden domain code points (ASCII part)
  C0_OR_SPACE = 64,       // trimmed from both ends of the input
  TAB_OR_NEWLINE = 128,
};

// How the ASCII fast path of domain parsing treats a byte.
enum DomainByte : std::uint8_t { DOMAIN_PLAIN, DOMAIN_UPPER, DOMAIN_FORBIDDEN, DOMAIN_SLOW };

// Bytes that end or structure an authority: "/", "?", "#", "\\", "@", "[", "]", ":".
inline constexpr std::uint8_t AUTHORITY_MARK = 1;

struct Tables {
  std::array<std::uint8_t, 256> encode{};
  std::array<std::uint8_t, 256> cls{};
  std::array<std::uint8_t, 256> authority{};
  std::array<std::uint8_t, 256> domain{};
};

constexpr Tables make_tables() {
  Tables t;
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    std::uint8_t e = 0;
    if (c < 0x20 || c > 0x7e) e |= C0_CONTROL;
    if (e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') e |= FRAGMENT;
    if ((e & C0_CONTROL) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') e |= QUERY;
    if ((e & QUERY) || c == '\'') e |= SPECIAL_QUERY;
    if ((e & QUERY) || c == '?' || c == '`' || c == '{' || c == '}') e |= PATH;
    if ((e & PATH) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
        c == '|')
      e |= USERINFO;
    t.encode[c] = e;

    std::uint8_t k = 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha) k |= ALPHA;
    if (digit) k |= DIGIT;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= HEX;
    if (alpha || digit || c == '+' || c == '-' || c == '.') k |= SCHEME_CHAR;
    const bool host = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
                      c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
                      c == ']' || c == '^' || c == '|';
    if (host) k |= FORBIDDEN_HOST;
    if (host || c < 0x20 || c == '%' || c == 0x7f) k |= FORBIDDEN_DOMAIN;
    if (c <= 0x20) k |= C0_OR_SPACE;
    if (c == '\t' || c == '\n' || c == '\r') k |= TAB_OR_NEWLINE;
    t.cls[c] = k;

    if (c == '/' || c == '?' || c == '#' || c == '\\' || c == '@' || c == '[' || c == ']' || c == ':')
      t.authority[c] = AUTHORITY_MARK;
    if (c == '%' || c >= 0x80)
      t.domain[c] = DOMAIN_SLOW;
    else if (k & FORBIDDEN_DOMAIN)
      t.domain[c] = DOMAIN_FORBIDDEN;
    else if (c >= 'A' && c <= 'Z')
      t.domain[c] = DOMAIN_UPPER;
  }
  return t;
}

inline constexpr Tables TABLES = make_tables();

inline bool in_set(char c, std::uint8_t set) {
  return (TABLES.encode[static_cast<unsigned char>(c)] & set) != 0;
}
inline bool is_class(char c, std::uint8_t k) {
  return (TABLES.cls[static_cast<unsigned char>(c)] & k) != 0;
}
inline bool is_authority_mark(char c) {
  return TABLES.authority[static_cast<unsigned char>(c)] != 0;
}
inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// The value of a hex digit; -1 for any other byte.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when s holds a tab, line feed or carriage return. Eight bytes at a time: a word without any byte
// below 0x0e needs no closer look.
inline bool has_tab_or_newline(std::string_view s) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, s.data() + i, 8);
    if (((w - ONES * 0x0e) & ~w & HIGHS) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (is_class(s[k], TAB_OR_NEWLINE)) return true;
  }
  for (; i < s.size(); ++i)
    if (is_class(s[i], TAB_OR_NEWLINE)) return true;
  return false;
}

// Appends in to out, percent-encoding every byte in the given set (UTF-8 input encodes per byte).
void append_encoded(std::string& out, std::string_view in, std::uint8_t set);

// The host parser. On success writes the serialised host and its kind; false on failure.
bool parse_host(std::string_view input, bool not_special, std::string& out, HostKind& kind);

// Domain to ASCII for a domain that is not plain ASCII (or has a "xn--" label): UTS 46 ToASCII through
// libidn2. False on failure.
bool domain_to_ascii_idna(std::string_view domain, std::string& out);

}  // namespace framework::url::detail
