// Undo copies: the record file, the comparison, pruning, the copy's limits, and the texts of the undo's
// change check.
#include <sys/resource.h>

#include <gmock/gmock.h>

#include "core/local_files/command/in_use.h"
#include "core/local_files/command/tree.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using nlohmann::json;
using wexo_test::exists;
using wexo_test::names_in;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::set_mtime;
using wexo_test::write_text;

// Opens a folder read-only as a directory and unwraps the result, so a missing path fails the test
// at once instead of returning an error.
framework::sys::Fd open_folder(const std::string& path) {
  return framework::sys::open(path, O_RDONLY | O_DIRECTORY).value();
}

// Turns a change list into "kind path" lines, such as "added folder/added.txt", so that whole
// lists can be compared in order.
std::vector<std::string> described(const ChangeList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.entries) out.push_back(std::string(change_text(e.change)) + " " + e.path);
  return out;
}

// A record with one change of each kind: an added file with size and nanosecond time, a removed
// path with no stamp, and a changed link whose target holds non-ASCII bytes.
Manifest sample() {
  Manifest m;
  m.id = std::string(32, 'a');
  m.created = 1700000000123;
  m.cwd = "/home/me/Work";
  m.root = "g1";
  m.chat = "c1";
  m.finished = true;
  m.changes = {{"new.txt", Change::Added, Stamp{Item::File, 3, 1700000000000000001, std::nullopt}},
               {"old", Change::Removed, std::nullopt},
               {"l", Change::Changed, Stamp{Item::Link, 0, std::nullopt, "t\xC3\xA9"}}};
  return m;
}

TEST(Manifest, IsWrittenPrettyAndReadBack) {
  Scratch s;
  const auto copy = s.dir("copy");
  ASSERT_TRUE(write_manifest(copy, sample()));
  EXPECT_EQ(names_in(copy), std::vector<std::string>{"manifest.json"});
  const auto text = read_text(copy + "/manifest.json");
  // The first 40 characters pin the layout: two-space indent, "version" written first as 1, then
  // "id".
  EXPECT_EQ(text.substr(0, 40), "{\n  \"version\": 1,\n  \"id\": \"aaaaaaaaaaaaa");
  EXPECT_THAT(
      text,
      ::testing::HasSubstr(
          "  \"changes\": [\n    {\n      \"path\": \"new.txt\",\n      \"kind\": \"added\",\n"
          "      \"after\": {\n        \"kind\": \"file\",\n        \"size\": 3,\n"
          "        \"modifiedNs\": 1700000000000000001,\n        \"link\": null\n      }\n    },\n"
          "    {\n      \"path\": \"old\",\n      \"kind\": \"removed\",\n      \"after\": null\n    },"));
  // The text ends at the closing brace with no newline after it, as the empty-changes check below
  // also shows.
  EXPECT_EQ(text.back(), '}');
  auto back = read_manifest(copy);
  ASSERT_TRUE(back) << back.error().message;
  // Reading back yields the same changes as were written, stamps included.
  EXPECT_EQ(back->changes, sample().changes);
  EXPECT_EQ(back->chat, "c1");

  Manifest empty = sample();
  empty.changes.clear();
  ASSERT_TRUE(write_manifest(copy, empty));
  // An empty change list is written as "[]" on one line, and "changes" is the last key.
  EXPECT_THAT(read_text(copy + "/manifest.json"), ::testing::EndsWith("\"changes\": []\n}"));
}

