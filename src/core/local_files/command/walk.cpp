#include "core/local_files/command/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wexo_desktop::core::local_files::command {
namespace {

using framework::fail;

framework::Error sys_error(int number) {
  return framework::Error::from_errno("", number);
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

framework::Result<Fd> open_folder(int folder, std::string_view name) {
  const std::string text(name.empty() ? std::string_view(".") : name);
  if (text.find('\0') != std::string::npos) return fail(sys_error(EINVAL));
  int fd;
  do {
    fd = ::openat(folder, text.c_str(), FOLDER_FLAGS);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sys_error(errno));
  return Fd(fd);
}

}  // namespace

framework::Result<struct stat> status_of(int folder, std::string_view name) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) return fail(sys_error(EINVAL));
  struct stat st {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(folder, text.c_str(), &st, flags) != 0) return fail(sys_error(errno));
  return st;
}

framework::Result<Cursor> Cursor::open(const Place& place) {
  return Cursor(TRY(open_folder(place.folder, place.name)));
}

framework::Result<void> Cursor::down(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail(sys_error(EINVAL));
  struct stat here {};
  if (::fstat(fd_.get(), &here) != 0) return fail(sys_error(errno));
  auto child = TRY(open_folder(fd_.get(), name));
  trail_.emplace_back(here.st_dev, here.st_ino);
  fd_ = std::move(child);
  return {};
}

framework::Result<void> Cursor::up() {
  if (trail_.empty()) return fail(sys_error(EINVAL));
  auto parent = TRY(open_folder(fd_.get(), ".."));
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0) return fail(sys_error(errno));
  if (std::pair(st.st_dev, st.st_ino) != trail_.back()) return fail(sys_error(ESTALE));
  trail_.pop_back();
  fd_ = std::move(parent);
  return {};
}

}  // namespace wexo_desktop::core::local_files::command
