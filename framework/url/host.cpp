// Host parsing: IPv6 in brackets, opaque hosts of non-special URLs, domains (with IPv4 when the last label
// is a number), and the percent-encoding helpers they share with the parser.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/hex.h"
#include "framework/url/detail.h"
#include "framework/utf8.h"

namespace framework::url::detail {
namespace {


// ---- IPv4 ----

// One dotted part: decimal, octal ("0" prefix) or hexadecimal ("0x"). Values above 2^32 saturate, which is
// enough to fail every later range check. False on failure.
bool parse_ipv4_number(std::string_view in, std::uint64_t& value) {
  if (in.empty()) return false;
  unsigned radix = 10;
  // Only a part of two or more characters takes a prefix, so "0" stays decimal, "010" is octal 8,
  // and "0x" alone reads as 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return false;
    // Once the value is past 0xffffffff it stops growing, so it stays below 2^37 and cannot
    // overflow.
    if (value <= 0xffffffffULL) value = value * radix + static_cast<unsigned>(d);
  }
  return true;
}

// True when the domain's last label (ignoring one trailing dot) is a number, so the domain must be IPv4.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_class(c, DIGIT);
  if (digits) return true;
  // A last label of "0x" followed only by hex digits, including none, also counts.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_class(c, HEX)) return false;
    return true;
  }
  return false;
}

bool parse_ipv4(std::string_view in, std::uint32_t& address) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);  // one trailing dot is allowed
  for (;;) {
    // This is reached only when a fifth part follows, so "1.2.3.4.5" fails.
    if (count == 4) return false;
    const auto dot = in.find('.');
    if (!parse_ipv4_number(in.substr(0, dot), numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  // The last part fills the bytes the other parts leave: with three parts it must be below 2^16,
  // with one part below 2^32.
  if (numbers[count - 1] >= (1ULL << (8 * (5 - count)))) return false;
  std::uint64_t v = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

void serialize_ipv4(std::uint32_t a, std::string& out) {
  out.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xff);
    if (shift) out += '.';
  }
}

// ---- IPv6 ----

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
  address.fill(0);
  std::size_t piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // A leading "::" skips one piece and marks compression there, so "::1" first stores 1 in piece
    // 1 and later moves it to piece 7.
    compress = static_cast<int>(++piece);
  }
  while (p < n) {
    if (piece == 8) return false;
    // A colon at the start of a piece means the previous piece ended with "::"; a second "::"
    // fails.
    if (in[p] == ':') {
      if (compress >= 0) return false;
      ++p;
      compress = static_cast<int>(++piece);
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && is_class(in[p], HEX)) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // Embedded IPv4 rewinds the hex digits just read and reparses them as decimal octets. It fills
    // two pieces, so piece must be at most 6.
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= length;
      if (piece > 6) return false;
      int seen = 0;
      while (p < n) {
        int v4 = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4)
            ++p;
          else
            return false;
        }
        if (!is_class(at(p), DIGIT)) return false;
        while (p < n && is_class(in[p], DIGIT)) {
          const int d = in[p] - '0';
          // A digit after a leading 0 fails, so "01" is refused; each octet stays at most 255.
          if (v4 < 0)
            v4 = d;
          else if (v4 == 0)
            return false;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon that ends the input after a piece, as in "1::2:", fails.
      if (p >= n) return false;
    } else if (p < n) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    // The pieces written after the "::" move to the end. For "1::2", compress is 1 and piece is 2,
    // so piece 1 swaps with piece 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - static_cast<std::size_t>(compress);
    std::size_t i = 7;
    while (i != 0 && swaps > 0) {
      std::swap(address[i], address[static_cast<std::size_t>(compress) + swaps - 1]);
      --i;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1;
  // Starting at 1 with a strict comparison leaves single zero pieces written out and keeps the
  // first of several equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out.clear();
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The previous piece already wrote its ":", so one more makes "::" except at the start;
      // [1,0,0,0,0,0,0,0] becomes "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = a[static_cast<std::size_t>(i)];
    char buf[4];
    int len = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xf;
      // Leading zero nibbles are dropped but the last nibble is always written, so 0 gives "0".
      if (len == 0 && d == 0 && shift != 0) continue;
      buf[len++] = hex_digit(d);
    }
    out.append(buf, static_cast<std::size_t>(len));
    if (i != 7) out += ':';
  }
  out += ']';
}

// ---- domains ----

// The ASCII fast path of domain to ASCII: lower-cases into out and refuses forbidden code points. `slow`
// when the full path is needed (a non-ASCII byte, a percent sign, or a label starting with "xn--").
enum class Fast : std::uint8_t { ok, fail, slow };

