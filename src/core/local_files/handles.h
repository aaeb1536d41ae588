// Acting on checked paths through handles. Every helper opens the root's folder and walks below it with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a path that a resolver made canonical holds no link, so
// a link swapped in after the check fails the call (ELOOP) rather than leading outside the folder. New items
// are made with O_EXCL | O_NOFOLLOW, moves never replace (RENAME_NOREPLACE).
//
// Failures carry errno (Error::errno_value); map them with paths::io_failure or the error-kind table. Any
// thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/local_files/root.h"
#include "framework/result.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::handles {

using framework::sys::Fd;
using framework::sys::open_beneath;

// Opens a root's folder (O_PATH); its canonical path must hold no link, and the folder there must be the
// root's own (ENOENT when another has taken its place).
framework::Result<Fd> open_root(const Root& root);

// Opens a checked path of a root (links nowhere on the way). EXDEV when the path is not in the root.
framework::Result<Fd> open_in(const Root& root, std::string_view path, int flags, mode_t mode = 0);

// A checked path's folder, opened as a handle, and the item's name in it.
struct At {
  Fd folder;
  std::string name;
};
// EXDEV when the path is the root itself or lies outside it.
framework::Result<At> open_parent(const Root& root, std::string_view path);

// As open_parent, with the folder opened for reading: it can then be listed and synced as well.
framework::Result<At> open_parent_readable(const Root& root, std::string_view path);

// The item's own status (links not followed).
framework::Result<struct stat> status_at(const At& at);

// Makes a folder (mode 0777 before the process mask) at a checked path.
framework::Result<void> make_folder(const Root& root, std::string_view path);
// Creates a new file at a checked path: never opens anything already there, a link included.
framework::Result<Fd> create_file(const Root& root, std::string_view path, int flags, mode_t mode = 0666);
// Moves an item between two checked paths; EEXIST when the target is taken.
framework::Result<void> move_no_replace(const Root& from_root, std::string_view from, const Root& to_root,
                                        std::string_view to);

// The part of `path` below `root` ("" for the root itself); nullopt when outside.
std::optional<std::string> below(std::string_view root, std::string_view path);

}  // namespace wexo_desktop::core::local_files::handles
