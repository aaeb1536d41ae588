#include "core/local_files/command/tree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/local_files/text.h"
#include "framework/sys.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files::command {
namespace {

namespace walk = framework::walk;
using framework::fail;
using framework::sys::Fd;

TreeError io(int error) {
  return TreeError{TreeError::Kind::Io, error};
}
TreeError io(const framework::Error& error) {
  return io(error.errno_value() ? error.errno_value() : EIO);
}

bool cannot_clone(int error) {
  return error == EOPNOTSUPP || error == EXDEV || error == EINVAL;
}

// The `name` in `folder` as a C string; EINVAL for one holding NUL.
TreeResult<std::string> c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(io(EINVAL));
  return std::string(name);
}

// The process's file-creation mask, read once (umask(2) cannot read it without changing it, and the app
// never changes it after start); nullopt when it cannot be read.
std::optional<mode_t> creation_mask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    auto status = framework::sys::read_file("/proc/self/status", 1 << 16);
    if (!status) return std::nullopt;
    const auto at = status->find("\nUmask:\t");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
  }();
  return mask;
}

enum class Mode { Clone, Copy };

// The permissions a copy gets: the source's, never set-user-id or set-group-id.
mode_t copied_mode(mode_t mode) {
  return mode & 07777 & ~mode_t{S_ISUID | S_ISGID};
}

// Gives the copy of a folder, once its content is in, the source's permissions and modification time
// (`st`, the source's status).
TreeResult<void> finish_folder(const struct stat& st, int to) {
  if (::fchmod(to, copied_mode(st.st_mode)) != 0) return fail(io(errno));
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(to, times) != 0) return fail(io(errno));
  return {};
}

// A clone that the volumes refused part-way: the caller removes what was made and answers Cloned::No.
constexpr int REFUSED_CLONE = -1;

// Copies the content of `in` into `out` with copy_file_range, or read and write where that cannot work.
TreeResult<void> copy_content(int in, int out) {
  for (bool started = false;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      started = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!started && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) break;
    return fail(io(errno));
  }
  std::vector<char> buffer(std::size_t{1} << 17);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io(errno));
    if (n == 0) return {};
    auto written =
        framework::sys::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return fail(io(written.error()));
  }
}

// Copies or clones one item between two places; folders are made empty and reported through `is_folder`.
class Copier {
 public:
  Copier(Mode mode, Limits limits) : mode_(mode), limits_(limits) {}

  // What item() made at its destination.
  enum class Made { Nothing, Folder, Other };

