// Text and path-string helpers shared by the shared-folder modules. Paths are byte strings; texts shown to
// the page are UTF-8. All functions are pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/utf8.h"

namespace wexo_desktop::core::local_files {

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as decoders do).
inline std::string to_text(std::string_view bytes) {
  return framework::utf8::make_valid(bytes, framework::utf8::Replace::each_subpart);
}
// ASCII letters A to Z lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);
// Number of Unicode scalar values in UTF-8 text (each ill-formed part counts as one).
std::size_t char_count(std::string_view text);

// The non-empty components of a slash-separated path ("/a//b/" gives a, b).
std::vector<std::string_view> components(std::string_view path);
// Whether `path` equals `base` or lies below it, comparing whole components (/a/bc is not inside /a/b).
bool is_within(std::string_view path, std::string_view base);
// Components of `path` below `base`; only meaningful when is_within(path, base).
std::vector<std::string_view> components_below(std::string_view path, std::string_view base);
// The components below `base` joined with "/" ("" for the base itself).
std::string relative_below(std::string_view path, std::string_view base);
// Two spellings of one path (a trailing or doubled slash) compare equal.
bool same_path(std::string_view a, std::string_view b);
// The last component, or empty when the path has none ("/").
std::string_view last_name(std::string_view path);
// `base` and one more component.
std::string join(std::string_view base, std::string_view name);

}  // namespace wexo_desktop::core::local_files
