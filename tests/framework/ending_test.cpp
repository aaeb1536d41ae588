// Ending a process's children on the way out: the spawned commands' sessions (sys::end_children) and every
// child before a restart (restart::end_all_children). Each case that ends children runs in a child process of
// its own, as both change the whole process for good.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "framework/restart.h"
#include "framework/sys.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

framework::sys::SpawnOptions shell(const char* script) {
  framework::sys::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", script};
  return options;
}

// Exits 0 when every check holds, else with the number of the first that failed.
void check(int number, bool holds) {
  if (!holds) std::_Exit(number);
}

TEST(Ending, SpawnedSessionsAreKilledAndNoneStartsAfter) {
  EXPECT_EXIT(
      {
        // The shell's own child, in its session, must end too.
        auto child = framework::sys::spawn(shell("sleep 300 & wait"));
        check(1, child.has_value());
        framework::sys::end_children();
        auto ended = child->wait_until(std::chrono::steady_clock::now() + 10s);
        check(2, ended && *ended);
        auto status = child->reap();
        check(3, status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        auto refused = framework::sys::spawn(shell("true"));
        check(4, !refused && refused.error().errno_value() == ECANCELED);
        // The background sleep was in the killed session: nothing of it is left once whoever inherited it
        // has reaped it.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (::kill(-child->pid(), 0) == 0 && std::chrono::steady_clock::now() < until) ::usleep(10000);
        check(5, ::kill(-child->pid(), 0) != 0 && errno == ESRCH);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Ending, ASparedChildIsLeftRunningInThisSessionAndStartsAfterTheEnd) {
  EXPECT_EXIT(
      {
        auto spared_options = shell("exec sleep 300");
        spared_options.at_end = framework::sys::AtEnd::Spare;
        auto spared = framework::sys::spawn(spared_options);
        check(1, spared.has_value());
        check(2, ::getsid(spared->pid()) == ::getsid(0));
        framework::sys::end_children();
        auto ended = spared->wait_until(std::chrono::steady_clock::now() + 300ms);
        check(3, ended && !*ended);
        auto late_options = shell("exit 7");
        late_options.at_end = framework::sys::AtEnd::Spare;
        auto late = framework::sys::spawn(late_options);
        check(4, late.has_value());
        auto status = late->reap();
        check(5, status && WIFEXITED(*status) && WEXITSTATUS(*status) == 7);
        spared->kill();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Ending, EveryChildIsEndedAndReapedBeforeARestart) {
  EXPECT_EXIT(
      {
        // One that ends on SIGTERM, one that ignores it, and one already ended and not reaped.
        for (const char* script : {"exec sleep 300", "trap '' TERM; while :; do sleep 1; done", "exit 0"}) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a failed check leaves nothing holding the test's output
            ::execl("/bin/sh", "sh", "-c", script, nullptr);
            std::_Exit(127);
          }
          check(1, pid > 0);
        }
        ::usleep(200000);
        check(2, framework::restart::children_of(::getpid()).size() == 3);
        framework::restart::end_all_children(500ms);
        check(3, framework::restart::children_of(::getpid()).empty());
        check(4, ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a process ended between the listing and the read leaves (no status, or one whose read fails) is
// passed over, and a program name holding ") " does not hide the parent.
TEST(Ending, ChildrenAreReadFromTheProcessListingAndUnreadableEntriesPassedOver) {
  const wexo_test::TempDir proc;
  wexo_test::write_text(proc.path() / "10/stat", "10 (a) S 99 (b) S 4242 1 1 0 -1\n");
  wexo_test::write_text(proc.path() / "11/stat", "11 (sh) S 99 11 11 0 -1\n");
  wexo_test::write_text(proc.path() / "12/stat", "12 (sh) S 7 12 12 0 -1\n");
  wexo_test::write_text(proc.path() / "13/stat", "");
  std::filesystem::create_directories(proc.path() / "14/stat");  // reading it fails
  std::filesystem::create_directories(proc.path() / "15");       // no status at all
  wexo_test::write_text(proc.path() / "self/stat", "16 (sh) S 99 16 16 0 -1\n");
  wexo_test::write_text(proc.path() / "017x/stat", "17 (sh) S 99 17 17 0 -1\n");

  auto folder = framework::sys::open(proc.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto found = framework::restart::children_of(99, folder->get());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{11}));
}

}  // namespace
