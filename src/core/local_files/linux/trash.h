// Our own Trash, in the freedesktop.org Trash layout, so that file managers show and
// restore what we put there.
//
// An item on the volume of the home Trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) goes there;
// an item on another volume goes to that volume's Trash: <top>/.Trash/<uid> when <top>/.Trash is a sticky
// folder (not a link), else <top>/.Trash-<uid>. The item's .trashinfo (percent-encoded path and deletion
// date) is made first, exclusively, which reserves the name; then the item moves by one rename from its
// folder's handle. Nothing is ever copied: without a usable Trash on the item's volume, trash fails and
// nothing moves. Names in the Trash are UTF-8 (a name that is not keeps its exact bytes in the .trashinfo).
//
// Any thread; no state. Failures of trash are trash_failed with one message; the system's text is not shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/local_files/ops.h"

namespace wexo_desktop::core::local_files::linux {

inline constexpr std::string_view INFO_SUFFIX = ".trashinfo";

class Trash final : public ops::Trasher {
 public:
  // HOME and XDG_DATA_HOME are read on each call.
  ReplyResult<std::string> trash(const ops::TrashItem& item) override;
  ReplyResult<void> put_back(const std::string& location, int folder, std::string_view name) override;
};

// A Trash folder, the one that holds "files" and "info".
struct TrashFolder {
  std::string path;  // canonical
  std::string
      top;  // a volume's Trash: the volume's top folder, which its records are relative to; else empty
};

// The home Trash for a home folder: $XDG_DATA_HOME/Trash when that is an absolute path, else
// <home>/.local/share/Trash. Not made canonical; it may not exist.
std::string home_trash(std::string_view home);

// The Trash whose "files" folder `folder` names, judged from the text alone against the known Trash
// folders: the home Trash of `home` (as spelt, or its canonical path) and the Trash folders of this user
// at the top of a mounted volume (from the mount table). Nothing at or below `folder` is looked at, so
// the answer says nothing about what exists there. Pieces "." and ".." never name a Trash. nullopt when
// `folder` is none of them.
std::optional<TrashFolder> trash_named(std::string_view folder, std::string_view home);

// The absolute path that the record of the item `name` of a Trash names as its former place; nullopt when
// the record is missing, unreadable or names no plain absolute path.
std::optional<std::string> original_path(const TrashFolder& trash, std::string_view name);

// Removes the record of the item `name` (once the item has left the Trash). Errors are ignored.
void forget(const TrashFolder& trash, std::string_view name);

// The record's path encoding: every byte but ASCII letters, digits, "-", "_", ".", "~" and "/" as %XX.
std::string encode_path(std::string_view bytes);
// The reverse; nullopt for a broken escape.
std::optional<std::string> decode_path(std::string_view text);
// The name an item takes in the Trash on the n-th try (n from 1): its name as UTF-8, then "stem.n.ext",
// cut so that the record's name stays within 255 bytes.
std::string trash_name(std::string_view name, unsigned n);
// As above with `part` in place of the number ("stem.part.ext"); an empty part gives the name itself.
std::string trash_name_with(std::string_view name, std::string_view part);

}  // namespace wexo_desktop::core::local_files::linux
