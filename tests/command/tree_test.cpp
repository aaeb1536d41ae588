// Copies of folder trees through handles: what a copy keeps, its limits, trees deeper than a path can
// name, and removal.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gmock/gmock.h>

#include "core/local_files/command/tree.h"
#include "support.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using wexo_test::exists;
using wexo_test::lstat_of;
using wexo_test::names_in;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::set_mtime;

// Whether files in `folder` can be cloned (a copy-on-write file system).
bool clones_in(const std::string& folder) {
  // Two unnamed temporary files are made in the folder itself, so the probe tests that folder's
  // own file system; neither ever gets a name, so closing them leaves nothing behind.
  const int a = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  const int b = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
  // FICLONE makes b share a's data, and it succeeds only where the file system can share blocks
  // between files, so success stands for cloning being possible there; if either open failed, the
  // ioctl is skipped and the answer is false.
  const bool ok = a >= 0 && b >= 0 && ::ioctl(b, FICLONE, a) == 0;
  // Each descriptor is closed only if its open worked, whether or not the clone did.
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return ok;
}

// Each test starts from a fresh src tree mixing files, an empty folder, a relative link, a
// dangling link, a pipe, restricted modes, set-id bits and exact nanosecond times, beside an empty
// dst; the copy functions take a handle plus a name below it, so src_ is opened for listing and
// dst_ only as a path handle.
class Trees : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.file("src/a.txt", "alpha");
    s_.file("src/sub/b.txt", "beta");
    s_.file("src/sub/deeper/c.txt", "gamma");
    s_.dir("src/empty");
    s_.link("src/link", "sub/b.txt");
    // The dangling link's target is kept as raw bytes rather than resolved, and expect_same_tree
    // checks it comes back byte for byte.
    s_.link("src/dangling", "../nowhere/\xff");
    // The pipe is there so a copy can be shown to skip it: the expected copy has no "pipe" entry.
    ASSERT_EQ(::mkfifo(s_.at("src/pipe").c_str(), 0600), 0);
    s_.file("src/readonly.txt", "keep");
    ::chmod(s_.at("src/readonly.txt").c_str(), 0444);
    // Set-id bits are never copied.
    ::chmod(s_.at("src/a.txt").c_str(), 06751);
    // Times carry nanoseconds, so a copy that kept only whole seconds fails: readonly.txt must
    // come back as 1000000000 s and 123456789 ns.
    set_mtime(s_.at("src/readonly.txt"), 1000000000, 123456789);
    set_mtime(s_.at("src/sub/b.txt"), 1200000000, 1);
    // The link's own time, not b.txt's, is set here: 1250000000 against b.txt's 1200000000, so the
    // copy can be checked for taking each separately.
    set_mtime(s_.at("src/link"), 1250000000, 2);
    ::chmod(s_.at("src/sub/deeper").c_str(), 0500);
    // Folder times are set last, once nothing more is added inside, because adding an entry would
    // change a folder's time.
    set_mtime(s_.at("src/sub/deeper"), 1260000000, 3);
    ::chmod(s_.at("src/sub").c_str(), 02750);
    // sub is 02750; its copy is expected as 0750, with the set-gid bit dropped.
    set_mtime(s_.at("src/sub"), 1270000000, 4);
    // Write bits are given back to the read-only file and the 0500 folder in src, and dst is
    // emptied with remove_tree.
    s_.dir("dst");
    src_ = framework::sys::open(s_.at("src"), O_RDONLY | O_DIRECTORY).value();
    dst_ = framework::sys::open(s_.at("dst"), O_PATH | O_DIRECTORY).value();
  }
  void TearDown() override {
    ::chmod(s_.at("src/readonly.txt").c_str(), 0644);
    ::chmod(s_.at("src/sub/deeper").c_str(), 0755);
    // remove_tree opens up folders that refuse removal, so the copy's 0500 folder does not stop
    // it.
    remove_tree(s_.at("dst"));
  }

  // Checks a copy against the fixture tree; the expected names leave out "pipe".
  void expect_same_tree(const std::string& copy) {
    EXPECT_EQ(names_in(copy),
              (std::vector<std::string>{"a.txt", "dangling", "empty", "link", "readonly.txt", "sub"}));
    EXPECT_EQ(read_text(copy + "/sub/deeper/c.txt"), "gamma");
    EXPECT_EQ(read_text(copy + "/readonly.txt"), "keep");
    EXPECT_EQ(lstat_of(copy + "/readonly.txt").st_mode & 07777, 0444u);
    // a.txt was 06751; with the set-id bits 06000 taken away, 0751 remains.
    EXPECT_EQ(lstat_of(copy + "/a.txt").st_mode & 07777, 0751u);
    EXPECT_EQ(lstat_of(copy + "/readonly.txt").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(lstat_of(copy + "/readonly.txt").st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(lstat_of(copy + "/sub/b.txt").st_mtim.tv_nsec, 1);
    // Folders get their modes and times once their content is in; links their own times.
    EXPECT_EQ(lstat_of(copy + "/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(lstat_of(copy + "/sub").st_mtim.tv_sec, 1270000000);
    EXPECT_EQ(lstat_of(copy + "/sub").st_mtim.tv_nsec, 4);
    EXPECT_EQ(lstat_of(copy + "/sub/deeper").st_mode & 07777, 0500u);
    EXPECT_EQ(lstat_of(copy + "/sub/deeper").st_mtim.tv_sec, 1260000000);
    EXPECT_EQ(lstat_of(copy + "/link").st_mtim.tv_sec, 1250000000);
    EXPECT_EQ(lstat_of(copy + "/link").st_mtim.tv_nsec, 2);
    // The relative target is kept as text, not turned into a path to b.txt.
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/link"), "sub/b.txt");
    EXPECT_EQ(std::filesystem::read_symlink(copy + "/dangling").string(), "../nowhere/\xff");
    EXPECT_TRUE(names_in(copy + "/empty").empty());
  }

  Scratch s_;
  framework::sys::Fd src_, dst_;
};

TEST_F(Trees, ACopyKeepsContentsModesTimesAndLinksButNotPipes) {
  // An empty name stands for the handle's own folder; on failure error().error holds the error
  // number.
  auto copied = copy_tree({src_.get(), ""}, {dst_.get(), "copy"});
  ASSERT_TRUE(copied) << copied.error().error;
  expect_same_tree(s_.at("dst/copy"));

  // clone_tree answers Cloned::Yes or Cloned::No; which branch runs depends on the file system
  // under the scratch folder.
  auto cloned = clone_tree({src_.get(), ""}, {dst_.get(), "clone"});
  ASSERT_TRUE(cloned);
  if (*cloned == Cloned::Yes) {
    expect_same_tree(s_.at("dst/clone"));
  } else {
    // Known before anything was made.
    EXPECT_FALSE(clones_in(s_.at("dst")));
    EXPECT_FALSE(exists(s_.at("dst/clone")));
  }
  // Single items, as undo copies them back.
  ASSERT_TRUE(copy_back({src_.get(), "readonly.txt"}, {dst_.get(), "one.txt"}));
  EXPECT_EQ(read_text(s_.at("dst/one.txt")), "keep");
  ASSERT_TRUE(copy_back({src_.get(), "link"}, {dst_.get(), "one-link"}));
  EXPECT_EQ(std::filesystem::read_symlink(s_.at("dst/one-link")), "sub/b.txt");
}

TEST_F(Trees, ACopyNeverReplacesAnything) {
  s_.file("dst/taken/mine.txt", "mine");
  // A folder already at the target name makes the whole copy fail with EEXIST, and its contents
  // are left as they were.
  auto copied = copy_tree({src_.get(), ""}, {dst_.get(), "taken"});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().error, EEXIST);
  EXPECT_EQ(read_text(s_.at("dst/taken/mine.txt")), "mine");
  s_.file("dst/file.txt", "mine");
  EXPECT_FALSE(copy_back({src_.get(), "a.txt"}, {dst_.get(), "file.txt"}));
  EXPECT_EQ(read_text(s_.at("dst/file.txt")), "mine");
  // A link in the way is not followed.
  s_.link("dst/via", s_.at("dst/elsewhere.txt"));
  EXPECT_FALSE(copy_back({src_.get(), "a.txt"}, {dst_.get(), "via"}));
  EXPECT_FALSE(exists(s_.at("dst/elsewhere.txt")));
}

TEST_F(Trees, LimitsHoldWhileCopyingAndAPartialCopyGoes) {
  // Ten entries below the top (the pipe counts, though it is not copied) and 18 bytes of files.
  EXPECT_EQ(measure(src_.get(), 100).entries, 10u);
  EXPECT_TRUE(measure(src_.get(), 9).over);
  EXPECT_FALSE(measure(src_.get(), 10).over);
  // alpha 5 + keep 4 + gamma 5 + beta 4 = 18 bytes; links, folders and the pipe add none.
  EXPECT_EQ(measure(src_.get(), 100).bytes, 5u + 4u + 5u + 4u);

  // The limits are {entries, bytes}; a tree exactly at both (10 and 18) is copied.
  EXPECT_TRUE(copy_tree({src_.get(), ""}, {dst_.get(), "ten"}, {10, 18}));
  auto over = copy_tree({src_.get(), ""}, {dst_.get(), "nine"}, {9, 100});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, TreeError::Kind::TooManyEntries);
  // A copy stopped by a limit leaves no partial tree behind.
  EXPECT_FALSE(exists(s_.at("dst/nine")));
  over = copy_tree({src_.get(), ""}, {dst_.get(), "big"}, {100, 17});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, TreeError::Kind::TooManyBytes);
  EXPECT_FALSE(exists(s_.at("dst/big")));
}

