/*
 * Guards folders with exclusive flock locks held on an open handle of the folder itself.
 * make_locked_folder creates the folder under its dotted pending name, locks it, and only then
 * renames it into place; if any step fails, it removes the pending folder. lock_folder waits for
 * the lock, while take_free_folder first checks ownership and then tries the lock without waiting.
 * remove_abandoned lists a parent folder and deletes each accepted entry whose lock it can take,
 * but leaves dotted pending folders alone until their times are older than the grace period.
 */
#include "core/local_files/command/in_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/local_files/command/tree.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files::command {
namespace {

using framework::fail;
using framework::sys::Fd;

framework::Error os_error(int error) {
  return framework::Error::from_errno("", error);
}

std::string pending_name(std::string_view name) {
  return "." + std::string(name);
}

framework::Result<Fd> open_folder(int parent, std::string_view name) {
  return framework::sys::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0, 0);
}

framework::Result<void> flock_folder(int fd, int how) {
  // flock retries only on EINTR, so a blocking LOCK_EX wait resumes after a signal, while
  // contention under LOCK_NB returns EWOULDBLOCK at once.
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

// Whether a pending folder has been left as it is for `grace`.
bool left_long_ago(const struct stat& st, std::chrono::seconds grace) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later of the change and modification times counts, so a pending folder that was touched
  // recently is treated as fresh. Example: with grace 60, a last time of 1000 and now at 1059 give
  // 59, which is not yet old enough.
  const auto last = std::max(st.st_ctim.tv_sec, st.st_mtim.tv_sec);
  return now.tv_sec - last >= grace.count();
}

}  // namespace

framework::Result<Fd> make_locked_folder(int parent, std::string_view name, mode_t mode) {
  const auto pending = pending_name(name);
  TRY(framework::sys::make_dir_at(parent, pending, mode));
  auto made = [&]() -> framework::Result<Fd> {
    auto fd = TRY(open_folder(parent, pending));
    TRY(flock_folder(fd.get(), LOCK_EX | LOCK_NB));
    // With RENAME_NOREPLACE the rename fails with EEXIST instead of replacing a folder that
    // already has the name, including one another run holds.
    TRY(framework::sys::rename_at(parent, pending, parent, name, RENAME_NOREPLACE));
    return fd;
  }();
  // Only failures reach this call. After any failed step the folder still sits under its pending
  // name, so that name is removed. The result of the removal is not checked.
  if (!made) ::unlinkat(parent, pending.c_str(), AT_REMOVEDIR);
  return made;
}

framework::Result<Fd> lock_folder(int parent, std::string_view name) {
  auto fd = TRY(open_folder(parent, name));
  TRY(flock_folder(fd.get(), LOCK_EX));
  return fd;
}

framework::Result<Fd> take_free_folder(int parent, std::string_view name) {
  auto fd = TRY(open_folder(parent, name));
  const auto st = TRY(framework::sys::status(fd.get()));
  // Ownership is checked on the opened handle, so the status and the lock refer to the same folder
  // even if the name is swapped in between.
  if (st.st_uid != ::geteuid()) return fail(os_error(EPERM));
  TRY(flock_folder(fd.get(), LOCK_EX | LOCK_NB));
  return fd;
}

std::size_t remove_abandoned(const std::string& parent, const std::function<bool(std::string_view)>& ours,
                             Sweep sweep, std::chrono::seconds grace) {
  auto folder = framework::sys::open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return 0;
  auto entries = framework::sys::entries(folder->get());
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    const bool pending = name.starts_with('.');
    // A pending entry is tested by its name without the leading dot, so `ours` sees the same name
    // for both forms.
    if (!ours(pending ? name.substr(1) : name)) continue;
    // With Sweep::Pending, named folders are skipped before any lock is tried.
    if (!pending && sweep != Sweep::All) continue;
    const auto kind = framework::walk::kind_of(folder->get(), entry);
    if (!kind || *kind != framework::walk::Kind::Folder) continue;
    auto held = take_free_folder(folder->get(), name);
    if (!held) continue;
    if (pending) {
      const auto st = framework::sys::status(held->get());
      // The status is read through the locked handle. A recently changed pending folder may still
      // be between its creation and its maker's lock, so it is left alone.
      if (!st || !left_long_ago(*st, grace)) continue;
    }
    // The lock in `held` lasts until the end of this iteration, so no run can take the folder
    // while it is removed.
    remove_tree(Place{folder->get(), entry.name});
    ++removed;
  }
  return removed;
}

}  // namespace wexo_desktop::core::local_files::command
