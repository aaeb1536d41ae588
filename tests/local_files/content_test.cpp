// ContentQuery against the plain way (lower-case the whole text, find the query, cut the snippet): the same
// hit and the same snippet for characters whose lower case changes length or hangs on the text around,
// ill-formed bytes, matches at the ends, near the snippet's reach and over chunk borders.
#include "core/local_files/content.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_files/casing.h"
#include "core/local_files/search.h"
#include "core/local_files/text.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

std::optional<std::string> plain_way(const std::string& bytes, const std::string& query) {
  const std::string lowered = full_lower(to_text(bytes));
  const auto at = lowered.find(query);
  if (at == std::string::npos) return std::nullopt;
  return snippet(lowered, at, at + query.size());
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Texts and queries (as a person types them: lower-cased as search does) that each test one trap.
struct Case {
  std::string text;
  std::string query;
  bool hits = true;  // whether the plain way finds it
};

std::vector<Case> cases() {
  const std::string long_before = repeat("Größe ", 30);  // more than 61 characters before
  const std::string long_after = repeat(" Ärger", 30);
  std::vector<Case> out = {
      // U+0130 lower-cases to "i" and U+0307: longer, and the query may start or end inside it.
      {"x \xC4\xB0stanbul y", "istanbul", false},
      {"x \xC4\xB0stanbul y", "i\xCC\x87stanbul"},
      {"x \xC4\xB0stanbul y", "\xCC\x87stanbul"},
      {"ABC\xC4\xB0", "abci"},
      {"istanbul \xC4\xB0STANBUL", "i\xCC\x87stanbul"},
      // The Kelvin sign lower-cases to an ASCII k, shorter.
      {"\xE2\x84\xAA"
       "ELVIN and kelvin",
       "kelvin and"},
      {"\xE2\x84\xAA"
       "ELVIN and kelvin",
       "kelvin"},
      {"x K\xC4\xB0LO y", "ki\xCC\x87lo"},
      // A query with no character of few forms and only a short part kept as it is.
      {"x\xC3\x9F"
       "AB \xE1\xBA\x9E"
       "ab",
       "\xC3\x9F"
       "ab"},
      {"\xCE\xA3\xCE\xA3 \xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
      // Capitals whose lower case starts with another byte.
      {"\xD0\x80\xD0\x90 \xCE\x86\xCE\x9D", "\xD1\x90\xD0\xB0 \xCE\xAC\xCE\xBD"},
      {"273 \xE2\x84\xAA\xC3\xB6rper", "k\xC3\xB6rper"},
      {"\xE2\x84\xAA\xE2\x84\xAA\xC3\xA9", "kk\xC3\xA9"},
      // The Angstrom and ohm signs lower-case to two-byte letters.
      {"10 \xE2\x84\xAB und \xE2\x84\xA6m", "\xC3\xA5 und \xCF\x89m"},
      // Final sigma: the capital sigma ending a word becomes the final form, inside a word the middle form.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83\xCE\xB1"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", false},
      {"caf\xC3\xA9 \xCE\xA3 x", "\xCF\x83 x"},
      // Sharp s and its capital (three bytes, lower-casing to two).
      {"GRO\xE1\xBA\x9E"
       "E stra\xC3\x9F"
       "e",
       "gro\xC3\x9F"
       "e"},
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       false},
      // Capitals of two bytes lowering to three, and three to two.
      {"x \xC8\xBA y", "\xE2\xB1\xA5 y"},
      {"\xE1\xBA\x9E\xE1\xBA\x9E", "\xC3\x9F\xC3\x9F"},
      // Greek and Cyrillic with no part that folding leaves alone.
      {"\xE1\xBC\x88\xCE\x98\xE1\xBF\x86\xCE\x9D\xCE\x91\xCE\x99",
       "\xE1\xBC\x80\xCE\xB8\xE1\xBF\x86\xCE\xBD\xCE\xB1\xCE\xB9"},
      {"\xD0\x94\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x9E\xD0\x95\xD0\x92\xD0\xA1\xD0\x9A\xD0\x98\xD0\x99",
       "\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\xD0\xB2\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
      {"\xF0\x90\x90\x80 deseret", "\xF0\x90\x90\xA8 deseret"},
      // Ill-formed bytes become U+FFFD, which moves what follows.
      {"\xFF\xFE Z\xC3\x9Crich \xE2\x82", "z\xC3\xBCrich"},
      {"\xC3 Z\xC3\x9Crich", "\xEF\xBF\xBD z\xC3\xBC"},
      {"Z\xC3\x9C\xFFrich z\xC3\xBCrich", "z\xC3\xBCrich"},
      // At the very start and end; absent; a near miss first.
      {"Z\xC3\x9Crich", "z\xC3\xBCrich"},
      {"Z\xC3\x9Cric Z\xC3\x9Crich", "z\xC3\xBCrich"},
      {"zurich", "z\xC3\xBCrich", false},
      // The snippet's reach: 61 characters before and 80 after, counted in the lower-cased text.
      {long_before + "Z\xC3\x9Crich" + long_after, "z\xC3\xBCrich"},
      {repeat("\xC4\xB0", 40) + "Z\xC3\x9Crich" + repeat("\xE2\x84\xAA", 100), "z\xC3\xBCrich"},
      {repeat("\xE2\x84\xAA", 70) + "Z\xC3\x9Crich" + repeat("\xC4\xB0", 45), "z\xC3\xBCrich"},
      {repeat("a", 61) + "\xC3\x9C" + repeat("b", 80), "\xC3\xBC"},
      {repeat("a", 60) + "\xC3\x9C" + repeat("b", 79), "\xC3\xBC"},
      {repeat("a", 62) + "\xC3\x9C" + repeat("b", 81), "\xC3\xBC"},
      {repeat("\xCE\xA3 ", 50) + "\xC3\x9C" + repeat(" \xCE\xA3", 50), "\xC3\xBC"},
      {"\tZ\xC3\x9C\n\n rich\r\n", "z\xC3\xBC\n\n rich"},
  };
  // Across the borders of the chunks the text is folded by, and of the 16-byte blocks of the byte search.
  for (std::size_t pad : {0u, 1u, 13u, 14u, 15u, 16u, 17u, 63u, 64u, 65u, 4095u, 4096u, 65535u, 65536u}) {
    out.push_back({std::string(pad, 'x') +
                       "GR\xC3\x96\xC3\x9F"
                       "ENWAHN" +
                       std::string(pad, 'y'),
                   "gr\xC3\xB6\xC3\x9F"
                   "enwahn"});
    out.push_back(
        {repeat("\xC3\xA9", static_cast<int>(pad) / 2) + "\xD0\x94\xD0\xBE\xD0\xA1" + std::string(pad, 'y'),
         "\xD0\xB4\xD0\xBE\xD1\x81"});
  }
  return out;
}

TEST(ContentQuery, FindsWhatLowerCasingTheWholeTextFinds) {
  for (const auto& c : cases()) {
    const std::string query = full_lower(c.query);
    ContentQuery content(query);
    std::string bytes = c.text;
    const auto found = content.find(bytes);
    const auto expected = plain_way(c.text, query);
    EXPECT_EQ(found, expected) << "text: " << c.text.substr(0, 200) << "\nquery: " << query;
  }
}

// The cases hit or miss as they say: a matcher that never finds anything would otherwise agree with the
// plain way on every miss.
TEST(ContentQuery, TheCasesHitAsWritten) {
  for (const auto& c : cases())
    EXPECT_EQ(plain_way(c.text, full_lower(c.query)).has_value(), c.hits)
        << c.text.substr(0, 100) << " / " << c.query;
}

TEST(FoldSameLength, KeepsPositionsAndTheLowerCase) {
  for (const auto& c : cases()) {
    std::string folded = c.text;
    fold_same_length(folded);
    EXPECT_EQ(folded.size(), c.text.size());
    EXPECT_EQ(full_lower(to_text(folded)), full_lower(to_text(c.text))) << c.text.substr(0, 100);
  }
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops
