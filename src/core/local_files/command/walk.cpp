/*
 * Implements the handle-based walk: a Cursor keeps one open folder descriptor and a trail of
 * device and inode pairs, one per level it went down. down records the current folder's identity,
 * then opens the child without following links; up opens ".." and compares it with the last trail
 * entry, failing with ESTALE when the folder was moved.
 */
#include "core/local_files/command/walk.h"

#include <fcntl.h>

#include <cerrno>

namespace wexo_desktop::core::local_files::command {
namespace {

using framework::fail;

framework::Error sys_error(int number) {
  return framework::Error::from_errno("", number);
}

// One name (or "." for the handle itself), never through a link.
framework::Result<Fd> open_folder(int folder, std::string_view name) {
  // O_NOFOLLOW makes a link fail instead of opening it; O_RDONLY, not O_PATH, so the handle can be
  // listed.
  return framework::sys::open_at(folder, name.empty() ? std::string_view(".") : name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, 0);
}

framework::Result<std::pair<dev_t, ino_t>> identity(int fd) {
  const auto st = TRY(framework::sys::status(fd));
  return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

framework::Result<struct stat> status_of(int folder, std::string_view name) {
  return framework::sys::stat_at(folder, name, AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0));
}

framework::Result<Cursor> Cursor::open(const Place& place) {
  return Cursor(TRY(open_folder(place.folder, place.name)));
}

framework::Result<void> Cursor::down(std::string_view name) {
  // Only one plain name: "." or ".." would make the trail disagree with the real depth.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail(sys_error(EINVAL));
  // Taken before the child opens, so a failed open leaves the trail unchanged.
  const auto here = TRY(identity(fd_.get()));
  auto child = TRY(open_folder(fd_.get(), name));
  trail_.push_back(here);
  fd_ = std::move(child);
  return {};
}

framework::Result<void> Cursor::up() {
  if (trail_.empty()) return fail(sys_error(EINVAL));
  auto parent = TRY(open_folder(fd_.get(), ".."));
  // A parent with another device or inode means the folder moved, and the walk stops instead of
  // going elsewhere.
  if (TRY(identity(parent.get())) != trail_.back()) return fail(sys_error(ESTALE));
  trail_.pop_back();
  fd_ = std::move(parent);
  return {};
}

}  // namespace wexo_desktop::core::local_files::command
