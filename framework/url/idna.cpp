// Domain to ASCII for internationalised domains: UTS 46 ToASCII, non-transitional, with the URL standard's
// settings (CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off; CheckBidi and CheckJoiners on),
// through libidn2.
//
// The domain is split into labels first (on "." and the three ideographic full stops that UTS 46 maps to
// it) and each label is converted on its own: plain ASCII labels only lose their upper case, the others go
// through libidn2. Working per label keeps libidn2's DNS length limit on whole names out of the way.
// libidn2 is stricter than UTS 46 in three ways, each undone below: it applies the hyphen rules, IDNA2008's
// list of disallowed code points (most symbols), and a punycode decoder that accepts only letters, digits
// and hyphens as basic code points. Known remainder: the bidi rule is checked per label, not across the
// domain, and a label whose A-label would exceed 63 bytes is refused.
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/url/detail.h"
#include "framework/utf8.h"

namespace framework::url::detail {
namespace {

// Length of the label separator starting at s[i], or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (s[i] != '\xE3' && s[i] != '\xEF') return 0;
  const std::string_view rest = s.substr(i);
  // U+3002 IDEOGRAPHIC FULL STOP, U+FF0E FULLWIDTH FULL STOP, U+FF61 HALFWIDTH IDEOGRAPHIC FULL STOP.
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
    if (rest.starts_with(stop)) return 3;
  return 0;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// "+" and the code points that UTS 46 maps to "+".
bool has_plus(std::string_view label) {
  if (label.find('+') != std::string_view::npos) return true;
  for (std::string_view plus :
       {"\xEF\xBC\x8B", "\xE2\x81\xBA", "\xE2\x82\x8A", "\xEF\xB9\xA2", "\xEF\xAC\xA9"})
    if (label.find(plus) != std::string_view::npos) return true;
  return false;
}

// The label with "-" (and U+FE63, U+FF0D, which map to it) replaced by "+".
std::string hyphens_to_plus(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    const std::string_view rest = label.substr(i);
    if (rest.starts_with("\xEF\xB9\xA3") || rest.starts_with("\xEF\xBC\x8D")) {
      out += '+';
      i += 2;
    } else {
      out += label[i] == '-' ? '+' : label[i];
    }
  }
  return out;
}

int idn2_label(const std::string& label, int flags, std::string& out) {
  char* result = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &result, flags);
  if (rc != IDN2_OK) return rc;
  out.assign(result);
  idn2_free(result);
  return IDN2_OK;
}

bool is_hyphen_error(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND;
}

// libidn2 always applies the hyphen rules, which UTS 46 leaves off here (CheckHyphens=false). "+" has the
// same bidi class as "-", and punycode encodes the non-ASCII code points independently of which ASCII ones
// surround them, so on a hyphen error "+" stands in for "-" during a second call and is swapped back.
int convert(const std::string& label, int flags, std::string& out) {
  const int rc = idn2_label(label, flags, out);
  if (!is_hyphen_error(rc) || has_plus(label)) return rc;
  if (idn2_label(hyphens_to_plus(label), flags | IDN2_NO_ALABEL_ROUNDTRIP, out) != IDN2_OK) return rc;
  for (char& c : out)
    if (c == '+') c = '-';
  return IDN2_OK;
}

// Whether any code point of UTF-8 text satisfies pred.
template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  return std::ranges::any_of(utf8::code_points(s), pred, &utf8::CodePoint::value);
}

// The four code points that transitional and non-transitional processing treat differently.
bool is_deviation(char32_t cp) {
  return cp == 0xdf || cp == 0x3c2 || cp == 0x200c || cp == 0x200d;
}

// Blocks of right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo, ... and their presentation forms).
bool is_rtl_block(char32_t cp) {
  return (cp >= 0x590 && cp <= 0x8ff) || (cp >= 0xfb1d && cp <= 0xfdff) || (cp >= 0xfe70 && cp <= 0xfeff) ||
         (cp >= 0x10800 && cp <= 0x10fff) || (cp >= 0x1e800 && cp <= 0x1efff);
}

