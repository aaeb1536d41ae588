/*
 * Wraps the Linux file, folder and process calls into Result values that carry errno, with EINTR
 * retried in loops and O_CLOEXEC added to every open. Fd owns a descriptor and closes it when
 * dropped or overwritten. Folder listing reads getdents64 batches and walks their records through
 * next_record, which both FolderReader and entries use. spawn starts children under the mutex of a
 * process-wide registry of pids; Child::reap takes pids out of it and end_children kills what is
 * left, and all three take that one lock.
 */
#include "framework/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/hex.h"
#include "framework/walk.h"

namespace framework::sys {

namespace {

// Must be called right after the failing call, before anything else that may change errno.
Error last_error() {
  return Error::from_errno("", errno);
}

// The process id in a name made of `prefix`, decimal digits and `suffix`; 0 when the name is not one.
pid_t process_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // At least one digit must remain between prefix and suffix: with prefix "a." and suffix ".tmp",
  // the name "a.42.tmp" leaves the digits "42".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return 0;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // A leading zero or a sign is refused, so "a.042.tmp" and "a.+4.tmp" give 0.
  if (digits.front() < '1' || digits.front() > '9') return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars fails when the number overflows pid_t, and trailing non-digits as in "a.4x.tmp"
  // leave `end` short of the end; both give 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return pid;
}

// A name for the *at calls: EINVAL for one that holds a NUL.
Result<std::string> c_name(std::string_view name) {
  // The *at calls read a C string, so an embedded NUL would silently cut the name short and act on
  // a different name.
  if (name.find('\0') != std::string_view::npos) return fail(Error::from_errno("", EINVAL));
  return std::string(name);
}

}  // namespace

// The self-move check keeps it from closing the very descriptor it is about to take; the old
// descriptor is closed before the new one is taken.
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
  do {
    // O_CLOEXEC is forced so a descriptor reaches a spawned child only when spawn hands it over
    // explicitly.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error());
  return Fd(fd);
}

Result<Fd> open_at(int dir, std::string_view path, int flags, mode_t mode, std::uint64_t resolve) {
  const std::string text(path);
  if (text.find('\0') != std::string::npos) return fail(Error::from_errno("", EINVAL));
  open_how how{};
  // Going through unsigned keeps a set top bit from being sign-extended into the upper half of the
  // 64-bit field.
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
  // openat2 rejects a nonzero mode without O_CREAT or O_TMPFILE, so the mode is set only then.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_error());
  return Fd(static_cast<int>(fd));
}

Result<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
  // One plain name cannot lead out of `dir`, and O_NOFOLLOW refuses it when it is a link, as
  // RESOLVE_NO_SYMLINKS would: it is opened without the resolve restrictions, whose check that the result is
  // still beneath `dir` takes a global lock and walks up to the root on every open.
  if (rel.find('/') == std::string_view::npos && rel != "..")
    return open_at(dir, rel.empty() ? std::string_view(".") : rel, flags | O_NOFOLLOW, mode, 0);
  constexpr std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The kernel takes at most PATH_MAX bytes at a time: a longer path is walked in parts, each part's
  // folder opened beneath the one before.
  Fd part;
  // `from` starts at the caller's folder and then names the part last opened; the next part is
  // opened before assigning to `part` closes the previous one, which is still its base.
  int from = dir;
  while (rel.size() >= PATH_MAX) {
    // Cutting at the last slash below PATH_MAX keeps each part within the limit: with PATH_MAX
    // 4096 and a 5000-byte path whose last such slash is at 4000, bytes 0 to 3999 are opened first
    // and the remaining 999 from there.
    const auto cut = rel.rfind('/', PATH_MAX - 1);
    // A single name longer than the limit, or an absolute path (slash at 0), cannot be split this
    // way.
    if (cut == std::string_view::npos || cut == 0) return fail(Error::from_errno("", ENAMETOOLONG));
    part = TRY(open_at(from, rel.substr(0, cut), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, resolve));
    from = part.get();
    rel.remove_prefix(cut + 1);
  }
  // A remainder left empty opens the last part itself as ".".
  return open_at(from, rel.empty() ? std::string_view(".") : rel, flags | O_NOFOLLOW, mode, resolve);
}