TEST(Manifest, ReadingIsStrict) {
  Scratch s;
  const auto copy = s.dir("copy");
  // Rewrites the record through a JSON edit and reads it back, so each case differs from a valid
  // record by one change only.
  auto with = [&](const std::function<void(json&)>& change) {
    json j = json::parse(manifest_text(sample()).value());
    change(j);
    write_text(copy + "/manifest.json", j.dump());
    return read_manifest(copy);
  };
  // Absent optional keys read as their defaults; the one-key form of a kind is read.
  auto r = with([](json& j) {
    j.erase("incomplete");
    j.erase("chat");
    // The removed entry here has no "after" key and gives its kind as an object with one key; it
    // still reads with no stamp.
    j["changes"][1] = {{"path", "old"}, {"kind", {{"removed", nullptr}}}};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->incomplete);
  EXPECT_EQ(r->chat, std::nullopt);
  EXPECT_EQ(r->changes[1].after, std::nullopt);

  // The record and its changes written as arrays of their fields.
  r = with([](json& j) {
    json fields = json::array();
    for (const char* key :
         {"version", "id", "created", "cwd", "root", "chat", "finished", "incomplete", "undone", "changes"})
      fields.push_back(j[key]);
    fields[9][1] = {"old", "removed"};
    j = fields;
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->changes, sample().changes);
  EXPECT_EQ(r->chat, "c1");

  // Each edit breaks one rule: a required key missing, a wrong type, an unknown key or kind, a
  // negative size, a null where a boolean is needed, or another version.
  const std::function<void(json&)> refused[] = {
      [](json& j) { j.erase("finished"); },
      [](json& j) { j["changes"] = "none"; },
      [](json& j) { j["changes"] = json::object(); },
      [](json& j) { j["changes"].push_back(7); },
      [](json& j) { j["changes"][2]["extra"] = 1; },
      [](json& j) { j["changes"][1]["path"] = nullptr; },
      [](json& j) { j["changes"][0]["after"]["link"] = 5; },
      [](json& j) { j["changes"][0].erase("kind"); },
      [](json& j) { j["version"] = 2; },
      [](json& j) { j["extra"] = 1; },
      [](json& j) { j["changes"][0]["kind"] = "moved"; },
      [](json& j) { j["changes"][0]["after"]["size"] = -1; },
      [](json& j) { j["undone"] = nullptr; },
  };
  for (const auto& change : refused) {
    auto bad = with(change);
    ASSERT_FALSE(bad);
    // Every malformed record gets the same not_found reply as a copy that is no longer kept.
    EXPECT_EQ(bad.error().code, "not_found");
    EXPECT_EQ(bad.error().message, "That command's undo copy is no longer kept (Wexo keeps the last 30).");
  }
  // A key repeated at the top level is refused even though both values are the same.
  write_text(copy + "/manifest.json", R"({"version": 1, "version": 1})");
  EXPECT_FALSE(read_manifest(copy));
  // A key twice inside one change.
  auto text = manifest_text(sample()).value();
  // 13 is the length of "path": "old", so the key is written twice inside the removed change.
  text.replace(text.find("\"path\": \"old\""), 13, "\"path\": \"old\", \"path\": \"old\"");
  write_text(copy + "/manifest.json", text);
  EXPECT_FALSE(read_manifest(copy));
  // With no record file at all, reading fails as well.
  std::filesystem::remove(copy + "/manifest.json");
  EXPECT_FALSE(read_manifest(copy));
}

TEST(Ids, AreThirtyTwoLowercaseHexCharacters) {
  EXPECT_TRUE(check_id("0123456789abcdef0123456789abcdef"));
  // Refused in turn: upper-case hex, 31 characters, 33 characters, a non-hex letter, and the empty
  // string.
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg", ""}) {
    auto r = check_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, "not an undo copy's id");
  }
  // A name that is not an id is not taken for a copy, which is why pruning leaves "notes" alone.
  EXPECT_FALSE(is_snapshot_name("notes"));
}

