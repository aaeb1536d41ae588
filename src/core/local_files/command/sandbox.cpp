#include "core/local_files/command/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/local_files/command/bounds.h"
#include "core/local_files/command/filter.h"
#include "core/local_files/text.h"
#include "framework/sys.h"

// The reporting program's bytes, embedded by the build (reporter.c).
extern "C" const unsigned char wexo_command_reporter[];
extern "C" const unsigned char wexo_command_reporter_end[];

namespace wexo_desktop::core::local_files::command {
namespace {

using Clock = std::chrono::steady_clock;
using framework::fail;
using framework::sys::Fd;

ErrorReply not_started() {
  return {"os_error", "the sandbox for the command didn't start"};
}

std::mutex PROGRAM_MUTEX;
std::string PROGRAM_OVERRIDE;

std::string sandbox_program() {
  std::lock_guard lock(PROGRAM_MUTEX);
  return PROGRAM_OVERRIDE.empty() ? std::string(SANDBOX_PROGRAM) : PROGRAM_OVERRIDE;
}

struct Pipe {
  Fd read, write;
};

framework::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(framework::Error::from_errno("", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A fresh, sealed in-memory file holding the reporting program; bubblewrap copies it into the sandbox.
framework::Result<Fd> reporter_file() {
  const int fd = ::memfd_create("wexo-run", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(framework::Error::from_errno("", errno));
  Fd file(fd);
  const auto size = static_cast<std::size_t>(wexo_command_reporter_end - wexo_command_reporter);
  TRY(framework::sys::write_all(
      file.get(), std::string_view(reinterpret_cast<const char*>(wexo_command_reporter), size)));
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(file.get(), 0, SEEK_SET) != 0)
    return fail(framework::Error::from_errno("", errno));
  return file;
}

// The system folders that are links on this system (/bin -> usr/bin) are made the same links inside;
// real folders are bound read-only.
void system_folder(std::vector<std::string>& args, const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0) return;
    args.insert(args.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), path});
  } else if (S_ISDIR(st.st_mode)) {
    args.insert(args.end(), {"--ro-bind", path, path});
  }
}

// How the reporter's messages ended: whether the sandbox started, and the shell's wait status.
struct Report {
  bool started = false;
  std::optional<int> status;
};

// Reads the reporter's messages until the pipe's end or the deadline.
Report read_report(int pipe, Clock::time_point deadline) {
  std::string bytes;
  char buffer[64];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pipe, POLLIN, 0};
    const int n = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || bytes.size() > 16) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  Report report;
  report.started = !bytes.empty() && bytes[0] == 'S';
  int status;
  if (report.started && bytes.size() == 2 + sizeof status && bytes[1] == 'W') {
    std::memcpy(&status, bytes.data() + 2, sizeof status);
    report.status = status;
  }
  return report;
}

// Reads bubblewrap's first status line (--json-status-fd) and takes the sandbox's first process from it:
// the process that waits at the gate. 0 when bubblewrap ended or said nothing by the deadline.
pid_t sandbox_process(int pipe, Clock::time_point deadline) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pipe, POLLIN, 0};
    const int n = ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    const ssize_t got = ::read(pipe, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || c == '\n') break;
    line += c;
  }
  constexpr std::string_view key = "\"child-pid\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return 0;
  const char* digits = line.c_str() + at + key.size();
  while (*digits == ' ') ++digits;
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  return end != digits && pid > 1 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

struct Attempt {
  bool started = false;
  RunOutput output;
};