Result<Fd> reopen(int fd, int flags) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail(last_error());
  // O_NOFOLLOW is removed because the /proc entry is itself a link that must be followed; O_CREAT
  // is removed because nothing is to be created.
  auto opened = TRY(open("/proc/self/fd/" + std::to_string(fd), flags & ~(O_CREAT | O_NOFOLLOW)));
  struct stat after {};
  if (::fstat(opened.get(), &after) != 0) return fail(last_error());
  // Matching device and inode before and after proves the path led back to the handle's own item.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail(Error::from_errno("", ESTALE));
  return opened;
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char buffer[16384];
  for (;;) {
    // While looping the text never exceeds `limit`, so room is at least 1; with limit 10 at most
    // 11 bytes are read, and the 11th makes it fail.
    const std::size_t room = limit + 1 - text.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return fail(Error::from_errno("", EFBIG));
  }
}

Result<std::size_t> read_into(int fd, std::span<char> buffer) {
  std::size_t done = 0;
  // Short reads are continued; a read of 0 is end of file and returns the partial count.
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::string> read_file(const std::string& path) {
  auto file = TRY(open(path, O_RDONLY));
  return read_all(file.get());
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  auto file = TRY(open(path, O_RDONLY));
  return read_all(file.get(), limit);
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A partial write is continued from the byte where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  return st;
}

namespace {

// A record of a getdents64 batch, its name still in the batch.
struct Record {
  std::string_view name;
  unsigned char type;
};

// The next record of a getdents64 batch from `at`, which it moves past; "." and ".." are passed over.
// nullopt at the batch's end.
inline std::optional<Record> next_record(const char* batch, std::size_t size, std::size_t& at) {
  // Only the fixed header is copied, since a full dirent64 with its d_name array could reach past
  // a short record at the batch's end.
  while (at < size) {
    dirent64 entry;
    std::memcpy(&entry, batch + at, offsetof(dirent64, d_name));
    // The kernel ends each name with a NUL inside its record, which gives the view its length.
    const std::string_view name(batch + at + offsetof(dirent64, d_name));
    // d_reclen steps to the next record; `at` reaches `size` at the batch's end.
    at += entry.d_reclen;
    if (name == "." || name == "..") continue;
    return Record{name, entry.d_type};
  }
  return std::nullopt;
}

// One batch of `dir`'s records into `batch`: its size, 0 at the folder's end.
Result<std::size_t> read_batch(int dir, char* batch, std::size_t capacity) {
  for (;;) {
    // Each call continues from the handle's file position, so repeated calls give successive
    // batches and 0 at the end.
    const ssize_t n = ::getdents64(dir, batch, capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    return static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<FolderEntry*> FolderReader::next() {
  for (;;) {
    // Records left in the current batch come first; when it is used up (also on the first call,
    // with size_ and at_ both 0) the next batch is read.
    if (const auto record = next_record(buffer_, size_, at_)) {
      entry_.name.assign(record->name);
      entry_.type = record->type;
      return &entry_;
    }
    // A failed read returns before size_ and at_ change, so they stay equal and the next call
    // reads again.
    size_ = TRY(read_batch(dir_, buffer_, sizeof buffer_));
    at_ = 0;
    if (size_ == 0) return nullptr;
  }
}

Result<std::vector<FolderEntry>> entries(int dir) {
  std::vector<FolderEntry> out;
  alignas(8) char batch[32768];
  // Record by record without a result for each: listings are on the hot path of search and copies.
  while (const std::size_t size = TRY(read_batch(dir, batch, sizeof batch))) {
    std::size_t at = 0;
    while (const auto record = next_record(batch, size, at))
      out.push_back({std::string(record->name), record->type});
  }
  return out;
}

Result<struct stat> stat_at(int dir, std::string_view name, int flags) {
  const auto text = TRY(c_name(name));
  struct stat st {};
  if (::fstatat(dir, text.c_str(), &st, flags) != 0) return fail(last_error());
  return st;
}

Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, unsigned flags) {
  const auto source = TRY(c_name(from));
  const auto target = TRY(c_name(to));
  if (::renameat2(from_dir, source.c_str(), to_dir, target.c_str(), flags) != 0) return fail(last_error());
  return {};
}

Result<void> unlink_at(int dir, std::string_view name, int flags) {
  const auto text = TRY(c_name(name));
  if (::unlinkat(dir, text.c_str(), flags) != 0) return fail(last_error());
  return {};
}

Result<void> make_dir_at(int dir, std::string_view name, mode_t mode) {
  const auto text = TRY(c_name(name));
  if (::mkdirat(dir, text.c_str(), mode) != 0) return fail(last_error());
  return {};
}

Result<std::string> read_link_at(int dir, std::string_view name) {
  const auto text = TRY(c_name(name));
  // readlinkat neither adds a NUL nor reports a cut, so a result that fills the buffer is retried
  // in a buffer twice as large.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, text.c_str(), target.data(), target.size());
    if (n < 0) return fail(last_error());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // A target that fills the buffer may have been cut: read again with more room.
    if (target.size() > PATH_MAX * 4u) return fail(Error::from_errno("", ENAMETOOLONG));
    target.resize(target.size() * 2);
  }
}

Result<void> sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error());
  return {};
}

bool is_mount_root(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0)
    return false;
  // The mask says whether this kernel reports the attribute at all; only then is its value used.
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 do not say: a volume's top folder lies on another device than its parent.
  const auto cut = path.find_last_of('/');
  // A name without a slash cannot be compared with its parent here and gives false; "/" itself is
  // a mount root.
  if (cut == std::string::npos || path == "/") return path == "/";
  // The parent of "/a" is "/", the parent of "/a/b" is "/a".
  const std::string parent = cut == 0 ? "/" : path.substr(0, cut);
  struct stat self {
  }, above{};
  return ::lstat(path.c_str(), &self) == 0 && ::lstat(parent.c_str(), &above) == 0 &&
         self.st_dev != above.st_dev;
}