class Compare : public ::testing::Test {
 protected:
  // Builds "before", copies it to "after" with links copied as links, then edits "after" so that
  // every kind of change occurs once.
  void SetUp() override {
    s_.file("before/same.txt", "same");
    s_.file("before/edited.txt", "old");
    s_.file("before/gone.txt", "gone");
    s_.file("before/folder/inner.txt", "inner");
    s_.file("before/removed-folder/a/b.txt", "b");
    s_.file("before/kind", "file");
    s_.link("before/link", "one");
    s_.file("before/touched.txt", "abc");
    std::filesystem::copy(
        s_.at("before"), s_.at("after"),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    // The copy does not keep modification times, so the unchanged files get the same time on both
    // sides; the comparison goes by size and time.
    for (const char* same : {"same.txt", "folder/inner.txt", "touched.txt"})
      for (const char* side : {"before/", "after/"})
        set_mtime(s_.at(side + std::string(same)), 1600000000, 5);
    write_text(s_.at("after/edited.txt"), "newer");
    std::filesystem::remove(s_.at("after/gone.txt"));
    std::filesystem::remove_all(s_.at("after/removed-folder"));
    write_text(s_.at("after/folder/added.txt"), "added");
    s_.file("after/new-folder/x/y.txt");
    std::filesystem::remove(s_.at("after/kind"));
    s_.dir("after/kind");
    std::filesystem::remove(s_.at("after/link"));
    s_.link("after/link", "two");
    // Same size and time: content changes are not seen.
    write_text(s_.at("after/touched.txt"), "xyz");
    set_mtime(s_.at("after/touched.txt"), 1600000000, 5);
  }
  // By default the comparison may record up to the normal maximum; tests pass a smaller one to
  // force a stop.
  ChangeList compare(std::size_t max = MAX_RECORDED_CHANGES) {
    ChangeList list;
    diff(open_folder(s_.at("before")).get(), open_folder(s_.at("after")).get(), list, max);
    return list;
  }
  Scratch s_;
};

// Expected order is depth first, by name: "folder/added.txt" falls between "edited.txt" and
// "gone.txt". A whole new or removed folder is one entry, a file replaced by a folder is
// "changed", and touched.txt is absent.
TEST_F(Compare, FindsChangesDepthFirstInNameOrder) {
  auto list = compare();
  EXPECT_FALSE(list.incomplete);
  EXPECT_EQ(described(list), (std::vector<std::string>{"changed edited.txt", "added folder/added.txt",
                                                       "removed gone.txt", "changed kind", "changed link",
                                                       "added new-folder", "removed removed-folder"}));
  // recorded() turns the list into record entries with stamps of the "after" side. Entry 0 is
  // edited.txt, now 5 bytes ("newer"); entry 2 is gone.txt, which has no stamp.
  const auto recorded_changes = recorded(list);
  EXPECT_EQ(recorded_changes[0].after->kind, Item::File);
  EXPECT_EQ(recorded_changes[0].after->size, 5u);
  EXPECT_EQ(recorded_changes[3].after->kind, Item::Folder);
  EXPECT_EQ(recorded_changes[4].after->link, "two");
  EXPECT_EQ(recorded_changes[2].after, std::nullopt);
  EXPECT_FALSE(list.incomplete);

  // The comparison stops once it has recorded its maximum and has a name left.
  list = compare(3);
  EXPECT_EQ(list.entries.size(), 3u);
  EXPECT_TRUE(list.incomplete);
  // There are 7 changes, so a maximum of 8 finishes with nothing left and the list is complete.
  list = compare(8);
  EXPECT_FALSE(list.incomplete);
}

TEST_F(Compare, NamesAreComparedAsBytes) {
  // Two names that are the same text once made valid UTF-8 stay two items.
  s_.file("after/\xff.txt", "1");
  s_.file("after/\xfe.txt", "2");
  auto list = compare();
  EXPECT_THAT(described(list), ::testing::Contains("added \xfe.txt"));
  EXPECT_THAT(described(list), ::testing::Contains("added \xff.txt"));
  // Comparing alone does not mark the list incomplete; only recording the names does.
  EXPECT_FALSE(list.incomplete);
  // Such a path cannot be recorded faithfully: the record is incomplete, and undo will refuse it.
  const auto changes = recorded(list);
  EXPECT_TRUE(list.incomplete);
  // Both invalid names turn into the same recorded path, so two entries share one path.
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                          [](const Recorded& r) { return r.path == "\xEF\xBF\xBD.txt"; }),
            2);
}

TEST_F(Compare, AnUnreadableFolderMakesTheComparisonIncomplete) {
  // Root ignores permission bits, so the unreadable folder could not be shown.
  if (wexo_test::running_as_root())
    GTEST_SKIP() << "root reads every folder; the unprivileged run shows this";
  ::chmod(s_.at("after/folder").c_str(), 0);
  auto list = compare();
  ::chmod(s_.at("after/folder").c_str(), 0755);
  EXPECT_TRUE(list.incomplete);
}

