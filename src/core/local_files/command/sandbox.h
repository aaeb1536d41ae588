// Running one shell command line in a bubblewrap sandbox: the policy rendered as bubblewrap's arguments,
// the run with its time limit, and the capture of its output.
//
// The sandbox sees the system's tool folders and /etc read-only, the chat's shared folders read-only, its
// own temporary folder and (when asked) the command's folder writable, nested read-only shared folders
// read-only again, and nothing else: a new root that is itself read-only, no other process, no network
// unless asked and then IP only (filter.h), no set-id file, bounded processes and memory (bounds.h). Every
// shared folder is bound by a handle opened beforehand, so a link swapped into a
// checked path cannot send a bind elsewhere. A small program of ours runs first inside the sandbox and
// reports that it started and how the shell ended: a shell ended by a signal is told apart from the
// sandbox failing to start, which is an error, never a run outside the sandbox.
//
// run_sandboxed blocks for the run (a blocking-pool thread); profile is pure apart from looking at the
// system's own folders. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error_reply.h"

namespace wexo_desktop::core::local_files::command {

inline constexpr std::string_view SANDBOX_PROGRAM = "/usr/bin/bwrap";
inline constexpr std::string_view SHELL = "/bin/sh";
inline constexpr std::string_view SANDBOX_PATH = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";
inline constexpr std::string_view SANDBOX_LANG = "C.UTF-8";
// Where the reporting program lies inside the sandbox.
inline constexpr std::string_view REPORTER_PATH = "/.wexo-run";
inline constexpr std::size_t MAX_OUTPUT_BYTES = 65536;
inline constexpr std::size_t PIPE_CHUNK = 8192;
inline constexpr std::chrono::seconds OUTPUT_GRACE{2};

// What one sandboxed run gives back.
struct RunOutput {
  std::string stdout_text;  // at most MAX_OUTPUT_BYTES, invalid UTF-8 replaced
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // only when the shell exited by itself
  std::uint64_t ms = 0;
  bool timed_out = false;
  bool truncated = false;  // a stream produced more than MAX_OUTPUT_BYTES
};

// A folder the sandbox binds: its path inside the sandbox (the same as outside) and an open handle of it.
struct Mount {
  std::string path;
  int fd = -1;
};

// The policy as bubblewrap arguments, and the handles they name: bubblewrap gets each handle of `fds`
// (second) as the number (first) that the arguments use.
struct Profile {
  std::vector<std::string> args;
  std::vector<std::pair<int, int>> fds;
};

// Descriptor numbers inside bubblewrap: the reporter's status pipe, the reporter's program, the system-call
// filter (filter_file), the gate bubblewrap waits on and its status (when the run has a control group),
// then the mounts.
inline constexpr int STATUS_FD = 3;
inline constexpr int REPORTER_FD = 4;
inline constexpr int FILTER_FD = 5;
inline constexpr int GATE_FD = 6;
inline constexpr int BWRAP_STATUS_FD = 7;
inline constexpr int FIRST_MOUNT_FD = 8;

// The sandbox's arguments: every namespace unshared, a user namespace included (also as root) in which no
// further one can be made (the network shared only with `network`), the system-call filter read from
// FILTER_FD, the system's folders with /proc/sys read-only, then the read roots read-only, the temporary
// folder and the write folders writable, and the deny folders read-only again, in that order.
Profile profile(std::span<const Mount> read_roots, std::span<const Mount> write, std::span<const Mount> deny,
                const Mount& temporary, bool network);

// Runs `command` with /bin/sh -c in the sandbox, in `folder`, with HOME and TMPDIR in the temporary
// folder, for at most `limit`, within run_bounds() (bounds.h). A shell that fails, cannot find a program
// or is killed is a result; a run that timed out has no exit code, whatever it wrote anywhere. Fails
// with os_error "the sandbox for the command didn't start" when the sandbox cannot be set up (nothing
// ran), and with os_error "the command did not finish" when a reader thread cannot start.
ReplyResult<RunOutput> run_sandboxed(const Profile& profile, std::string_view command,
                                     const std::string& folder, const std::string& temporary,
                                     std::chrono::milliseconds limit);

// The bytes of one output stream, shared between its reader thread and take_output.
struct Capture {
  std::mutex mutex;
  std::condition_variable finished_signal;
  std::string bytes;
  bool truncated = false;
  bool finished = false;
};
// The body of one reader thread: reads the pipe to its end in PIPE_CHUNK pieces, keeps the first
// MAX_OUTPUT_BYTES and drops the rest (so the shell never stalls on a full pipe), then closes the pipe and
// marks the capture finished.
void read_pipe(int pipe, std::shared_ptr<Capture> capture);
// Waits for the reader until `deadline` and takes what it has read so far, as text, with the truncated
// flag. A reader still going keeps reading in the background; what it reads later is dropped.
std::pair<std::string, bool> take_output(Capture& capture, std::chrono::steady_clock::time_point deadline);

// Test seam: the program started in place of /usr/bin/bwrap from now on (an empty text goes back to it).
// Nothing reads it from the environment.
void use_sandbox_program(std::string program);

}  // namespace wexo_desktop::core::local_files::command
