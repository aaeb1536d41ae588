// Our Trash in the test's XDG data folder: the records, names in the Trash, round trips that keep the item
// on its volume, and restore refusing what was not trashed from the chat's folders.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "core/local_files/text.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::linux {
namespace {

using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// lstat does not follow links, so a trashed link would be checked as itself. On failure the test
// fails and a zeroed struct comes back.
struct stat status(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The record of an item in the Trash.
std::string record_of(const std::string& location) {
  // The item sits in <Trash>/files/<name>, so two parent folders up is the Trash, and its record
  // is <Trash>/info/<name>.trashinfo.
  const std::filesystem::path item(location);
  return read_text(item.parent_path().parent_path() / "info" / (item.filename().string() + ".trashinfo"));
}

// Two roots, so items can be trashed from one and restored into the other. The Trash is the
// process's XDG data Trash, made canonical so it compares with the paths trash reports.
class OurTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("Docs");
    s_.dir("Other");
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}, {"g2", "Other", s_.at("Other"), true}};
    home_trash_ = wexo_test::canonical(wexo_test::xdg().data) + "/Trash";
  }
  std::string trash_item(const std::string& rel) {
    // Returns the item's location in the Trash, or an empty string after failing the test.
    auto trashed = ops::trash(roots_, rel, false, trash_);
    EXPECT_TRUE(trashed) << rel << ": " << (trashed ? "" : trashed.error().message);
    return trashed ? *trashed->trashed : std::string();
  }

  Scratch s_;
  std::vector<Root> roots_;
  std::string home_trash_;
  Trash trash_;
};

