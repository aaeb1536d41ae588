// Undo in process: undo copies made around changes done here (as a command would do them), then put back.
#include <gmock/gmock.h>

#include "core/local_files/command/tree.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using wexo_test::exists;
using wexo_test::FakeTrash;
using wexo_test::lstat_of;
using wexo_test::names_in;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::set_mtime;
using wexo_test::write_text;

// Each test gets a Work tree under one root, a snapshots folder for undo copies and a FakeTrash
// that receives what an undo moves away.
class Undo : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.file("Work/kept.txt", "kept");
    s_.file("Work/edit.txt", "first");
    s_.file("Work/delete.txt", "delete me");
    s_.file("Work/folder/a.txt", "a");
    s_.file("Work/folder/deep/b.txt", "b");
    s_.link("Work/link", "kept.txt");
    s_.file("Work/readonly.txt", "fixed");
    ::chmod(s_.at("Work/readonly.txt").c_str(), 0444);
    // The read-only file's exact mode and nanoseconds let a restore be checked for both.
    set_mtime(s_.at("Work/readonly.txt"), 1500000000, 42);
    s_.file("outside/untouched.txt", "outside");
    // The last field is the root's writable flag; RefusalsComeInOrder turns it off to get a
    // read_only refusal.
    roots_ = {{"g1", "Work", s_.at("Work"), true}};
    snapshots_ = s_.at("data/snapshots");
  }
  void TearDown() override {
    // Let the scratch folder go whatever the test left read-only.
    std::error_code ec;
    // Owner read, write and search are added to every entry but links, whose permissions would be
    // applied to their targets; errors are collected in ec and ignored.
    for (auto& e : std::filesystem::recursive_directory_iterator(s_.root(), ec))
      if (!e.is_symlink())
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
  }

  // Makes an undo copy of Work, runs `change` as the command, records what changed; the copy's id.
  std::string around(const std::function<void()>& change, std::optional<std::string> chat = std::nullopt,
                     bool* incomplete = nullptr) {
    auto folder = framework::sys::open(s_.at("Work"), O_RDONLY | O_DIRECTORY).value();
    // The undo copy must be made before the change and finished after it, with the same open
    // folder, so that the difference can be recorded; root index 0 is Work.
    auto copy = make_undo_copy(roots_, 0, s_.at("Work"), folder.get(), snapshots_, chat);
    EXPECT_TRUE(copy) << copy.error().message;
    // If the copy failed, the change is not run and the id is empty.
    if (!copy) return {};
    change();
    auto finished = finish_undo_copy(*copy, folder.get());
    EXPECT_TRUE(finished);
    if (incomplete) *incomplete = copy->manifest.incomplete;
    return copy->manifest.id;
  }
  ReplyResult<UndoResult> undo(const std::string& id, bool force = false,
                               std::optional<std::string> chat = std::nullopt) {
    // Undo moves current versions to trash_, so tests can see what went there.
    return undo_command(roots_, UndoRequest{id, force}, snapshots_, chat, trash_);
  }
  void expect_refused(const ReplyResult<UndoResult>& r, const std::string& code, const std::string& message) {
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, message);
  }
  // Each undo copy keeps its record as manifest.json in the folder named by its id.
  std::string record_of(const std::string& id) { return read_text(snapshots_ + "/" + id + "/manifest.json"); }

  Scratch s_;
  std::vector<Root> roots_;
  std::string snapshots_;
  FakeTrash trash_{s_.at("trash")};
};

