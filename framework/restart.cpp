#include "framework/restart.h"

#include <unistd.h>

#include <cerrno>

namespace framework::restart {

const std::string& executable() {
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
