/*
 * Implements the updater's file calls on raw system calls, turning errno into an Error that names
 * the path or the operation. Fd owns one descriptor; open and open_beneath return one with
 * close-on-exec set, open_beneath through openat2 so resolution stays below the folder and crosses
 * no link. The calls that open, read or write retry when a signal interrupts them, and remove_tree
 * walks a tree through folder handles, one level per recursive call.
 */
#include "framework/updater/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace framework::updater::files {

// The self-move test keeps it from closing the descriptor it would take over.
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

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(path, errno));
  return Fd(fd);
}

Result<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
  // An empty path opens the folder itself as ".".
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  // A NUL inside would silently cut the C string, so such a path fails with EINVAL.
  if (path.find('\0') != std::string::npos) return fail(Error::from_errno(path, EINVAL));
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 rejects a nonzero mode without O_CREAT, so the mode is passed only then.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_BENEATH keeps every step below `dir`; RESOLVE_NO_SYMLINKS refuses a link at any
  // component.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(path, errno));
  return Fd(static_cast<int>(fd));
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno("read", errno));
    if (n == 0) return out;
    // Checked before appending, so the result never exceeds `limit`: with 8 bytes held, a limit of
    // 10 and 4 more read, it fails.
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail(Error::from_errno("read", EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno("write", errno));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> remove_tree(int dir, const std::string& name) {
  struct stat st;
  // Not following links means a link to a folder is unlinked, never entered.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::from_errno(name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the item became a link after the fstatat.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(name, errno));
    Fd folder(fd);
    // Names first, so one handle per level stays open while the children go.
    std::vector<std::string> children;
    {
      // closedir closes the descriptor given to fdopendir, so a duplicate is listed while `folder`
      // keeps its own.
      const int listing = ::dup(folder.get());
      if (listing < 0) return fail(Error::from_errno(name, errno));
      DIR* d = ::fdopendir(listing);
      if (d == nullptr) {
        ::close(listing);
        return fail(Error::from_errno(name, errno));
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view child = e->d_name;
        if (child != "." && child != "..") children.emplace_back(child);
      }
      ::closedir(d);
    }
    for (const auto& child : children) TRY(remove_tree(folder.get(), child));
    // ENOENT counts as removed: the item is gone either way.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(Error::from_errno(name, errno));
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::from_errno(name, errno));
  return {};
}

std::string random_suffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked; the loop runs until all 8 are filled.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high half first, so 8 bytes give 16 digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace framework::updater::files
