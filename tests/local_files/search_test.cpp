// search: query preparation, every limit, which files are read, the walk's order and the snippet; and the
// casing it compares with.
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "core/local_files/casing.h"
#include "core/local_files/find.h"
#include "core/local_files/search.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using wexo_test::Scratch;
using wexo_test::write_text;

// Collects each hit's path in the order the search reported it, so tests can check both which hits
// came back and in what order.
std::vector<std::string> paths_of(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& hit : r.hits) out.push_back(hit.entry.path);
  return out;
}

// One root whose name "Docs" begins every path given to search and every path it reports, mapped
// onto the scratch folder Docs.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("Docs");
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}};
  }
  // Records a test failure when search returns an error, and then returns an empty result. By
  // default a search looks in "Docs" with a hit limit of 200.
  SearchResult find(const std::optional<std::string>& name, const std::optional<std::string>& content,
                    std::uint32_t limit = 200, const std::string& path = "Docs") {
    auto r = search(roots_, path, name, content, limit);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : SearchResult{};
  }
  // A sparse file of `size` bytes whose content ends with `tail`.
  void sized(const std::string& rel, std::uint64_t size, const std::string& tail = "") {
    // The empty file is extended with truncate to size minus the tail's length, which leaves a run
    // of zero bytes. Appending the tail then makes the file exactly size bytes. Example: 3 MiB
    // with "needle" truncates to 3,145,722 bytes and appends 6.
    write_text(s_.at(rel), "");
    ASSERT_EQ(::truncate(s_.at(rel).c_str(), static_cast<off_t>(size - tail.size())), 0);
    std::ofstream(s_.at(rel), std::ios::app | std::ios::binary) << tail;
  }

  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Search, QueriesAreTrimmedLowerCasedAndLimited) {
  write_text(s_.at("Docs/file.txt"), "");
  // Each case must fail with both this code and this message. The İ case shows the length limit is
  // taken on the lowered query: 200 bytes in, 300 bytes out.
  struct Case {
    std::optional<std::string> name, content;
    std::string path, code, message;
  } cases[] = {
      {"   ", std::nullopt, "Docs", "invalid_request", "give a name or content to look for"},
      {"\xE3\x80\x80\t", "\n", "Docs", "invalid_request", "give a name or content to look for"},
      {" " + std::string(201, 'a') + " ", std::nullopt, "Docs", "invalid_request",
       "what to look for is longer than 200 characters"},
      {"x", std::string(100, 'a') + std::string(50, 'a') + std::string(51, 'b'), "Docs", "invalid_request",
       "what to look for is longer than 200 characters"},
      // 100 capitals of two bytes each lower-case to three bytes each.
      {[] {
         // 100 copies of a two-byte capital: 200 bytes, exactly at the limit before lowering.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xC4\xB0";
         return s;
       }(),
       std::nullopt, "Docs", "invalid_request", "what to look for is longer than 200 characters"},
      {"x", std::nullopt, "Docs/file.txt", "not_a_folder", "search looks in a folder"},
      {"x", std::nullopt, "Docs/none", "not_found", "that path doesn't exist"},
      {std::nullopt, std::nullopt, "../x", "invalid_request", "give a name or content to look for"},
  };
  // The last case fails on the query even though its path climbs out of the root, so the query is
  // checked before the path. "Docs/file.txt" shows that a file given as the folder gets
  // not_a_folder rather than not_found.
  for (const auto& c : cases) {
    auto r = search(roots_, c.path, c.name, c.content, 50);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.name.value_or("-");
    EXPECT_EQ(r.error().message, c.message) << c.name.value_or("-");
  }
  // A query of exactly 200 characters is accepted, so the limit is inclusive.
  EXPECT_TRUE(search(roots_, "Docs", std::string(200, 'a'), std::nullopt, 50));
  // The name is trimmed and lowered, so "  FILE\t" finds file.txt.
  EXPECT_EQ(paths_of(find("  FILE\t", std::nullopt)), std::vector<std::string>{"Docs/file.txt"});
}

