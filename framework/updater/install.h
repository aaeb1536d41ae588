// Putting an unpacked update in place of an install folder. The folder (such as /opt/<app>) holds
// bundle.json {"name", "version", "target"} and the program; it keeps its path, so launchers and links
// that name it stay valid. The steps:
//   leftovers of an interrupted install beside the folder are removed;
//   the update is unpacked into a new sibling folder, whose bundle.json must name this app, this target and
//   exactly the announced version, and whose program must be an executable file;
//   the file system is synced, the two folders are exchanged in one step (renameat2 RENAME_EXCHANGE), the
//   parent folder is synced, and the old tree is removed.
// Whichever step a crash interrupts, the install folder is wholly old or wholly new. A file system without
// the exchange is refused: two renames would leave a moment with no folder at all. Blocking; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "framework/result.h"

namespace framework::updater {

// What an update must be.
struct Expected {
  std::string name;        // bundle.json "name"
  std::string target;      // bundle.json "target"
  std::string version;     // bundle.json "version", exactly
  std::string executable;  // the program's path inside the folder ("bin/<name>")
};

// The steps, for observers (progress, measurements, tests). Entry is reported after each unpacked entry.
enum class Step { Clean, Unpack, Entry, Check, Sync, Exchange, SyncParent, RemoveOld, Done };
using StepObserver = std::function<void(Step)>;

enum class InPlace {
  Installed,
  NeedsAdministrator,  // the folder beside the install folder cannot be written by this process
};

// The sibling folders of an install folder that an install makes: "." + name + ".update-" + 16 hex digits.
std::string staging_prefix(const std::string& folder_name);

// Installs `archive` (a .tar.zst of the folder's new content) in place of the folder `folder` (an absolute
// path). Refuses, before anything is written: a read-only file system, a folder without a bundle.json that
// names `expected.name` and `expected.target`, and an update older than the installed version. On failure
// the install folder is unchanged and what was staged beside it is removed.
Result<InPlace> install_in_place(const std::string& folder, std::span<const std::uint8_t> archive,
                                 const Expected& expected, const StepObserver& observe = {});

}  // namespace framework::updater
