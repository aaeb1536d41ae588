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

// The longest run of query characters whose kind is `kept`, or also `unless_i_or_kelvin` when `loose`.
template <class Part>
Part longest_part(std::string_view query, bool loose) {
  Part best, run;
  for (auto it = framework::utf8::code_points(query).begin(); it != std::default_sentinel; ++it) {
    const auto kind = fold_class(it->value);
    const bool fits = kind == FoldClass::kept || (loose && kind == FoldClass::unless_i_or_kelvin);
    if (!fits) {
      run = {it.offset() + it->length, 0};
      continue;
    }
    run.size += it->length;
    if (run.size > best.size) best = run;
  }
  return best;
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
  strict_ = longest_part<Part>(query_, false);
  loose_ = longest_part<Part>(query_, true);
  const auto ascii = [this](const Part& part) {
    return is_ascii(std::string_view(query_).substr(part.at, part.size));
  };
  ascii_keys_ = ascii(strict_) && ascii(loose_);
  filter_ =
      FoldFilter::for_text(query_.substr(strict_.at, strict_.size) + query_.substr(loose_.at, loose_.size));
}

std::optional<std::string> ContentQuery::find(std::string& bytes) const {
  if (strict_.size == 0 && loose_.size == 0) return find_lowering_all(bytes);
  // U+FFFD in the query may stand for ill-formed bytes, which only making the text valid shows.
  bool checked = false;
  if (query_.find("\xEF\xBF\xBD") != std::string::npos) {
    checked = true;
    if (!framework::utf8::is_valid(bytes)) bytes = to_text(bytes);
  }
  // Keys of ASCII alone are looked for with their letters in either case, in the text as it is; others in
  // the folded text.
  bool special = false;
  FoldAscii fold = FoldAscii::Yes;
  if (ascii_keys_) {
    const bool keys_differ = strict_.at != loose_.at || strict_.size != loose_.size;
    special = keys_differ && (find_lowered(bytes, "\xC4\xB0", FoldAscii::No) != std::string::npos ||
                              find_lowered(bytes, "\xE2\x84\xAA", FoldAscii::No) != std::string::npos);
  } else {
    special = fold_same_length(bytes, filter_);
    fold = FoldAscii::No;
  }
  const Part& key = special ? strict_ : loose_;
  if (key.size == 0) return find_lowering_all(bytes);
  const std::string_view needle = std::string_view(query_).substr(key.at, key.size);
  std::size_t from = 0;
  while (from + needle.size() <= bytes.size()) {
    const std::size_t found = find_key(bytes, from, needle, fold);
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
