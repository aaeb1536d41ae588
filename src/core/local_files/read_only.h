// Folders shared read-only stay read-only by identity (device, inode and, where recorded, birth time),
// whatever path reaches them and wherever a writable folder around them has been moved, by a file request
// or by a command.
//
// Two walks over folder handles, never over path texts: up from a place about to change by ".." to the
// innermost writable share, comparing each folder with the read-only ones; and up from each read-only folder
// as found now (at its recorded place, where it was last seen, or by a bounded breadth-first search below the
// folder in question) to the top, looking for the folder that is about to be moved, trashed or written by a
// command. Failures are ErrorReply values: read_only, or os_error when a command's read-only folders
// cannot be told. Any thread; where each read-only folder was last seen is shared under a lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_files/mod.h"
#include "core/local_files/paths.h"
#include "core/local_files/root.h"
#include "error_reply.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files {

// Folders opened at most while one read-only folder is looked for below another.
inline constexpr std::size_t MAX_SEARCHED_FOLDERS = 50000;

// A folder shared read-only with the chat, found at its recorded place or not.
struct ReadOnlyShare {
  FolderId id;
  std::string name;  // display name, for the refusal
  std::string path;  // where the grant recorded it
};

// The chat's roots (as roots_for gives them) and its read-only grants with a known identity, found where
// they were recorded or not, taken under one lock. Fails as LocalFolders::with_list.
struct ChatScope {
  std::vector<Root> roots;
  std::vector<ReadOnlyShare> shares;
};
ReplyResult<ChatScope> scope_for(LocalFolders& state, const std::optional<std::string>& chat);

// Where a read-only folder is now, looked for below another folder.
struct Whereabouts {
  enum class Kind { Found, Absent, Unknown };
  Kind kind = Kind::Absent;
  framework::sys::Fd folder;  // Found: a handle (O_PATH) of the read-only folder
  std::string path;           // Found: its canonical path now
};

// Whether a read-only folder that is neither where it was recorded nor where it was last seen is looked for
// below the folder in question: only where something the app let change may have moved it.
enum class Search { Below, No };

// The read-only folders of a chat and the checks against them. Holds `roots` by reference.
class ReadOnlySet {
 public:
  // The read-only roots of `roots` and the shares of `more` that the roots leave out (moved away from where
  // they were recorded), once each. A root without a recorded identity has that of the folder at its path.
  ReadOnlySet(paths::Roots roots, std::span<const ReadOnlyShare> more);

  // Refuses (read_only) a change at the place a path text names (any form), made canonical as making an
  // item there would: when it, its nearest existing folder or any folder above that up to the innermost
  // writable root is a read-only folder. A text that does not resolve is left to the operation's refusals.
  ReplyResult<void> may_change(std::string_view text) const;

  // Whether there is no read-only folder to check against (every check then passes).
  bool empty() const { return shares_.empty(); }

  // Refuses (read_only) moving or trashing the item a path text names when it is a folder that holds a
  // read-only folder, or may hold one that could not be found.
  ReplyResult<void> may_take_away(std::string_view text) const;

  // The read-only folders below (or equal to) the open folder `folder` now, for a command that writes there.
  // Fails with os_error when where one is cannot be told.
  ReplyResult<std::vector<Whereabouts>> inside(int folder) const;

 private:
  ReplyResult<void> check_up(const std::string& place) const;
  Search search_for(const ReadOnlyShare& share, const std::string& tree) const;
  paths::Roots roots_;
  std::vector<ReadOnlyShare> shares_;
  std::vector<FolderId> writable_;
  std::vector<std::string> writable_paths_;
};

// Where `share` is now relative to the open folder `tree`: found in it (or being it), not in it, or unknown
// (the search met its bound or a folder it could not read). Without a search, a share found in neither of
// its known places is not in the tree.
Whereabouts find_read_only(const ReadOnlyShare& share, int tree, Search search);

}  // namespace wexo_desktop::core::local_files
