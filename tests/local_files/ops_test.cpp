// The file operations on their own: listing rules and order, the records, and each operation's refusals and
// effects, with our Trash in the test's XDG data folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using nlohmann::json;
using wexo_test::read_text;
using wexo_test::Scratch;

// Flattens a reply into two strings so a test can check the code and the exact message with one
// EXPECT_EQ; the defaulted == compares both fields.
struct Outcome {
  std::string code;  // empty: success
  std::string message;
  bool operator==(const Outcome&) const = default;
};
// Lets gtest print both strings of an Outcome when an expectation fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{" << o.code << ", " << o.message << "}";
}

// A success becomes the default Outcome with both strings empty, and the reply's value is thrown
// away. A failure copies the error's code and message, so any ReplyResult<T> can be compared the
// same way.
template <class T>
Outcome outcome_of(const ReplyResult<T>& r) {
  if (r) return {};
  return {r.error().code, r.error().message};
}

// A Trash that refuses everything.
class RefusingTrash final : public Trasher {
 public:
  // Counts its calls so a test can check that write asked the Trash exactly once and then gave up
  // without touching the file.
  ReplyResult<std::string> trash(const TrashItem&) override {
    ++calls;
    return framework::fail(ErrorReply{"trash_failed", "the system couldn't move it to the Trash"});
  }
  ReplyResult<void> put_back(const std::string&, int, std::string_view) override {
    return framework::fail(ErrorReply{"os_error", "no"});
  }
  // Counts calls to trash() only; put_back leaves it alone.
  int calls = 0;
};

// Keeps the order list returned, so tests can check both the filtering and the sorting by
// comparing whole vectors.
std::vector<std::string> names_of(const ListResult& list) {
  std::vector<std::string> out;
  for (const auto& e : list.entries) out.push_back(e.name);
  return out;
}

// Counts every entry directly inside folder, hidden names included, without going into subfolders.
// Tests use it to spot a leftover temporary file. The iterator is built without an error_code, so
// a missing folder throws.
std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Each test gets a fresh Scratch with two grants, g1 over Docs and g2 over Other. "outside" sits
// in no grant and holds secret.txt, so a test can check that nothing reached past a grant.
class Ops : public ::testing::Test {
 protected:
  // The umask is fixed at 022 first, so the 0644 and 0755 modes checked later don't depend on the
  // umask the tests were started with.
  void SetUp() override {
    ::umask(022);
    s_.dir("Docs");
    s_.dir("Other");
    s_.dir("outside");
    s_.file("outside/secret.txt", "secret");
    // Paths given to the operations start with a grant's name, so "Docs/x" in any call means
    // s_.at("Docs/x").
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}, {"g2", "Other", s_.at("Other"), true}};
  }
  // Passed to restore as its last argument.
  std::string home() const { return s_.at("home"); }

  Scratch s_;
  std::vector<Root> roots_;
  // The real Trash. The trashed paths it returns all lie in one folder, which the restore tests
  // reach through parent_path().
  linux::Trash trash_;
};

// 500 entries fill the list exactly, with more at 0. A 501st entry still gives 500 entries but
// more becomes 1, so more counts the entries left out rather than acting as a flag.
TEST_F(Ops, ListKeepsFiveHundredAndCountsTheRest) {
  for (int i = 0; i < 500; ++i) s_.file("Docs/five/f" + std::to_string(i));
  auto full = list(roots_, "Docs/five", false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entries.size(), 500u);
  EXPECT_EQ(full->more, 0u);
  s_.file("Docs/five/one-more");
  auto over = list(roots_, "Docs/five", false);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->entries.size(), 500u);
  EXPECT_EQ(over->more, 1u);
  EXPECT_EQ(over->path, "Docs/five");
}

