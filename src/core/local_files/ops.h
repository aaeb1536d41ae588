// The file operations of local_files inside the folders a chat may use: list, stat, create_folder,
// move_item, write, trash and restore (search is in search.h), the records they answer with, and the
// mapping of file-system errors into replies.
//
// Every handler takes the chat's roots (roots_for) first, reaches items only through path resolution
// (paths.h) and then acts on the checked paths through folder handles (handles.h): nothing is created over
// an existing item, nothing is renamed over one, links are never followed or changed, and a link swapped
// in after a check makes the call fail rather than act outside the folder. Failures are ErrorReply values.
// The handlers keep no state and take no lock; they run on the calling thread (the command's task).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/handles.h"
#include "core/local_files/paths.h"
#include "error_reply.h"
#include "framework/error.h"

namespace wexo_desktop::core::local_files::ops {

inline constexpr std::size_t MAX_LISTED = 500;
inline constexpr std::size_t MAX_WRITE_BYTES = 5 * 1024 * 1024;
inline constexpr std::size_t MAX_TRASHED_BYTES = 1024;
inline constexpr mode_t FOLDER_MODE = 0777;  // before the process's file-creation mask
inline constexpr mode_t FILE_MODE = 0644;

// Names that listings leave out and that do not keep a folder from being empty.
bool is_finder_file(std::string_view name);

enum class ItemKind { Folder, File, Link, Other };

// One item: the reply of stat, an element of a listing, the base of a search hit.
struct Entry {
  std::string name;  // last component as UTF-8 (invalid sequences replaced)
  std::string path;  // display path
  ItemKind kind = ItemKind::Other;
  std::optional<std::uint64_t> size;      // regular files only
  std::optional<std::uint64_t> modified;  // milliseconds since 1970; absent before it or when too large
};

ItemKind kind_of(const struct stat& st);
// Whole milliseconds since 1970 of the modification time; nullopt before 1970 or beyond 64 bits.
std::optional<std::uint64_t> modified_ms(const struct stat& st);
// The entry of an item named `name` (raw bytes) shown at `display`, with its status.
Entry entry_of(std::string_view name, std::string display, const struct stat& st);
// The entry of the item at an absolute path in root `root`.
Entry entry_at(paths::Roots roots, std::size_t root, std::string_view path, const struct stat& st);

struct ListResult {
  std::string path;
  std::vector<Entry> entries;  // at most MAX_LISTED
  std::uint64_t more = 0;      // entries left out after the 500th
  std::uint64_t hidden = 0;    // entries left out because their name begins with "."
};

// The reply of every operation that changes something.
struct ChangeResult {
  std::string path;
  std::optional<std::string> from;
  std::vector<std::string> created;  // folders made, outermost first
  std::optional<std::string> trashed;
  std::optional<std::string> replaced;
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> size;
};

// JSON values with sorted keys; absent values (and an empty "created") are left out.
nlohmann::json to_json(const Entry& entry);
nlohmann::json to_json(const ListResult& result);
nlohmann::json to_json(const ChangeResult& result);

// A file-system error as a reply: not_found, permission_denied, exists, else os_error with the short
// description of its kind. An error without an errno is "other error".
ErrorReply io_failure(int error);
ErrorReply io_failure(const framework::Error& error);

// An item to put in the Trash: its absolute path and, when the caller holds it, a handle of its folder (the
// item is then moved from that handle, and the path only names it).
struct TrashItem {
  std::string path;
  int folder = -1;
};

// Puts items in the Trash and back.
class Trasher {
 public:
  virtual ~Trasher() = default;
  // Moves the item, whole, into the Trash: the absolute path where it now lies, or trash_failed (nothing
  // moved).
  virtual ReplyResult<std::string> trash(const TrashItem& item) = 0;
  // Undoes trash: moves the item at `location` back to `name` in the folder `folder`, never replacing
  // anything, and forgets where it came from. Fails with the rename's error.
  virtual ReplyResult<void> put_back(const std::string& location, int folder, std::string_view name) = 0;
};

// The handlers. Failures: the path refusals of paths.h, then each operation's own (see ops.cpp).
ReplyResult<ListResult> list(paths::Roots roots, std::string_view path, bool hidden);
ReplyResult<Entry> stat(paths::Roots roots, std::string_view path);
ReplyResult<ChangeResult> create_folder(paths::Roots roots, std::string_view path);
ReplyResult<ChangeResult> move_item(paths::Roots roots, std::string_view from, std::string_view to,
                                    bool create_folders);
// Writes the content to a new file beside the target, syncs it, then (with `replace`) puts the old file in
// the Trash and renames the new one into place without replacing anything: on any failure the new file is
// removed and the old one is where it was. Once the file is in place the call succeeds; the folder's flush
// after that is best effort.
ReplyResult<ChangeResult> write(paths::Roots roots, std::string_view path, std::string_view content,
                                bool replace, Trasher& trasher);
ReplyResult<ChangeResult> trash(paths::Roots roots, std::string_view path, bool if_empty, Trasher& trasher);
// Puts an item of the Trash back, only when it was put there from a folder in `roots`.
ReplyResult<ChangeResult> restore(paths::Roots roots, std::string_view trashed, std::string_view to,
                                  const std::string& home);

// Renames between two folder handles without ever replacing: invalid_path for a name holding NUL,
// cross_device between volumes, else io_failure (exists when the target is taken). Nothing is copied.
ReplyResult<void> rename_exclusive(const handles::At& source, const handles::At& target);

// Whether `path` lies directly in a Trash folder (the home Trash of `home`, or a volume's Trash of this
// user). Reads the file system.
bool in_trash(const std::string& path, const std::string& home);

// Makes the missing folders of a new target one at a time, outermost first, adding each one made to
// `created` as a display path; a folder that appeared meanwhile is passed over.
ReplyResult<void> make_missing(paths::Roots roots, std::size_t root, const std::vector<std::string>& missing,
                               std::vector<std::string>& created);

}  // namespace wexo_desktop::core::local_files::ops
