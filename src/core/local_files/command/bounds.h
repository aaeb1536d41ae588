// The bounds of one sandboxed run: how many processes (threads included) and how much memory it may have.
//
// Where the app can make a control group (a delegated cgroup v2 folder with the pids and memory
// controllers, or the cgroup v1 pids and memory hierarchies), each run gets one of its own and everything
// of the run is in it before the command starts; its processes are killed and the group removed with the
// run. Otherwise the reporter sets RLIMIT_NPROC and RLIMIT_DATA inside the sandbox: per process for memory
// (RLIMIT_DATA leaves address space that is only reserved, as runtimes with large heaps do, uncounted), and
// for processes only where the app is not root (the kernel exempts root's processes from RLIMIT_NPROC).
//
// Any thread; the settings are process-wide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wexo_desktop::core::local_files::command {

struct RunBounds {
  std::uint64_t processes = 1024;                       // tasks: processes and their threads
  std::uint64_t memory_bytes = std::uint64_t{2} << 30;  // 2 GiB
};

// The bounds that runs get from now on (the defaults above until set).
RunBounds run_bounds();
void use_run_bounds(RunBounds bounds);

// Test seam: with false, runs get no control group even where one could be made (the limits inside the
// sandbox instead).
void use_control_groups(bool allowed);

// A control group made for one run, in every hierarchy it needs.
class RunGroup {
 public:
  // None when no group with both controllers can be made here.
  static std::optional<RunGroup> make(const RunBounds& bounds);
  RunGroup(RunGroup&& other) noexcept : folders_(std::move(other.folders_)) { other.folders_.clear(); }
  RunGroup& operator=(RunGroup&&) = delete;
  // Kills what is left in the group and removes it.
  ~RunGroup();

  // Puts the process `pid` into the group. False when a hierarchy refused it.
  bool add(pid_t pid) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  explicit RunGroup(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  std::vector<std::string> folders_;
};

}  // namespace wexo_desktop::core::local_files::command