// A label in Unicode to its ASCII form. libidn2's non-transitional mode adds the IDNA2008 rules, which
// refuse symbols that UTS 46 accepts. Transitional mode leaves those rules out and maps like
// non-transitional mode for every label without a deviation code point, so it takes over for such a label
// when the only complaint was a disallowed code point. Transitional mode also skips the bidi rule, so a
// label from a right-to-left script is not given that second chance.
int unicode_label_to_ascii(const std::string& label, std::string& out) {
  const int rc = convert(label, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, out);
  if (rc != IDN2_DISALLOWED || any_code_point(label, is_deviation) || any_code_point(label, is_rtl_block))
    return rc;
  const int transitional = convert(label, IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, out);
  return transitional == IDN2_OK ? IDN2_OK : rc;
}

// RFC 3492 decoding of an A-label's part after "xn--", to UTF-8. libidn2's decoder refuses basic code
// points other than letters, digits and hyphens, which UTS 46 allows when STD3 rules are off.
std::optional<std::string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;
  constexpr std::uint32_t LIMIT = 0x7fffffff;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / DAMP : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
      delta /= BASE - TMIN;
      k += BASE;
    }
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
  };
  std::u32string output;
  const auto delimiter = in.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (char c : in.substr(0, delimiter)) output += static_cast<char32_t>(static_cast<unsigned char>(c));
    pos = delimiter + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = BASE;; k += BASE) {
      if (pos >= in.size()) return std::nullopt;
      const char c = in[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      if (digit > (LIMIT - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
      if (digit < t) break;
      if (w > LIMIT / (BASE - t)) return std::nullopt;
      w *= BASE - t;
    }
    const auto count = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > LIMIT - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  std::string utf8;
  for (const char32_t cp : output) {
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xc0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xe0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      utf8 += static_cast<char>(0xf0 | (cp >> 18));
      utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return utf8;
}

// An A-label ("xn--..."): valid when its decoded form is a valid label, which then encodes back to it.
bool ace_label_to_ascii(std::string_view label, std::string& out) {
  std::string lower;
  for (char c : label) lower += to_lower(c);
  std::string ascii;
  const int rc = idn2_label(lower, IDN2_NONTRANSITIONAL, ascii);
  if (rc == IDN2_OK) {
    out += ascii;
    return true;
  }
  // libidn2 refused the decoded label for a rule UTS 46 does not have here (hyphens, IDNA2008's
  // disallowed symbols) or could not decode it: decode it here and check it as a Unicode label.
  if (!is_hyphen_error(rc) && rc != IDN2_DISALLOWED && rc != IDN2_PUNYCODE_BAD_INPUT) return false;
  const auto unicode = punycode_decode(std::string_view(lower).substr(4));
  if (!unicode || is_ascii(*unicode) || starts_with_ace_prefix(*unicode)) return false;
  if (unicode->find('\0') != std::string::npos) return false;
  if (unicode_label_to_ascii(*unicode, ascii) != IDN2_OK || ascii != lower) return false;
  out += ascii;
  return true;
}

bool label_to_ascii(std::string_view label, std::string& out) {
  const bool ascii = is_ascii(label);
  if (ascii && !starts_with_ace_prefix(label)) {
    for (char c : label) out += to_lower(c);
    return true;
  }
  // A NUL would end the C string early; such a label is refused later in any case.
  if (label.find('\0') != std::string_view::npos) return false;
  if (ascii) return ace_label_to_ascii(label, out);
  std::string converted;
  if (unicode_label_to_ascii(std::string(label), converted) != IDN2_OK) return false;
  // Mapping can itself spell "xn--" (full-width letters or hyphens), and libidn2 then passes the mapped
  // label through unchecked: it must hold as an A-label, as if it had been written in ASCII.
  if (starts_with_ace_prefix(converted)) {
    std::string checked;
    if (!ace_label_to_ascii(converted, checked) || checked != converted) return false;
  }
  out += converted;
  return true;
}

}  // namespace

bool domain_to_ascii_idna(std::string_view domain, std::string& out) {
  out.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
    if (i < domain.size() && sep == 0) {
      ++i;
      continue;
    }
    if (!label_to_ascii(domain.substr(start, i - start), out)) return false;
    if (i == domain.size()) return true;
    out += '.';
    i += sep;
    start = i;
  }
}

}  // namespace framework::url::detail
