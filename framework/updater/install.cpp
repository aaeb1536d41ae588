/*
 * Replaces an install folder with the contents of an update archive while the folder keeps its
 * path. install_in_place splits the path, opens the parent, checks the installed bundle.json and
 * that the parent is writable, and takes an exclusive lock on the parent. It then clears old
 * siblings named with staging_prefix, unpacks into a fresh sibling, checks it, syncs, and swaps
 * the two folders with renameat2. Staged removes the sibling on every return until `done` is set,
 * so a failure up to the exchange leaves only the original folder. read_bundle_info serves the
 * checks of both the installed folder and the staged one.
 */
#include "framework/updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sys.h"
#include "framework/updater/extract.h"
#include "framework/updater/version.h"
#include "framework/walk.h"

namespace framework::updater {
namespace {

using sys::Fd;

// What the install leaves beside its folder may be read-only: it is made its owner's to empty first.
Result<void> remove_tree(int dir, const std::string& name) {
  return walk::remove_tree(dir, name, walk::Rights::Owners);
}

constexpr std::size_t BUNDLE_INFO_LIMIT = 64 * 1024;

struct BundleInfo {
  std::string name, version, target;
};

// bundle.json of the folder `dir`.
Result<BundleInfo> read_bundle_info(int dir) {
  auto file = sys::open_beneath(dir, "bundle.json", O_RDONLY);
  if (!file) return fail(Error::from_errno("bundle.json", file.error().errno_value()));
  auto text = sys::read_all(file->get(), BUNDLE_INFO_LIMIT);
  if (!text) return fail(Error::from_errno("read", text.error().errno_value()));
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object, so
  // the loop below reports the first key ("name") as missing.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  BundleInfo info;
  // Each key must hold a string, checked in this order; {"name":"a","version":1} fails on
  // "version".
  for (auto [key, field] :
       {std::pair{"name", &info.name}, {"version", &info.version}, {"target", &info.target}}) {
    if (!json.is_object() || !json.contains(key) || !json[key].is_string())
      return fail(Error(std::string("bundle.json has no text \"") + key + "\""));
    *field = json[key].get<std::string>();
  }
  return info;
}

// The installed folder must be one of this app for this target, not newer than the update.
Result<void> check_installed(int parent, const std::string& name, const Expected& expected) {
  struct stat st;
  // Not following links means a symlink at the folder's name fails the S_ISDIR check instead of
  // being resolved.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::from_errno("the install folder cannot be read", errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("the install folder is not a folder"));
  auto folder = sys::open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(Error("the install folder cannot be read: " + folder.error().message));
  auto info = read_bundle_info(folder->get());
  // A missing or unreadable bundle.json and a wrong name or target all give this one message.
  if (!info || info->name != expected.name || info->target != expected.target)
    return fail(Error("this copy of the app cannot update itself: it is not in an install folder of " +
                      expected.name + " for " + expected.target));
  // An installed version that does not parse does not block the update; the update's own version
  // must parse. Equal versions pass, so a reinstall is allowed, while installed 1.2.0 against
  // update 1.1.9 fails.
  auto installed = SemVer::parse(info->version);
  auto update = SemVer::parse(expected.version);
  if (!update) return fail(std::move(update).error());
  if (installed && *update < *installed)
    return fail(Error("the update (" + expected.version + ") is older than the installed version (" +
                      info->version + ")"));
  return {};
}

// The unpacked update must be this app, this target, the announced version, with its program.
Result<void> check_staged(int stage, const Expected& expected) {
  auto info = read_bundle_info(stage);
  if (!info) return fail(Error("the update is not a bundle: " + info.error().message));
  if (info->name != expected.name)
    return fail(Error("the update is not " + expected.name + " but " + info->name));
  if (info->target != expected.target)
    return fail(Error("the update is for " + info->target + ", not for " + expected.target));
  if (info->version != expected.version)
    return fail(
        Error("the update holds version " + info->version + ", not the announced " + expected.version));
  // O_PATH only resolves the entry; fstat then requires a regular file with at least one execute
  // bit, so mode 0644 is refused.
  auto program = sys::open_beneath(stage, expected.executable, O_PATH);
  struct stat st;
  if (!program || ::fstat(program->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return fail(Error("the update has no program " + expected.executable));
  return {};
}

// Removes what interrupted installs left beside the folder. Best effort: what stays goes next time.
void remove_leftovers(int parent, const std::string& prefix) {
  // A handle of its own, read from the start whatever was read through `parent`.
  auto listing = sys::open_beneath(parent, "", O_RDONLY | O_DIRECTORY);
  if (!listing) return;
  sys::FolderReader reader(listing->get());
  std::vector<std::string> names;
  // Stops at the end of the listing (an empty entry) or on a read error. Names are gathered first
  // so the folder is not changed while it is being read.
  for (auto entry = reader.next(); entry && *entry; entry = reader.next())
    if ((*entry)->name.starts_with(prefix)) names.push_back(std::move((*entry)->name));
  for (const auto& name : names) (void)remove_tree(parent, name);
}

// Declared only after mkdirat succeeds, so the destructor removes a folder that this call created.
struct Staged {
  int parent;
  std::string name;
  bool done = false;
  ~Staged() {
    if (!done) (void)remove_tree(parent, name);
  }
};

}  // namespace

std::string staging_prefix(const std::string& folder_name) {
  // For "app" this gives ".app.update-", a hidden name to which install_in_place appends
  // random_hex(8).
  return "." + folder_name + ".update-";
}

Result<InPlace> install_in_place(const std::string& folder, std::span<const std::uint8_t> archive,
                                 const Expected& expected, const StepObserver& observe) {
  auto report = [&](Step step) {
    if (observe) observe(step);
  };
  std::string_view path = folder;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  if (!path.starts_with('/') || path.size() == 1)
    return fail(Error("the install folder is not an absolute path: " + folder));
  const std::string parent_path = slash == 0 ? "/" : std::string(path.substr(0, slash));
  const std::string name(path.substr(slash + 1));
  auto parent_fd = sys::open(parent_path, O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return fail(Error("the install folder cannot be read: " + parent_fd.error().message));
  const int parent = parent_fd->get();

  struct statvfs fs;
  // If fstatvfs fails, the check is skipped; only a reported read-only flag refuses.
  if (::fstatvfs(parent, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
    return fail(Error("the install folder is on a read-only file system"));
  TRY(check_installed(parent, name, expected));
  struct stat installed;
  // Stat again for the mode that fchmod gives the staged folder.
  if (::fstatat(parent, name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::from_errno("the install folder cannot be read", errno));
  // AT_EACCESS checks with the effective ids. A permission denial is a result and not a failure;
  // other errors fall through to the later steps, which report them.
  if (::faccessat(AT_FDCWD, parent_path.c_str(), W_OK, AT_EACCESS) != 0) {
    if (errno == EACCES || errno == EPERM) return InPlace::NeedsAdministrator;
    if (errno == EROFS) return fail(Error("the install folder is on a read-only file system"));
  }
  // LOCK_NB makes a second install under the same parent fail at once instead of waiting. The lock
  // lasts as long as parent_fd is open.
  if (::flock(parent, LOCK_EX | LOCK_NB) != 0)
    return fail(Error("another update is being installed in " + parent_path));

  report(Step::Clean);
  const std::string prefix = staging_prefix(name);
  // Done under the lock, so the stage of an install still running is never taken for a leftover.
  remove_leftovers(parent, prefix);

  auto suffix = sys::random_hex(8);
  if (!suffix)
    return fail(Error::from_errno("the update cannot be staged beside the install folder",
                                  suffix.error().errno_value()));
  const std::string stage_name = prefix + *suffix;
  // Mode 0700 keeps other users out while the stage is filled; fchmod later sets the final mode.
  if (::mkdirat(parent, stage_name.c_str(), 0700) != 0) {
    if (errno == EACCES || errno == EPERM) return InPlace::NeedsAdministrator;
    if (errno == EROFS) return fail(Error("the install folder is on a read-only file system"));
    return fail(Error::from_errno("the update cannot be staged beside the install folder", errno));
  }
  Staged staged{parent, stage_name};
  auto stage_fd = sys::open_beneath(parent, stage_name, O_RDONLY | O_DIRECTORY);
  if (!stage_fd) return fail(Error("the update cannot be staged: " + stage_fd.error().message));
  const int stage = stage_fd->get();

  report(Step::Unpack);
  TRY(extract(archive, stage, [&] { report(Step::Entry); }));
  report(Step::Check);
  TRY(check_staged(stage, expected));
  if (::fchmod(stage, installed.st_mode & 0777) != 0)
    return fail(Error::from_errno("the update cannot be staged", errno));

  report(Step::Sync);
  // syncfs flushes the whole file system that holds the stage, so the unpacked files are on disk
  // before the exchange publishes them under the install name.
  if (::syncfs(stage) != 0) return fail(Error::from_errno("the update cannot be written to disk", errno));
  report(Step::Exchange);
  if (::renameat2(parent, name.c_str(), parent, stage_name.c_str(), RENAME_EXCHANGE) != 0) {
    // EINVAL or ENOSYS means the file system or kernel has no atomic exchange.
    if (errno == EINVAL || errno == ENOSYS)
      return fail(Error("the install folder's file system cannot exchange two folders in one step"));
    return fail(Error::from_errno("the update cannot be put in place", errno));
  }
  // From here the new folder is in place; the old tree sits under the staging name.
  report(Step::SyncParent);
  (void)::fsync(parent);
  report(Step::RemoveOld);
  (void)remove_tree(parent, stage_name);
  // Set after the removal, so the destructor does not try again; what the removal left is cleared
  // by remove_leftovers on the next install.
  staged.done = true;
  report(Step::Done);
  return InPlace::Installed;
}

}  // namespace framework::updater
