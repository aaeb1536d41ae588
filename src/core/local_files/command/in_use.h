// Folders in use by a run: a command's temporary folder and its undo copy. The run holds an flock on the
// folder itself for as long as it uses it; the system drops the lock when the holder ends, killed or not, so
// any process tells a folder in use from one whose run is gone: it can take the lock of the latter only.
// A folder is made under a pending name ("." and its name), locked, and only then given its name, so nobody
// finds it by its name while it is not yet locked.
//
// Blocking file-system work; any thread. flock locks belong to an open file description, so two handles of
// one process exclude each other too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::command {

// A pending folder left unlocked this long was left by a run that ended before it named it.
inline constexpr std::chrono::seconds PENDING_GRACE{60};

// Makes the folder `name` in the folder `parent`, locked: the handle that holds the lock (open for reading,
// close-on-exec). Fails with errno; nothing is left then.
framework::Result<framework::sys::Fd> make_locked_folder(int parent, std::string_view name, mode_t mode);

// Locks the folder `name` of `parent`, waiting for the lock: the handle that holds it.
framework::Result<framework::sys::Fd> lock_folder(int parent, std::string_view name);

// Takes the lock of the folder `name` of `parent` without waiting, for removing it: the handle that holds it.
// EWOULDBLOCK when a run holds it, EPERM when the folder belongs to another user.
framework::Result<framework::sys::Fd> take_free_folder(int parent, std::string_view name);

enum class Sweep {
  Pending,  // only pending folders
  All,      // pending folders and named ones
};
// Removes the folders of the folder `parent` whose names `ours` accepts (a pending one's name without its
// "."), that belong to this user and that no run holds: named ones (with Sweep::All) each under its lock,
// pending ones once left unchanged for `grace`. A folder in use is never touched. Errors are ignored;
// returns how many went.
std::size_t remove_abandoned(const std::string& parent, const std::function<bool(std::string_view)>& ours,
                             Sweep sweep, std::chrono::seconds grace = PENDING_GRACE);

}  // namespace wexo_desktop::core::local_files::command