TEST_F(Ops, ListHidesFinderFilesAlwaysAndHiddenNamesUnlessAsked) {
  s_.file("Docs/finder/.DS_Store");
  s_.file("Docs/finder/Icon\r");
  s_.file("Docs/finder/.localized");
  s_.file("Docs/git/a.txt");
  s_.dir("Docs/git/.git");
  for (bool hidden : {false, true}) {
    auto finder = list(roots_, "Docs/finder", hidden);
    ASSERT_TRUE(finder);
    EXPECT_TRUE(finder->entries.empty());
    EXPECT_EQ(finder->hidden, 0u);
  }
  auto shown = list(roots_, "Docs/git", false);
  ASSERT_TRUE(shown);
  EXPECT_EQ(names_of(*shown), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(shown->hidden, 1u);
  auto all = list(roots_, "Docs/git", true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{".git", "a.txt"}));
  EXPECT_EQ(all->hidden, 0u);
}

// Expected order: folders z and Zeta first, since "z" sorts before "zeta" without case. Then the
// non-folders by name: a, the b/B pair, and link-to-z. A link to a folder is listed as a Link
// among the files, not with the folders.
TEST_F(Ops, ListPutsFoldersFirstThenNamesWithoutCaseInTheSystemsOrderOnTies) {
  s_.file("Docs/order/b");
  s_.file("Docs/order/B");
  s_.file("Docs/order/a");
  s_.dir("Docs/order/z");
  s_.dir("Docs/order/Zeta");
  s_.link("Docs/order/link-to-z", s_.at("Docs/order/z"));
  // The system's own order of b and B decides their order.
  std::vector<std::string> system;
  // b and B tie when case is ignored, so the test reads the directory's own order to predict
  // theirs. The expected vector below indexes system[0] and system[1], so both names must be found
  // here.
  DIR* dir = ::opendir(s_.at("Docs/order").c_str());
  while (auto* e = ::readdir(dir))
    if (std::string_view(e->d_name) == "b" || std::string_view(e->d_name) == "B")
      system.emplace_back(e->d_name);
  ::closedir(dir);

  // Entry paths are grant-relative, e.g. "Docs/order/z".
  auto listed = list(roots_, "Docs/order", false);
  ASSERT_TRUE(listed);
  std::vector<std::string> expected{"z", "Zeta", "a", system[0], system[1], "link-to-z"};
  EXPECT_EQ(names_of(*listed), expected);
  EXPECT_EQ(listed->entries[5].kind, ItemKind::Link);
  EXPECT_EQ(listed->entries[0].path, "Docs/order/z");
}

// stat follows a link inside a grant and reports the target: its kind, its name "real" and its
// path "Docs/real". A link whose target lies outside every grant is refused with outside_grant.
TEST_F(Ops, ListOfAFileIsRefusedAndStatDescribesItemsAndLinkedFolders) {
  s_.file("Docs/file.txt", "12345");
  s_.dir("Docs/real");
  s_.link("Docs/to-real", s_.at("Docs/real"));
  s_.link("Docs/to-outside", s_.at("outside"));
  EXPECT_EQ(outcome_of(list(roots_, "Docs/file.txt", false)),
            (Outcome{"not_a_folder", "that's a file, not a folder: read it instead"}));
  auto file = stat(roots_, "Docs/file.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, ItemKind::File);
  EXPECT_EQ(file->size, 5u);
  auto linked = stat(roots_, "Docs/to-real");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->kind, ItemKind::Folder);
  EXPECT_EQ(linked->name, "real");
  EXPECT_EQ(linked->path, "Docs/real");
  EXPECT_EQ(outcome_of(stat(roots_, "Docs/to-outside")).code, "outside_grant");
}

