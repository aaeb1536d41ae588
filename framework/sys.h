// The Linux system calls the app uses on files, each once, with failures as values carrying errno
// (framework::Error::from_errno; errno_value() gives the number back). EINTR is retried everywhere and
// every descriptor is opened close-on-exec. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.h"

namespace framework::sys {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2).
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
// openat2(2) with the given RESOLVE_* flags. A path holding a NUL fails with EINVAL.
Result<Fd> open_at(int dir, std::string_view path, int flags, mode_t mode, std::uint64_t resolve);
// Opens `rel` below the folder `dir` (empty: the folder itself) without leaving it and without following
// any link, the last component included (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, O_NOFOLLOW). A path longer
// than the system's path limit is opened a part at a time.
Result<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0);
// Opens again, with `flags` (no O_CREAT), the very item that the handle `fd` (O_PATH will do) refers to,
// through its /proc/self/fd entry: the item's path is not looked up again, so nothing put at that path
// meanwhile is opened. ESTALE when the opened item is not the handle's (no /proc of our own).
Result<Fd> reopen(int fd, int flags);

// Everything left to read.
Result<std::string> read_all(int fd);
// As read_all, failing with EFBIG once more than `limit` bytes are there (nothing beyond limit + 1 is read).
Result<std::string> read_all(int fd, std::size_t limit);
// Reads until `buffer` is full or the file ends: the number of bytes read.
Result<std::size_t> read_into(int fd, std::span<char> buffer);
// The whole content of the file at `path`.
Result<std::string> read_file(const std::string& path);
Result<std::string> read_file(const std::string& path, std::size_t limit);
// Writes every byte.
Result<void> write_all(int fd, std::string_view bytes);

// fstat(2).
Result<struct stat> status(int fd);
// fstatat(2): the status of `name` in the folder `dir` (AT_SYMLINK_NOFOLLOW in `flags`: the link's own).
Result<struct stat> stat_at(int dir, std::string_view name, int flags);
// renameat2(2) between two folders; `flags` as renameat2's (RENAME_NOREPLACE: never replaces anything).
Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, unsigned flags);
// unlinkat(2); AT_REMOVEDIR in `flags` removes an empty folder.
Result<void> unlink_at(int dir, std::string_view name, int flags);
// mkdirat(2).
Result<void> make_dir_at(int dir, std::string_view name, mode_t mode);
// readlinkat(2): the whole target of the link `name` in the folder `dir`, as bytes.
Result<std::string> read_link_at(int dir, std::string_view name);
// fsync(2): the file's data and status on the storage device. A folder must be opened for reading (not
// O_PATH) to be synced.
Result<void> sync(int fd);

// One entry of a folder: its name and its type as the folder records it (a DT_* value, DT_UNKNOWN when the
// file system does not say).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};
// Reads the entries of a folder opened for reading a batch at a time, from the folder's current position,
// "." and ".." left out, in the order the system gives them: for a caller that may stop early and must not
// hold a huge folder whole. Does not own the handle, which must stay open while it reads. One thread.
class FolderReader {
 public:
  explicit FolderReader(int dir) : dir_(dir) {}
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // The next entry, held by the reader until the next call (its name's storage is used again, and may be
  // moved from); null once the folder has no more. Fails with the errno of getdents64 (EBADF for a handle
  // not open for reading, ENOTDIR for one that is not a folder's).
  Result<FolderEntry*> next();

 private:
  int dir_;
  FolderEntry entry_;     // the entry last read
  std::size_t at_ = 0;    // the next record in buffer_
  std::size_t size_ = 0;  // bytes of buffer_ filled
  alignas(8) char buffer_[32768];
};

// The entries of a folder opened for reading, "." and ".." left out, in the order the system gives them;
// read from the folder's current position.
Result<std::vector<FolderEntry>> entries(int dir);

// Whether a folder is the top of a mounted volume (links not followed); false when it cannot be told.
bool is_mount_root(const std::string& path);

