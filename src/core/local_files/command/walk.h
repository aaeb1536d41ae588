// Walking folder trees of any depth through handles, for the copies, the comparison and the removal of
// undo copies. A walk holds one folder handle per tree, never a path: going down opens a child by name
// without following links, going back up opens ".." and checks that it is the folder left before, so a
// folder moved or swapped during the walk ends it instead of leading elsewhere. No recursion, and the
// number of open descriptors does not grow with the depth. Any thread; failures carry errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::command {

using framework::sys::Fd;

// fstatat(2) without following a link; an empty name is the handle itself.
framework::Result<struct stat> status_of(int folder, std::string_view name);

// An item: the folder that holds it (a handle) and its name there. An empty name is the handle itself.
struct Place {
  int folder = -1;
  std::string name;
};

// One open folder of a tree and the way back up to where the walk started.
class Cursor {
 public:
  // Opens a folder for listing; a link is refused (ELOOP), another kind is ENOTDIR.
  static framework::Result<Cursor> open(const Place& place);

  int fd() const { return fd_.get(); }
  std::size_t depth() const { return trail_.size(); }
  // Steps into the subfolder `name` (never a link).
  framework::Result<void> down(std::string_view name);
  // Steps back to the folder above; ESTALE when ".." is no longer that folder.
  framework::Result<void> up();

 private:
  explicit Cursor(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::vector<std::pair<dev_t, ino_t>> trail_;
};

}  // namespace wexo_desktop::core::local_files::command