Result<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail(last_error());
  return std::string(buffer);
}

Result<std::string> path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return fail(last_error());
  // A count equal to the buffer size means the target may have been cut.
  if (static_cast<std::size_t>(n) >= sizeof buffer) return fail(Error::from_errno("", ENAMETOOLONG));
  std::string path(buffer, static_cast<std::size_t>(n));
  // An item outside this process's root does not begin with a slash; a removed one reads as its old path
  // and " (deleted)", which a live item may also be named.
  if (path.empty() || path[0] != '/') return fail(Error::from_errno("", ENOENT));
  struct stat st {};
  // A link count of 0 shows the item was removed; a live file really named with " (deleted)" still
  // has links and keeps its path.
  if (path.ends_with(" (deleted)") && (::fstat(fd, &st) != 0 || st.st_nlink == 0))
    return fail(Error::from_errno("", ENOENT));
  return path;
}

Result<struct ::statx> status(int fd, unsigned int mask) {
  struct ::statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, mask, &st) != 0) return fail(last_error());
  return st;
}

Result<void> replace_file(const std::string& path, const std::string& temporary, std::string_view bytes,
                          mode_t mode, Flush flush) {
  // All steps run in one lambda so that any failure, the rename included, reaches the single
  // cleanup below.
  auto written = [&]() -> Result<void> {
    auto file = TRY(open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    TRY(write_all(file.get(), bytes));
    if (flush == Flush::Yes && ::fsync(file.get()) != 0) return fail(last_error());
    // release() first so Fd's destructor does not close the descriptor a second time; EINTR from
    // close is not counted as failure.
    if (::close(file.release()) != 0 && errno != EINTR) return fail(last_error());
    // Renaming within one folder puts the new content at `path` in one step, so readers see either
    // the old file or the new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
    return {};
  }();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::size_t remove_dead_process_files(const std::string& folder, std::string_view prefix,
                                      std::string_view suffix) {
  auto dir = open(folder, O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened counts as none removed.
  if (!dir) return 0;
  FolderReader reader(dir->get());
  std::size_t removed = 0;
  // The loop stops at the folder's end (null) and also on a read error.
  for (auto entry = reader.next(); entry && *entry; entry = reader.next()) {
    const FolderEntry& item = **entry;
    const pid_t pid = process_in_name(item.name, prefix, suffix);
    if (pid <= 0) continue;
    const auto kind = walk::kind_of(dir->get(), item);
    if (!kind || *kind == walk::Kind::Folder) continue;
    // Signal 0 only probes: ESRCH means no such process, while EPERM means one exists that this
    // process may not signal, and its file is kept.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (unlink_at(dir->get(), item.name, 0)) ++removed;
  }
  return removed;
}

namespace {

// The children that spawn started and nobody has reaped: each leads a session (and group) of its own.
struct Spawned {
  std::mutex mutex;
  std::vector<pid_t> pids;
  bool ending = false;
};
Spawned& spawned() {
  static Spawned* s = new Spawned;  // never destroyed: children may be reaped while the process exits
  return *s;
}

}  // namespace

void end_children() {
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  // `ending` is set under the lock spawn takes, so a concurrent spawn either registered its pid
  // before this loop or sees `ending` and refuses.
  s.ending = true;
  // Unreaped, each number is still its child's, and its group's.
  for (const pid_t pid : s.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

// The moved-from Child gets pid -1, so its destructor's end() does nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child this one held is killed and reaped before another is taken over.
    end();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() {
  end();
}

void Child::end() {
  // reap blocks until the killed child has exited.
  if (pid_ > 0 && !reaped_) {
    kill();
    static_cast<void>(reap());
  }
}

Result<bool> Child::wait_until(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // Rounding up keeps a deadline 0.3 ms away from becoming a 0 ms poll that reports false too
    // early; the count is clamped to poll's int.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    // A pidfd becomes readable when its process ends.
    if (n > 0) return true;
    // Only a zero timeout means the deadline has passed; after a nonzero timeout the loop
    // recomputes what is left.
    if (timeout == 0) return false;
  }
}

void Child::kill() const {
  if (pid_ > 0 && !reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

Result<int> Child::reap() {
  // A second reap fails with ECHILD instead of waiting on a number that may belong to someone
  // else.
  if (reaped_) return fail(Error::from_errno("", ECHILD));
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_error());
  reaped_ = true;
  auto& s = spawned();
  std::lock_guard lock(s.mutex);
  // Leaving the registry keeps end_children from signalling the number after another process
  // reuses it.
  std::erase(s.pids, pid_);
  return status;
}

namespace {

// posix_spawn's attributes and file actions, released when dropped.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  // Starting at 2 puts the lifted copies above 0, 1 and 2 even when none of those is given.
  int highest = 2;
  for (const auto& [number, fd] : options.fds) highest = std::max(highest, number);
  // Each descriptor is first copied above every number the child is given, so that no dup2 of the
  // child's set-up overwrites one that is still to be handed over.
  std::vector<Fd> lifted;
  SpawnSetup setup;
  bool given[3] = {false, false, false};
  for (const auto& [number, fd] : options.fds) {
    // With fds {(3, 5), (4, 3)}, a dup2 of 5 onto 3 done first would overwrite 3 before it is
    // copied to 4; the copies live at 5 and above and are never dup2 targets.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return fail(last_error());
    // `lifted` owns the copies, so the parent closes them when spawn returns on any path.
    lifted.emplace_back(copy);
    if (const int rc = posix_spawn_file_actions_adddup2(&setup.actions, copy, number); rc != 0)
      return fail(Error::from_errno("", rc));
    if (number >= 0 && number <= 2) given[number] = true;
  }
  for (int number = 0; number <= 2; ++number)
    if (!given[number])
      if (const int rc = posix_spawn_file_actions_addopen(&setup.actions, number, "/dev/null", O_RDWR, 0);
          rc != 0)
        return fail(Error::from_errno("", rc));
  // Every descriptor above `highest` is closed in the child, the lifted copies included, after the
  // dup2 steps have used them.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, highest + 1); rc != 0)
    return fail(Error::from_errno("", rc));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  const bool killed_at_end = options.at_end == AtEnd::Kill;
  posix_spawnattr_setflags(&setup.attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                           (killed_at_end ? POSIX_SPAWN_SETSID : 0)));

  std::vector<char*> argv, envp;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  auto& s = spawned();
  // Holding the lock from the `ending` check until the pid is registered leaves end_children no
  // gap in which to miss this child.
  std::lock_guard lock(s.mutex);
  if (s.ending && killed_at_end) return fail(Error::from_errno("", ECANCELED));
  const auto start = options.search == Search::Path ? ::posix_spawnp : ::posix_spawn;
  const int rc = start(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(Error::from_errno("", rc));
  // Nothing reaps the child before this: its number is still its own.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  // No Child will own this process and it is not registered yet, so it is killed and reaped here.
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::from_errno("", error));
  }
  // Only AtEnd::Kill children are registered; Spare children are never signalled by end_children.
  if (killed_at_end) s.pids.push_back(pid);
  return Child(pid, Fd(static_cast<int>(pidfd)));
}

Result<void> remove_tree(int dir, std::string_view name) {
  return walk::remove_tree(dir, name, walk::Rights::AsTheyAre);
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked; the loop continues from where it stopped.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return fail(last_error());
    }
  }
  return {};
}

Result<std::string> random_hex(std::size_t count) {
  // Each byte gives two hexadecimal digits, so `count` 16 yields 32 characters.
  std::vector<std::uint8_t> bytes(count);
  TRY(random_bytes(bytes));
  return hex(bytes);
}

Result<void> set_attribute(int fd, std::string_view name, std::string_view value) {
  const std::string key(name);
  // fsetxattr reads the name as a C string, so an embedded NUL would cut it short.
  if (key.find('\0') != std::string::npos) return fail(Error::from_errno("", EINVAL));
  if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) return fail(last_error());
  return {};
}

}  // namespace framework::sys
