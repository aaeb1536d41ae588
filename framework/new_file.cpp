#include "framework/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace framework {

namespace {

using sys::Fd;

// Names tried before giving up with EEXIST.
constexpr int NAME_TRIES = 64;

Error errno_error(int number) {
  return Error::from_errno("", number);
}

// Takes the file's lock, waiting for a sweeper that holds it for a moment.
Result<void> lock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno_error(errno));
  return {};
}

bool is_temporary(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix);
}

// Removes `name` of `folder` when it is a regular file whose lock nobody holds: its writer has ended.
bool remove_if_abandoned(int folder, const std::string& name) {
  auto item = sys::open_beneath(folder, name, O_PATH);
  if (!item) return false;
  auto st = sys::status(item->get());
  if (!st || !S_ISREG(st->st_mode)) return false;
  auto file = sys::reopen(item->get(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file || ::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the same file at that name: the writer renames it away only while holding the lock.
  auto now = sys::stat_at(folder, name, AT_SYMLINK_NOFOLLOW);
  if (!now || now->st_dev != st->st_dev || now->st_ino != st->st_ino) return false;
  return static_cast<bool>(sys::unlink_at(folder, name, 0));
}

}  // namespace

std::size_t remove_abandoned(int folder, std::string_view suffix) {
  auto readable = sys::open_beneath(folder, "", O_RDONLY | O_DIRECTORY);
  if (!readable) return 0;
  auto entries = sys::entries(readable->get());
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& entry : *entries)
    if (is_temporary(entry.name, suffix) && remove_if_abandoned(readable->get(), entry.name)) ++removed;
  return removed;
}

Result<NewFile> NewFile::create(int folder, const Names& names, std::string_view suffix, mode_t mode,
                                Unnamed unnamed) {
  static_cast<void>(remove_abandoned(folder, suffix));
  if (unnamed == Unnamed::when_possible) {
    auto fd = sys::open_at(folder, ".", O_TMPFILE | O_WRONLY, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (fd) {
      // Nobody else can reach the file yet; the lock guards the moment it has a temporary name (placing with
      // replace).
      TRY(lock(fd->get()));
      return NewFile(folder, std::move(*fd), {}, names);
    }
    const int number = fd.error().errno_value();
    if (number != EOPNOTSUPP && number != EISDIR && number != EINVAL) return fail(std::move(fd).error());
  }
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    std::string temporary = TRY(names());
    auto fd = sys::open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (!fd && fd.error().errno_value() == EEXIST) continue;
    if (!fd) return fail(std::move(fd).error());
    TRY(lock(fd->get()));
    // A sweeper that took the lock between the creation and ours has removed the file: start again.
    auto st = TRY(sys::status(fd->get()));
    if (st.st_nlink == 0) continue;
    return NewFile(folder, std::move(*fd), std::move(temporary), names);
  }
  return fail(errno_error(EEXIST));
}

NewFile::NewFile(NewFile&& other) noexcept
    : folder_(other.folder_),
      fd_(std::move(other.fd_)),
      temporary_(std::move(other.temporary_)),
      names_(std::move(other.names_)),
      placed_(other.placed_) {
  other.temporary_.clear();
  other.placed_ = true;
}

NewFile::~NewFile() {
  if (!placed_ && !temporary_.empty()) static_cast<void>(sys::unlink_at(folder_, temporary_, 0));
}

Result<void> NewFile::link_unnamed(std::string_view name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  const std::string target(name);
  if (::linkat(AT_FDCWD, self.c_str(), folder_, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail(errno_error(errno));
  return {};
}

Result<void> NewFile::place(std::string_view name, Placing how) {
  if (name.empty() || name.find('/') != std::string_view::npos) return fail(errno_error(EINVAL));
  TRY(sys::sync(fd_.get()));
  if (temporary_.empty() && how == Placing::keep_existing) {
    TRY(link_unnamed(name));
    placed_ = true;
    return {};
  }
  if (temporary_.empty()) {
    // No system call links over a name: the file gets a temporary name first, under its lock, so that a
    // writer killed between the link and the rename leaves a temporary the next writer removes.
    for (int tries = 0;; ++tries) {
      std::string temporary = TRY(names_());
      auto linked = link_unnamed(temporary);
      if (linked) {
        temporary_ = std::move(temporary);
        break;
      }
      if (linked.error().errno_value() != EEXIST || tries + 1 == NAME_TRIES) return linked;
    }
  }
  TRY(sys::rename_at(folder_, temporary_, folder_, name,
                     how == Placing::keep_existing ? RENAME_NOREPLACE : 0));
  placed_ = true;
  return {};
}

}  // namespace framework
