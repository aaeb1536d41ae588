// Helpers of the command suites: whether the real sandbox can run here, a Trash stand-in, and small file
// builders.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_files/command/command.h"
#include "core/local_files/command/undo.h"
#include "scratch.h"

namespace wexo_test {

namespace command = wexo_desktop::core::local_files::command;
using wexo_desktop::ErrorReply;
using wexo_desktop::ReplyResult;
using wexo_desktop::core::local_files::Root;

// Why the real sandbox cannot run in this environment; empty when it can. Found once by running `true`.
inline const std::string& sandbox_refusal() {
  static const std::string reason = [] {
    Scratch s;
    const Root root{"g", "Probe", s.dir("probe"), true};
    command::CommandRequest request;
    request.command = "true";
    request.cwd = "Probe";
    auto run = command::run_command(std::span(&root, 1), request, s.at("snapshots"), std::nullopt);
    if (run) return std::string();
    return "bwrap cannot set up its sandbox here (" + run.error().message +
           "), so these tests cannot show the sandbox";
  }();
  return reason;
}

#define SKIP_WITHOUT_SANDBOX()                                                                   \
  do {                                                                                           \
    if (!::wexo_test::sandbox_refusal().empty()) GTEST_SKIP() << ::wexo_test::sandbox_refusal(); \
  } while (0)

inline bool running_as_root() {
  return ::geteuid() == 0;
}

// A Trash that moves items into one folder, numbering them, and can be made to fail or to act first.
class FakeTrash final : public wexo_desktop::core::local_files::ops::Trasher {
 public:
  explicit FakeTrash(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }

  ReplyResult<std::string> trash(const wexo_desktop::core::local_files::ops::TrashItem& item) override {
    const auto n = calls_++;
    if (before) before(n, item);
    if (fail_at && n == *fail_at) return framework::fail(ErrorReply{"trash_failed", "the Trash refused"});
    const auto name = item.path.substr(item.path.rfind('/') + 1);
    const auto to = folder_ + "/" + std::to_string(n) + "-" + name;
    const int target = ::open(folder_.c_str(), O_PATH | O_DIRECTORY);
    const int rc = ::renameat2(item.folder, name.c_str(), target, to.substr(folder_.size() + 1).c_str(),
                               RENAME_NOREPLACE);
    ::close(target);
    if (rc != 0) return framework::fail(ErrorReply{"trash_failed", std::strerror(errno)});
    trashed.push_back(item.path);
    return to;
  }

  ReplyResult<void> put_back(const std::string&, int, std::string_view) override {
    return framework::fail(ErrorReply{"os_error", "not used by undo"});
  }

  std::function<void(std::size_t, const wexo_desktop::core::local_files::ops::TrashItem&)> before;
  std::optional<std::size_t> fail_at;  // this call fails (0 = first)
  std::vector<std::string> trashed;    // the paths moved, in order
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::size_t calls_ = 0;
};

inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets a file's modification time (seconds and nanoseconds).
inline void set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace wexo_test
