#include "core/local_files/casing.h"

#include "framework/utf8.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace wexo_desktop::core::local_files {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;

using Range = std::pair<char32_t, char32_t>;

// Characters outside the letter categories that count as lowercase or uppercase (Other_Lowercase and
// Other_Uppercase), so that they are cased for the final-sigma rule.
constexpr std::array<Range, 31> kOtherCased{{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
}};

// Punctuation inside words that casing looks through (word-break classes MidLetter, MidNumLet and
// Single_Quote).
constexpr std::array<char32_t, 17> kWordInside{0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                               0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                               0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

bool in_ranges(char32_t c, const auto& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const Range& r) { return c >= r.first && c <= r.second; });
}

bool is_cased(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      return in_ranges(c, kOtherCased);
  }
}

bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return std::find(kWordInside.begin(), kWordInside.end(), c) != kWordInside.end();
  }
}

// Decodes the character of valid UTF-8 text that starts at `i` and moves past it.
char32_t decode_next(std::string_view s, std::size_t& i) {
  const auto cp = framework::utf8::decode(s, i);
  i += cp.length;
  return cp.value;
}

// Decodes the character of valid UTF-8 text that ends at `i` and moves before it.
char32_t decode_prev(std::string_view s, std::size_t& i) {
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  const char32_t c = decode_next(s, at);
  i = start;
  return c;
}

// Whether, skipping case-ignorable characters, the first character met is cased.
template <class Next>
bool cased_after_ignorables(Next next) {
  for (;;) {
    auto c = next();
    if (!c) return false;
    if (!is_case_ignorable(*c)) return is_cased(*c);
  }
}

// The final-sigma rule: a capital sigma preceded by a cased letter and not followed by one.
bool ends_word(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t back = begin;
  const bool before = cased_after_ignorables([&]() -> std::optional<char32_t> {
    if (back == 0) return std::nullopt;
    return decode_prev(s, back);
  });
  if (!before) return false;
  std::size_t ahead = end;
  const bool after = cased_after_ignorables([&]() -> std::optional<char32_t> {
    if (ahead >= s.size()) return std::nullopt;
    return decode_next(s, ahead);
  });
  return !after;
}

char32_t simple_lower(char32_t c) {
  // Letter numbers and circled letters have lowercase forms without being letters.
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 0x1A;
  return g_unichar_tolower(c);
}

void append_utf8(char32_t c, std::string& out) {
  char buffer[6];
  const auto n = g_unichar_to_utf8(c, buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

void full_lower_into(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > i) {
      // A run of ASCII: its letters lower-cased, the rest as it is.
      const std::size_t at = out.size();
      out.append(text.substr(i, run - i));
      for (std::size_t k = at; k < out.size(); ++k)
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      i = run;
      continue;
    }
    const std::size_t begin = i;
    const char32_t c = decode_next(text, i);
    if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";
    } else if (c == kCapitalSigma) {
      append_utf8(ends_word(text, begin, i) ? kFinalSigma : kSmallSigma, out);
    } else {
      append_utf8(simple_lower(c), out);
    }
  }
}

std::string full_lower(std::string_view text) {
  std::string out;
  full_lower_into(text, out);
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    if (framework::utf8::is_white_space(decode_next(text, i))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(begin, i - begin));
  }
  return out;
}

}  // namespace wexo_desktop::core::local_files