ReplyResult<Attempt> attempt(const Profile& profile, std::string_view command, const std::string& folder,
                             const std::string& temporary, Clock::time_point start,
                             Clock::time_point deadline) {
  const auto bounds = run_bounds();
  // With a control group, bubblewrap waits at the gate until its processes are in the group, so that
  // nothing of the command runs outside it; without one, the reporter sets the limits inside.
  auto group = RunGroup::make(bounds);
  auto out = make_pipe();
  auto err = make_pipe();
  auto status = make_pipe();
  auto reporter = reporter_file();
  auto filter = filter_file();
  if (!out || !err || !status || !reporter || !filter) return fail(not_started());
  std::optional<Pipe> gate, bwrap_status;
  if (group) {
    auto g = make_pipe();
    auto b = make_pipe();
    if (!g || !b) return fail(not_started());
    gate = std::move(*g);
    bwrap_status = std::move(*b);
  }

  framework::sys::SpawnOptions options;
  options.program = sandbox_program();
  options.args.push_back(options.program);
  options.args.insert(options.args.end(), profile.args.begin(), profile.args.end());
  if (group)
    options.args.insert(options.args.end(), {"--block-fd", std::to_string(GATE_FD), "--json-status-fd",
                                             std::to_string(BWRAP_STATUS_FD)});
  const std::string reporter_path(REPORTER_PATH);
  options.args.insert(
      options.args.end(),
      {"--perms", "0555", "--file", std::to_string(REPORTER_FD), reporter_path,
       // The new root holds only mount points and the reporter: nothing may be written there.
       "--remount-ro", "/", "--chdir", folder, "--setenv", "PATH", std::string(SANDBOX_PATH), "--setenv",
       "HOME", temporary, "--setenv", "TMPDIR", temporary + "/", "--setenv", "LANG",
       std::string(SANDBOX_LANG), "--setenv", "TERM", "dumb", reporter_path, std::to_string(STATUS_FD),
       std::to_string(group ? 0 : bounds.processes), std::to_string(group ? 0 : bounds.memory_bytes),
       std::string(SHELL), "-c", std::string(command)});
  options.fds = {{1, out->write.get()},
                 {2, err->write.get()},
                 {STATUS_FD, status->write.get()},
                 {REPORTER_FD, reporter->get()},
                 {FILTER_FD, filter->get()}};
  if (group) {
    options.fds.emplace_back(GATE_FD, gate->read.get());
    options.fds.emplace_back(BWRAP_STATUS_FD, bwrap_status->write.get());
  }
  options.fds.insert(options.fds.end(), profile.fds.begin(), profile.fds.end());

  // The readers start before the child: a thread the system refuses ends the call before anything ran.
  // A reader whose child never starts sees its pipe's end once the write ends here are dropped.
  auto out_capture = std::make_shared<Capture>();
  auto err_capture = std::make_shared<Capture>();
  for (auto [pipe, capture] : {std::pair{&out->read, out_capture}, std::pair{&err->read, err_capture}}) {
    const int fd = pipe->release();
    try {
      std::thread(read_pipe, fd, capture).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      return fail(not_started());
    }
  }

  auto child = framework::sys::spawn(options);
  if (!child) return fail(not_started());
  out->write = Fd();
  err->write = Fd();
  status->write = Fd();
  reporter = Fd();
  filter = Fd();

  if (group) {
    gate->read = Fd();
    bwrap_status->write = Fd();
    // bubblewrap reads the gate to its end or to its first byte: only a sandbox that is in the group
    // gets the byte; otherwise it is killed before the gate closes. Its first process is the one that
    // starts everything else (bubblewrap's own outside waits for it only and stays out: every move into
    // a group costs milliseconds).
    const pid_t inner = sandbox_process(bwrap_status->read.get(), Clock::now() + OUTPUT_GRACE);
    if (inner == 0 || !group->add(inner) || !framework::sys::write_all(gate->write.get(), "g")) {
      child->kill();
      static_cast<void>(child->reap());
      return Attempt{};
    }
    gate->write = Fd();
  }

  Attempt result;
  auto ended = child->wait_until(deadline);
  if (!ended || !*ended) {
    child->kill();
    result.output.timed_out = ended.has_value();
  }
  // The sandbox's own PID namespace ends every process that the shell left behind.
  static_cast<void>(child->reap());

  const auto grace = Clock::now() + OUTPUT_GRACE;
  const auto report = read_report(status->read.get(), grace);
  result.started = report.started;
  if (!report.started) return result;
  auto [out_text, out_truncated] = take_output(*out_capture, grace);
  auto [err_text, err_truncated] = take_output(*err_capture, grace);
  result.output.stdout_text = std::move(out_text);
  result.output.stderr_text = std::move(err_text);
  result.output.truncated = out_truncated || err_truncated;
  // A run that was killed at its deadline has no exit code, whatever reached the status pipe.
  if (!result.output.timed_out && report.status && WIFEXITED(*report.status))
    result.output.exit_code = WEXITSTATUS(*report.status);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  result.output.ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  return result;
}

}  // namespace

