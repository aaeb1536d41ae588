#include "core/local_files/casing.h"

#include "core/local_files/find.h"
#include "framework/utf8.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

void full_lower_range(std::string_view text, std::size_t begin, std::size_t end, std::string& out) {
  std::size_t i = begin;
  while (i < end) {
    std::size_t run = i;
    while (run < end && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > i) {
      // A run of ASCII: its letters lower-cased, the rest as it is.
      const std::size_t at = out.size();
      out.append(text.substr(i, run - i));
      for (std::size_t k = at; k < out.size(); ++k)
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      i = run;
      continue;
    }
    const std::size_t from = i;
    const char32_t c = decode_next(text, i);
    if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";
    } else if (c == kCapitalSigma) {
      append_utf8(ends_word(text, from, i) ? kFinalSigma : kSmallSigma, out);
    } else {
      append_utf8(simple_lower(c), out);
    }
  }
}

void full_lower_into(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  full_lower_range(text, 0, text.size(), out);
}

namespace {

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// What the in-place fold turns a character into: its lowercase form when that is one character of the
// same UTF-8 length and does not hang on the text around it (the capital sigma does); else itself.
char32_t same_length_lower(char32_t c) {
  if (c == kCapitalSigma || c == kCapitalIWithDot) return c;
  const char32_t lower = simple_lower(c);
  return utf8_length(lower) == utf8_length(c) ? lower : c;
}

struct Tables {
  std::vector<char16_t> fold;          // same_length_lower of each character below U+10000
  std::vector<bool> unclean;           // made, by lower-casing another character, other than by the fold
  std::vector<bool> from_i_or_kelvin;  // made by lower-casing U+0130 or the Kelvin sign
  // sources[a][b]: the fold turns some character whose first byte is b into one whose first byte is a.
  std::array<std::array<bool, 256>, 256> sources{};
  std::vector<std::pair<char32_t, char32_t>> folds;  // (folded form, character beyond ASCII), sorted
};

const Tables& tables() {
  static const Tables t = [] {
    Tables x;
    x.fold.resize(0x10000);
    x.unclean.assign(0x110000, false);
    x.from_i_or_kelvin.assign(0x110000, false);
    for (char32_t c = 0; c < 0x10000; ++c)
      x.fold[c] = static_cast<char16_t>(c < 0x80 ? c : same_length_lower(c));
    for (char32_t c = 'A'; c <= 'Z'; ++c) x.fold[c] = static_cast<char16_t>(c + 32);
    const auto first_byte = [](char32_t c) {
      char buffer[6];
      g_unichar_to_utf8(c, buffer);
      return static_cast<unsigned char>(buffer[0]);
    };
    for (char32_t c = 0x80; c < 0x10000; ++c)
      if (x.fold[c] != c) x.sources[first_byte(x.fold[c])][first_byte(c)] = true;
    for (char32_t c = 0x80; c < 0x110000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const char32_t to = c < 0x10000 ? x.fold[c] : same_length_lower(c);
      if (to != c) x.folds.emplace_back(to, c);
    }
    std::sort(x.folds.begin(), x.folds.end());
    // Beyond U+FFFF the cased letters all lie below U+40000: first byte F0, folded or not.
    for (unsigned b = 0xF0; b <= 0xF4; ++b) x.sources[b][b] = true;
    for (char32_t c = 0x80; c < 0x110000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      if (c == kCapitalIWithDot) {
        x.from_i_or_kelvin['i'] = x.from_i_or_kelvin[0x307] = true;
        continue;
      }
      if (c == kCapitalSigma) {
        x.unclean[kSmallSigma] = x.unclean[kFinalSigma] = true;
        continue;
      }
      const char32_t lower = simple_lower(c);
      if (lower == c || lower >= 0x110000) continue;
      if (c == 0x212A) {
        x.from_i_or_kelvin[lower] = true;
      } else if (same_length_lower(c) != lower) {
        x.unclean[lower] = true;
      }
    }
    return x;
  }();
  return t;
}

}  // namespace

