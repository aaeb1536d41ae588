// Gives the test process XDG folders of its own before GLib reads (and caches) them.
#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "scratch.h"

namespace wexo_test {
namespace {

pid_t owner = 0;

// At exit of the process that made the folders (also after --gtest_list_tests, which runs no test
// environment); a forked child that exits leaves them to its parent.
void remove_folders() {
  if (::getpid() != owner) return;
  std::error_code ec;
  fs::remove_all(xdg().root, ec);
}

XdgFolders make() {
  XdgFolders f;
  f.root = make_temp_dir("wexo-lf-xdg");
  f.home = f.root + "/home";
  f.data = f.root + "/data";
  f.config = f.root + "/config";
  f.cache = f.root + "/cache";
  f.state = f.root + "/state";
  for (const auto* dir : {&f.home, &f.data, &f.config, &f.cache, &f.state}) fs::create_directories(*dir);
  ::setenv("HOME", f.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", f.data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", f.config.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", f.cache.c_str(), 1);
  ::setenv("XDG_STATE_HOME", f.state.c_str(), 1);
  return f;
}

const XdgFolders& folders = xdg();
// Registered once the folders are made, so it runs before they are destroyed.
const int removal = (owner = ::getpid(), std::atexit(remove_folders));

}  // namespace

const XdgFolders& xdg() {
  static const XdgFolders f = make();
  return f;
}

}  // namespace wexo_test