// realpath(3): the canonical form of an existing path.
Result<std::string> real_path(const std::string& path);
// The canonical path of what an open handle refers to now (from /proc/self/fd); ENOENT when it has been
// removed or lies outside this process's view of the file system.
Result<std::string> path_of(int fd);
// statx(2) of an open handle itself, asking for `mask`; stx_mask says what the file system gave.
Result<struct ::statx> status(int fd, unsigned int mask);

// Whether replace_file flushes the new content to the disk before it takes the old file's place.
enum class Flush { No, Yes };

// Puts `bytes` in place of the file at `path` in one step: they are written to `temporary` (a name in the
// same folder; created, or truncated if it is a file, never written through a link), which is then renamed
// over `path`. On failure the temporary file is removed and `path` is left as it was.
Result<void> replace_file(const std::string& path, const std::string& temporary, std::string_view bytes,
                          mode_t mode, Flush flush = Flush::No);

// Removes the item `name` of the folder `dir`, with everything below it when it is a folder, with the
// rights its folders have (walk::remove_tree). Links are removed, never followed. A missing item is no
// failure.
Result<void> remove_tree(int dir, std::string_view name);

// Fills `out` from the kernel's random source (getrandom), retrying when a signal interrupts it. Fails with
// the errno of getrandom (ENOSYS on a kernel without it). The one random source of the program; any thread.
Result<void> random_bytes(std::span<std::uint8_t> out);
// `count` random bytes as lower-case hexadecimal digits. Fails as random_bytes does.
Result<std::string> random_hex(std::size_t count);

// Removes the files of `folder` named `prefix`, a process id in decimal and `suffix` whose process has
// ended: temporary files left by a process killed while it saved. Files of live processes, and of processes
// this one may not signal, are kept. Folders and unreadable entries are skipped. Returns how many went.
std::size_t remove_dead_process_files(const std::string& folder, std::string_view prefix,
                                      std::string_view suffix);

// A child process known by a pidfd: it is signalled and waited for through that handle only, so a number
// reused by another process after the child was reaped is never signalled. Dropping a Child that was not
// reaped kills and reaps it.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // Waits until the child ends (it is not reaped) or the deadline passes: true when it has ended.
  Result<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;
  // SIGKILL, unless the child has been reaped.
  void kill() const;
  // Waits for the child to end and reaps it: its wait status (as waitpid gives it).
  Result<int> reap();

 private:
  void end();
  pid_t pid_ = -1;
  Fd pidfd_;
  bool reaped_ = false;
};

// How a spawned program is found.
enum class Search {
  None,  // `program` is a path, taken as it is
  Path,  // a `program` without a slash is looked up in this process's PATH, as execvp(3) does
};

// What end_children does with a spawned child.
enum class AtEnd {
  Kill,   // the child leads a session of its own, which end_children kills; none starts after it
  Spare,  // end_children leaves the child alone, and it may start after it; it stays in this process's
          // session and group (an update's install, which must run to its end)
};

// What a spawned child starts with.
struct SpawnOptions {
  std::string program;            // an absolute path, unless `search` says otherwise
  std::vector<std::string> args;  // argv, the program's name first
  std::vector<std::string> env;   // "NAME=value" each; empty: an empty environment
  // Descriptors the child holds, as (number in the child, descriptor here); every other descriptor is
  // closed in the child. Numbers 0, 1 and 2 not given are /dev/null.
  std::vector<std::pair<int, int>> fds;
  Search search = Search::None;
  AtEnd at_end = AtEnd::Kill;
};
// Starts a program with default signal handling and no signal blocked; with AtEnd::Kill in a session of its
// own, and after end_children not at all (it fails with ECANCELED).
Result<Child> spawn(const SpawnOptions& options);
// Kills (SIGKILL) the session of every child that spawn started with AtEnd::Kill and nobody has reaped yet,
// and makes spawn refuse those from now on: for a process on its way out. Their owners still reap them. Any
// thread.
void end_children();

// fsetxattr(2): sets the extended attribute `name` of an open file. EOPNOTSUPP when the file system keeps
// no such attributes.
Result<void> set_attribute(int fd, std::string_view name, std::string_view value);

}  // namespace framework::sys
