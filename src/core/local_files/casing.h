// Unicode lower-casing for listing order and search, and white space collapsed for snippets. The mapping is
// the full lowercase mapping, the same in every locale: one capital may become two characters (U+0130 gives
// "i" and a combining dot), and a capital sigma that ends a word becomes the final sigma. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wexo_desktop::core::local_files {

// The lower-cased form of UTF-8 text. `text` must be valid UTF-8 (as to_text gives it).
std::string full_lower(std::string_view text);
// As full_lower, appending to `out`. ASCII text takes a fast path.
void full_lower_into(std::string_view text, std::string& out);

// The pieces between runs of Unicode white space, joined by one space (no space at either end).
std::string collapse_white_space(std::string_view text);

}  // namespace wexo_desktop::core::local_files