TEST_F(Compare, AFolderOneSideCannotEnterIsPassedOverAndTheRestStillCompared) {
  if (wexo_test::running_as_root())
    GTEST_SKIP() << "root reads every folder; the unprivileged run shows this";
  // "later" sorts after the folder that cannot be entered, showing that the walk goes on past it.
  s_.file("before/later/x.txt", "old");
  s_.file("after/later/x.txt", "newer");
  // The same result is expected whichever side is locked: folder/added.txt is missing, the list is
  // incomplete, and every other change is still found.
  for (const char* side : {"before/folder", "after/folder"}) {
    ::chmod(s_.at(side).c_str(), 0);
    auto list = compare();
    ::chmod(s_.at(side).c_str(), 0755);
    EXPECT_TRUE(list.incomplete) << side;
    EXPECT_EQ(described(list),
              (std::vector<std::string>{"changed edited.txt", "removed gone.txt", "changed kind",
                                        "changed later/x.txt", "changed link", "added new-folder",
                                        "removed removed-folder"}))
        << side;
  }
}

TEST_F(Compare, DeepTreesAreComparedWholeWithinALowOpenFilesLimit) {
  // Far more levels than a walk keeps open, a change at the bottom and more to compare back at the top.
  std::string rel = "deep";
  // The path "deep/d/d/..." has 101 levels in all, far more than the 48 spare descriptors allowed
  // below.
  for (int i = 0; i < 100; ++i) rel += "/d";
  for (const char* side : {"before/", "after/"}) {
    s_.file(side + rel + "/same.txt", "same");
    set_mtime(s_.at(side + rel + "/same.txt"), 1600000000, 5);
  }
  s_.file("after/" + rel + "/new.txt", "new");
  s_.file("after/zz.txt", "last");
  std::size_t open = 0;
  // Counts the descriptors open now, so the limit leaves exactly 48 more for the comparison.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = open + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto list = compare();
  // The old limit is put back before any check, so a failure does not starve later tests of
  // descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(list.incomplete);
  // "deep" sorts first, so the bottom change comes first; "zz.txt" comes last, showing the walk
  // went back up and finished the top level.
  EXPECT_EQ(described(list), (std::vector<std::string>{"added " + rel + "/new.txt", "changed edited.txt",
                                                       "added folder/added.txt", "removed gone.txt",
                                                       "changed kind", "changed link", "added new-folder",
                                                       "removed removed-folder", "added zz.txt"}));
}

TEST(Prune, KeepsTheThirtyNewest) {
  Scratch s;
  const auto snapshots = s.dir("snapshots");
  // Makes ids as 32 zero-padded hex digits; the 33-byte buffer holds them and the terminator.
  auto id = [](int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return std::string(text);
  };
  // Thirty-one copies whose creation times grow with n, so copy 1 is the oldest; each holds a
  // nested folder, so pruning must remove whole trees.
  for (int n = 1; n <= 31; ++n) {
    Manifest m = sample();
    m.id = id(n);
    m.created = 1000 + static_cast<std::uint64_t>(n);
    s.dir("snapshots/" + m.id + "/tree/sub");
    ASSERT_TRUE(write_manifest(snapshots + "/" + m.id, m));
  }
  s.file("snapshots/notes", "mine");
  // A copy with an unparsable record, plus the stray file "notes", gives 32 copies and 33 names in
  // all.
  s.file("snapshots/" + id(99) + "/manifest.json", "{broken");
  prune(snapshots);
  // The unreadable record counts as the oldest, then the oldest real one goes.
  EXPECT_FALSE(exists(snapshots + "/" + id(99)));
  EXPECT_FALSE(exists(snapshots + "/" + id(1)));
  EXPECT_TRUE(exists(snapshots + "/" + id(2)));
  EXPECT_TRUE(exists(snapshots + "/notes"));
  // Thirty copies (2 to 31) plus "notes" are left, so 31 names.
  EXPECT_EQ(names_in(snapshots).size(), 31u);
}

