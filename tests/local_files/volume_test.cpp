// Shared folders on a second volume: small tmpfs volumes mounted in a mount namespace of this process
// alone (so nothing is left mounted), which needs root. Our Trash there, moves between volumes, and a write
// with "replace" on a full volume.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// Why mounting is refused in this process; empty when it is allowed.
std::string& mount_refusal() {
  static std::string reason;
  return reason;
}

struct stat status(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class SecondVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mount_refusal().empty()) GTEST_SKIP() << "no second volume: " << mount_refusal();
    s_.dir("Docs");
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}};
  }
  // Mounts a tmpfs of `size` at a new folder and shares it as "Vol".
  void mount_volume(const char* size = "4m") {
    const auto at = s_.dir("vol");
    const std::string options = std::string("size=") + size + ",mode=0755";
    ASSERT_EQ(::mount("wexo-test", at.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    roots_.push_back({"g2", "Vol", at, true});
  }
  void TearDown() override {
    if (roots_.size() > 1) ::umount2(s_.at("vol").c_str(), MNT_DETACH);
  }

  Scratch s_;
  std::vector<Root> roots_;
  linux::Trash trash_;
};

TEST_F(SecondVolume, ItemsGoToTheVolumesOwnTrashAndComeBack) {
  mount_volume();
  write_text(s_.at("vol/dir/report.txt"), "report");
  const auto inode = status(s_.at("vol/dir/report.txt")).st_ino;
  auto trashed = trash(roots_, "Vol/dir/report.txt", false, trash_);
  ASSERT_TRUE(trashed) << trashed.error().message;
  const auto uid = std::to_string(::getuid());
  EXPECT_EQ(*trashed->trashed, s_.at("vol/.Trash-" + uid + "/files/report.txt"));
  EXPECT_EQ(status(*trashed->trashed).st_ino, inode);
  struct stat trash_dir = status(s_.at("vol/.Trash-" + uid));
  EXPECT_EQ(trash_dir.st_mode & 0777, 0700u);
  // The record's path is relative to the volume's top folder.
  const auto record = read_text(s_.at("vol/.Trash-" + uid + "/info/report.txt.trashinfo"));
  EXPECT_EQ(record.find("Path=dir/report.txt\n"), 13u) << record;
  EXPECT_TRUE(in_trash(*trashed->trashed, ""));

  auto back = restore(roots_, *trashed->trashed, "Vol/report.txt", "");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(status(s_.at("vol/report.txt")).st_ino, inode);
  EXPECT_FALSE(std::filesystem::exists(s_.at("vol/.Trash-" + uid + "/info/report.txt.trashinfo")));
  // Restoring onto the other volume would copy: refused, and the item stays.
  auto again = trash(roots_, "Vol/report.txt", false, trash_);
  ASSERT_TRUE(again);
  EXPECT_EQ(restore(roots_, *again->trashed, "Docs/report.txt", "").error().code, "cross_device");
  EXPECT_TRUE(std::filesystem::exists(*again->trashed));
}

TEST_F(SecondVolume, AStickySharedTrashIsUsedAndAnUnsafeOneIsNot) {
  mount_volume();
  const auto uid = std::to_string(::getuid());
  std::filesystem::create_directory(s_.at("vol/.Trash"));
  ::chmod(s_.at("vol/.Trash").c_str(), 01777);
  write_text(s_.at("vol/a.txt"), "a");
  auto shared = trash(roots_, "Vol/a.txt", false, trash_);
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ(*shared->trashed, s_.at("vol/.Trash/" + uid + "/files/a.txt"));
  EXPECT_TRUE(in_trash(*shared->trashed, ""));

  ::chmod(s_.at("vol/.Trash").c_str(), 0777);  // not sticky: anyone could swap its folders
  write_text(s_.at("vol/b.txt"), "b");
  auto own = trash(roots_, "Vol/b.txt", false, trash_);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(*own->trashed, s_.at("vol/.Trash-" + uid + "/files/b.txt"));
}

TEST_F(SecondVolume, WithoutAUsableTrashNothingMoves) {
  mount_volume();
  const auto uid = std::to_string(::getuid());
  write_text(s_.at("vol/.Trash-" + uid), "a file where the Trash would be");
  std::filesystem::create_symlink(s_.at("Docs"), s_.at("vol/.Trash"));
  write_text(s_.at("vol/keep.txt"), "keep");
  auto refused = trash(roots_, "Vol/keep.txt", false, trash_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "trash_failed");
  EXPECT_EQ(refused.error().message, "the system couldn't move it to the Trash");
  EXPECT_EQ(read_text(s_.at("vol/keep.txt")), "keep");
  EXPECT_EQ(entries_in(s_.at("Docs")), 0u);
}

TEST_F(SecondVolume, MovesBetweenVolumesAreRefused) {
  mount_volume();
  write_text(s_.at("vol/a.txt"), "a");
  EXPECT_EQ(move_item(roots_, "Vol/a.txt", "Docs/a.txt", false).error().code, "cross_device");
  EXPECT_EQ(move_item(roots_, "Vol/a.txt", "Docs/a.txt", false).error().message,
            "moving to another disk isn't supported yet");
  EXPECT_TRUE(std::filesystem::exists(s_.at("vol/a.txt")));
  EXPECT_FALSE(std::filesystem::exists(s_.at("Docs/a.txt")));
}

TEST_F(SecondVolume, AWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  mount_volume("256k");
  write_text(s_.at("vol/note.txt"), "the old note");
  // Fill the volume.
  {
    std::ofstream fill(s_.at("vol/fill"), std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  const std::string content(200 * 1024, 'n');
  for (bool replace : {true, false}) {
    const std::string path = replace ? "Vol/note.txt" : "Vol/new.txt";
    auto written = write(roots_, path, content, replace, trash_);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().code, "os_error");
    EXPECT_EQ(written.error().message, "no storage space");
  }
  EXPECT_EQ(read_text(s_.at("vol/note.txt")), "the old note");
  EXPECT_FALSE(std::filesystem::exists(s_.at("vol/new.txt")));
  EXPECT_EQ(entries_in(s_.at("vol")), 2u) << "a temporary file or a Trash was left";
  // Once there is room, the replacement goes through and the old note is in the volume's Trash.
  std::filesystem::remove(s_.at("vol/fill"));
  auto written = write(roots_, "Vol/note.txt", content, true, trash_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_text(*written->replaced), "the old note");
  EXPECT_EQ(std::filesystem::file_size(s_.at("vol/note.txt")), content.size());
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops

int main(int argc, char** argv) {
  // A mount namespace of this process's own, made before any thread starts so every thread shares it.
  auto& refusal = wexo_desktop::core::local_files::ops::mount_refusal();
  if (::unshare(CLONE_NEWNS) != 0) {
    refusal = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    refusal = std::string("mount: ") + std::strerror(errno);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
