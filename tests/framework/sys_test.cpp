// The system layer's tree removal: any depth, links removed and never followed, what is gone is no failure.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/sys.h"

namespace framework::sys {
namespace {

namespace fs = std::filesystem;

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wexo-sys.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto dir = open(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path root_;
  Fd dir_;
};

TEST_F(RemoveTree, RemovesDeepTreesAndLeavesWhatLinksPointAt) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write(outside / "keep.txt");

  // Deeper than a recursive walk of the stack would like, with files and links on the way.
  fs::path deep = root_ / "tree";
  std::string rel = "tree";
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(deep);
    write(deep / "f");
    fs::create_symlink(outside, deep / "link-to-outside");
    deep /= "d";
    rel += "/d";
  }
  fs::create_directories(deep);

  ASSERT_TRUE(remove_tree(dir_.get(), "tree")) << rel;
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(RemoveTree, FilesLinksAndMissingItems) {
  write(root_ / "file");
  fs::create_symlink(root_ / "outside-folder", root_ / "dangling");
  fs::create_directories(root_ / "target");
  write(root_ / "target" / "keep.txt");
  fs::create_symlink(root_ / "target", root_ / "folder-link");

  EXPECT_TRUE(remove_tree(dir_.get(), "file"));
  EXPECT_TRUE(remove_tree(dir_.get(), "dangling"));
  EXPECT_TRUE(remove_tree(dir_.get(), "folder-link"));
  EXPECT_TRUE(remove_tree(dir_.get(), "never-there"));
  EXPECT_FALSE(fs::exists(root_ / "file"));
  EXPECT_FALSE(fs::is_symlink(root_ / "dangling"));
  EXPECT_FALSE(fs::is_symlink(root_ / "folder-link"));
  EXPECT_TRUE(fs::exists(root_ / "target" / "keep.txt"));

  auto bad = remove_tree(dir_.get(), std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errno_value(), EINVAL);
}

// A folder's entries a batch at a time; the same temporary folder as above.
class FolderReading : public RemoveTree {
 protected:
  // Files with long names, so that their records take several of the reader's batches.
  std::set<std::string> make_files(int count) {
    std::set<std::string> made;
    for (int i = 0; i < count; ++i) {
      const std::string name = std::string(60, 'n') + std::to_string(i);
      write(root_ / name);
      made.insert(name);
    }
    return made;
  }
};

TEST_F(FolderReading, GivesEachEntryOnceWithItsType) {
  auto made = make_files(1500);
  fs::create_directories(root_ / "sub");
  fs::create_symlink("sub", root_ / "link");
  made.insert({"sub", "link"});

  auto dir = open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  FolderReader reader(dir->get());
  std::multiset<std::string> names;
  for (;;) {
    auto entry = reader.next();
    ASSERT_TRUE(entry) << entry.error().message;
    if (!*entry) break;
    const auto& [name, type] = **entry;
    names.insert(name);
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / name).c_str(), &st), 0) << name;
    const unsigned char listed = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    if (type != DT_UNKNOWN) {
      EXPECT_EQ(type, listed) << name;
    }
  }
  EXPECT_EQ(names, std::multiset<std::string>(made.begin(), made.end()));
  // The end stays the end.
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST_F(FolderReading, ReadsNoFurtherThanAsked) {
  const auto made = make_files(3000);
  auto dir = open(root_, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  {
    FolderReader reader(dir->get());
    for (int i = 0; i < 3; ++i) {
      auto entry = reader.next();
      ASSERT_TRUE(entry && *entry);
    }
  }
  // The handle was read only a batch far: the rest of the folder is still to come from it.
  auto rest = entries(dir->get());
  ASSERT_TRUE(rest);
  EXPECT_GT(rest->size(), made.size() / 2);
  EXPECT_LT(rest->size(), made.size());
}

TEST_F(FolderReading, EmptyFoldersAndHandlesThatCannotBeListed) {
  fs::create_directories(root_ / "empty");
  auto empty = open(root_ / "empty", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(empty);
  FolderReader reader(empty->get());
  auto none = reader.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  write(root_ / "file");
  const struct {
    fs::path path;
    int flags;
    int error;
  } cases[] = {
      {root_, O_PATH | O_DIRECTORY, EBADF},
      {root_ / "file", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto fd = open(c.path, c.flags);
    ASSERT_TRUE(fd) << c.path;
    FolderReader bad(fd->get());
    auto entry = bad.next();
    ASSERT_FALSE(entry) << c.path;
    EXPECT_EQ(entry.error().errno_value(), c.error) << c.path;
  }
}

// Plain names and paths alike: nothing above the folder, no link followed (the last component included).
TEST_F(RemoveTree, OpenBeneathStaysInsideAndFollowsNoLink) {
  fs::create_directories(root_ / "sub" / "deeper");
  write(root_ / "sub" / "file");
  fs::create_symlink("sub", root_ / "to-sub");
  fs::create_symlink(root_ / "sub" / "file", root_ / "sub" / "to-file");
  fs::create_symlink(root_ / "sub" / "file", root_ / "to-file");
  struct Case {
    const char* rel;
    int flags;
    int error;  // 0: opened
    bool link;  // the handle is the link itself
  };
  const Case cases[] = {
      {"", O_RDONLY | O_DIRECTORY, 0, false},
      {".", O_RDONLY | O_DIRECTORY, 0, false},
      {"sub", O_RDONLY | O_DIRECTORY, 0, false},
      {"sub/file", O_RDONLY, 0, false},
      {"sub/deeper/..", O_RDONLY | O_DIRECTORY, 0, false},
      {"..", O_RDONLY | O_DIRECTORY, EXDEV, false},
      {"sub/../..", O_RDONLY | O_DIRECTORY, EXDEV, false},
      {"/etc", O_RDONLY | O_DIRECTORY, EXDEV, false},
      {"to-sub", O_RDONLY | O_DIRECTORY, ENOTDIR, false},
      {"to-file", O_RDONLY, ELOOP, false},
      {"to-sub/file", O_RDONLY, ELOOP, false},
      {"sub/to-file", O_RDONLY, ELOOP, false},
      {"to-sub", O_PATH, 0, true},
      {"to-file", O_PATH, 0, true},
      {"sub/to-file", O_PATH, 0, true},
      {"missing", O_RDONLY, ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto opened = open_beneath(dir_.get(), c.rel, c.flags);
    if (c.error != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().errno_value(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    struct stat st {};
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
  }
}

// A process that has ended: its number is free, and nobody else's for the moment.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(RemoveTree, DeadProcessFilesGoOnlyWhenTheirProcessEnded) {
  const std::string prefix = ".state.", suffix = ".saving";
  auto named = [&](pid_t pid) { return prefix + std::to_string(pid) + suffix; };
  const pid_t ended = ended_process(), ended_folder = ended_process(), ended_link = ended_process();
  const pid_t live = ::getpid();
  fs::create_directories(root_ / "target");
  write(root_ / named(ended));
  write(root_ / named(live));
  fs::create_directories(root_ / named(ended_folder));
  fs::create_symlink("target", root_ / named(ended_link));
  write(root_ / (prefix + "0" + std::to_string(ended) + suffix));
  write(root_ / ("x" + named(ended)));
  write(root_ / (named(ended) + ".more"));

  EXPECT_EQ(remove_dead_process_files(root_, prefix, suffix), 2u);
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {named(ended), false},
      {named(ended_link), false},
      {"target", true},
      {named(live), true},
      {named(ended_folder), true},
      {prefix + "0" + std::to_string(ended) + suffix, true},
      {"x" + named(ended), true},
      {named(ended) + ".more", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(root_ / c.name)), c.stays) << c.name;
  EXPECT_EQ(remove_dead_process_files((root_ / "absent").string(), prefix, suffix), 0u);
}

TEST(Spawn, OnlyASearchLooksAProgramUpInPath) {
  struct Case {
    const char* program;
    Search search;
    int error;  // 0: it runs
  };
  const Case cases[] = {
      {"sh", Search::None, ENOENT},
      {"sh", Search::Path, 0},
      {"/bin/sh", Search::None, 0},
      {"/bin/sh", Search::Path, 0},
      {"wexo-no-such-program", Search::Path, ENOENT},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    options.search = c.search;
    options.args = {"sh", "-c", "exit 5"};
    auto child = spawn(options);
    if (c.error != 0) {
      ASSERT_FALSE(child) << c.program;
      EXPECT_EQ(child.error().errno_value(), c.error) << c.program;
      continue;
    }
    ASSERT_TRUE(child) << c.program << ": " << child.error().message;
    auto status = child->reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << c.program;
  }
}

TEST(RandomBytes, FillsTheWholeSpanAndDiffers) {
  for (const std::size_t size : {1u, 16u, 300u, 4096u}) {
    std::vector<std::uint8_t> a(size), b(size);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
      // Most of the bytes are set: nothing past a short read is left at zero.
      std::size_t zeros = 0;
      for (auto byte : a) zeros += byte == 0 ? 1 : 0;
      EXPECT_LT(zeros, size / 8 + 2) << size;
    }
  }
  const auto text = random_hex(5);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 10u);
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A kernel that refuses getrandom (as one without it does) is reported, never waited out. The filter goes
// on a child of its own; its exit status carries what random_hex gave.
TEST(RandomBytes, ARefusedSourceIsAnError) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    const auto got = random_hex(8);
    ::_exit(!got && got.error().errno_value() == ENOSYS ? 0 : 1);
  }
  // Bounded: a source that spins would never end.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, 20'000);
  ::close(pidfd);
  if (ready != 1) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(ready, 1) << "random_hex went on without end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RandomHex, SixteenHexDigitsThatDiffer) {
  const auto a = MUST(random_hex(8));
  const auto b = MUST(random_hex(8));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace framework::sys