Profile profile(std::span<const Mount> read_roots, std::span<const Mount> write, std::span<const Mount> deny,
                const Mount& temporary, bool network) {
  Profile p;
  auto& a = p.args;
  // A user namespace of its own also as root: without one, root in the sandbox is root outside.
  a.insert(a.end(), {"--unshare-all", "--unshare-user", "--disable-userns"});
  if (network) a.push_back("--share-net");
  // The new /dev is a writable memory folder of its own (/dev/shm): read-only, as nothing but the
  // folders of the policy may be written (its device nodes still are). /proc/sys is the kernel's (and
  // with the network, the host network's) settings: read-only.
  a.insert(a.end(), {"--die-with-parent", "--new-session", "--clearenv", "--cap-drop", "ALL", "--seccomp",
                     std::to_string(FILTER_FD), "--dev", "/dev", "--remount-ro", "/dev", "--proc", "/proc",
                     "--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind", "/usr", "/usr"});
  for (const char* path : {"/bin", "/sbin", "/lib", "/lib64"}) system_folder(a, path);
  a.insert(a.end(), {"--ro-bind", "/etc", "/etc"});
  if (network) {
    // Name resolution reads /etc/resolv.conf, which may lead out of /etc.
    char target[PATH_MAX];
    if (::realpath("/etc/resolv.conf", target) != nullptr && !is_within(target, "/etc") &&
        !is_within(target, "/usr"))
      a.insert(a.end(), {"--ro-bind", target, target});
  }
  int next = FIRST_MOUNT_FD;
  auto bind = [&](const char* option, const Mount& mount) {
    a.insert(a.end(), {option, std::to_string(next), mount.path});
    p.fds.emplace_back(next++, mount.fd);
  };
  for (const auto& root : read_roots) bind("--ro-bind-fd", root);
  bind("--bind-fd", temporary);
  for (const auto& folder : write) bind("--bind-fd", folder);
  for (const auto& folder : deny) bind("--ro-bind-fd", folder);
  return p;
}

ReplyResult<RunOutput> run_sandboxed(const Profile& profile, std::string_view command,
                                     const std::string& folder, const std::string& temporary,
                                     std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  auto run = TRY(attempt(profile, command, folder, temporary, start, start + limit));
  if (!run.started) return fail(not_started());
  return std::move(run.output);
}

void read_pipe(int pipe, std::shared_ptr<Capture> capture) {
  char buffer[PIPE_CHUNK];
  for (;;) {
    const ssize_t n = ::read(pipe, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture->mutex);
    const std::size_t stored = capture->bytes.size();
    const std::size_t room = stored >= MAX_OUTPUT_BYTES ? 0 : MAX_OUTPUT_BYTES - stored;
    const auto got = static_cast<std::size_t>(n);
    capture->bytes.append(buffer, std::min(room, got));
    if (got > room) capture->truncated = true;
  }
  ::close(pipe);
  {
    std::lock_guard lock(capture->mutex);
    capture->finished = true;
  }
  capture->finished_signal.notify_all();
}

std::pair<std::string, bool> take_output(Capture& capture, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(capture.mutex);
  capture.finished_signal.wait_until(lock, deadline, [&] { return capture.finished; });
  return {to_text(capture.bytes), capture.truncated};
}

void use_sandbox_program(std::string program) {
  std::lock_guard lock(PROGRAM_MUTEX);
  PROGRAM_OVERRIDE = std::move(program);
}

}  // namespace wexo_desktop::core::local_files::command
