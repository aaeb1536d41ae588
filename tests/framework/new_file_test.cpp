// NewFile: a file written out of sight, placed whole, and nothing left behind by a writer killed on the
// way; the temporaries of dead writers go, a live writer's never.
#include "framework/new_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace framework {
namespace {

namespace fs = std::filesystem;
using wexo_test::TempDir;

// Temporaries are recognised by this ending; the same value goes to NewFile::create, next_name and
// remove_abandoned.
constexpr std::string_view SUFFIX = ".partial";

// The names are sorted so that listings compare equal whatever order the directory yields them in.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each name holds the pid and a counter. Calls in this process never repeat a name, and a forked
// writer inherits the counter but has another pid. Every name starts with a dot.
std::string next_name() {
  static int n = 0;
  return ".t" + std::to_string(::getpid()) + "-" + std::to_string(n++) + std::string(SUFFIX);
}

// Each test runs once per Unnamed mode. With Unnamed::never, the temporary has a name in the
// folder while it is being written.
class NewFiles : public ::testing::TestWithParam<Unnamed> {
 protected:
  void SetUp() override {
    // The folder is opened once per test, and the same descriptor is handed to NewFile::create and
    // remove_abandoned.
    auto opened = sys::open(dir_.path().string(), O_PATH | O_DIRECTORY);
    ASSERT_TRUE(opened);
    folder_ = std::move(*opened);
  }
  Result<NewFile> start() { return NewFile::create(folder_.get(), next_name, SUFFIX, 0644, GetParam()); }

  // A child that starts a file and writes to it until killed; returns once the child has written.
  pid_t writer_that_never_ends() {
    // The pipe holds the parent back until the child has written its first megabyte, so the
    // child's temporary exists before the test looks at the folder.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto file = start();
      if (!file) ::_exit(1);
      const std::string chunk(1 << 20, 'x');
      // Write results are ignored. The child loops until SIGKILL, so it never closes or places its
      // file.
      static_cast<void>(sys::write_all(file->fd(), chunk));
      static_cast<void>(::write(ready[1], "w", 1));
      for (;;) static_cast<void>(sys::write_all(file->fd(), chunk.substr(0, 4096)));
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    return pid;
  }
  // waitpid reaps the killed child, so by the time this returns the child's descriptors, and any
  // lock on its temporary, are gone.
  static void kill_hard(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  TempDir dir_;
  sys::Fd folder_;
};

TEST_P(NewFiles, AFileIsSeenOnlyWholeAndInPlace) {
  {
    auto file = start();
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(sys::write_all(file->fd(), "first"));
    // named() is true only in Unnamed::never mode, and only then does the temporary show in the
    // listing before it is placed.
    EXPECT_EQ(file->named(), GetParam() == Unnamed::never);
    EXPECT_EQ(names_in(dir_.path()).size(), GetParam() == Unnamed::never ? 1u : 0u);
    // place runs inside the block, so the NewFile is destroyed straight after and only a.txt can
    // remain.
    ASSERT_TRUE(file->place("a.txt", Placing::keep_existing));
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_text(dir_.path() / "a.txt"), "first");

  // keep_existing refuses an existing target with EEXIST and leaves "first" in it, while replace
  // overwrites it. In both cases the temporary must be gone once the NewFile leaves scope.
  struct Case {
    Placing how;
    int error;  // 0: placed
    const char* content_after;
  } cases[] = {
      {Placing::keep_existing, EEXIST, "first"},
      {Placing::replace, 0, "second"},
  };
  for (const auto& c : cases) {
    {
      auto file = start();
      ASSERT_TRUE(file);
      ASSERT_TRUE(sys::write_all(file->fd(), "second"));
      auto placed = file->place("a.txt", c.how);
      if (c.error) {
        ASSERT_FALSE(placed);
        EXPECT_EQ(placed.error().errno_value(), c.error);
      } else {
        EXPECT_TRUE(placed) << placed.error().message;
      }
    }
    EXPECT_EQ(read_text(dir_.path() / "a.txt"), c.content_after);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"}) << "a file left behind";
  }

  // Over a folder: refused, and the new file goes.
  fs::create_directory(dir_.path() / "folder");
  {
    auto file = start();
    ASSERT_TRUE(file);
    // A folder as the target is refused even with Placing::replace, and the temporary still goes
    // when the NewFile is destroyed.
    EXPECT_FALSE(file->place("folder", Placing::replace));
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"a.txt", "folder"}));
}

// A writer killed with SIGKILL never cleans up after itself. After the next writer has run, only
// that writer's placed next.txt may remain.
TEST_P(NewFiles, AKilledWriterLeavesNothingTheNextWriterKeeps) {
  const pid_t writer = writer_that_never_ends();
  kill_hard(writer);
  {
    auto file = start();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->place("next.txt", Placing::keep_existing));
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"next.txt"});
}

TEST_P(NewFiles, ALiveWritersFileIsNeverRemoved) {
  const pid_t writer = writer_that_never_ends();
  const auto during = names_in(dir_.path());
  // While the writer lives it holds its temporary, so nothing is removed. A new file started and
  // dropped unplaced leaves the listing unchanged too.
  EXPECT_EQ(remove_abandoned(folder_.get(), SUFFIX), 0u);
  {
    auto file = start();
    ASSERT_TRUE(file);
  }
  EXPECT_EQ(names_in(dir_.path()), during);
  kill_hard(writer);
  // Once the writer is reaped, every entry listed during its life was its temporary, and the
  // returned count must match them all.
  EXPECT_EQ(remove_abandoned(folder_.get(), SUFFIX), during.size());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// The name generator labels each instantiation "Named" or "Unnamed" by its mode.
INSTANTIATE_TEST_SUITE_P(Modes, NewFiles, ::testing::Values(Unnamed::when_possible, Unnamed::never),
                         [](const ::testing::TestParamInfo<Unnamed>& mode) {
                           return mode.param == Unnamed::never ? std::string("Named")
                                                               : std::string("Unnamed");
                         });

// Only temporaries whose writer is gone are removed: not other hidden files, not links, not folders, not
// files another process holds locked.
TEST(RemoveAbandoned, TakesOnlyUnlockedTemporaries) {
  // Of all these entries, only .dead.partial qualifies: it is hidden, ends in SUFFIX, is a plain
  // file and has no lock on it.
  TempDir dir;
  const auto at = [&](const std::string& name) { return dir.path() / name; };
  std::ofstream(at(".dead" + std::string(SUFFIX))) << "dead";
  std::ofstream(at(".kept")) << "kept";
  std::ofstream(at("visible" + std::string(SUFFIX))) << "visible";
  std::ofstream(at("target")) << "target";
  // The link points at a real file, and "target" must keep its content afterwards.
  fs::create_symlink(at("target"), at(".link" + std::string(SUFFIX)));
  fs::create_directory(at(".folder" + std::string(SUFFIX)));
  std::ofstream(at(".held" + std::string(SUFFIX))) << "held";
  // Held by a child process, as a live writer holds its file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child takes an exclusive flock and pauses. Reading one byte from the pipe ensures the lock
  // is held before remove_abandoned runs.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(at(".held" + std::string(SUFFIX)).c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    static_cast<void>(::write(ready[1], "h", 1));
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto folder = sys::open(dir.path().string(), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(folder);
  // The count is 1, for .dead.partial alone.
  EXPECT_EQ(remove_abandoned(folder->get(), SUFFIX), 1u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".folder.partial", ".held.partial", ".kept",
                                                            ".link.partial", "target", "visible.partial"}));
  EXPECT_EQ(read_text(at("target")), "target");
}

}  // namespace
}  // namespace framework
