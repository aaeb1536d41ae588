// A new file written out of sight and put in place only once it is whole and on the disk, so that a
// writer killed at any moment (kill -9 included) leaves nothing behind.
//
// Where the file system allows, the file has no name while it is written (O_TMPFILE) and gets one by a
// link at the end. Elsewhere it is written under a hidden temporary name and holds a lock (flock) on
// itself for as long as its writer lives; each new file in a folder first removes the temporaries there
// whose lock is free: their writer is gone. A live writer's file is never removed.
//
// Blocking; any thread. Failures carry errno.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/sys.h"

namespace framework {

// Whether the file may be made without a name. `never` acts as a file system that cannot (for tests).
enum class Unnamed { when_possible, never };

// How the finished file takes its name.
enum class Placing {
  keep_existing,  // fails with EEXIST when anything is at the name; nothing is ever replaced
  replace,        // takes the place of a file at the name in one step
};

class NewFile {
 public:
  // Makes the temporary names tried, one call per try. Each must start with "." and end with the suffix
  // given to create, and must not hold a "/".
  using Names = std::function<Result<std::string>()>;

  // Starts a file with permission bits `mode` (before the process mask) in the folder `folder` (a handle,
  // O_PATH will do). First removes the folder's abandoned temporaries: files whose names start with "."
  // and end with `suffix` and whose lock is free. Fails with the error of making the file (EEXIST after
  // many names taken).
  static Result<NewFile> create(int folder, const Names& names, std::string_view suffix, mode_t mode,
                                Unnamed unnamed = Unnamed::when_possible);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  // An unplaced file goes: unnamed, it is simply dropped; named, its temporary name is removed.
  ~NewFile();

  // The file, open for writing.
  int fd() const { return fd_.get(); }
  // Whether the file has been written under a temporary name (the file system cannot do without).
  bool named() const { return !temporary_.empty(); }

  // Flushes the file to the disk, then gives it the name `name` in its folder. On failure the file stays
  // unplaced (and goes with this object). The folder itself is not flushed.
  Result<void> place(std::string_view name, Placing how);

 private:
  NewFile(int folder, sys::Fd fd, std::string temporary, Names names)
      : folder_(folder), fd_(std::move(fd)), temporary_(std::move(temporary)), names_(std::move(names)) {}
  Result<void> link_unnamed(std::string_view name);

  int folder_ = -1;
  sys::Fd fd_;
  std::string temporary_;  // empty: unnamed
  Names names_;
  bool placed_ = false;
};

// Removes the abandoned temporaries of a folder as NewFile::create does; returns how many went.
std::size_t remove_abandoned(int folder, std::string_view suffix);

}  // namespace framework