Fast ascii_domain(std::string_view in, std::string& out) {
  out.assign(in.data(), in.size());
  char* d = out.data();
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A label starting with "xn--" in any case goes to the slow path, so the A-label gets checked.
    if ((i == 0 || d[i - 1] == '.') && i + 3 < n && to_lower(d[i]) == 'x' && to_lower(d[i + 1]) == 'n' &&
        d[i + 2] == '-' && d[i + 3] == '-')
      return Fast::slow;
    switch (TABLES.domain[static_cast<unsigned char>(d[i])]) {
      case DOMAIN_PLAIN:
        break;
      case DOMAIN_UPPER:
        d[i] = static_cast<char>(d[i] + 32);
        break;
      case DOMAIN_FORBIDDEN:
        return Fast::fail;
      default:
        return Fast::slow;
    }
  }
  return Fast::ok;
}

bool parse_domain(std::string_view input, std::string& out, HostKind& kind) {
  Fast fast = ascii_domain(input, out);
  if (fast == Fast::slow) {
    // The slow path decodes the original input and retries the fast path: "ex%41mple" becomes
    // "exAmple" and then "example".
    const std::string decoded = percent_decode(input);
    // Decoding replaces invalid UTF-8 with U+FFFD, which domain to ASCII refuses.
    if (!utf8::is_valid(decoded)) return false;
    fast = ascii_domain(decoded, out);
    if (fast == Fast::slow) {
      // An empty result is refused, and the IDNA output is checked again for forbidden domain code
      // points.
      if (!domain_to_ascii_idna(decoded, out) || out.empty()) return false;
      for (char c : out)
        if (is_class(c, FORBIDDEN_DOMAIN)) return false;
      fast = Fast::ok;
    }
  }
  if (fast == Fast::fail) return false;
  if (ends_in_number(out)) {
    std::uint32_t v4 = 0;
    if (!parse_ipv4(out, v4)) return false;
    serialize_ipv4(v4, out);
    kind = HostKind::ipv4;
    return true;
  }
  kind = HostKind::domain;
  return true;
}

}  // namespace

void append_encoded(std::string& out, std::string_view in, std::uint8_t set) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !in_set(*p, set)) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    // The hex digits are upper case: a space in the set becomes "%20".
    const char enc[3] = {'%', hex_digit(c >> 4, HexCase::upper), hex_digit(c & 0xf, HexCase::upper)};
    out.append(enc, 3);
  }
}

bool parse_host(std::string_view input, bool not_special, std::string& out, HostKind& kind) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone fails here; "[]" reaches parse_ipv6 with nothing and fails there for having no
    // pieces.
    if (input.size() < 2 || input.back() != ']') return false;
    std::array<std::uint16_t, 8> a{};
    if (!parse_ipv6(input.substr(1, input.size() - 2), a)) return false;
    serialize_ipv6(a, out);
    kind = HostKind::ipv6;
    return true;
  }
  // For an opaque host, forbidden host code points fail and bytes outside printable ASCII are
  // percent-encoded, such as 0x7f as "%7F". An empty input gives the empty kind.
  if (not_special) {
    for (char c : input)
      if (is_class(c, FORBIDDEN_HOST)) return false;
    out.clear();
    append_encoded(out, input, C0_CONTROL);
    kind = out.empty() ? HostKind::empty : HostKind::opaque;
    return true;
  }
  // Special schemes take the domain path, which may yield IPv4.
  return parse_domain(input, out, kind);
}

}  // namespace framework::url::detail

namespace framework::url {
namespace {

enum class BadEscape : std::uint8_t { keep, refuse };

std::optional<std::string> decode_percents(std::string_view in, BadEscape bad) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  // Each pass copies the text up to the next "%"; after a valid escape, pct moves past its two
  // digits.
  for (std::size_t pct; (pct = in.find('%', i)) != std::string_view::npos; i = pct + 1) {
    out.append(in, i, pct - i);
    // Two hex digits must follow the sign: "%41" gives "A", while "%4" at the end or "%zz" is kept
    // or refused.
    if (pct + 2 < in.size() && detail::is_class(in[pct + 1], detail::HEX) &&
        detail::is_class(in[pct + 2], detail::HEX)) {
      out += static_cast<char>(detail::hex_value(in[pct + 1]) * 16 + detail::hex_value(in[pct + 2]));
      pct += 2;
    } else if (bad == BadEscape::refuse) {
      return std::nullopt;
    } else {
      out += '%';
    }
  }
  out.append(in, i);
  return out;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  // Keep mode never returns an empty optional, so the dereference holds.
  return *decode_percents(in, BadEscape::keep);
}

std::optional<std::string> percent_decode_strict(std::string_view in) {
  return decode_percents(in, BadEscape::refuse);
}

}  // namespace framework::url