TEST_F(Undo, CountsWhatWentToTheTrashAndWhatCameBack) {
  struct Case {
    std::function<void(const Scratch&)> change;
    std::uint64_t restored, trashed;
  } cases[] = {
      {[](const Scratch& s) { write_text(s.at("Work/created.txt"), "new"); }, 0, 1},
      {[](const Scratch& s) { std::filesystem::remove(s.at("Work/delete.txt")); }, 1, 0},
      {[](const Scratch& s) { write_text(s.at("Work/edit.txt"), "second version"); }, 1, 1},
  };
  // Each undo leaves Work as the fixture made it, so every case starts from the same tree; the
  // checks after the loop show that.
  for (const auto& c : cases) {
    const auto id = around([&] { c.change(s_); });
    auto r = undo(id);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->restored, c.restored);
    EXPECT_EQ(r->trashed, c.trashed);
    // The JSON reply has exactly the two counts, restored first.
    EXPECT_EQ(to_json(*r).dump(), "{\"restored\":" + std::to_string(c.restored) +
                                      ",\"trashed\":" + std::to_string(c.trashed) + "}");
  }
  EXPECT_EQ(read_text(s_.at("Work/edit.txt")), "first");
  EXPECT_EQ(read_text(s_.at("Work/delete.txt")), "delete me");
  EXPECT_FALSE(exists(s_.at("Work/created.txt")));
}

TEST_F(Undo, PutsFilesFoldersAndLinksBackAsTheyWere) {
  const auto id = around([&] {
    std::filesystem::remove_all(s_.at("Work/folder"));
    std::filesystem::remove(s_.at("Work/link"));
    // link is removed and made again with another target, so undo must trash the new link and
    // restore the old.
    s_.link("Work/link", "elsewhere");
    ::chmod(s_.at("Work/readonly.txt").c_str(), 0644);
    std::filesystem::remove(s_.at("Work/readonly.txt"));
    s_.file("Work/added/dir/x.txt", "x");
    s_.link("Work/new-link", "/");
    write_text(s_.at("Work/edit.txt"), "second");
  });
  auto r = undo(id);
  ASSERT_TRUE(r) << r.error().message;
  // The removed folder came back whole, by one copy.
  EXPECT_EQ(read_text(s_.at("Work/folder/deep/b.txt")), "b");
  EXPECT_EQ(std::filesystem::read_symlink(s_.at("Work/link")), "kept.txt");
  EXPECT_EQ(read_text(s_.at("Work/readonly.txt")), "fixed");
  EXPECT_EQ(lstat_of(s_.at("Work/readonly.txt")).st_mode & 07777, 0444u);
  EXPECT_EQ(lstat_of(s_.at("Work/readonly.txt")).st_mtim.tv_nsec, 42);
  EXPECT_EQ(read_text(s_.at("Work/edit.txt")), "first");
  EXPECT_FALSE(exists(s_.at("Work/added")));
  EXPECT_FALSE(exists(s_.at("Work/new-link")));
  EXPECT_EQ(r->restored, 4u);  // folder, link, readonly.txt, edit.txt
  EXPECT_EQ(r->trashed, 4u);   // added, edit.txt, link, new-link
  // A successful undo is written into the record, which is why a second attempt is refused.
  EXPECT_THAT(record_of(id), ::testing::HasSubstr("\"undone\": true"));
  // Twice is refused.
  expect_refused(undo(id), "already_undone", "That command was already undone.");
}