// Checks the JSON records: keys come out in sorted order (nlohmann::json keeps object keys ordered
// by default), and absent values are left out instead of being written as null.
TEST_F(Ops, RecordsLeaveOutAbsentValuesAndSortTheirKeys) {
  s_.file("Docs/old.txt", "ab");
  // A time one day before the epoch yields a record with no modified key at all.
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s_.at("Docs/old.txt").c_str(), times, 0), 0);
  s_.file("Docs/new.txt", "abc");
  // Modified is in milliseconds with the nanoseconds cut off: 1700000000 s plus 987654321 ns gives
  // 1700000000987.
  const timespec recent[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s_.at("Docs/new.txt").c_str(), recent, 0), 0);
  s_.dir("Docs/folder");

  EXPECT_EQ(to_json(*stat(roots_, "Docs/old.txt")).dump(),
            R"({"kind":"file","name":"old.txt","path":"Docs/old.txt","size":2})");
  EXPECT_EQ(to_json(*stat(roots_, "Docs/new.txt")).dump(),
            R"({"kind":"file","modified":1700000000987,"name":"new.txt","path":"Docs/new.txt","size":3})");
  // A folder record has no size but still has modified.
  const auto folder = to_json(*stat(roots_, "Docs/folder"));
  EXPECT_FALSE(folder.contains("size"));
  EXPECT_TRUE(folder.contains("modified"));

  auto listed = to_json(*list(roots_, "Docs", false));
  EXPECT_EQ(listed.dump().substr(0, 12), R"({"entries":[)");
  EXPECT_NE(listed.dump().find(R"(],"hidden":0,"more":0,"path":"Docs"})"), std::string::npos);
  // The std::nullopt member is missing from the dump, while each set member appears under its
  // sorted key.
  ChangeResult change{"Docs/x", "Docs/y", {"Docs/a"}, std::nullopt, "/t/x", 5, 6};
  EXPECT_EQ(
      to_json(change).dump(),
      R"({"created":["Docs/a"],"from":"Docs/y","modified":5,"path":"Docs/x","replaced":"/t/x","size":6})");
  // A default ChangeResult with only path set: the empty created vector and every unset optional
  // are left out.
  ChangeResult bare;
  bare.path = "Docs/x";
  EXPECT_EQ(to_json(bare).dump(), R"({"path":"Docs/x"})");
}

// EACCES and EPERM both map to permission_denied. EIO falls through to "uncategorized error", and
// an Error with no errno gives "other error".
TEST_F(Ops, ErrorKindsBecomeTheirReplies) {
  EXPECT_EQ(outcome_of(ReplyResult<void>(framework::fail(io_failure(ENOENT)))),
            (Outcome{"not_found", "it doesn't exist"}));
  EXPECT_EQ(outcome_of(ReplyResult<void>(framework::fail(io_failure(EACCES)))),
            (Outcome{"permission_denied", "the system didn't allow it"}));
  EXPECT_EQ(io_failure(EPERM).code, "permission_denied");
  EXPECT_EQ(outcome_of(ReplyResult<void>(framework::fail(io_failure(EEXIST)))),
            (Outcome{"exists", "something with that name is already there"}));
  EXPECT_EQ(io_failure(ENOSPC).message, "no storage space");
  EXPECT_EQ(io_failure(EIO).message, "uncategorized error");
  EXPECT_EQ(io_failure(framework::Error("no errno")).message, "other error");
}

// created lists each folder that was made, outer one first. A second call reports only the folder
// it added (Docs/a/c). The grant's own folder is refused with is_grant.
TEST_F(Ops, CreateFolderMakesMissingParentsAndRefusesWhatExists) {
  auto made = create_folder(roots_, "Docs/a/b");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->created, (std::vector<std::string>{"Docs/a", "Docs/a/b"}));
  EXPECT_EQ(made->path, "Docs/a/b");
  EXPECT_TRUE(std::filesystem::is_directory(s_.at("Docs/a/b")));
  EXPECT_EQ(outcome_of(create_folder(roots_, "Docs/a/b")),
            (Outcome{"exists", "something with that name is already there"}));
  EXPECT_EQ(create_folder(roots_, "Docs/a/c")->created, std::vector<std::string>{"Docs/a/c"});
  EXPECT_EQ(outcome_of(create_folder(roots_, "Docs")).code, "is_grant");
}