TEST_F(Search, TheHitLimitCapsTheResult) {
  for (int i = 0; i < 250; ++i) write_text(s_.at("Docs/hit-" + std::to_string(i)), "");
  // A limit of 0 still gives one hit, and 1000 gives only 200, so the limit is held between 1 and
  // 200.
  EXPECT_EQ(find("hit", std::nullopt, 0).hits.size(), 1u);
  EXPECT_EQ(find("hit", std::nullopt, 1000).hits.size(), 200u);
  // "hit-1" matches hit-1 itself, hit-10 to hit-19 and hit-100 to hit-199: 1 + 10 + 100 = 111.
  auto exactly = find("hit-1", std::nullopt, 200);  // hit-1, hit-10..19, hit-100..199: 111 hits
  EXPECT_EQ(exactly.hits.size(), 111u);
  EXPECT_FALSE(exactly.capped);
  // Capped turns true once the hits reach the limit, even when no further match exists.
  auto at_limit = find("hit-1", std::nullopt, 111);
  EXPECT_EQ(at_limit.hits.size(), 111u);
  EXPECT_TRUE(at_limit.capped);
}

TEST_F(Search, EntriesBeyondTwentyThousandStopTheSearchHiddenOnesIncluded) {
  for (int i = 0; i < 20000; ++i) write_text(s_.at("Docs/many/.h" + std::to_string(i)), "");
  write_text(s_.at("Docs/many/match"), "");
  // Docs holds the folder many, and many holds 20,001 entries. Hidden entries count toward the
  // 20,000-entry cap, so the search stops before it reports match.
  auto r = find("match", std::nullopt);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.capped);
  // The folder "many" is the first entry examined: with 19,999 in it, the last one is the 20,000th.
  std::filesystem::remove(s_.at("Docs/many/.h0"));
  std::filesystem::remove(s_.at("Docs/many/.h1"));
  r = find("match", std::nullopt);
  EXPECT_EQ(r.hits.size(), 1u);
  EXPECT_FALSE(r.capped);
}

// Only .txt, .md and similar names are read, whatever the letter case of the extension. Files
// without an extension, hidden files, files over MAX_FILE_BYTES and the fifo are not read. A file
// of exactly MAX_FILE_BYTES is read, and so is one with an invalid byte.
TEST_F(Search, OnlyTextFilesWithinTheirSizesAreRead) {
  write_text(s_.at("Docs/Notes.TXT"), "the needle");
  write_text(s_.at("Docs/README"), "the needle");
  write_text(s_.at("Docs/photo.png"), "the needle");
  write_text(s_.at("Docs/.hidden.txt"), "the needle");
  sized("Docs/big.log", 3 * 1024 * 1024, "needle");
  sized("Docs/edge.md", MAX_FILE_BYTES, "needle");
  write_text(s_.at("Docs/needle.png"), "");
  write_text(s_.at("Docs/bad.txt"), "caf\xE9 NEEDLE");
  ASSERT_EQ(::mkfifo(s_.at("Docs/pipe.txt").c_str(), 0600), 0);
  // Two letters beyond ASCII lower-case to ASCII: U+0130 to "i" and a dot, the Kelvin sign to "k".
  write_text(s_.at("Docs/kelvin.txt"), "caf\xC3\xA9 NEEDLEWOR\xE2\x84\xAA");
  write_text(s_.at("Docs/dotted.txt"),
             "\xC3\xA9 N\xC4\xB0"
             "EEDLE");
  // "NEEDLEWOR" followed by the Kelvin sign lowers to "needlework", so a plain ASCII query finds
  // it.
  EXPECT_EQ(paths_of(find(std::nullopt, "needlework")), (std::vector<std::string>{"Docs/kelvin.txt"}));
  // After lowering, the capital keeps its combining dot, so only a query with the dot matches, and
  // "nieedle" finds nothing.
  EXPECT_EQ(paths_of(find(std::nullopt,
                          "ni\xCC\x87"
                          "eedle")),
            (std::vector<std::string>{"Docs/dotted.txt"}));
  EXPECT_TRUE(find(std::nullopt, "nieedle").hits.empty());
  std::filesystem::remove(s_.at("Docs/kelvin.txt"));
  std::filesystem::remove(s_.at("Docs/dotted.txt"));
  // Hits come in byte order of their names, upper case first: "Notes.TXT" before "bad.txt" before
  // "edge.md".
  auto r = find(std::nullopt, "needle");
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"Docs/Notes.TXT", "Docs/bad.txt", "Docs/edge.md"}));
  // The snippet is taken from the lowered text, and the invalid byte 0xE9 becomes a three-byte
  // replacement sequence.
  EXPECT_EQ(r.hits[1].snippet, "caf\xEF\xBF\xBD needle");
  // A name query finds what content does not read; a hit by name carries no snippet.
  r = find("needle", "needle");
  // Hits by name and by content share one list in the same name order, and needle.png, which is
  // not read, joins it by name.
  EXPECT_EQ(paths_of(r),
            (std::vector<std::string>{"Docs/Notes.TXT", "Docs/bad.txt", "Docs/edge.md", "Docs/needle.png"}));
  EXPECT_FALSE(r.hits[3].snippet);
  EXPECT_TRUE(r.hits[0].snippet);
}

