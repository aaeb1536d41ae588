#include "core/local_files/content.h"

#include <string.h>

#include <string_view>

#include "core/local_files/casing.h"
#include "core/local_files/find.h"
#include "core/local_files/search.h"
#include "core/local_files/text.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

constexpr std::size_t kSnippetBefore = 61;
constexpr std::size_t kSnippetAfter = 80;

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t next_char(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && continuation(text[i])) ++i;
  return i;
}

std::size_t previous_char(std::string_view text, std::size_t i) {
  --i;
  while (i > 0 && continuation(text[i])) --i;
  return i;
}

// The longest run of query characters that `fits`.
template <class Part, class Fits>
Part longest_part(std::string_view query, Fits fits) {
  Part best, run;
  for (auto it = framework::utf8::code_points(query).begin(); it != std::default_sentinel; ++it) {
    if (!fits(it->value)) {
      run = {it.offset() + it->length, 0};
      continue;
    }
    run.size += it->length;
    if (run.size > best.size) best = run;
  }
  return best;
}

// Characters the fold leaves in place and makes from nothing else (ASCII letters match either case).
bool unchanged(char32_t c, bool loose) {
  const auto kind = fold_class(c);
  const bool fits = kind == FoldClass::kept || (loose && kind == FoldClass::unless_i_or_kelvin);
  return fits && (c < 0x80 || folded_from(c).empty());
}

// Characters that only the same bytes become once folded.
bool kept(char32_t c, bool loose) {
  const auto kind = fold_class(c);
  return kind == FoldClass::kept || (loose && kind == FoldClass::unless_i_or_kelvin);
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The first place of the key at or after `from`: with its ASCII letters in either case, or as bytes.
std::size_t find_key(std::string_view text, std::size_t from, std::string_view key, FoldAscii fold) {
  if (fold == FoldAscii::Yes) {
    const auto at = find_lowered(text.substr(from), key, fold);
    return at == std::string_view::npos ? std::string::npos : from + at;
  }
  const void* hit = ::memmem(text.data() + from, text.size() - from, key.data(), key.size());
  return hit == nullptr ? std::string::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace

ContentQuery::ContentQuery(std::string query) : query_(std::move(query)) {
  // The cheapest way first: a part of the query whose bytes stand as they are in the text (ASCII letters in
  // either case); else one character whose few forms are looked for at once; else the folded text.
  raw_strict_ = longest_part<Part>(query_, [](char32_t c) { return unchanged(c, false); });
  raw_loose_ = longest_part<Part>(query_, [](char32_t c) { return unchanged(c, true); });
  const auto beyond_ascii = [this](const Part& part) {
    return !is_ascii(std::string_view(query_).substr(part.at, part.size));
  };
  if (raw_strict_.size >= 3 || beyond_ascii(raw_strict_)) {
    way_ = Way::raw;
    return;
  }
  for (auto it = framework::utf8::code_points(query_).begin(); it != std::default_sentinel; ++it) {
    if (it->value < 0x80 || !kept(it->value, false)) continue;
    const auto from = folded_from(it->value);
    if (from.size() > 3 || (way_ == Way::one_character && from.size() + 1 >= forms_.size())) continue;
    way_ = Way::one_character;
    character_ = {it.offset(), it->length};
    forms_ = {utf8_of(it->value)};
    for (char32_t c : from) forms_.push_back(utf8_of(c));
  }
  if (way_ == Way::one_character) return;
  if (raw_strict_.size >= 3) {
    way_ = Way::raw;
    return;
  }
  if (way_ == Way::one_character) return;
  strict_ = longest_part<Part>(query_, [](char32_t c) { return kept(c, false); });
  loose_ = longest_part<Part>(query_, [](char32_t c) { return kept(c, true); });
  if (strict_.size == 0 && loose_.size == 0) return;
  way_ = Way::folded;
  filter_ =
      FoldFilter::for_text(query_.substr(strict_.at, strict_.size) + query_.substr(loose_.at, loose_.size));
}

std::optional<std::string> ContentQuery::find(std::string& bytes) const {
  if (way_ == Way::whole) return find_lowering_all(bytes);
  // U+FFFD in the query may stand for ill-formed bytes, which only making the text valid shows.
  bool checked = false;
  if (query_.find("\xEF\xBF\xBD") != std::string::npos) {
    checked = true;
    if (!framework::utf8::is_valid(bytes)) bytes = to_text(bytes);
  }
  const auto has_i_or_kelvin = [&bytes] {
    return find_lowered(bytes, "\xC4\xB0", FoldAscii::No) != std::string::npos ||
           find_lowered(bytes, "\xE2\x84\xAA", FoldAscii::No) != std::string::npos;
  };
  Part key = character_;
  std::string_view needle;
  FoldAscii fold = FoldAscii::No;
  if (way_ == Way::raw) {
    const bool differ = raw_strict_.at != raw_loose_.at || raw_strict_.size != raw_loose_.size;
    key = differ && has_i_or_kelvin() ? raw_strict_ : raw_loose_;
    fold = FoldAscii::Yes;
  } else if (way_ == Way::folded) {
    key = fold_same_length(bytes, filter_) ? strict_ : loose_;
    if (key.size == 0) return find_lowering_all(bytes);
  }
  needle = std::string_view(query_).substr(key.at, key.size);
  std::size_t from = 0;
  while (from + key.size <= bytes.size()) {
    std::size_t found = std::string::npos;
    if (way_ == Way::one_character) {
      const auto at = find_any(std::string_view(bytes).substr(from), forms_);
      if (at != std::string_view::npos) found = from + at;
    } else {
      found = find_key(bytes, from, needle, fold);
    }
    if (found == std::string::npos) return std::nullopt;
    if (!checked) {
      // Lower-casing needs well-formed text: ill-formed bytes become U+FFFD (which moves what follows).
      checked = true;
      if (!framework::utf8::is_valid(bytes)) {
        bytes = to_text(bytes);
        from = 0;
        continue;
      }
    }
    if (auto snippet = match_at(bytes, found, key)) return snippet;
    from = found + 1;
  }
  return std::nullopt;
}

// The query's key was found at `found`: lower-casing the characters after it, then before it, one at a
// time, shows whether the whole query is there; if so, the snippet comes from lower-casing a window around.
std::optional<std::string> ContentQuery::match_at(const std::string& text, std::size_t found,
                                                  const Part& key) const {
  const std::string_view after = std::string_view(query_).substr(key.at);
  const std::string_view before = std::string_view(query_).substr(0, key.at);
  std::string piece;
  std::size_t have = 0;
  std::size_t end = found;
  while (have < after.size()) {
    if (end >= text.size()) return std::nullopt;
    const std::size_t next = next_char(text, end);
    piece.clear();
    full_lower_range(text, end, next, piece);
    const std::size_t n = std::min(piece.size(), after.size() - have);
    if (piece.compare(0, n, after, have, n) != 0) return std::nullopt;
    have += piece.size();
    end = next;
  }
  have = 0;
  std::size_t start = found;
  while (have < before.size()) {
    if (start == 0) return std::nullopt;
    const std::size_t previous = previous_char(text, start);
    piece.clear();
    full_lower_range(text, previous, start, piece);
    const std::size_t n = std::min(piece.size(), before.size() - have);
    if (piece.compare(piece.size() - n, n, before, before.size() - have - n, n) != 0) return std::nullopt;
    have += piece.size();
    start = previous;
  }
  // Every character yields at least one: this many characters on each side hold the snippet's.
  std::size_t from = start;
  for (std::size_t k = 0; k < kSnippetBefore && from > 0; ++k) from = previous_char(text, from);
  std::size_t to = end;
  for (std::size_t k = 0; k < kSnippetAfter && to < text.size(); ++k) to = next_char(text, to);
  std::string window;
  full_lower_range(text, from, found, window);
  const std::size_t at = window.size() - key.at;
  full_lower_range(text, found, to, window);
  return snippet(window, at, at + query_.size(), from == 0, to == text.size());
}

// No part of the query is safe to look for as bytes: the whole text is lower-cased.
std::optional<std::string> ContentQuery::find_lowering_all(std::string& bytes) const {
  if (!framework::utf8::is_valid(bytes)) bytes = to_text(bytes);
  std::string lowered;
  full_lower_into(bytes, lowered);
  const auto at = lowered.find(query_);
  if (at == std::string::npos) return std::nullopt;
  return snippet(lowered, at, at + query_.size());
}

}  // namespace wexo_desktop::core::local_files::ops