// Each call breaks one rule. A missing parent is named in the message, and the final read checks
// that no refusal touched the source.
TEST_F(Ops, MoveRefusalsComeInOrder) {
  s_.file("Docs/item.txt", "item");
  s_.file("Docs/taken.txt");
  s_.link("Docs/dangling", s_.at("Docs/nothing-here"));
  s_.dir("Docs/tree/sub");
  EXPECT_EQ(outcome_of(move_item(roots_, "Docs/item.txt", "Docs/missing/x.txt", false)),
            (Outcome{"not_found", "the folder \"missing\" doesn't exist"}));
  // The target lies inside the folder being moved.
  EXPECT_EQ(outcome_of(move_item(roots_, "Docs/tree", "Docs/tree/sub/tree", false)),
            (Outcome{"invalid_request", "a folder can't move into itself"}));
  // A folder moved onto its own path is refused as exists.
  EXPECT_EQ(outcome_of(move_item(roots_, "Docs/tree", "Docs/tree", false)).code, "exists");
  // A dangling link counts as taken even though nothing exists at its target.
  for (const char* onto : {"Docs/taken.txt", "Docs/dangling"})
    EXPECT_EQ(outcome_of(move_item(roots_, "Docs/item.txt", onto, false)).code, "exists") << onto;
  EXPECT_EQ(outcome_of(move_item(roots_, "Docs/absent", "Docs/x", false)).code, "not_found");
  EXPECT_EQ(read_text(s_.at("Docs/item.txt")), "item");
}

// With the last argument true, missing parents are made, even under the other grant.
// MoveRefusalsComeInOrder passes false and gets not_found for a missing parent instead.
TEST_F(Ops, MoveMakesFoldersAcrossGrantsAndReportsTheFile) {
  s_.file("Docs/item.txt", "item");
  auto moved = move_item(roots_, "Docs/item.txt", "Other/new/deeper/item.txt", true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->path, "Other/new/deeper/item.txt");
  EXPECT_EQ(moved->from, "Docs/item.txt");
  EXPECT_EQ(moved->created, (std::vector<std::string>{"Other/new", "Other/new/deeper"}));
  EXPECT_EQ(moved->size, 4u);
  EXPECT_TRUE(moved->modified);
  EXPECT_EQ(read_text(s_.at("Other/new/deeper/item.txt")), "item");
  s_.dir("Docs/folder");
  // A folder move reports neither size nor modified.
  auto folder = move_item(roots_, "Docs/folder", "Other/folder", false);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->size);
  EXPECT_FALSE(folder->modified);
}

// Exactly MAX_WRITE_BYTES is accepted, and one byte more is refused before anything is created.
// Writing over an existing file without replace is refused, and the file keeps its full size.
TEST_F(Ops, WriteLimitsItsSizeAndAsksBeforeReplacing) {
  const std::string limit(MAX_WRITE_BYTES, 'x');
  auto written = write(roots_, "Docs/big.txt", limit, false, trash_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->size, MAX_WRITE_BYTES);
  EXPECT_EQ(outcome_of(write(roots_, "Docs/bigger.txt", limit + "x", false, trash_)),
            (Outcome{"too_large", "the file would be over 5 MB"}));
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/bigger.txt")));
  EXPECT_EQ(
      outcome_of(write(roots_, "Docs/big.txt", "new", false, trash_)),
      (Outcome{"exists",
               "a file with that name is already there: pick another name, or call write_file again with "
               "replace: true to replace it (the person is asked, and the old file goes to the Trash)"}));
  EXPECT_EQ(std::filesystem::file_size(s_.at("Docs/big.txt")), MAX_WRITE_BYTES);
}