  // Makes the copy of the item at (from, name), of the kind `kind`, as (to, to_name); `made` says what it
  // made, also when it fails afterwards.
  TreeResult<void> item(int from, const std::string& name, walk::Kind kind, int to,
                        const std::string& to_name, Made& made) {
    made = Made::Nothing;
    // An item replaced meanwhile by another kind fails below (a folder is entered with O_DIRECTORY, a
    // link read as a link) or is not copied (a file opened and found to be no file).
    if (kind == walk::Kind::Folder) {
      if (auto folder = framework::sys::make_dir_at(to, to_name, 0777); !folder)
        return fail(io(folder.error()));
      made = Made::Folder;
      return {};
    }
    if (kind == walk::Kind::Link) {
      auto st = status_of(from, name);
      if (!st) return fail(io(st.error()));
      if (!S_ISLNK(st->st_mode)) return fail(io(EINVAL));
      auto target = framework::sys::read_link_at(from, name);
      if (!target) return fail(io(target.error()));
      if (::symlinkat(target->c_str(), to, to_name.c_str()) != 0) return fail(io(errno));
      made = Made::Other;
      // The link's own time: the link is not followed.
      const struct timespec times[2] = {{0, UTIME_OMIT}, st->st_mtim};
      if (::utimensat(to, to_name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return fail(io(errno));
      return {};
    }
    if (kind == walk::Kind::File) return file(from, name, to, to_name, made);
    return {};  // sockets, pipes, devices: not copied
  }

  // Counts one entry below the top item.
  TreeResult<void> count() {
    if (++entries_ > limits_.entries) return fail(TreeError{TreeError::Kind::TooManyEntries, 0});
    return {};
  }

 private:
  TreeResult<void> file(int from, const std::string& name, int to, const std::string& to_name, Made& made) {
    int in_fd;
    do {
      in_fd = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (in_fd < 0 && errno == EINTR);
    if (in_fd < 0) return fail(io(errno));
    Fd in(in_fd);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(io(errno));
    if (!S_ISREG(st.st_mode)) return {};  // replaced meanwhile by something that is not copied
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (mode_ == Mode::Copy) {
      if (size > limits_.bytes - bytes_) return fail(TreeError{TreeError::Kind::TooManyBytes, 0});
      bytes_ += size;
    }
    // Made with its permissions (a read-only mode still lets this handle write), set again only where
    // the file-creation mask took some away or special bits would not survive the write.
    const mode_t mode = copied_mode(st.st_mode);
    int out_fd;
    do {
      out_fd =
          ::openat(to, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    } while (out_fd < 0 && errno == EINTR);
    if (out_fd < 0) return fail(io(errno));
    Fd out(out_fd);
    made = Made::Other;
    if (mode_ == Mode::Clone) {
      if (::ioctl(out.get(), FICLONE, in.get()) != 0)
        return fail(io(cannot_clone(errno) ? REFUSED_CLONE : errno));
    } else {
      TRY(copy_content(in.get(), out.get()));
    }
    if (const auto mask = creation_mask(); !mask || (mode & ~mode_t{0777}) != 0 || (mode & *mask) != 0)
      if (::fchmod(out.get(), mode) != 0) return fail(io(errno));
    // Through the handle made at creation: a read-only mode does not stop the time from being set.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out.get(), times) != 0) return fail(io(errno));
    if (::close(out.release()) != 0 && errno != EINTR) return fail(io(errno));
    return {};
  }

  Mode mode_;
  Limits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// Copies the contents of the folder `source` into the new, empty folder `destination`: the source is
// walked, and a second walker follows it down the copy, entering each folder as it is made there, so that
// both keep only a few folders open whatever the depth.
TreeResult<void> copy_below(Copier& copier, const Place& source, const Place& destination) {
  walk::Walker from(source.folder);
  walk::Walker to(destination.folder);
  // The status of each source folder entered, for its copy once its content is in.
  std::vector<struct stat> entered;
  auto enter = [&](const std::string& name, const std::string& to_name) -> TreeResult<void> {
    if (auto down = from.enter(name); !down) return fail(io(down.error()));
    if (auto down = to.enter(to_name); !down) return fail(io(down.error()));
    auto here = from.folder();
    if (!here) return fail(io(here.error()));
    auto st = framework::sys::status(*here);
    if (!st) return fail(io(st.error()));
    entered.push_back(*st);
    return {};
  };
  TRY(enter(source.name, destination.name));
  while (true) {
    auto step = from.next();
    if (!step) return fail(io(step.error()));
    if (step->what == walk::Step::What::Done) return {};
    auto there = to.folder();
    if (!there) return fail(io(there.error()));
    if (step->what == walk::Step::What::Left) {
      // This folder's content is all in: its permissions and time now, so that neither stops the copy nor
      // is changed by it. Then the copy's walker leaves it too (made here, it has nothing to report).
      TRY(finish_folder(entered.back(), *there));
      entered.pop_back();
      (void)to.take_items();
      if (auto up = to.next(); !up) return fail(io(up.error()));
      continue;
    }
    auto here = from.folder();
    if (!here) return fail(io(here.error()));
    TRY(copier.count());
    auto made = Copier::Made::Nothing;
    const std::string name(step->name);
    TRY(copier.item(*here, name, step->kind, *there, name, made));
    if (made == Copier::Made::Folder) TRY(enter(name, name));
  }
}

TreeResult<void> copy_whole(Mode mode, const Place& source, const Place& destination, Limits limits) {
  auto name = TRY(c_name(destination.name));
  if (name.empty()) return fail(io(EINVAL));
  Copier copier(mode, limits);
  auto made = Copier::Made::Nothing;
  auto copied = [&]() -> TreeResult<void> {
    auto st = status_of(source.folder, source.name);
    if (!st) return fail(io(st.error()));
    TRY(copier.item(source.folder, source.name, walk::kind_of(st->st_mode), destination.folder, name, made));
    if (made == Copier::Made::Folder) TRY(copy_below(copier, source, destination));
    return {};
  }();
  // Only what this call made is removed: an item that was there already fails mkdirat, symlinkat or the
  // exclusive open before anything is made.
  if (!copied && made != Copier::Made::Nothing) remove_tree(destination);
  return copied;
}

// Whether the volumes can clone from `source` to the folder `to`: the same mount, and a file system that
// clones (tried on two unnamed files there). nullopt when it cannot be told beforehand.
std::optional<bool> clones_between(const Place& source, int to) {
  struct ::statx from {
  }, here{};
  const int flags = AT_SYMLINK_NOFOLLOW | (source.name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(source.folder, source.name.c_str(), flags, STATX_MNT_ID, &from) != 0 ||
      ::statx(to, "", AT_EMPTY_PATH, STATX_MNT_ID, &here) != 0)
    return std::nullopt;
  if ((from.stx_mask & STATX_MNT_ID) && (here.stx_mask & STATX_MNT_ID) && from.stx_mnt_id != here.stx_mnt_id)
    return false;
  const int a = ::openat(to, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (a < 0) return std::nullopt;
  Fd first(a);
  const int b = ::openat(to, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (b < 0) return std::nullopt;
  Fd second(b);
  if (::ioctl(second.get(), FICLONE, first.get()) == 0) return true;
  if (cannot_clone(errno)) return false;
  return std::nullopt;
}

}  // namespace

framework::Result<struct stat> status_of(int folder, std::string_view name) {
  return framework::sys::stat_at(folder, name, AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0));
}

Measure measure(int folder, std::uint64_t max_entries) {
  Measure m;
  walk::Walker walker(folder);
  if (!walker.enter("")) return m;
  while (true) {
    auto step = walker.next();
    if (step && step->what == walk::Step::What::Done) return m;
    if (step && step->what == walk::Step::What::Left) continue;
    if (++m.entries > max_entries) {
      m.over = true;
      return m;
    }
    if (!step) continue;  // an entry that cannot be examined
    if (step->kind == walk::Kind::Folder) {
      (void)walker.enter(step->name);  // a folder that cannot be opened is passed over
      continue;
    }
    if (step->kind != walk::Kind::File) continue;
    auto here = walker.folder();
    if (!here) return m;
    auto status = status_of(*here, step->name);
    if (!status || !S_ISREG(status->st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(status->st_size);
    m.bytes = size > std::numeric_limits<std::uint64_t>::max() - m.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                          : m.bytes + size;
  }
}

TreeResult<Cloned> clone_tree(const Place& source, const Place& destination, Limits limits) {
  const auto can = clones_between(source, destination.folder);
  if (can && !*can) return Cloned::No;
  auto made = copy_whole(Mode::Clone, source, destination, {limits.entries, Limits{}.bytes});
  if (!made) {
    if (made.error().kind == TreeError::Kind::Io && made.error().error == REFUSED_CLONE) return Cloned::No;
    return fail(made.error());
  }
  return Cloned::Yes;
}

TreeResult<void> copy_tree(const Place& source, const Place& destination, Limits limits) {
  return copy_whole(Mode::Copy, source, destination, limits);
}

TreeResult<void> copy_back(const Place& source, const Place& destination) {
  if (TRY(clone_tree(source, destination)) == Cloned::Yes) return {};
  return copy_tree(source, destination);
}

void remove_tree(const Place& place) {
  if (place.name.empty() || place.name.find('\0') != std::string::npos) return;
  (void)walk::remove_tree(place.folder, place.name, walk::Rights::Owners, walk::Failures::PassOver);
}

void remove_tree(const std::string& path) {
  const auto cut = path.rfind('/');
  if (cut == std::string::npos || path.find('\0') != std::string::npos) return;
  const std::string folder = cut == 0 ? "/" : path.substr(0, cut);
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Fd parent(fd);
  remove_tree(Place{parent.get(), path.substr(cut + 1)});
}

}  // namespace wexo_desktop::core::local_files::command