TEST_F(Undo, RemovedItemsComeBackWithTheirModesAndTimes) {
  s_.file("Work/private/inside.txt", "secret");
  s_.dir("Work/private/empty");
  s_.file("Work/shared/set-id", "#!/bin/sh\n");
  s_.link("Work/pointer", "kept.txt");
  struct Case {
    std::string path;
    // A mode of 0 marks the link: chmod on it would change its target instead.
    mode_t mode;  // set before the command; 0 for a link
    mode_t restored;
    time_t seconds;
    long nanoseconds;
  } cases[] = {
      // Inner items first: a folder's time is set once its content is in.
      {"private/inside.txt", 0640, 0640, 1300000000, 5},
      {"private/empty", 0500, 0500, 1310000000, 6},
      {"private", 0700, 0700, 1400000000, 7},
      {"shared/set-id", 06755, 0755, 1410000000, 8},
      {"shared", 02751, 0751, 1420000000, 9},
      {"pointer", 0, 0, 1430000000, 10},
  };
  for (const auto& c : cases) {
    if (c.mode) {
      ASSERT_EQ(::chmod(s_.at("Work/" + c.path).c_str(), c.mode), 0) << c.path;
    }
    set_mtime(s_.at("Work/" + c.path), c.seconds, c.nanoseconds);
  }
  const auto id = around([&] {
    ::chmod(s_.at("Work/private/empty").c_str(), 0700);
    std::filesystem::remove_all(s_.at("Work/private"));
    std::filesystem::remove_all(s_.at("Work/shared"));
    std::filesystem::remove(s_.at("Work/pointer"));
  });
  auto r = undo(id);
  ASSERT_TRUE(r) << r.error().message;
  // private, shared and pointer are the three removed top-level items; the contents of the folders
  // come back with them.
  EXPECT_EQ(r->restored, 3u);
  for (const auto& c : cases) {
    const auto st = lstat_of(s_.at("Work/" + c.path));
    if (c.mode) {
      EXPECT_EQ(st.st_mode & 07777, c.restored) << c.path;
    }
    EXPECT_EQ(st.st_mtim.tv_sec, c.seconds) << c.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds) << c.path;
  }
  // pointer must come back as a link, not a copy of kept.txt.
  EXPECT_TRUE(S_ISLNK(lstat_of(s_.at("Work/pointer")).st_mode));
  EXPECT_EQ(read_text(s_.at("Work/private/inside.txt")), "secret");
}

TEST_F(Undo, NamesThatAreNotUtf8CannotBeUndone) {
  bool incomplete = false;
  // A name whose bytes are not UTF-8 cannot go into the record, so the record is marked
  // incomplete.
  const auto id = around([&] { write_text(s_.at("Work/\xff\xfe.txt"), "x"); }, std::nullopt, &incomplete);
  EXPECT_TRUE(incomplete);
  expect_refused(undo(id), "cannot_undo",
                 "Wexo couldn't tell everything that command changed, so it can't undo it.");
  // Refusal changes nothing: the file made by the command is still there.
  EXPECT_TRUE(exists(s_.at("Work/\xff\xfe.txt")));
}

