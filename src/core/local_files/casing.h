// Unicode lower-casing for listing order and search, and white space collapsed for snippets. The mapping is
// the full lowercase mapping, the same in every locale: one capital may become two characters (U+0130 gives
// "i" and a combining dot), and a capital sigma that ends a word becomes the final sigma. Pure functions; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wexo_desktop::core::local_files {

// The lower-cased form of UTF-8 text. `text` must be valid UTF-8 (as to_text gives it).
std::string full_lower(std::string_view text);
// As full_lower, appending to `out`. ASCII text takes a fast path.
void full_lower_into(std::string_view text, std::string& out);
// Lower-cases the characters of text[begin, end) (character boundaries), appending to `out`; the text
// around them counts for the final sigma as it does in full_lower of the whole.
void full_lower_range(std::string_view text, std::size_t begin, std::size_t end, std::string& out);

// Which characters fold_same_length folds: ASCII letters, and characters beyond ASCII by their first byte.
struct FoldFilter {
  bool ascii = true;
  std::array<bool, 256> first_bytes{};
  // Every character.
  static FoldFilter all();
  // Enough for every character that the fold can turn into one of those of the lower-cased `lowered` (with
  // U+0130 and the Kelvin sign, which fold_same_length reports).
  static FoldFilter for_text(std::string_view lowered);
};

// Lower-cases in place every well-formed character whose lowercase form is one character of the same
// length in UTF-8 and does not depend on the text around it (all but the capital sigma, U+0130 and a few
// whose forms differ in length); ill-formed bytes stay as they are. Byte positions do not move, and
// full_lower of the result is full_lower of the text before. Returns whether the text holds U+0130 or the
// Kelvin sign. The first call builds the tables (a few milliseconds).
// With a filter, only the characters it names are folded; the rest stay, and the promises hold for them.
bool fold_same_length(std::string& text, const FoldFilter& filter = FoldFilter::all());

// How a character of lower-cased text may come from the text before lower-casing, once folded by
// fold_same_length.
enum class FoldClass {
  kept,                // only from the same bytes: a byte search in the folded text finds each one
  unless_i_or_kelvin,  // as kept, in text without U+0130 and the Kelvin sign ("i", "k", U+0307)
  changed,             // also from characters the fold leaves (the final sigma, forms of other lengths)
};
FoldClass fold_class(char32_t c);
// The characters beyond ASCII that fold_same_length turns into `c` (not `c` itself).
std::vector<char32_t> folded_from(char32_t c);

// The pieces between runs of Unicode white space, joined by one space (no space at either end).
std::string collapse_white_space(std::string_view text);

}  // namespace wexo_desktop::core::local_files
