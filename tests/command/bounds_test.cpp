// Control groups of sandboxed runs: made with the bounds asked for, and gone with everything in them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_files/command/bounds.h"

namespace wexo_desktop::core::local_files::command {
namespace {

// Reads the whole file through its stream buffer, so the text is compared byte for byte, trailing
// newline included; a file that cannot be opened gives an empty string and the comparison fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow a final symbolic link, so a link counts as present; the test uses this to
// check only the limit files a folder actually has.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RunGroup, HoldsItsBoundsAndLeavesNothingBehind) {
  // The expected file contents follow from these bounds: pids.max holds "37\n", and the memory
  // limit holds 300 << 20 = 314572800 plus a newline.
  const RunBounds bounds{37, std::uint64_t{300} << 20};
  auto group = RunGroup::make(bounds);
  // An empty result is read as a host where no group can be made, so the test skips rather than
  // fails.
  if (!group) GTEST_SKIP() << "no control group can be made here (the limits inside the sandbox apply)";
  ASSERT_FALSE(group->folders().empty());
  for (const auto& folder : group->folders()) {
    if (exists(folder + "/pids.max")) {
      EXPECT_EQ(read_file(folder + "/pids.max"), "37\n");
    }
    // Each folder may use either naming of the memory limit, memory.max or memory.limit_in_bytes,
    // so whichever file exists is checked.
    for (const char* memory : {"/memory.max", "/memory.limit_in_bytes"}) {
      if (exists(folder + memory)) {
        EXPECT_EQ(read_file(folder + memory), std::to_string(bounds.memory_bytes) + "\n");
      }
    }
  }

  // A process in the group that then starts a child of its own: both end with the group.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child blocks on the go pipe until it has been added, so the grandchild it forks afterwards
  // joins the group by inheritance, not through add. Both keep ready's write end open until they
  // die.
  if (child == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  const bool added = group->add(child);
  EXPECT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  // Without this kill, a failed add would leave the child paused forever once the assertion
  // returns.
  if (!added) ::kill(child, SIGKILL);
  ASSERT_TRUE(added);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string members;
  // The child's pid is looked for in the joined process lists of every folder.
  for (const auto& folder : group->folders()) members += read_file(folder + "/cgroup.procs");
  EXPECT_NE(members.find(std::to_string(child)), std::string::npos) << members;

  // The folder list is copied first, because the group is gone once reset runs.
  const auto folders = group->folders();
  group.reset();
  for (const auto& folder : folders) EXPECT_FALSE(exists(folder)) << folder;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The grandchild went with it: the pipe's last writer is gone.
  char byte;
  // The parent closed its own write end right after the fork. The read can therefore reach end of
  // file only when both inherited copies are closed.
  EXPECT_EQ(::read(ready[0], &byte, 1), 0);
  ::close(ready[0]);
}

TEST(RunGroup, NoneWhenTurnedOff) {
  // The switch outlives this test, so it is turned back on; later tests in the same process then
  // see groups enabled.
  use_control_groups(false);
  EXPECT_FALSE(RunGroup::make({}).has_value());
  use_control_groups(true);
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