TEST_F(Search, TheReadBudgetSkipsFilesThatDoNotFitAndGoesOn) {
  // 64 MiB less 100 bytes: the next 2 MiB file does not fit, a small one after it does.
  for (int i = 0; i < 31; ++i) sized("Docs/a" + std::to_string(10 + i) + ".txt", MAX_FILE_BYTES);
  sized("Docs/a41.txt", MAX_FILE_BYTES - 100);
  sized("Docs/b.txt", MAX_FILE_BYTES, "needle");
  write_text(s_.at("Docs/c.txt"), "needle");
  auto r = find(std::nullopt, "needle");
  // 100 bytes of the budget remain, so b.txt (2 MiB) is skipped but c.txt (6 bytes) still fits.
  // The skipped file marks the result capped.
  EXPECT_EQ(paths_of(r), std::vector<std::string>{"Docs/c.txt"});
  EXPECT_TRUE(r.capped);
  std::filesystem::remove(s_.at("Docs/a10.txt"));
  r = find(std::nullopt, "needle");
  // With a10 gone, 2 MiB less 100 bytes has been used, so b.txt fits and c.txt fits in the 100
  // bytes left. Nothing is skipped, so the result is not capped.
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"Docs/b.txt", "Docs/c.txt"}));
  EXPECT_FALSE(r.capped);
}

TEST_F(Search, TheWalkGoesDepthFirstFromTheLastFolderAndSkipsLinksAndNodeModules) {
  write_text(s_.at("Docs/hit-top.md"), "");
  write_text(s_.at("Docs/a/hit-a.md"), "");
  write_text(s_.at("Docs/b/hit-b.md"), "");
  write_text(s_.at("Docs/b/c/hit-c.md"), "");
  write_text(s_.at("Docs/hit-folder/inside.md"), "hit inside");
  write_text(s_.at("Docs/node_modules/hit-dep.md"), "hit inside");
  write_text(s_.at("Docs/.git/hit-hidden.md"), "hit inside");
  std::filesystem::create_directory_symlink(s_.at("Docs/b"), s_.at("Docs/hit-link"));
  // The link hit-link is neither reported nor followed, even though its name matches. The contents
  // of node_modules and .git are not searched.
  auto r = find("hit", std::nullopt);
  // Docs' own entries come first in name order, hit-folder among them. Then the subfolders are
  // entered from the last in name order, each wholly before the next: b and b/c, then a.
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"Docs/hit-folder", "Docs/hit-top.md", "Docs/b/hit-b.md",
                                                   "Docs/b/c/hit-c.md", "Docs/a/hit-a.md"}));
  EXPECT_EQ(r.hits[0].entry.kind, ItemKind::Folder);
  // A folder hit carries no size.
  EXPECT_FALSE(r.hits[0].entry.size);
  EXPECT_EQ(r.hits[1].entry.kind, ItemKind::File);
  EXPECT_EQ(paths_of(find(std::nullopt, "hit inside")),
            std::vector<std::string>{"Docs/hit-folder/inside.md"});
  // node_modules itself is reported by name; only its contents are left out.
  EXPECT_EQ(paths_of(find("node", std::nullopt)), std::vector<std::string>{"Docs/node_modules"});
  EXPECT_TRUE(find("dep", std::nullopt).hits.empty());
}

TEST_F(Search, HitsAfterEmptyAndHiddenOnlyFoldersKeepTheirOwnPaths) {
  // p's folders are read z (with an empty y), m (hidden items only), then a.
  write_text(s_.at("Docs/hit3"), "");
  write_text(s_.at("Docs/p/a/hit1"), "");
  write_text(s_.at("Docs/p/m/.only-hidden"), "");
  write_text(s_.at("Docs/p/z/hit2"), "");
  s_.dir("Docs/p/z/y");
  // hit3 in Docs comes before anything in p, and hit1 keeps its own folder even though it is read
  // after an empty folder and a folder holding hidden items only.
  EXPECT_EQ(paths_of(find("hit", std::nullopt)),
            (std::vector<std::string>{"Docs/hit3", "Docs/p/z/hit2", "Docs/p/a/hit1"}));
}