TEST_F(Trees, TreesDeeperThanAPathCanNameAreCopiedAndRemoved) {
  // 40 levels of 200-byte names: 8,000 bytes of path, more than the system takes at once.
  const std::string name(200, 'd');
  // The tree is built by handles, each mkdirat and openat relative to the level before, since no
  // single path reaches the bottom; O_PATH handles are enough for the *at calls.
  int fd = ::open(s_.at("src").c_str(), O_PATH | O_DIRECTORY);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    // Each parent is closed before moving down, so only one handle is open at a time.
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  ::close(fd);

  ASSERT_TRUE(copy_tree({src_.get(), ""}, {dst_.get(), "copy"}));
  fd = ::open(s_.at("dst/copy").c_str(), O_PATH | O_DIRECTORY);
  for (int i = 0; i < 40; ++i) {
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    // The level number i shows how far down the copy got if a level is missing.
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
  }
  struct stat st {};
  EXPECT_EQ(::fstatat(fd, "bottom.txt", &st, 0), 0);
  EXPECT_EQ(st.st_size, 4);
  ::close(fd);

  // remove_tree takes a plain path here, yet must reach a bottom no path can name.
  remove_tree(s_.at("dst/copy"));
  // Removing a name that does not exist must not disturb anything else: dst ends empty.
  remove_tree(Place{dst_.get(), "nothing-there"});
  EXPECT_TRUE(names_in(s_.at("dst")).empty());
}

