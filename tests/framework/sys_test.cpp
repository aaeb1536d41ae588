// The system layer's tree removal: any depth, links removed and never followed, what is gone is no failure.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <filesystem>
#include <fstream>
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

TEST(RandomSuffix, SixteenHexDigitsThatDiffer) {
  const auto a = random_suffix();
  const auto b = random_suffix();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace framework::sys
