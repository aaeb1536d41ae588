// Quitting (Quit key, closing the window, SIGTERM) and restarting the real app process while replacing writes
// of 5 MB and sandboxed commands are in flight: no partial file, no command folder, no old command running,
// and after a restart no zombie. Real window (Xvfb), as scripts/test starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/restart.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t kWriteBytes = 5u << 20;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Empty when the file can't be read, as a /proc entry of a process that ends while it is read.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// Processes whose command line is `sleep 314`: the test commands, wherever they were reparented.
int old_commands() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(entry.path() / "cmdline") == std::string("sleep\0314\0", 10)) ++n;
  }
  return n;
}

// Children of a process that have ended and nobody reaped.
int zombies_of(pid_t parent) {
  int n = 0;
  for (const pid_t child : framework::restart::children_of(parent)) {
    const auto stat = read_text("/proc/" + std::to_string(child) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') ++n;
  }
  return n;
}

class Lifecycle : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* scratch = std::getenv("WEXO_TEST_SCRATCH");
    if (!scratch || !std::getenv("DISPLAY")) GTEST_SKIP() << "run through scripts/test (Xvfb)";
    dir_ = fs::path(scratch) / (std::string("lifecycle-") + GetParam());
    fs::remove_all(dir_);
    for (const char* sub : {"files", "tmp", "home", "snapshots"}) fs::create_directories(dir_ / sub);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start(const std::string& mode) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("LIFECYCLE_MODE", mode.c_str(), 1);
      ::setenv("LIFECYCLE_DIR", dir_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      ::execl(LIFECYCLE_APP, LIFECYCLE_APP, nullptr);
      ::_exit(127);
    }
  }

  // Waits for the app to end: its exit status, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }

  // What the work in flight left: every file is whole, no temporary file is left beside them, no command
  // folder is left in TMPDIR and no command still runs.
  void expect_nothing_left() {
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "files")) {
      const auto name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".")) << "left beside the files: " << name;
      if (entry.is_regular_file()) {
        EXPECT_EQ(entry.file_size(), kWriteBytes) << name;
        ++whole;
      }
    }
    EXPECT_GT(whole, 0);
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("wexo-cmd-"))
          << "a command's folder is left: " << entry.path();
    EXPECT_EQ(old_commands(), 0) << "old commands still run";
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_P(Lifecycle, QuitWithWorkInFlightLeavesNothingHalfDone) {
  start(GetParam());
  const int status = wait_exit(90s);
  ASSERT_NE(status, -1) << "the app did not quit";
  ASSERT_TRUE(fs::exists(dir_ / "busy")) << "the app quit before its work was in flight";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ways, Lifecycle, ::testing::Values("menu", "close", "term"));

class Restart : public Lifecycle {};

TEST_P(Restart, RestartWithCommandsInFlightLeavesNoOldProcess) {
  start(GetParam());
  // The second run makes the file and then writes its number in it: read it once there is something.
  ASSERT_TRUE(wait_until([&] { return !read_text(dir_ / "second").empty(); }, 90s)) << "no second run";
  EXPECT_EQ(read_text(dir_ / "second"), std::to_string(pid_));
  // The old run's processes, had any been left, end on their own once their connection is gone.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(zombies_of(pid_), 0);
  expect_nothing_left();
  ::kill(pid_, SIGTERM);
  EXPECT_NE(wait_exit(30s), -1);
}

INSTANTIATE_TEST_SUITE_P(Page, Restart, ::testing::Values("restart"));

}  // namespace
