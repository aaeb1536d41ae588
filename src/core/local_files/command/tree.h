// Undo copies of folder trees: measuring a tree, cloning it (copy-on-write, one FICLONE per file),
// copying it plainly, copying an item back, and removing a tree. Everything acts through folder handles
// (framework/walk.h): nothing is opened through a link, nothing is created over an existing item (O_EXCL,
// mkdirat, symlinkat), and a copied file gets its permissions and modification time through the handle it was
// created with, so a read-only file copies like any other. A folder gets its permissions and modification
// time once its content is in, a link its own modification time. Set-user-id and set-group-id bits are
// never copied. Access times are left alone.
//
// Blocking; any thread. Failures carry errno, or say which limit was passed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace wexo_desktop::core::local_files::command {

// An item: the folder that holds it (a handle) and its name there. An empty name is the handle itself.
struct Place {
  int folder = -1;
  std::string name;
};

// fstatat(2) without following a link; an empty name is the handle itself.
framework::Result<struct stat> status_of(int folder, std::string_view name);

// At most this many entries in a tree that gets an undo copy, and at most this many bytes of regular
// files in one that is copied plainly.
inline constexpr std::uint64_t MAX_COPY_ENTRIES = 20000;
inline constexpr std::uint64_t MAX_PLAIN_COPY_BYTES = 2147483648;  // 2 GiB

// What a copy may make: entries below the top item, and bytes of regular files.
struct Limits {
  std::uint64_t entries = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
};

struct TreeError {
  enum class Kind { Io, TooManyEntries, TooManyBytes };
  Kind kind = Kind::Io;
  int error = 0;  // errno, for Io
};
template <class T>
using TreeResult = framework::Result<T, TreeError>;

// What the counting walk found below a folder.
struct Measure {
  std::uint64_t entries = 0;  // every entry listed, whatever its kind
  std::uint64_t bytes = 0;    // sizes of regular files, stopping at the largest value
  bool over = false;          // more than `max_entries` entries: the walk stopped there
};
// Walks the tree below an open folder, following no link. Entries that cannot be examined and folders
// that cannot be listed are passed over.
Measure measure(int folder, std::uint64_t max_entries);

enum class Cloned { Yes, No };

// Clones `source` (a folder, file or link; other kinds make nothing) to the new item `destination`.
// Cloned::No, with nothing left behind, when the volumes cannot clone between them (EOPNOTSUPP, EXDEV,
// EINVAL); this is known before anything is made unless a part of the tree lies on another volume.
// On any failure the part already made is removed.
TreeResult<Cloned> clone_tree(const Place& source, const Place& destination, Limits limits = {});
// As clone_tree with plain copies of the files' contents. On failure the part already made is removed.
TreeResult<void> copy_tree(const Place& source, const Place& destination, Limits limits = {});
// clone_tree, else copy_tree; no limit.
TreeResult<void> copy_back(const Place& source, const Place& destination);

// Removes an item and everything below it, making folders that refuse it their owner's to empty first.
// What cannot go is passed over; errors are ignored.
void remove_tree(const Place& place);
// As above for a path (its last component is not followed).
void remove_tree(const std::string& path);

}  // namespace wexo_desktop::core::local_files::command