TEST_F(Undo, ItemsChangedSinceNeedForce) {
  const auto id = around([&] {
    write_text(s_.at("Work/created.txt"), "by the command");
    write_text(s_.at("Work/edit.txt"), "by the command");
  });
  // A change after the command makes the file differ from what was recorded.
  write_text(s_.at("Work/created.txt"), "edited by the person later");
  expect_refused(undo(id), "changed_since",
                 "\xE2\x80\x9C"
                 "created.txt\xE2\x80\x9D, changed after the command ran. Undo anyway?");
  // The refusal comes before anything is moved, so the Trash is still empty.
  EXPECT_TRUE(trash_.trashed.empty());

  // With force, the later version goes to the Trash and the recorded state is put back anyway.
  auto r = undo(id, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(exists(s_.at("Work/created.txt")));
  // The newer version is in the Trash, not lost.
  EXPECT_EQ(trash_.trashed.front(), s_.at("Work/created.txt"));
  // The person's edit can still be read in the Trash.
  EXPECT_EQ(read_text(trash_.folder() + "/0-created.txt"), "edited by the person later");
  EXPECT_EQ(read_text(s_.at("Work/edit.txt")), "first");
}

TEST_F(Undo, AnItemChangedBetweenTheCheckAndTheActIsLeftAlone) {
  const auto id = around([&] {
    write_text(s_.at("Work/one.txt"), "1");
    write_text(s_.at("Work/two.txt"), "2");
  });
  // While the first item goes to the Trash, the person edits the second.
  trash_.before = [&](std::size_t n, const ops::TrashItem&) {
    if (n == 0) write_text(s_.at("Work/two.txt"), "the person's edit");
  };
  auto r = undo(id);
  expect_refused(r, "changed_since",
                 "\xE2\x80\x9Ctwo.txt\xE2\x80\x9D, changed after the command ran. Undo anyway?");
  // The item changed mid-undo is checked again before it is touched, so the edit survives and the
  // record is not marked undone.
  EXPECT_EQ(read_text(s_.at("Work/two.txt")), "the person's edit");
  EXPECT_THAT(record_of(id), ::testing::HasSubstr("\"undone\": false"));
}

TEST_F(Undo, AFolderSwappedForALinkMidUndoChangesNothingOutside) {
  s_.file("Work/sub/inner.txt", "inner");
  const auto id = around([&] {
    write_text(s_.at("Work/first.txt"), "1");
    std::filesystem::remove(s_.at("Work/sub/inner.txt"));
    write_text(s_.at("Work/sub/other.txt"), "2");
  });
  trash_.before = [&](std::size_t n, const ops::TrashItem&) {
    if (n != 0) return;
    // During the first trashing, sub moves away and a link to outside takes its place, so
    // restoring sub/inner.txt would go through a link out of Work.
    std::filesystem::rename(s_.at("Work/sub"), s_.at("sub-moved"));
    s_.link("Work/sub", s_.at("outside"));
  };
  auto r = undo(id);
  ASSERT_FALSE(r);
  // Writing through the swapped folder fails with os_error, and the message names the item that
  // could not be put back.
  EXPECT_EQ(r.error().code, "os_error");
  EXPECT_THAT(r.error().message,
              ::testing::StartsWith("\xE2\x80\x9Csub/inner.txt\xE2\x80\x9D couldn't be put back: "));
  // outside still has only its own file: nothing was written through the link.
  EXPECT_EQ(names_in(s_.at("outside")), std::vector<std::string>{"untouched.txt"});
}

TEST_F(Undo, ATrashFailurePartWayKeepsWhatWasDone) {
  const auto id = around([&] {
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
      write_text(s_.at(std::string("Work/") + name), name);
  });
  // The Trash takes items 0 and 1 (a1, a2) and refuses item 2.
  trash_.fail_at = 2;
  // What was trashed before the failure stays trashed; the record is not marked undone.
  expect_refused(undo(id), "trash_failed", "the Trash refused");
  EXPECT_FALSE(exists(s_.at("Work/a1")));
  EXPECT_FALSE(exists(s_.at("Work/a2")));
  EXPECT_TRUE(exists(s_.at("Work/a3")));
  EXPECT_THAT(record_of(id), ::testing::HasSubstr("\"undone\": false"));
}

TEST_F(Undo, RefusalsComeInOrder) {
  const auto id = around([&] { write_text(s_.at("Work/sub/new.txt"), "new"); }, std::string("chat-a"));
  const auto copy = snapshots_ + "/" + id;

  // An id of 31 characters is refused as malformed; 32 characters is the right form, but this one
  // names no kept copy.
  expect_refused(undo(std::string(31, 'a')), "invalid_request", "not an undo copy's id");
  expect_refused(undo(std::string(32, 'a')), "not_found",
                 "That command's undo copy is no longer kept (Wexo keeps the last 30).");
  // The copy was made for chat-a, so an undo with no chat or with another chat is refused.
  expect_refused(undo(id), "other_chat", "That command ran in another chat, so it can be undone only there.");
  expect_refused(undo(id, false, "chat-b"), "other_chat",
                 "That command ran in another chat, so it can be undone only there.");

  // The record is edited to show each later refusal.
  auto edited = [&](const std::function<void(Manifest&)>& change) {
    auto m = read_manifest(copy).value();
    change(m);
    EXPECT_TRUE(write_manifest(copy, m));
    return undo(id, false, "chat-a");
  };
  const auto original = read_manifest(copy).value();
  // An id inside the record that differs from its folder's name is refused.
  expect_refused(edited([](Manifest& m) { m.id = std::string(32, 'b'); }), "not_found",
                 "not that command's undo copy");
  expect_refused(edited([&](Manifest& m) {
                   m = original;
                   // A record not finished, or marked incomplete, cannot be trusted to list every
                   // change.
                   m.finished = false;
                 }),
                 "cannot_undo", "Wexo couldn't tell everything that command changed, so it can't undo it.");
  expect_refused(edited([&](Manifest& m) {
                   m = original;
                   m.incomplete = true;
                 }),
                 "cannot_undo", "Wexo couldn't tell everything that command changed, so it can't undo it.");
  expect_refused(edited([&](Manifest& m) {
                   m = original;
                   // A working folder outside every root, or one that no longer exists, is
                   // refused.
                   m.cwd = s_.at("outside");
                 }),
                 "outside_grant", "The folder that command ran in isn't shared with this chat anymore.");
  expect_refused(edited([&](Manifest& m) {
                   m = original;
                   m.cwd = s_.at("gone");
                 }),
                 "outside_grant", "The folder that command ran in isn't shared with this chat anymore.");
  // A root not open to changes refuses the undo; it is made writable again for the cases after.
  roots_[0].writable = false;
  expect_refused(
      edited([&](Manifest& m) { m = original; }), "read_only",
      "\"Work\" is read only for Wexo: it can look in it but not change anything. Allow changes for it "
      "in Settings \xE2\x86\x92 Files on this computer.");
  roots_[0].writable = true;
  auto with_path = [&](const std::string& path, Change kind) {
    return edited([&](Manifest& m) {
      m = original;
      // The added change goes first in the list so that it is checked before the real one.
      m.changes.insert(m.changes.begin(), Recorded{path, kind, std::nullopt});
    });
  };
  // A path that climbs with ".." is refused.
  EXPECT_EQ(with_path("a/../b", Change::Added).error().code, "invalid_path");
  expect_refused(
      with_path("missing/x.txt", Change::Added), "not_found",
      "The folder of \xE2\x80\x9Cmissing/x.txt\xE2\x80\x9D isn't there anymore, so it can't be put back.");
  // away is a link from inside Work to outside, so a path through it leaves the root.
  s_.link("Work/away", s_.at("outside"));
  expect_refused(
      with_path("away/x.txt", Change::Added), "outside_grant",
      "a folder in the way now leads outside the shared folder (through a link), so nothing was undone");
  // A removal whose item was never saved in the copy cannot be put back.
  expect_refused(with_path("never-copied.txt", Change::Removed), "not_found",
                 "part of that command's undo copy is missing, so nothing was undone");
  // Every case was refused before anything was done: nothing trashed, the command's file still
  // there.
  EXPECT_TRUE(trash_.trashed.empty());
  EXPECT_TRUE(exists(s_.at("Work/sub/new.txt")));

  // All in order again: the undo goes through from the right chat.
  EXPECT_TRUE(edited([&](Manifest& m) { m = original; }));
}

TEST_F(Undo, ACopyMadeWithoutAChatIsUndoneFromAnyChat) {
  const auto id = around([&] { write_text(s_.at("Work/new.txt"), "new"); });
  // A copy made without a chat is undone even from chat-z.
  EXPECT_TRUE(undo(id, false, "chat-z"));
}

TEST_F(Undo, AnUndoThatEndsAbnormallyLeavesEveryLaterOneBusy) {
  const auto id = around([&] { write_text(s_.at("Work/new.txt"), "new"); });
  // In a child process: the lock stays broken for the rest of the process.
  EXPECT_EXIT(
      {
        trash_.before = [](std::size_t, const ops::TrashItem&) {
          // The exception leaves the undo midway, out of its normal end.
          throw std::runtime_error("the Trash crashed");
        };
        try {
          static_cast<void>(undo(id));
        } catch (const std::runtime_error&) {
        }
        trash_.before = nullptr;
        auto again = undo(id);
        std::exit(!again && again.error().code == "os_error" && again.error().message == "busy" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
