#include "core/local_files/handles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/local_files/text.h"

namespace wexo_desktop::core::local_files::handles {
namespace {

using framework::fail;

Sys<Fd> openat2_fd(int dir, const char* path, int flags, mode_t mode, __u64 resolve) {
  open_how how{};
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC | O_NOFOLLOW));
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  return Fd(static_cast<int>(fd));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Sys<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  return openat2_fd(dir, path.c_str(), flags, mode,
                    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Sys<Fd> open_root(const Root& root) {
  if (root.path.empty() || root.path[0] != '/' || root.path.find('\0') != std::string::npos)
    return fail(EINVAL);
  return openat2_fd(AT_FDCWD, root.path.c_str(), O_PATH | O_DIRECTORY, 0,
                    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::optional<std::string> below(std::string_view root, std::string_view path) {
  if (!is_within(path, root)) return std::nullopt;
  return relative_below(path, root);
}

Sys<Fd> open_in(const Root& root, std::string_view path, int flags, mode_t mode) {
  auto rel = below(root.path, path);
  if (!rel) return fail(EXDEV);
  auto dir = TRY(open_root(root));
  return open_beneath(dir.get(), *rel, flags, mode);
}

Sys<At> open_parent(const Root& root, std::string_view path) {
  auto rel = below(root.path, path);
  if (!rel || rel->empty()) return fail(EXDEV);
  const auto cut = rel->rfind('/');
  const std::string folder = cut == std::string::npos ? std::string() : rel->substr(0, cut);
  std::string name = cut == std::string::npos ? *rel : rel->substr(cut + 1);
  auto dir = TRY(open_root(root));
  auto parent = TRY(open_beneath(dir.get(), folder, O_PATH | O_DIRECTORY));
  return At{std::move(parent), std::move(name)};
}

Sys<struct stat> status_at(const At& at) {
  struct stat st {};
  if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
  return st;
}

Sys<void> make_folder(const Root& root, std::string_view path) {
  auto at = TRY(open_parent(root, path));
  if (::mkdirat(at.folder.get(), at.name.c_str(), 0777) != 0) return fail(errno);
  return {};
}

Sys<Fd> create_file(const Root& root, std::string_view path, int flags, mode_t mode) {
  auto at = TRY(open_parent(root, path));
  return open_beneath(at.folder.get(), at.name, flags | O_CREAT | O_EXCL, mode);
}

Sys<void> move_no_replace(const Root& from_root, std::string_view from, const Root& to_root,
                          std::string_view to) {
  auto source = TRY(open_parent(from_root, from));
  auto target = TRY(open_parent(to_root, to));
  if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail(errno);
  return {};
}

}  // namespace wexo_desktop::core::local_files::handles