namespace {

using Block = unsigned char __attribute__((vector_size(16)));

// Folds the character whose first byte is s[i] (0xC0 or above), when it is well-formed; returns how far to
// move on.
std::size_t fold_char(unsigned char* s, std::size_t i, std::size_t n, const Tables& t, bool& special) {
  const unsigned char b = s[i];
  const auto follows = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b <= 0xDF) {
    if (b < 0xC2 || !follows(1)) return 1;
    const auto c = static_cast<char32_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
    special |= c == kCapitalIWithDot;
    const char32_t to = t.fold[c];
    if (to != c) {
      s[i] = static_cast<unsigned char>(0xC0 | (to >> 6));
      s[i + 1] = static_cast<unsigned char>(0x80 | (to & 0x3F));
    }
    return 2;
  }
  if (b <= 0xEF) {
    if (!follows(1) || !follows(2) || (b == 0xE0 && s[i + 1] < 0xA0) || (b == 0xED && s[i + 1] >= 0xA0))
      return 1;
    const auto c = static_cast<char32_t>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
    special |= c == 0x212A;
    const char32_t to = t.fold[c];
    if (to != c) {
      s[i] = static_cast<unsigned char>(0xE0 | (to >> 12));
      s[i + 1] = static_cast<unsigned char>(0x80 | ((to >> 6) & 0x3F));
      s[i + 2] = static_cast<unsigned char>(0x80 | (to & 0x3F));
    }
    return 3;
  }
  if (b > 0xF4 || !follows(1) || !follows(2) || !follows(3) || (b == 0xF0 && s[i + 1] < 0x90) ||
      (b == 0xF4 && s[i + 1] >= 0x90))
    return 1;
  const auto c = static_cast<char32_t>(((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) |
                                       ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F));
  const char32_t to = same_length_lower(c);
  if (to != c) {
    char buffer[6];
    g_unichar_to_utf8(to, buffer);
    std::copy(buffer, buffer + 4, reinterpret_cast<char*>(s) + i);
  }
  return 4;
}

}  // namespace

// The places of the bytes of a block that start a character beyond ASCII, one bit each.
unsigned lead_bits(Block v) {
  const Block lead = reinterpret_cast<Block>(v >= 0xC0);
#if defined(__SSE2__)
  using Signed = char __attribute__((vector_size(16)));
  return static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<Signed>(lead)));
#else
  unsigned bits = 0;
  for (std::size_t k = 0; k < sizeof(Block); ++k) bits |= lead[k] ? 1u << k : 0u;
  return bits;
#endif
}

FoldFilter FoldFilter::all() {
  FoldFilter filter;
  filter.first_bytes.fill(true);
  return filter;
}

FoldFilter FoldFilter::for_text(std::string_view lowered) {
  const auto& t = tables();
  FoldFilter filter;
  filter.ascii = false;
  filter.first_bytes.fill(false);
  // U+0130 and the Kelvin sign are always looked at: fold_same_length tells whether the text holds them.
  filter.first_bytes[0xC4] = filter.first_bytes[0xE2] = true;
  for (char c : lowered) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) filter.ascii = true;
    if (b < 0xC0) continue;
    filter.first_bytes[b] = true;
    for (std::size_t from = 0xC0; from < 0x100; ++from)
      if (t.sources[b][from]) filter.first_bytes[from] = true;
  }
  return filter;
}

bool fold_same_length(std::string& text, const FoldFilter& filter) {
  const auto& t = tables();
  bool special = false;
  auto* s = reinterpret_cast<unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t next = 0;  // where the next character starts, when one ran past the block before
  // Sixteen bytes at a time: the ASCII letters lower-cased at once, then each character beyond ASCII that
  // the filter names.
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block v;
    std::memcpy(&v, s + i, sizeof v);
    if (filter.ascii) {
      const Block lowered = v + (reinterpret_cast<Block>((v - 'A') < 26) & 0x20);
      std::memcpy(s + i, &lowered, sizeof lowered);
    }
    for (unsigned bits = lead_bits(v); bits != 0; bits &= bits - 1) {
      const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(bits));
      if (k < next || !filter.first_bytes[s[k]]) continue;
      next = k + fold_char(s, k, n, t, special);
    }
  }
  for (std::size_t k = std::max(i, next); k < n;) {
    if (filter.ascii && s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<unsigned char>(s[k] + 32);
    k = s[k] < 0xC0 || !filter.first_bytes[s[k]] ? k + 1 : k + fold_char(s, k, n, t, special);
  }
  return special;
}

std::vector<char32_t> folded_from(char32_t c) {
  const auto& folds = tables().folds;
  std::vector<char32_t> out;
  for (auto it = std::lower_bound(folds.begin(), folds.end(), std::pair<char32_t, char32_t>(c, 0));
       it != folds.end() && it->first == c; ++it)
    out.push_back(it->second);
  return out;
}

FoldClass fold_class(char32_t c) {
  if (c < 0x80) return c == 'i' || c == 'k' ? FoldClass::unless_i_or_kelvin : FoldClass::kept;
  const auto& t = tables();
  if (c >= 0x110000 || t.unclean[c]) return FoldClass::changed;
  return t.from_i_or_kelvin[c] ? FoldClass::unless_i_or_kelvin : FoldClass::kept;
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
