// Acting on checked paths: a link swapped in between the check and the use never leads outside the grant.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_files/bookmark.h"
#include "core/local_files/folders.h"
#include "core/local_files/handles.h"
#include "core/local_files/paths.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::handles {
namespace {

using paths::Parents;
using wexo_test::read_text;
using wexo_test::Scratch;

// Reads until end of file or an error and returns what was read.
std::string read_fd(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Counts every entry, hidden ones included.
std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class Handles : public ::testing::Test {
 protected:
  // The grant and the outside folder use the same names with different content, so the text that
  // is read shows which side was reached.
  void SetUp() override {
    s_.file("Grant/sub/note.txt", "inside");
    s_.file("Grant/sub/old.txt", "inside");
    s_.file("outside/note.txt", "outside");
    s_.file("outside/old.txt", "outside");
    roots_ = {{"g", "Grant", s_.at("Grant"), true}};
  }
  // Puts a link to the outside folder where the checked folder was.
  void swap_in_link() {
    // The real folder is renamed aside rather than removed, so its files stay inside the grant.
    ASSERT_EQ(::rename(s_.at("Grant/sub").c_str(), s_.at("Grant/sub.real").c_str()), 0);
    s_.link("Grant/sub", s_.at("outside"));
  }

  Scratch s_;
  std::vector<Root> roots_;
};

TEST_F(Handles, OpenReadsWhatWasCheckedOrNothing) {
  auto checked = paths::resolve_existing(roots_, "Grant/sub/note.txt");
  ASSERT_TRUE(checked);
  auto fd = open_in(roots_[0], checked->path, O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_fd(fd->get()), "inside");

  swap_in_link();
  // The checked path now runs through a link. Opening refuses with ELOOP instead of following it.
  auto swapped = open_in(roots_[0], checked->path, O_RDONLY);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().errno_value(), ELOOP);
  // A path outside the root's folder is refused with EXDEV.
  EXPECT_EQ(open_in(roots_[0], s_.at("outside/note.txt"), O_RDONLY).error().errno_value(), EXDEV);
}

TEST_F(Handles, ARootOpensOnlyTheFolderItWasFoundAs) {
  auto folder = framework::sys::open(s_.at("Grant"), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder);
  Root root = roots_[0];
  // The root now records the identity of the folder it was opened as.
  root.folder = *folder_id(folder->get());
  EXPECT_TRUE(open_in(root, s_.at("Grant/sub/note.txt"), O_RDONLY));

  // Another folder of the same name in its place.
  ASSERT_EQ(::rename(s_.at("Grant").c_str(), s_.at("Grant.old").c_str()), 0);
  // The new Grant folder has the same path but a different identity, so opening answers ENOENT as
  // if the grant were gone.
  s_.file("Grant/sub/note.txt", "planted");
  auto planted = open_in(root, s_.at("Grant/sub/note.txt"), O_RDONLY);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().errno_value(), ENOENT);
}

// All three paths are resolved before the swap, and only used after it.
TEST_F(Handles, CreateMoveAndMakeFolderNeverLandOutside) {
  auto target = paths::resolve_new(roots_, "Grant/sub/new.txt", Parents::MustExist);
  auto item = paths::resolve_item(roots_, "Grant/sub/old.txt");
  auto folder = paths::resolve_new(roots_, "Grant/sub/made", Parents::MustExist);
  ASSERT_TRUE(target && item && folder);
  swap_in_link();

  // The folder handle cannot be opened through the link (ENOTDIR: O_NOFOLLOW opens the link itself).
  EXPECT_EQ(create_file(roots_[0], target->path, O_WRONLY).error().errno_value(), ENOTDIR);
  EXPECT_EQ(move_no_replace(roots_[0], item->path, roots_[0], s_.at("Grant/moved.txt")).error().errno_value(),
            ENOTDIR);
  EXPECT_EQ(make_folder(roots_[0], folder->path).error().errno_value(), ENOTDIR);
  // The outside folder still has only its two files, and old.txt is unchanged.
  EXPECT_EQ(entries_in(s_.at("outside")), 2u);
  EXPECT_EQ(read_text(s_.at("outside/old.txt")), "outside");
}

