// The file calls of the updater: owned descriptors, opening below a folder without following links,
// whole reads and writes, and removing a tree through folder handles. Failures carry errno. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace framework::updater::files {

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

// open(2), close-on-exec.
Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
// Opens `rel` below the folder `dir` (empty: the folder itself) without leaving it and without following
// any link, the last component included.
Result<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// Reads to the end; fails with EFBIG past `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit);
// Writes every byte.
Result<void> write_all(int fd, const void* data, std::size_t size);

// Removes the item `name` of the folder `dir`, with everything below it when it is a folder. Links are
// removed, never followed. A missing item is no failure.
Result<void> remove_tree(int dir, const std::string& name);

// 16 lower-case hexadecimal digits from the system's random source.
std::string random_suffix();

}  // namespace framework::updater::files
