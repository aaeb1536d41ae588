// run_elevated: the app's side of installing through the helper (helper.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/sys.h"
#include "framework/updater/helper.h"

extern char** environ;

namespace framework::updater {
namespace {

using sys::Fd;

constexpr std::size_t STDERR_LIMIT = 64 * 1024;

// The last line of the helper's standard error that holds anything.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  const auto at = text.find_last_of('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

struct Helper {
  sys::Child process;
  Fd input;   // its standard input (a socket, so a write after it ends fails without a signal)
  Fd errors;  // its standard error
};

// Starts `command` (its program looked up in PATH) with `helper` as one more argument, this process's
// environment and standard output on /dev/null. Quitting the app leaves it running: an install must run to
// its end.
Result<Helper> start(const std::vector<std::string>& command, const std::string& helper) {
  int input[2];
  int errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
    return fail(Error::from_errno("the update helper cannot be started", errno));
  Fd input_ours(input[0]), input_theirs(input[1]);
  if (::pipe2(errors, O_CLOEXEC) != 0)
    return fail(Error::from_errno("the update helper cannot be started", errno));
  Fd errors_ours(errors[0]), errors_theirs(errors[1]);
  ::shutdown(input_theirs.get(), SHUT_WR);

  sys::SpawnOptions options;
  options.program = command[0];
  options.search = sys::Search::Path;
  options.args = command;
  options.args.push_back(helper);
  for (char** variable = environ; variable && *variable; ++variable) options.env.emplace_back(*variable);
  options.fds = {{STDIN_FILENO, input_theirs.get()}, {STDERR_FILENO, errors_theirs.get()}};
  options.at_end = sys::AtEnd::Spare;
  auto process = sys::spawn(options);
  if (!process)
    return fail(Error::from_errno(
        "administrator rights are needed to update the app, and " + command[0] + " cannot be run",
        process.error().errno_value()));
  return Helper{std::move(*process), std::move(input_ours), std::move(errors_ours)};
}

// Writes the request while collecting standard error, until both are done.
void exchange(Helper& child, std::string_view head, std::span<const std::uint8_t> bytes,
              std::string& errors) {
  std::size_t head_sent = 0, body_sent = 0;
  bool writing = true, reading = true;
  while (writing || reading) {
    pollfd fds[2] = {{child.input.get(), POLLOUT, 0}, {child.errors.get(), POLLIN, 0}};
    if (!writing) fds[0].fd = -1;
    if (!reading) fds[1].fd = -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const void* data = head_sent < head.size() ? static_cast<const void*>(head.data() + head_sent)
                                                 : static_cast<const void*>(bytes.data() + body_sent);
      const std::size_t left = head_sent < head.size() ? head.size() - head_sent : bytes.size() - body_sent;
      const ssize_t n =
          ::send(child.input.get(), data, std::min<std::size_t>(left, 1 << 20), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        (head_sent < head.size() ? head_sent : body_sent) += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // it stopped reading: its status says why
      }
      if (head_sent == head.size() && body_sent == bytes.size()) writing = false;
      if (!writing) child.input = Fd();
    }
    if (reading && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(child.errors.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (errors.size() < STDERR_LIMIT) errors.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        reading = false;
      }
    }
  }
}

}  // namespace

Result<void> run_elevated(const std::vector<std::string>& command, const std::string& helper,
                          const HelperRequest& request, std::span<const std::uint8_t> bytes) {
  if (command.empty()) return fail(Error("administrator rights are needed to update the app"));
  if (::access(helper.c_str(), X_OK) != 0)
    return fail(
        Error("administrator rights are needed to update the app, and its helper " + helper + " is missing"));
  auto child = TRY(start(command, helper));
  std::string errors;
  exchange(child, request_head(request, bytes.size()), bytes, errors);
  const auto reaped = child.process.reap();
  if (!reaped) return fail(Error::from_errno("the update helper was lost", reaped.error().errno_value()));
  const int status = *reaped;
  if (WIFSIGNALED(status))
    return fail(Error("the update helper ended with signal " + std::to_string(WTERMSIG(status))));
  const int code = WEXITSTATUS(status);
  if (code == 0) return {};
  // pkexec: 126 when the person dismissed the request, 127 when it was refused or could not be made.
  if (code == 126 || code == 127)
    return fail(Error("administrator rights are needed to update the app, and they were not given"));
  const std::string line = last_line(errors);
  if (!line.empty()) return fail(Error(line));
  return fail(Error("the update helper failed with status " + std::to_string(code)));
}

}  // namespace framework::updater
