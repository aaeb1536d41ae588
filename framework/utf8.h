// Strict UTF-8 decoding and the few character classes several modules test. Every function here is pure
// and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace framework::utf8 {

inline constexpr char32_t REPLACEMENT = 0xfffd;

// One step of decoding.
struct CodePoint {
  char32_t value;      // REPLACEMENT when not valid
  std::size_t length;  // bytes taken, at least one
  bool valid;
};

// Decodes at s[i] (i < s.size()): a well-formed sequence (shortest form, no surrogates, at most U+10FFFF),
// or else REPLACEMENT over the maximal subpart there (the longest start of a well-formed sequence, at least
// one byte), which is what one U+FFFD stands for when decoders replace.
inline CodePoint decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  // The first continuation byte has a narrower range after some leads; the others are 0x80 to 0xbf.
  unsigned char low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
    cp = c & 0x1fU;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    cp = c & 0x0fU;
    if (c == 0xe0) low = 0xa0;   // no overlong form
    if (c == 0xed) high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    cp = c & 0x07U;
    if (c == 0xf0) low = 0x90;   // no overlong form
    if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return {REPLACEMENT, 1, false};
  }
  std::size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) return {REPLACEMENT, n, false};
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < low || b > high) return {REPLACEMENT, n, false};
    cp = (cp << 6) | (b & 0x3fU);
    low = 0x80;
    high = 0xbf;
  }
  return {cp, n, true};
}

// The decoding steps of a text, in order: `for (CodePoint cp : code_points(text))`.
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = CodePoint;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::string_view s, std::size_t at) : s_(s), at_(at) { read(); }

    const CodePoint& operator*() const { return cp_; }
    const CodePoint* operator->() const { return &cp_; }
    // Byte offset of the current step.
    std::size_t offset() const { return at_; }
    iterator& operator++() {
      at_ += cp_.length;
      read();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return at_ >= s_.size(); }

   private:
    void read() {
      if (at_ < s_.size()) cp_ = decode(s_, at_);
    }

    std::string_view s_;
    std::size_t at_ = 0;
    CodePoint cp_{REPLACEMENT, 1, false};
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  iterator begin() const { return {s_, 0}; }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view s_;
};

inline CodePoints code_points(std::string_view s) {
  return CodePoints(s);
}

inline bool is_valid(std::string_view s) {
  for (const CodePoint& cp : code_points(s))
    if (!cp.valid) return false;
  return true;
}

// How make_valid replaces what is not UTF-8: one U+FFFD per byte that starts no well-formed sequence, or
// one per maximal subpart (what decoders do).
enum class Replace : std::uint8_t { each_byte, each_subpart };

// The text with what is not well-formed UTF-8 replaced by U+FFFD.
std::string make_valid(std::string_view s, Replace replace = Replace::each_byte);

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

// `s` without the code points at either end for which `drop(value)` holds. Bytes that are not UTF-8 are
// never dropped.
template <class Drop>
std::string_view trim(std::string_view s, Drop drop) {
  std::size_t begin = s.size(), end = 0;
  for (auto it = code_points(s).begin(); it != std::default_sentinel; ++it) {
    if (it->valid && drop(it->value)) continue;
    if (begin == s.size()) begin = it.offset();
    end = it.offset() + it->length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// `s` without Unicode White_Space at either end.
inline std::string_view trim_white_space(std::string_view s) {
  return trim(s, is_white_space);
}

}  // namespace framework::utf8