TEST_F(Search, FoldersElevenLevelsDownAreReadAndNoDeeper) {
  std::string rel = "Docs";
  for (int level = 1; level <= 12; ++level) {
    rel += "/d" + std::to_string(level);
    write_text(s_.at(rel + "/file" + std::to_string(level)), "");
  }
  auto r = find("file", std::nullopt);
  // Each folder's file is reported before its one subfolder is entered, so the hits run from
  // shallowest to deepest and the last one is file11.
  ASSERT_EQ(r.hits.size(), 11u);
  EXPECT_TRUE(r.hits.back().entry.path.ends_with("/d11/file11"));
  EXPECT_EQ(find("d12", std::nullopt).hits.size(), 1u);  // the folder is seen, not entered
}

TEST_F(Search, TheSnippetShowsTheTextAroundTheFirstMatch) {
  const std::string before30(30, 'b');
  const std::string before100 = std::string(39, 'c') + std::string(61, 'b');
  write_text(s_.at("Docs/short.txt"), before30 + "NEEDLE after");
  write_text(s_.at("Docs/long.txt"), before100 + "needle" + std::string(80, 'a') + "cut");
  write_text(s_.at("Docs/space.txt"), "x  needle\n\n\tand  \r\n more ");
  write_text(s_.at("Docs/wide.txt"), std::string(10, ' ') + "\xC3\x9C" + std::string(60, 'b') + "needle" +
                                         std::string(79, 'a') + "\xC3\x9Ctail");
  auto r = find(std::nullopt, "needle");
  // Hits come in name order: long, short, space, wide.
  ASSERT_EQ(r.hits.size(), 4u);
  // The cut keeps 61 characters before the match and 80 after, and marks each cut end with a
  // three-byte sequence. The 39 c's before and "cut" after are dropped.
  EXPECT_EQ(r.hits[0].snippet,
            "\xE2\x80\xA6" + std::string(61, 'b') + "needle" + std::string(80, 'a') + "\xE2\x80\xA6");
  // Text shorter than the window is kept whole with no markers, and the match appears lowered.
  EXPECT_EQ(r.hits[1].snippet, before30 + "needle after");
  // Runs of white space, including line breaks, become one space, and the ends are trimmed.
  EXPECT_EQ(r.hits[2].snippet, "x needle and more");
  // Characters, not bytes: the two-byte letter is the 61st before the match and the 80th after it.
  EXPECT_EQ(r.hits[3].snippet, "\xE2\x80\xA6\xC3\xBC" + std::string(60, 'b') + "needle" +
                                   std::string(79, 'a') + "\xC3\xBC\xE2\x80\xA6");
}

TEST(FindLowered, AgreesWithAPlainSearchEverywhere) {
  // Small alphabets make many near misses; lengths cross every 16-byte boundary.
  std::mt19937 rng(7);
  // The two non-ASCII bytes can be drawn apart from each other, so texts may hold lone bytes; both
  // searches compare bytes only.
  const std::string alphabet = "abAB\xC3\xBC.";
  auto text_of = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const auto text = text_of(rng() % 70);
    auto query = text_of(1 + rng() % 5);
    // Only ASCII capitals are lowered in the query, since the lowered search expects a query that
    // is already lowered.
    for (char& c : query)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string folded = text;
    lower_ascii(folded.data(), folded.size());
    // With folding, the result must equal a plain find in a copy lowered by lower_ascii; without
    // it, a plain find in the text. A miss gives npos in both.
    ASSERT_EQ(find_lowered(text, query, FoldAscii::Yes), folded.find(query)) << text << " / " << query;
    ASSERT_EQ(find_lowered(text, query, FoldAscii::No), text.find(query)) << text << " / " << query;
    // A text counts as ASCII exactly when it holds neither of the alphabet's two non-ASCII bytes.
    ASSERT_EQ(is_ascii(text), text.find_first_of("\xC3\xBC") == std::string::npos);
  }
}

TEST(Casing, FullLowercaseIsTheSameInEveryLocale) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                                  // ÀÉ
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ: i and a combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ
      {"\xCE\x91\xCE\xA3'.", "\xCE\xB1\xCF\x82'."},                              // ΑΣ'. ends a word
      {"\xE2\x85\xAB\xE2\x92\xB6", "\xE2\x85\xBB\xE2\x93\x90"},                  // Ⅻ Ⓐ
      {"I", "i"},
  };
  for (const auto& c : cases) EXPECT_EQ(full_lower(c.in), c.out) << c.in;
  // The two-byte sequence before "c" is taken as white space too, and the ends are trimmed.
  EXPECT_EQ(collapse_white_space("  a \n\t b\xC2\xA0"
                                 "c "),
            "a b c");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops
