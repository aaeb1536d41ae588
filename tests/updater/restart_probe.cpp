// A child process for the restart test. `restart_probe first A B`: resolves its program path (it runs as
// A/bin/restart_probe), exchanges the folders A and B as an update would, and relaunches itself with
// "second". `restart_probe second`: prints the text of the file "marker" in the folder its program is in.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/restart.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "first") {
    (void)framework::restart::executable();
    if (::renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) != 0) return 3;
    char* next[] = {argv[0], const_cast<char*>("second"), nullptr};
    auto error = framework::restart::relaunch(next);
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 4;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 5;
  std::string path(self, static_cast<std::size_t>(n));
  std::ifstream marker(path.substr(0, path.find_last_of('/')) + "/marker");
  std::stringstream text;
  text << marker.rdbuf();
  std::fputs(text.str().c_str(), stdout);
  return 0;
}