TEST_F(Handles, ExclusiveCreationAndRenameRefuseWhatIsThere) {
  s_.link("Grant/sub/planted", s_.at("outside/note.txt"));
  // A link at the name counts as an existing entry; exclusive creation refuses it without
  // following the link.
  EXPECT_EQ(create_file(roots_[0], s_.at("Grant/sub/planted"), O_WRONLY).error().errno_value(), EEXIST);
  EXPECT_EQ(create_file(roots_[0], s_.at("Grant/sub/note.txt"), O_WRONLY).error().errno_value(), EEXIST);
  EXPECT_EQ(read_text(s_.at("outside/note.txt")), "outside");

  auto made = create_file(roots_[0], s_.at("Grant/sub/fresh.txt"), O_WRONLY);
  ASSERT_TRUE(made);
  ASSERT_EQ(::write(made->get(), "new", 3), 3);
  EXPECT_EQ(read_text(s_.at("Grant/sub/fresh.txt")), "new");

  // Moving onto an existing name is refused rather than replacing the file.
  EXPECT_EQ(move_no_replace(roots_[0], s_.at("Grant/sub/fresh.txt"), roots_[0], s_.at("Grant/sub/note.txt"))
                .error()
                .errno_value(),
            EEXIST);
  EXPECT_TRUE(move_no_replace(roots_[0], s_.at("Grant/sub/fresh.txt"), roots_[0], s_.at("Grant/fresh.txt")));
  EXPECT_TRUE(make_folder(roots_[0], s_.at("Grant/sub/new-folder")));
  auto at = open_parent(roots_[0], s_.at("Grant/sub/planted"));
  ASSERT_TRUE(at);
  // The status describes the link itself, not the file it points to.
  auto status = status_at(*at);
  ASSERT_TRUE(status);
  EXPECT_TRUE(S_ISLNK(status->st_mode));
  // The root folder has no parent within the grant, so this is refused with EXDEV.
  EXPECT_EQ(open_parent(roots_[0], s_.at("Grant")).error().errno_value(), EXDEV);
}

// A second thread keeps exchanging the checked folder with a link to the outside folder while the first
// resolves, opens, reads and creates: nothing outside is ever read or written.
TEST_F(Handles, RacingSwapsNeverEscape) {
  s_.link("Grant/swap", s_.at("outside"));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto a = s_.at("Grant/sub");
    const auto b = s_.at("Grant/swap");
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });

  int read_inside = 0, refused = 0, created = 0;
  // Each of the 20000 rounds resolves again, so checks and uses fall on both sides of the swaps.
  for (int i = 0; i < 20000; ++i) {
    if (auto checked = paths::resolve_existing(roots_, "Grant/sub/note.txt")) {
      if (auto fd = open_in(roots_[0], checked->path, O_RDONLY)) {
        ASSERT_EQ(read_fd(fd->get()), "inside") << "read outside the grant at round " << i;
        ++read_inside;
      } else {
        ++refused;
      }
    }
    const auto name = "Grant/sub/new-" + std::to_string(i);
    if (auto target = paths::resolve_new(roots_, name, Parents::MustExist)) {
      if (create_file(roots_[0], target->path, O_WRONLY)) ++created;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(entries_in(s_.at("outside")), 2u) << "something was created outside the grant";
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(created, 0);
  // Refusals are only recorded, because how many occur depends on timing.
  RecordProperty("refused", refused);
}

TEST_F(Handles, CountingNeverEntersAFolderSwappedForALink) {
  // The 2000 outside files would push any count far past 5 if the walk ever entered them.
  for (int i = 0; i < 2000; ++i) s_.file("outside/many/f" + std::to_string(i));
  s_.link("Grant/swap", s_.at("outside/many"));
  std::filesystem::remove(s_.at("Grant/sub/note.txt"));
  std::filesystem::remove(s_.at("Grant/sub/old.txt"));
  for (int i = 0; i < 5; ++i) s_.file("Grant/sub/f" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto a = s_.at("Grant/sub");
    const auto b = s_.at("Grant/swap");
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 2000; ++i) {
    const auto count =
        count_files(s_.at("Grant"), 50000, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // At most the five files in sub can ever be counted.
    ASSERT_LE(count.files, 5u) << "counted files outside the grant at round " << i;
  }
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::handles