TEST_F(OurTrash, TheRecordNamesThePlaceAndTheTimeAndIsMadeBeforeTheMove) {
  s_.file("Docs/report.txt", "report");
  const auto inode = status(s_.at("Docs/report.txt")).st_ino;
  const auto location = trash_item("Docs/report.txt");
  EXPECT_EQ(std::filesystem::path(location).parent_path(), home_trash_ + "/files");
  EXPECT_EQ(read_text(location), "report");
  // The same inode in the Trash shows the item was renamed into place, not copied.
  EXPECT_EQ(status(location).st_ino, inode) << "the item was copied";
  const auto record = record_of(location);
  // The record holds the header, the absolute original path, and a deletion time without a zone.
  EXPECT_TRUE(
      std::regex_match(record, std::regex("\\[Trash Info\\]\nPath=" + s_.at("Docs/report.txt") +
                                          "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << record;
}

TEST_F(OurTrash, ClashingNamesGetNumbersAndEachKeepsItsRecord) {
  s_.file("Docs/same.txt", "docs");
  s_.file("Other/same.txt", "other");
  s_.dir("Docs/sub");
  s_.file("Docs/sub/same.txt", "sub");
  const auto first = trash_item("Docs/same.txt");
  const auto second = trash_item("Other/same.txt");
  const auto third = trash_item("Docs/sub/same.txt");
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(read_text(second), "other");
  EXPECT_EQ(read_text(third), "sub");
  // Each renamed copy's record still names the folder it came from.
  for (const auto& [location, from] :
       {std::pair{second, s_.at("Other/same.txt")}, {third, s_.at("Docs/sub/same.txt")}})
    EXPECT_NE(record_of(location).find("Path=" + from + "\n"), std::string::npos) << record_of(location);
}

// Replacing one file over and over puts each old one in the Trash under the same name: past the numbered
// names the Trash takes names with a random part, and no replacement ever fails for want of a name.
TEST_F(OurTrash, ReplacingOneNameNeverRunsOutOfTrashNames) {
  // A name taken from the scratch folder differs between runs that share one Trash. Dots are
  // replaced so the only dots in a Trash name are those the Trash adds, as the shape below
  // expects.
  std::string tag = std::filesystem::path(s_.root()).filename().string();
  std::replace(tag.begin(), tag.end(), '.', '-');
  const std::string name = "replaced-" + tag + ".txt";
  std::set<std::string> locations;
  // 1005 rounds go past a thousand numbered names. Each round must give a new location, since
  // insert returns false on a repeat.
  for (int i = 0; i < 1005; ++i) {
    s_.file("Docs/" + name, std::to_string(i));
    const auto location = trash_item("Docs/" + name);
    ASSERT_FALSE(location.empty()) << "replacement " << i;
    ASSERT_TRUE(locations.insert(location).second) << location;
  }
  // And through write itself, once every numbered name is taken.
  s_.file("Docs/" + name, "old");
  for (int i = 0; i < 3; ++i) {
    // Each write that replaces the file reports where the old content went in the Trash.
    auto written = ops::write(roots_, "Docs/" + name, "new " + std::to_string(i), true, trash_);
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(written->replaced);
    EXPECT_TRUE(locations.insert(*written->replaced).second) << *written->replaced;
  }
  EXPECT_EQ(read_text(s_.at("Docs/" + name)), "new 2");
  // A Trash name is the plain name, the name with a number, or the name with 16 hex digits before
  // ".txt".
  const std::regex shape("replaced-[^.]*(\\.[0-9]+|\\.[0-9a-f]{16}|)\\.txt");
  // Every record still names the one original path. Files and records are removed because the
  // Trash outlives the scratch folder.
  for (const auto& location : locations) {
    const auto base = std::filesystem::path(location).filename().string();
    EXPECT_TRUE(std::regex_match(base, shape)) << base;
    EXPECT_NE(record_of(location).find("Path=" + s_.at("Docs/" + name) + "\n"), std::string::npos);
    std::filesystem::remove(location);
    std::filesystem::remove(home_trash_ + "/info/" + base + ".trashinfo");
  }
}

TEST_F(OurTrash, NamesAreEncodedInTheRecordAndUtf8InTheTrash) {
  const std::string odd = "100% sure #1 \xC3\xBC.txt";
  const std::string bad = "bad\xFF\xFEname.txt";
  s_.file("Docs/" + odd, "odd");
  s_.file("Docs/" + bad, "bad");
  const auto odd_at = trash_item("Docs/" + odd);
  EXPECT_EQ(std::filesystem::path(odd_at).filename(), odd);
  // The record percent-encodes "%", spaces, "#" and non-ASCII bytes, while the name in the Trash
  // stays as it was.
  EXPECT_NE(record_of(odd_at).find("/100%25%20sure%20%231%20%C3%BC.txt\n"), std::string::npos)
      << record_of(odd_at);

  // The Trash is called directly with an absolute path, bypassing the roots.
  ops::TrashItem item{s_.at("Docs/" + bad)};
  auto bad_at = trash_.trash(item);
  ASSERT_TRUE(bad_at) << bad_at.error().message;
  // Each invalid byte becomes a three-byte replacement sequence in the Trash name. The record
  // keeps the raw bytes, percent-encoded.
  EXPECT_EQ(std::filesystem::path(*bad_at).filename(), "bad\xEF\xBF\xBD\xEF\xBF\xBDname.txt");
  EXPECT_EQ(read_text(*bad_at), "bad");
  EXPECT_NE(record_of(*bad_at).find("/bad%FF%FEname.txt\n"), std::string::npos) << record_of(*bad_at);
  // The name it has in the Trash is one the page can send back.
  auto back = ops::restore(roots_, *bad_at, "Docs/restored.txt", "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(read_text(s_.at("Docs/restored.txt")), "bad");
}

TEST_F(OurTrash, RoundTripsKeepTheItemOnItsVolumeAndForgetTheRecord) {
  s_.file("Docs/tree/a.txt", "a");
  s_.file("Docs/tree/deep/b.txt", "b");
  const auto before = status(s_.at("Docs/tree"));
  const auto location = trash_item("Docs/tree");
  EXPECT_EQ(status(location).st_ino, before.st_ino);
  const auto record =
      home_trash_ + "/info/" + std::filesystem::path(location).filename().string() + ".trashinfo";
  EXPECT_TRUE(std::filesystem::exists(record));
  // in_trash accepts the location trash returned.
  EXPECT_TRUE(ops::in_trash(location, ""));

  // Restoring into the other root keeps the inode, and it removes both the item and its record
  // from the Trash.
  auto back = ops::restore(roots_, location, "Other/tree", "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(status(s_.at("Other/tree")).st_ino, before.st_ino);
  EXPECT_EQ(read_text(s_.at("Other/tree/deep/b.txt")), "b");
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(location));
}

TEST_F(OurTrash, RestoreTakesOnlyWhatWasTrashedFromTheChatsFolders) {
  s_.file("Other/mine.txt", "mine");
  s_.file("elsewhere/theirs.txt", "theirs");
  const auto mine = trash_item("Other/mine.txt");
  auto theirs = trash_.trash(ops::TrashItem{s_.at("elsewhere/theirs.txt")});
  ASSERT_TRUE(theirs);
  const auto stray = home_trash_ + "/files/no-record-" + std::filesystem::path(s_.root()).filename().string();
  write_text(stray, "stray");

  // Only g1 is given, so even "mine", trashed from Other, comes from no folder these roots hold.
  const std::vector<Root> docs_only{roots_[0]};
  const std::string refusal = "only an item put in the Trash from a folder Wexo can use can be put back";
  // An item from a root not given, one from outside every root, and one without a record are all
  // refused alike and left in the Trash.
  for (const auto& item : {mine, *theirs, stray}) {
    auto r = ops::restore(docs_only, item, "Docs/x", "");
    ASSERT_FALSE(r) << item;
    EXPECT_EQ(r.error().code, "outside_grant");
    EXPECT_EQ(r.error().message, refusal);
    EXPECT_TRUE(std::filesystem::exists(item));
  }
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/x")));
  // A record that names a grant through ".." is no proof either.
  write_text(home_trash_ + "/info/forged.trashinfo",
             "[Trash Info]\nPath=" + s_.at("Docs") + "/../elsewhere/x\n");
  write_text(home_trash_ + "/files/forged", "forged");
  // Even with both roots given, a Path that leaves Docs through ".." is refused.
  EXPECT_EQ(ops::restore(roots_, home_trash_ + "/files/forged", "Docs/forged", "").error().message, refusal);
  std::filesystem::remove(stray);
  std::filesystem::remove(home_trash_ + "/files/forged");
  std::filesystem::remove(home_trash_ + "/info/forged.trashinfo");
}

TEST(TrashNames, NumbersGoBeforeTheExtensionAndLongNamesAreCut) {
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  } cases[] = {
      {"a.txt", 1, "a.txt"},         {"a.txt", 2, "a.2.txt"},       {".bashrc", 3, ".bashrc.3"},
      {"folder", 2, "folder.2"},     {"v1.2.tar", 2, "v1.2.2.tar"}, {"x\xFF", 1, "x\xEF\xBF\xBD"},
      {"a.txt", 1000, "a.1000.txt"},
  };
  // A number of 1 keeps the name. Higher numbers go before the last extension, and a name starting
  // with a dot counts as having none. Invalid bytes are replaced.
  for (const auto& c : cases) EXPECT_EQ(trash_name(c.name, c.n), c.expected) << c.name;
  EXPECT_EQ(trash_name_with("a.txt", "0123456789abcdef"), "a.0123456789abcdef.txt");
  EXPECT_EQ(trash_name_with(".bashrc", "0123456789abcdef"), ".bashrc.0123456789abcdef");
  // 240 + 2×2 + 4 = 248 bytes.
  const std::string long_name = std::string(240, 'a') + "\xC3\xBC\xC3\xBC.txt";  // 248 bytes
  for (const std::string& name :
       {trash_name(long_name, 1), trash_name(long_name, 2), trash_name(long_name, 123),
        trash_name_with(long_name, "0123456789abcdef")}) {
    // Every name is cut so that, with INFO_SUFFIX added, it fits in 255 bytes. The extension is
    // kept, and the cut never splits a character.
    EXPECT_LE(name.size() + INFO_SUFFIX.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with(".txt"));
    EXPECT_EQ(name, to_text(name)) << "cut inside a character";
  }
}

TEST(TrashNames, RecordPathsEncodeAndDecode) {
  // Spaces, "%", non-ASCII bytes and line breaks are encoded; "/", "~", "_", "-" and "." are kept.
  EXPECT_EQ(encode_path("/a b/100%/\xC3\xBC\n~_-."), "/a%20b/100%25/%C3%BC%0A~_-.");
  // Decoding accepts hex digits in either case.
  EXPECT_EQ(decode_path("/a%20b/100%25/%c3%BC"), "/a b/100%/\xC3\xBC");
  // A "%" without two hex digits after it makes decoding fail.
  for (const char* broken : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(decode_path(broken)) << broken;
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::linux
