// Undo copies on a volume that clones: an XFS image, loop-mounted in a mount namespace of this test process
// alone (nothing stays mounted after it ends). Needs root, loop devices and mkfs.xfs; skipped, saying
// which is missing, without them.
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cstdlib>

#include <gmock/gmock.h>

#include "core/local_files/command/tree.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using wexo_test::exists;
using wexo_test::FakeTrash;
using wexo_test::names_in;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// Mounts a fresh XFS image at `at`; why it could not, or empty.
std::string mount_xfs(const Scratch& s, const std::string& at) {
  // Each need is checked in turn, and the first missing one is given back as the reason to skip.
  if (!wexo_test::running_as_root()) return "mounting needs root";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices (/dev/loop-control)";
  // A new mount namespace keeps the image's mount to this process and ends with it.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  // Marking every mount private stops the loop mount from appearing in the namespace this one came
  // from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
  const auto image = s.at("xfs.img");
  // The 320M image is sparse; reflink=1 makes XFS able to clone files.
  const auto make = "truncate -s 320M '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image + "' 2>&1";
  if (std::system(make.c_str()) != 0) return "mkfs.xfs failed or is missing (xfsprogs)";
  std::filesystem::create_directories(at);
  const auto mount = "mount -o loop '" + image + "' '" + at + "' 2>&1";
  if (std::system(mount.c_str()) != 0) return "the image could not be loop-mounted";
  return {};
}

// Whether the two files share all their extents (cloned rather than copied).
bool shares_extents(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The zeroed buffer holds the header plus room for 16 extents and starts the map at offset 0.
  alignas(fiemap) char buffer[sizeof(fiemap) + 16 * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  // FIEMAP_FLAG_SYNC writes out pending data first, so freshly written data has extents to report.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 16;
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  ::close(fd);
  if (!ok) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  return true;
}

class Xfs : public ::testing::Test {
 protected:
  void SetUp() override {
    xfs_ = s_.at("xfs");
    const auto refusal = mount_xfs(s_, xfs_);
    // With any need missing, the test is skipped and says why.
    if (!refusal.empty()) GTEST_SKIP() << "no XFS image to clone on: " << refusal;
    mounted_ = true;
    std::filesystem::create_directories(xfs_ + "/Work");
    roots_ = {{"g1", "Work", xfs_ + "/Work", true}};
  }
  void TearDown() override {
    // MNT_DETACH takes the mount away even if something in it is still open.
    if (mounted_) ::umount2(xfs_.c_str(), MNT_DETACH);
  }

  Scratch s_;
  std::string xfs_;
  bool mounted_ = false;
  std::vector<Root> roots_;
};

TEST_F(Xfs, TreesAreClonedAndTheCloneShares) {
  // A 1 MiB file has data extents that a clone can share.
  write_text(xfs_ + "/Work/data.bin", std::string(1 << 20, 'x'));
  write_text(xfs_ + "/Work/sub/small.txt", "small");
  auto source = framework::sys::open(xfs_ + "/Work", O_RDONLY | O_DIRECTORY).value();
  auto to = framework::sys::open(xfs_, O_PATH | O_DIRECTORY).value();
  auto cloned = clone_tree({source.get(), ""}, {to.get(), "clone"});
  ASSERT_TRUE(cloned);
  EXPECT_EQ(*cloned, Cloned::Yes);
  EXPECT_EQ(read_text(xfs_ + "/clone/sub/small.txt"), "small");
  EXPECT_TRUE(shares_extents(xfs_ + "/clone/data.bin"));

  // To another volume: not cloned, and nothing made.
  auto other = framework::sys::open(s_.dir("ext"), O_PATH | O_DIRECTORY).value();
  cloned = clone_tree({source.get(), ""}, {other.get(), "clone"});
  ASSERT_TRUE(cloned);
  EXPECT_EQ(*cloned, Cloned::No);
  // A refused clone makes nothing at the destination.
  EXPECT_TRUE(names_in(s_.at("ext")).empty());
}

TEST_F(Xfs, ACloneHasNoSizeLimit) {
  const int file = ::open((xfs_ + "/Work/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  // ftruncate makes a sparse file three times MAX_PLAIN_COPY_BYTES without writing data, beyond
  // what a plain copy takes.
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(3 * MAX_PLAIN_COPY_BYTES)), 0);
  ::close(file);
  auto folder = framework::sys::open(xfs_ + "/Work", O_RDONLY | O_DIRECTORY).value();
  auto copy = make_undo_copy(roots_, 0, xfs_ + "/Work", folder.get(), xfs_ + "/snapshots", std::nullopt);
  ASSERT_TRUE(copy) << copy.error().message;
  // The undo copy keeps Work under "tree" in its folder, and the huge file is there at full size.
  EXPECT_EQ(std::filesystem::file_size(copy->folder + "/tree/huge.bin"), 3 * MAX_PLAIN_COPY_BYTES);
}

TEST_F(Xfs, ACommandIsUndoneFromItsClone) {
  SKIP_WITHOUT_SANDBOX();
  write_text(xfs_ + "/Work/keep.txt", "original");
  write_text(xfs_ + "/Work/big.bin", std::string(4 << 20, 'b'));
  // The command makes three changes: it edits keep.txt, removes big.bin and makes the folder made.
  CommandRequest request{"echo changed > keep.txt; rm big.bin; mkdir made", "Work", true, false, true};
  auto run = run_command(roots_, request, xfs_ + "/snapshots", std::nullopt);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->snapshot);
  EXPECT_EQ(run->changes.size(), 3u);

  FakeTrash trash(xfs_ + "/trash");
  auto undone =
      undo_command(roots_, UndoRequest{*run->snapshot, false}, xfs_ + "/snapshots", std::nullopt, trash);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(read_text(xfs_ + "/Work/keep.txt"), "original");
  EXPECT_EQ(std::filesystem::file_size(xfs_ + "/Work/big.bin"), 4u << 20);
  // Put back by a clone of the copy.
  EXPECT_TRUE(shares_extents(xfs_ + "/Work/big.bin"));
  EXPECT_FALSE(exists(xfs_ + "/Work/made"));
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