TEST(Prune, LeavesACopyInUseThoughItHasNoRecordYet) {
  Scratch s;
  const auto snapshots = s.dir("snapshots");
  auto folder = framework::sys::open(snapshots, O_PATH | O_DIRECTORY).value();
  // A copy that its run has just made: locked, not yet recorded, so it counts as the oldest.
  const std::string making(32, 'f');
  // The run keeps the lock as long as it holds this descriptor.
  auto held = make_locked_folder(folder.get(), making, 0777);
  ASSERT_TRUE(held);
  for (int n = 1; n <= 31; ++n) {
    Manifest m = sample();
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    m.id = id;
    m.created = 1000 + static_cast<std::uint64_t>(n);
    s.dir("snapshots/" + m.id);
    ASSERT_TRUE(write_manifest(snapshots + "/" + m.id, m));
  }
  // Thirty-two copies: the locked one cannot go, so copy 1 goes, leaving 31 names.
  prune(snapshots);
  EXPECT_TRUE(exists(snapshots + "/" + making));
  // The oldest recorded copy went in its place.
  EXPECT_EQ(names_in(snapshots).size(), 31u);
  // Once its run lets go, an unrecorded copy is the first to go.
  *held = framework::sys::Fd();
  prune(snapshots);
  EXPECT_FALSE(exists(snapshots + "/" + making));
  // Now the unrecorded copy goes, and exactly 30 remain.
  EXPECT_EQ(names_in(snapshots).size(), 30u);
}

class Copies : public ::testing::Test {
 protected:
  void SetUp() override { roots_ = {{"g1", "Work", s_.dir("Work"), true}}; }
  // Makes a copy of the Work folder for root 0, into data/snapshots, with chat "c1".
  ReplyResult<UndoCopy> make() {
    auto folder = open_folder(s_.at("Work"));
    return make_undo_copy(roots_, 0, s_.at("Work"), folder.get(), s_.at("data/snapshots"), std::string("c1"));
  }
  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Copies, AtMostTwentyThousandEntries) {
  // Nineteen thousand nine hundred ninety-nine files plus the "sub" folder make 20000 entries,
  // which is still accepted.
  for (int i = 0; i < 19999; ++i) std::ofstream(s_.at("Work/f" + std::to_string(i)));
  s_.dir("Work/sub");
  auto copy = make();
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(names_in(s_.at("data/snapshots")).size(), 1u);
  const auto record = read_manifest(copy->folder);
  ASSERT_TRUE(record);
  // A freshly made copy's record exists at once but is not yet marked finished.
  EXPECT_FALSE(record->finished);
  EXPECT_EQ(record->root, "g1");
  EXPECT_EQ(record->chat, "c1");
  EXPECT_EQ(record->cwd, s_.at("Work"));
  // Removes the first copy and its folders, so the check after the refusal shows that nothing was
  // created.
  remove_tree(s_.at("data"));

  // One file more, inside a subfolder, makes 20001 entries and is counted too.
  std::ofstream(s_.at("Work/sub/one-more"));
  auto refused = make();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "too_large");
  EXPECT_EQ(refused.error().message,
            "That folder has too many files to keep an undo copy. Run it in a smaller folder.");
  EXPECT_FALSE(exists(s_.at("data")));
}

