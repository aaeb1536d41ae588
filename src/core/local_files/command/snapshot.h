// Undo copies of a command's folder: where they live, their record ("manifest.json"), the stamp of an
// item's state, the comparison of the copy with the folder after the command, and the pruning that keeps
// the newest copies.
//
// One undo copy is a folder named by its id in the snapshots folder, holding "tree" (the folder as it was
// before the command) and "manifest.json". Names are compared as bytes; a change whose path is not UTF-8
// cannot be written into the record faithfully, so it marks the record incomplete.
//
// Blocking file-system work; any thread, no lock. The snapshot side never fails loudly: unreadable items
// give no stamp, unreadable folders an incomplete comparison, and pruning ignores every error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/mod.h"
#include "core/local_files/read_only.h"
#include "error_reply.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files::command {

inline constexpr std::string_view SNAPSHOTS_FOLDER = "command-snapshots";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view MANIFEST_TEMPORARY = "manifest.json.tmp";
inline constexpr std::string_view TREE_FOLDER = "tree";
inline constexpr std::uint32_t MANIFEST_VERSION = 1;
inline constexpr std::size_t KEPT_COPIES = 30;
// The comparison stops, incomplete, once it has recorded this many changes.
inline constexpr std::size_t MAX_RECORDED_CHANGES = 100000;
// A record larger than this is not read.
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{256} << 20;

enum class Item { File, Folder, Link, Other };
enum class Change { Added, Changed, Removed };

std::string_view item_text(Item item);
std::string_view change_text(Change change);

// The state of one item, taken without following a link.
struct Stamp {
  Item kind = Item::Other;
  std::uint64_t size = 0;                    // regular files; 0 for every other kind
  std::optional<std::uint64_t> modified_ns;  // none before 1970, when unknown or beyond 64 bits
  // A link's target: its bytes when taken from the disk, text (invalid UTF-8 replaced) in a record.
  std::optional<std::string> link;

  bool operator==(const Stamp&) const = default;
};

// One change as the record keeps it.
struct Recorded {
  std::string path;  // relative to the command's folder, "/" between components, UTF-8
  Change kind = Change::Added;
  std::optional<Stamp> after;  // the item right after the command; none for "removed"

  bool operator==(const Recorded&) const = default;
};

struct Manifest {
  std::uint32_t version = MANIFEST_VERSION;
  std::string id;
  std::uint64_t created = 0;  // milliseconds since 1970
  std::string cwd;            // the command's folder, canonical, as text
  std::string root;           // the id of the shared folder that held it
  std::optional<std::string> chat;
  bool finished = false;
  bool incomplete = false;
  bool undone = false;
  std::vector<Recorded> changes;

  static const framework::reader::Record<Manifest>& record();
};

framework::Result<Item> read_member(const nlohmann::json& value, Item*);
framework::Result<Change> read_member(const nlohmann::json& value, Change*);
framework::Result<Stamp> read_member(const nlohmann::json& value, Stamp*);
framework::Result<Recorded> read_member(const nlohmann::json& value, Recorded*);

// What the comparison found, in its order: paths as bytes, with the item's stamp after the command.
struct ChangeList {
  struct Entry {
    std::string path;
    Change change = Change::Added;
    std::optional<Stamp> after;  // for "added" and "changed"
  };
  std::vector<Entry> entries;
  bool incomplete = false;
};

// The snapshots folder in the app data folder; os_error "no app data folder" without one.
ReplyResult<std::string> snapshots_dir(const Places& places);

// What a command and its undo check and gather before they run: the caller (main_window_page), the chat id
// when given, the chat's scope (scope_for) and the snapshots folder, failing as the first that fails.
struct RunSetting {
  ChatScope scope;
  std::string snapshots;
};
ReplyResult<RunSetting> run_setting(const framework::Window& window, LocalFolders& state,
                                    const std::optional<std::string>& chat);
// 32 characters of 0-9 and a-f (invalid_request "not an undo copy's id").
ReplyResult<void> check_id(std::string_view id);
// Whether a snapshots-folder entry's name, as text, is an id.
bool is_snapshot_name(std::string_view name);
// Milliseconds since 1970 by the system clock; 0 before 1970 or beyond 64 bits of nanoseconds.
std::uint64_t now_ms();

// The record's text: pretty JSON, two spaces a level, no line feed at the end. Fails only to encode.
framework::Result<std::string> manifest_text(const Manifest& manifest);
// Replaces the copy's record: written to "manifest.json.tmp", flushed to the disk, renamed over
// "manifest.json". os_error "the undo copy's record: <kind>", or "encode".
ReplyResult<void> write_manifest(const std::string& copy_folder, const Manifest& manifest);
// The copy's record; not_found "That command's undo copy is no longer kept (Wexo keeps the last 30)." when
// it is missing, unreadable, malformed or of another version.
ReplyResult<Manifest> read_manifest(const std::string& copy_folder);

// The stamp of `name` in the folder `folder` (an empty name: the handle itself); none when it cannot be
// examined.
std::optional<Stamp> stamp_at(int folder, std::string_view name);
std::optional<Stamp> stamp(const std::string& path);
// The stamp as a record keeps it (a link's target as text).
Stamp as_recorded(Stamp stamp);

// Compares the tree below `before` with the tree below `after`, depth first in name order: an item only
// before is "removed", only after "added", on both sides but different "changed" (files by size and
// modification time, links by target, kinds); folders on both sides are compared inside. A folder that
// cannot be listed on either side, or one replaced by another while the walk is below it, marks the list
// incomplete (a folder moved meanwhile is followed where it went); so does reaching `max_changes` with a name still to look at.
void diff(int before, int after, ChangeList& list, std::size_t max_changes = MAX_RECORDED_CHANGES);
// The changes as the record keeps them; a path that is not UTF-8 marks the list incomplete.
std::vector<Recorded> recorded(ChangeList& list);

// not_found "That command's undo copy is no longer kept (Wexo keeps the last 30)."
ErrorReply not_kept();

// Keeps the KEPT_COPIES newest undo copies of the snapshots folder (by their record's "created"; an
// unreadable record counts as 0) and removes the others, but never one in use (in_use.h). Entries whose
// names are not ids stay, apart from copies left pending by a run that ended before naming them.
void prune(const std::string& snapshots);

}  // namespace wexo_desktop::core::local_files::command