TEST_F(Trees, DeepTreesAreCopiedWithinALowOpenFilesLimitEachFolderFinishedAsItsSource) {
  // A hundred levels, far more folders than a walk keeps open, each with a mode and time of its own.
  constexpr std::size_t depth = 100;
  const mode_t modes[] = {0700, 0750, 0755};
  std::vector<std::string> levels;
  // levels holds "deep/d", "deep/d/d" and so on, each with a file f holding its level number.
  std::string rel = "deep";
  for (std::size_t i = 0; i < depth; ++i) {
    rel += "/d";
    s_.file("src/" + rel + "/f", std::to_string(i));
    levels.push_back(rel);
  }
  // Level 5, for example, gets 1300000005 s and 5 ns, so each folder's time is its own.
  auto seconds = [](std::size_t i) { return static_cast<time_t>(1300000000 + i); };
  // Modes and times are set only once every file exists, so no later write changes a folder's
  // time; modes cycle, so level 4 gets modes[1], 0750.
  for (std::size_t i = 0; i < depth; ++i) {
    ::chmod(s_.at("src/" + levels[i]).c_str(), modes[i % 3]);
    set_mtime(s_.at("src/" + levels[i]), seconds(i), static_cast<long>(i));
  }
  auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Allowing only 48 descriptors beyond those already open, with 100 levels to copy, makes a walk
  // that held a handle per level fail.
  low.rlim_cur = open_descriptors() + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto copied = copy_tree({src_.get(), "deep"}, {dst_.get(), "deep"});
  // The limit goes back before the result is checked, so a failed copy does not leave it low for
  // later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(copied) << copied.error().error;

  for (std::size_t i = 0; i < depth; ++i) {
    const auto copy = s_.at("dst/" + levels[i]);
    EXPECT_EQ(read_text(copy + "/f"), std::to_string(i));
    const auto st = lstat_of(copy);
    // Every folder has its source's mode and time even though the walk could not keep them all
    // open.
    EXPECT_EQ(st.st_mode & 07777, modes[i % 3]) << i;
    EXPECT_EQ(st.st_mtim.tv_sec, seconds(i)) << i;
    EXPECT_EQ(st.st_mtim.tv_nsec, static_cast<long>(i)) << i;
  }
}

TEST_F(Trees, RemovalOpensUpFoldersThatRefuseIt) {
  s_.file("gone/locked/inner/f.txt");
  s_.file("gone/plain.txt");
  ::chmod(s_.at("gone/locked/inner").c_str(), 0);
  ::chmod(s_.at("gone/locked").c_str(), 0500);
  remove_tree(s_.at("gone"));
  EXPECT_FALSE(exists(s_.at("gone")));
  // A link is removed, never followed.
  s_.file("target/kept.txt");
  // alias is a link to a folder; removing it removes only the link, and the folder's content
  // stays.
  s_.link("alias", s_.at("target"));
  remove_tree(s_.at("alias"));
  EXPECT_FALSE(exists(s_.at("alias")));
  EXPECT_TRUE(exists(s_.at("target/kept.txt")));
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
