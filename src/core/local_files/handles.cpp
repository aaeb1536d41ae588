/*
 * Opens and changes files inside a granted root, reopening the root for each call without
 * following links on the way to it. A path is first made relative to the root's path text. Each
 * operation then works from a handle of the parent folder and the last name, so the kernel calls
 * act on that pair rather than on a full path. Failures raised here are built from errno values
 * with an empty context text.
 */
#include "core/local_files/handles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/local_files/bookmark.h"
#include "core/local_files/text.h"

namespace wexo_desktop::core::local_files::handles {
namespace {

using framework::fail;

framework::Error sys_error(int number) {
  return framework::Error::from_errno("", number);
}

}  // namespace

framework::Result<Fd> open_root(const Root& root) {
  if (root.path.empty() || root.path[0] != '/' || root.path.find('\0') != std::string::npos)
    return fail(sys_error(EINVAL));
  // RESOLVE_NO_SYMLINKS makes openat2 refuse a link anywhere in the root's path, not only at its
  // end.
  auto folder = TRY(framework::sys::open_at(AT_FDCWD, root.path, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  // Another folder put at the path since the grant was located is not the grant's folder.
  if (root.folder && TRY(folder_id(folder.get())) != *root.folder) return fail(sys_error(ENOENT));
  return folder;
}

std::optional<std::string> below(std::string_view root, std::string_view path) {
  if (!is_within(path, root)) return std::nullopt;
  return relative_below(path, root);
}

framework::Result<Fd> open_in(const Root& root, std::string_view path, int flags, mode_t mode) {
  auto rel = below(root.path, path);
  if (!rel) return fail(sys_error(EXDEV));
  auto dir = TRY(open_root(root));
  return open_beneath(dir.get(), *rel, flags, mode);
}

namespace {

framework::Result<At> parent_with(const Root& root, std::string_view path, int flags) {
  auto rel = below(root.path, path);
  // The root itself has no parent here, so a path equal to the root gives EXDEV. "a/b/c" splits
  // into folder "a/b" and name "c"; "c" alone uses the root as its folder.
  if (!rel || rel->empty()) return fail(sys_error(EXDEV));
  const auto cut = rel->rfind('/');
  const std::string folder = cut == std::string::npos ? std::string() : rel->substr(0, cut);
  std::string name = cut == std::string::npos ? *rel : rel->substr(cut + 1);
  auto dir = TRY(open_root(root));
  auto parent = TRY(open_beneath(dir.get(), folder, flags | O_DIRECTORY));
  return At{std::move(parent), std::move(name)};
}

}  // namespace

framework::Result<At> open_parent(const Root& root, std::string_view path) {
  return parent_with(root, path, O_PATH);
}

framework::Result<At> open_parent_readable(const Root& root, std::string_view path) {
  return parent_with(root, path, O_RDONLY);
}

framework::Result<struct stat> status_at(const At& at) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports on a link itself rather than on what it points to.
  if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(sys_error(errno));
  return st;
}

framework::Result<void> make_folder(const Root& root, std::string_view path) {
  auto at = TRY(open_parent(root, path));
  // Mode 0777 is narrowed by the process umask.
  if (::mkdirat(at.folder.get(), at.name.c_str(), 0777) != 0) return fail(sys_error(errno));
  return {};
}

framework::Result<Fd> create_file(const Root& root, std::string_view path, int flags, mode_t mode) {
  auto at = TRY(open_parent(root, path));
  // O_EXCL makes an existing name fail with EEXIST rather than open it.
  return open_beneath(at.folder.get(), at.name, flags | O_CREAT | O_EXCL, mode);
}

framework::Result<void> move_no_replace(const Root& from_root, std::string_view from, const Root& to_root,
                                        std::string_view to) {
  auto source = TRY(open_parent(from_root, from));
  auto target = TRY(open_parent(to_root, to));
  // RENAME_NOREPLACE fails with EEXIST when the target name exists; both parents are opened before
  // the rename is tried.
  if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str(),
                  RENAME_NOREPLACE) != 0)
    return fail(sys_error(errno));
  return {};
}

}  // namespace wexo_desktop::core::local_files::handles