// The new file gets mode 0644 and each made folder 0755 under the fixture's umask. Docs/a/b
// holding one entry shows that no temporary file remained next to new.txt.
TEST_F(Ops, WriteMakesFoldersAndFilesWithTheirBits) {
  auto written = write(roots_, "Docs/a/b/new.txt", "hello", false, trash_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->created, (std::vector<std::string>{"Docs/a", "Docs/a/b"}));
  EXPECT_EQ(written->path, "Docs/a/b/new.txt");
  EXPECT_FALSE(written->replaced);
  EXPECT_EQ(read_text(s_.at("Docs/a/b/new.txt")), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(s_.at("Docs/a/b/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(s_.at("Docs/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(entries_in(s_.at("Docs/a/b")), 1u) << "a temporary file was left";
}

// replaced is the Trash path that now holds the old content. Docs holding only note.txt shows that
// the old file was moved out and no temporary file was left.
TEST_F(Ops, WriteWithReplacePutsTheOldFileInTheTrash) {
  s_.file("Docs/note.txt", "old");
  auto replaced = write(roots_, "Docs/note.txt", "new", true, trash_);
  ASSERT_TRUE(replaced) << replaced.error().message;
  ASSERT_TRUE(replaced->replaced);
  EXPECT_EQ(read_text(*replaced->replaced), "old");
  EXPECT_TRUE(replaced->created.empty());
  EXPECT_EQ(read_text(s_.at("Docs/note.txt")), "new");
  EXPECT_EQ(entries_in(s_.at("Docs")), 1u) << "a temporary file was left";
}

// A folder is refused with not_a_file and a link with is_link. The link stays a link and its
// outside target keeps "secret".
TEST_F(Ops, WriteWithReplaceRefusesFoldersAndLinksAndLosesNothingWhenTheTrashFails) {
  s_.dir("Docs/folder");
  s_.link("Docs/link.txt", s_.at("outside/secret.txt"));
  s_.file("Docs/keep.txt", "keep");
  EXPECT_EQ(outcome_of(write(roots_, "Docs/folder", "x", true, trash_)),
            (Outcome{"not_a_file", "only a file can be replaced"}));
  EXPECT_EQ(outcome_of(write(roots_, "Docs/link.txt", "x", true, trash_)).code, "is_link");
  EXPECT_EQ(read_text(s_.at("outside/secret.txt")), "secret");
  EXPECT_TRUE(std::filesystem::is_symlink(s_.at("Docs/link.txt")));

  // When the Trash refuses, write returns the Trash's own error after one attempt. keep.txt keeps
  // "keep", and Docs holds only folder, link.txt and keep.txt (3 entries).
  RefusingTrash refusing;
  EXPECT_EQ(outcome_of(write(roots_, "Docs/keep.txt", "new", true, refusing)).code, "trash_failed");
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_EQ(read_text(s_.at("Docs/keep.txt")), "keep");
  EXPECT_EQ(entries_in(s_.at("Docs")), 3u) << "a temporary file was left";
}

// The grant's own folder is is_grant, and a link is is_link with its outside target left in place.
// With the third argument true, a file or a folder with content is refused as not_empty.
TEST_F(Ops, TrashRefusesTheGrantLinksAndFullFolders) {
  s_.file("Docs/file.txt");
  s_.link("Docs/link", s_.at("outside"));
  s_.file("Docs/full/x");
  EXPECT_EQ(outcome_of(trash(roots_, "Docs", false, trash_)).code, "is_grant");
  EXPECT_EQ(outcome_of(trash(roots_, "Docs/link", false, trash_)).code, "is_link");
  const Outcome not_empty{"not_empty", "the folder isn't empty, so it was left as it is"};
  EXPECT_EQ(outcome_of(trash(roots_, "Docs/file.txt", true, trash_)), not_empty);
  EXPECT_EQ(outcome_of(trash(roots_, "Docs/full", true, trash_)), not_empty);
  EXPECT_TRUE(std::filesystem::exists(s_.at("Docs/full/x")));
  EXPECT_TRUE(std::filesystem::exists(s_.at("outside/secret.txt")));
}

// Finder files don't count as content: the folder is trashed with them inside. Its record holds
// only path and trashed, hence 2 keys.
TEST_F(Ops, TrashTakesFoldersHoldingOnlyFinderFiles) {
  s_.file("Docs/empty-ish/.DS_Store");
  s_.file("Docs/empty-ish/Icon\r");
  auto trashed = trash(roots_, "Docs/empty-ish", true, trash_);
  ASSERT_TRUE(trashed) << trashed.error().message;
  EXPECT_EQ(to_json(*trashed).size(), 2u);
  EXPECT_EQ(trashed->path, "Docs/empty-ish");
  EXPECT_TRUE(std::filesystem::exists(*trashed->trashed + "/.DS_Store"));
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/empty-ish")));
}

TEST_F(Ops, RestoreRefusalsComeInOrder) {
  s_.file("Docs/a.txt", "a");
  s_.dir("Docs/box");
  s_.file("Docs/box/inner.txt");
  // Two real Trash items: a file, and a folder whose inner file serves as "inside a trashed item".
  const auto a = *trash(roots_, "Docs/a.txt", false, trash_)->trashed;
  const auto box = *trash(roots_, "Docs/box", false, trash_)->trashed;
  s_.file("Docs/taken.txt");
  // A link placed in the Trash's own folder next to a, pointing outside.
  const auto link = std::filesystem::path(a).parent_path() / "a-link";
  std::filesystem::create_symlink(s_.at("outside/secret.txt"), link);
  const Outcome not_in_trash{"invalid_path", "not a path in the Trash"};
  const Outcome gone{"not_found", "it's no longer in the Trash"};
  const Outcome only_trash{"outside_grant", "only an item in the Trash can be put back"};
  struct Case {
    std::string trashed, to;
    Outcome expected;
  } cases[] = {
      {std::string(1025, 'a'), "Docs/x", not_in_trash},
      {a + "/../x", "Docs/x", not_in_trash},
      {a + "-gone", "Docs/x", gone},
      {link.string(), "Docs/x", {"is_link", "that item is a link"}},
      {box + "/inner.txt", "Docs/x", only_trash},
      {s_.at("outside/secret.txt"), "Docs/x", only_trash},
      {a, "Docs/taken.txt", {"exists", "something with that name is already there"}},
  };
  // Each refusal must leave a in the Trash and the outside file in place, as checked just after.
  for (const auto& c : cases)
    EXPECT_EQ(outcome_of(restore(roots_, c.trashed, c.to, home())), c.expected) << c.trashed;
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_TRUE(std::filesystem::exists(s_.at("outside/secret.txt")));
  std::filesystem::remove(link);

  // A successful restore makes the missing parent Other/made and reports the size of "a" as 1.
  // Restoring the same path again then finds it gone.
  auto back = restore(roots_, a, "Other/made/a.txt", home());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->path, "Other/made/a.txt");
  EXPECT_EQ(back->created, std::vector<std::string>{"Other/made"});
  EXPECT_EQ(back->size, 1u);
  EXPECT_EQ(outcome_of(restore(roots_, a, "Docs/a.txt", home())), gone);
}

// Whatever lies at a path outside the Trash (a file, nothing, a link, a folder, a pipe, a shared file, an
// item inside a trashed folder, the Trash reached through a link), restore answers the same: a page learns
// nothing about the disk from it.
TEST_F(Ops, RestoreRefusesEveryPathOutsideTheTrashAlike) {
  // Every path below must get the same outside_grant answer, whether it names a file, nothing, a
  // link, a pipe or a folder.
  s_.file("Docs/shared.txt", "shared");
  s_.dir("Docs/box");
  s_.file("Docs/box/inner.txt");
  s_.file("Docs/a.txt", "a");
  const auto box = *trash(roots_, "Docs/box", false, trash_)->trashed;
  const auto a = *trash(roots_, "Docs/a.txt", false, trash_)->trashed;
  // The folder that holds trashed items directly.
  const std::string files = std::filesystem::path(a).parent_path();
  s_.link("outside/link", s_.at("outside/secret.txt"));
  s_.link("outside/dangling", s_.at("outside/none"));
  // trash-link reaches that folder through a link, and outside/files imitates its name outside the
  // Trash.
  s_.link("outside/trash-link", files);
  ASSERT_EQ(::mkfifo(s_.at("outside/pipe").c_str(), 0600), 0);
  s_.file("outside/files/x");

  const Outcome only_trash{"outside_grant", "only an item in the Trash can be put back"};
  const std::string outside_paths[] = {
      s_.at("outside/secret.txt"),
      s_.at("outside/none"),
      s_.at("outside/none/deeper"),
      s_.at("outside/link"),
      s_.at("outside/dangling"),
      s_.at("outside/pipe"),
      s_.at("outside"),
      s_.at("Docs/shared.txt"),
      s_.at("Docs/missing.txt"),
      s_.at("outside/files/x"),
      s_.at("outside/files/none"),
      box + "/inner.txt",
      box + "/none",
      s_.at("outside/trash-link") + "/" + std::filesystem::path(a).filename().string(),
      "/etc/passwd",
      "/no/such/folder/x",
      "relative-name",
      "relative/path",
      "/proc/self/fd/0",
  };
  for (const auto& path : outside_paths) {
    EXPECT_EQ(outcome_of(restore(roots_, path, "Other/x", home())), only_trash) << path;
    // The text alone decides: the same spelling with "." pieces and doubled slashes is refused the same.
    EXPECT_EQ(outcome_of(restore(roots_, "/.//" + path, "Other/x", home())), only_trash) << path;
  }
  // No refusal created the destination, moved the trashed item, or touched the shared file.
  EXPECT_FALSE(std::filesystem::exists(s_.at("Other/x")));
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_TRUE(std::filesystem::exists(s_.at("Docs/shared.txt")));

  // The Trash itself spelt with "." pieces and doubled slashes is still the Trash.
  auto back = restore(roots_, files + "/./" + "/" + std::filesystem::path(a).filename().string(),
                      "Other/a.txt", home());
  // The success uses the Trash spelt with "." pieces and doubled slashes; the result must be the
  // restored content "a".
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(read_text(s_.at("Other/a.txt")), "a");
}

// Whether the process `pid` has a file of `folder` open (named there, or unnamed in it).
bool writes_in(pid_t pid, const std::string& folder) {
  // The error_code overloads make a process that has already exited, or an fd that can't be read,
  // count as no match instead of throwing.
  std::error_code ec;
  // Each entry in /proc/<pid>/fd is a link to the open file's path. An unlinked file still reads
  // as its old path with " (deleted)" added, so the prefix test still matches it.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(folder + "/")) return true;
  }
  return false;
}

// A replacing write killed with SIGKILL on its way leaves no file but the ones it was asked about, once the
// next write into the folder has run.
TEST_F(Ops, AReplacingWriteKilledMidWayLeavesNoTemporary) {
  // The largest allowed content, so the write lasts long enough to be caught in progress.
  const std::string content(MAX_WRITE_BYTES, 'x');
  int killed_mid_way = 0;
  // The kill must land while the child writes: tried until it has, a few times.
  for (int attempt = 0; attempt < 50 && killed_mid_way < 3; ++attempt) {
    // Each attempt starts again from an old big.txt holding "old".
    s_.file("Docs/big.txt", "old");
    const pid_t writer = ::fork();
    if (writer == 0) {
      // The child writes with replace and leaves through _exit, which skips atexit handlers and
      // static destructors, so the copy of the test process does no teardown of its own.
      static_cast<void>(write(roots_, "Docs/big.txt", content, true, trash_));
      ::_exit(0);
    }
    // Spins until the child has a file open in Docs or has already ended.
    while (!writes_in(writer, s_.at("Docs")) && ::waitpid(writer, nullptr, WNOHANG) == 0) {
    }
    ::kill(writer, SIGKILL);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // Only a death by signal counts. A child that finished first exits normally and doesn't count.
    if (WIFSIGNALED(status)) ++killed_mid_way;

    // Runs the next write into Docs, after which only big.txt and next.txt may remain.
    auto next = write(roots_, "Docs/next.txt", "next", true, trash_);
    ASSERT_TRUE(next) << next.error().message;
    for (const auto& entry : std::filesystem::directory_iterator(s_.at("Docs"))) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == "big.txt" || name == "next.txt") << name << " left behind";
    }
    // big.txt may be missing if the kill came after the old file went to the Trash. If present, it
    // holds either the old text or the whole new content, never part of it.
    if (std::filesystem::exists(s_.at("Docs/big.txt"))) {
      const auto now = read_text(s_.at("Docs/big.txt"));
      EXPECT_TRUE(now == "old" || now == content) << "a partial file in place";
    }
  }
  // At least one kill must have landed mid-write, or the test has proved nothing.
  EXPECT_GT(killed_mid_way, 0) << "no write was ever killed on its way";
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops
