/*
 * Finds the running program's path once and runs it again with execv, and finds and ends this
 * process's children by scanning /proc. children_of lists the numeric entries of a proc folder and
 * keeps those whose stat file names the given parent. end_all_children calls it again and again:
 * it sends SIGTERM, then reaps and polls until the grace period ends, then sends SIGKILL and polls
 * for up to two more seconds.
 */
#include "framework/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "framework/sys.h"

namespace framework::restart {

const std::string& executable() {
  // The static is initialised once, even with concurrent first calls. readlink does not add a
  // terminator, so the string is built from its length n.
  static const std::string path = [] {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

Error relaunch(char** argv) {
  const std::string& path = executable();
  if (path.empty()) return Error("the program's path is not known");
  ::execv(path.c_str(), argv);
  return Error::from_errno("restart", errno);
}

}  // namespace framework::restart

namespace framework::restart {

std::vector<pid_t> children_of(pid_t parent, int proc) {
  std::vector<pid_t> found;
  sys::FolderReader reader(proc);
  char stat[1024];  // "pid (name) state ppid" fits well within it
  for (auto entry = reader.next(); entry && *entry; entry = reader.next()) {
    const std::string& name = (*entry)->name;
    char* end = nullptr;
    // Non-numeric entries such as "self" give 0, and names such as "12a" stop before the end; both
    // are skipped.
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // A process may end between the listing and the read: it is no child then.
    auto file = sys::open_at(proc, name + "/stat", O_RDONLY, 0, 0);
    if (!file) continue;
    auto n = sys::read_into(file->get(), stat);
    if (!n) continue;
    // "pid (name) state ppid …": the name may hold anything, so the fields after its last ')' are read.
    const std::string_view text(stat, *n);
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) continue;
    std::istringstream fields(std::string(text.substr(close + 1)));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

std::vector<pid_t> children_of(pid_t parent) {
  auto proc = sys::open("/proc", O_RDONLY | O_DIRECTORY);
  if (!proc) return {};
  return children_of(parent, proc->get());
}

void end_all_children(std::chrono::milliseconds grace) {
  const pid_t self = ::getpid();
  for (const pid_t pid : children_of(self)) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    // Reaping every exited child, not only the ones signalled, matters because a zombie stays
    // listed in /proc with its parent and would keep the loop waiting.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (children_of(self).empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const pid_t pid : children_of(self)) ::kill(pid, SIGKILL);
  // The SIGKILL wait is capped at two seconds and returns even if some children are still listed.
  const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (children_of(self).empty() || std::chrono::steady_clock::now() >= last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace framework::restart
