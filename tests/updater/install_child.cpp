// A child process for the updater suites: installs a bundle and can end itself abruptly at a chosen step.
//
//   install_child FOLDER ARCHIVE VERSION [STEP [ENTRY]]
//       installs in place; with STEP (a number of framework::updater::Step) it is killed (SIGKILL) as that
//       step starts, and for the Entry step after ENTRY entries
//   install_child --plan FOLDER ARCHIVE VERSION MINISIG ELEVATION...
//       installs as the updater does, through the ELEVATION command and the folder's helper when needed
// Prints "installed", "needs administrator" or the failure's text; exits 0 when installed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/updater/manifest.h"
#include "framework/updater/updater.h"

namespace {

namespace updater = framework::updater;

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

updater::Expected expected(const char* version) {
  return {"wexo-desktop", std::string(updater::current_target()), version, "bin/wexo-desktop"};
}

int in_place(int argc, char** argv) {
  const std::string archive = read(argv[2]);
  const int stop = argc > 4 ? std::atoi(argv[4]) : -1;
  const int stop_entry = argc > 5 ? std::atoi(argv[5]) : 0;
  int entries = 0;
  auto observe = [&](updater::Step step) {
    if (static_cast<int>(step) != stop) return;
    if (step == updater::Step::Entry && ++entries < stop_entry) return;
    ::kill(::getpid(), SIGKILL);
  };
  auto done = updater::install_in_place(argv[1], bytes_of(archive), expected(argv[3]), observe);
  if (!done) {
    std::puts(done.error().message.c_str());
    return 1;
  }
  std::puts(*done == updater::InPlace::Installed ? "installed" : "needs administrator");
  return *done == updater::InPlace::Installed ? 0 : 1;
}

int planned(int argc, char** argv) {
  const std::string archive = read(argv[3]);
  updater::InstallPlan plan{argv[2], expected(argv[4]), read(argv[5]), "libexec/wexo-update-helper",
                            std::vector<std::string>(argv + 6, argv + argc)};
  auto done = updater::install_update(plan, bytes_of(archive));
  std::puts(done ? "installed" : done.error().message.c_str());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "--plan") return planned(argc, argv);
  if (argc >= 4) return in_place(argc, argv);
  std::fputs("usage: install_child FOLDER ARCHIVE VERSION [STEP [ENTRY]]\n", stderr);
  return 2;
}