TEST_F(Copies, APlainCopyIsAtMostTwoGibibytes) {
  auto copy = make();
  ASSERT_TRUE(copy);
  // Extends an empty file to one byte over the limit; measure reports its full size, so the folder
  // totals exactly the limit plus one.
  const int file = ::open(s_.at("Work/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(MAX_PLAIN_COPY_BYTES) + 1), 0);
  ::close(file);
  auto folder = open_folder(s_.at("Work"));
  EXPECT_EQ(measure(folder.get(), MAX_COPY_ENTRIES).bytes, MAX_PLAIN_COPY_BYTES + 1);
  auto refused = make();
  // A volume that clones makes the copy without using the space, so no refusal is expected there.
  if (refused) GTEST_SKIP() << "this volume clones, so no size limit applies (the XFS suite shows it)";
  EXPECT_EQ(refused.error().code, "too_large");
  EXPECT_EQ(refused.error().message,
            "That folder is too big to keep an undo copy on its disk. Run it in a smaller folder.");
  // Only the first copy is left.
  EXPECT_EQ(names_in(s_.at("data/snapshots")), std::vector<std::string>{copy->manifest.id});
}

// Each stamp part is tested: kind, size, time, a missing time, and the item being gone. A removed
// record counts as changed only when something now exists there.
TEST(ChangedSince, ComparesEveryPartOfTheStamp) {
  const Stamp file{Item::File, 3, 10, std::nullopt};
  const Recorded added{"a", Change::Added, file};
  const Recorded removed{"a", Change::Removed, std::nullopt};
  EXPECT_FALSE(changed_since(added, file));
  EXPECT_TRUE(changed_since(added, std::nullopt));
  EXPECT_TRUE(changed_since(added, Stamp{Item::File, 4, 10, std::nullopt}));
  EXPECT_TRUE(changed_since(added, Stamp{Item::File, 3, 11, std::nullopt}));
  EXPECT_TRUE(changed_since(added, Stamp{Item::File, 3, std::nullopt, std::nullopt}));
  EXPECT_TRUE(changed_since(added, Stamp{Item::Folder, 3, 10, std::nullopt}));
  EXPECT_FALSE(changed_since(removed, std::nullopt));
  EXPECT_TRUE(changed_since(removed, file));
  const Recorded link{"l", Change::Changed, Stamp{Item::Link, 0, 1, "t\xEF\xBF\xBD"}};
  // The recorded target matches the live target with the invalid byte \xff, while a different
  // target "u" does not.
  EXPECT_FALSE(changed_since(link, Stamp{Item::Link, 0, 1, "t\xff"}));
  EXPECT_TRUE(changed_since(link, Stamp{Item::Link, 0, 1, "u"}));
}

TEST(ChangedSince, TheRefusalNamesFiveAndCountsTheRest) {
  // Seven paths: five are named and the other 2 counted. The 90-character name is cut to 80
  // characters and an ellipsis.
  std::vector<std::string> paths = {"a", "b", "c", "d", std::string(90, 'e'), "f", "g"};
  EXPECT_EQ(changed_since_refusal(paths).message,
            "\xE2\x80\x9C"
            "a\xE2\x80\x9D, \xE2\x80\x9C"
            "b\xE2\x80\x9D, \xE2\x80\x9C"
            "c\xE2\x80\x9D, \xE2\x80\x9C"
            "d\xE2\x80\x9D, \xE2\x80\x9C" +
                std::string(80, 'e') +
                "\xE2\x80\xA6\xE2\x80\x9D and 2 more, changed "
                "after the command ran. Undo anyway?");
  // Two paths are joined with "and" instead of a comma.
  paths.resize(2);
  EXPECT_EQ(changed_since_refusal(paths).message,
            "\xE2\x80\x9C"
            "a\xE2\x80\x9D and \xE2\x80\x9C"
            "b\xE2\x80\x9D, changed after the command ran. Undo anyway?");
  paths.resize(1);
  EXPECT_EQ(changed_since_refusal(paths).code, "changed_since");
  EXPECT_EQ(changed_since_refusal(paths).message,
            "\xE2\x80\x9C"
            "a\xE2\x80\x9D, changed after the command ran. Undo anyway?");
}

TEST(RootOf, TheDeepestRootHolds) {
  const std::vector<Root> roots = {{"g1", "A", "/home/me/A", true},
                                   {"g2", "Inner", "/home/me/A/in", false},
                                   {"g3", "Again", "/home/me/A/in", true}};
  // The shallower root holds paths beneath it outside any deeper root.
  EXPECT_EQ(root_of(roots, "/home/me/A/x"), 0u);
  // Of the two roots at /home/me/A/in, the test expects index 2.
  EXPECT_EQ(root_of(roots, "/home/me/A/in/x"), 2u);
  // "/home/me/A/inner" is not under "/home/me/A/in": a root's path must match whole path parts.
  EXPECT_EQ(root_of(roots, "/home/me/A/inner"), 0u);
  EXPECT_EQ(root_of(roots, "/home/me/B"), std::nullopt);
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
