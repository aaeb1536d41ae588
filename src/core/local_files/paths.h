// Path resolution inside shared folders: turns a path text chosen by the page into a path inside one of the
// folders the chat may use, or refuses it with a specific code and message.
//
// Pure functions of their arguments and the file system: no state, no lock, any thread (the command's
// task). A root is named by its position in the roots list. The results are checked paths; act on them
// through the handle helpers of handles.h, which reopen them below the root without following any link,
// so a link swapped in after the check makes the action fail instead of escaping the folder.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_files/root.h"
#include "error_reply.h"
#include "framework/result.h"

namespace wexo_desktop::core::local_files::paths {

using Roots = std::span<const Root>;
// Longest path text and name, in bytes.
inline constexpr std::size_t MAX_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 255;

struct Parsed {
  std::size_t root = 0;
  std::vector<std::string> names;  // below the root; empty for the root itself
};

struct Resolved {
  std::string path;  // absolute
  std::size_t root = 0;
};

struct NewTarget {
  std::string path;                  // where the new item goes
  std::vector<std::string> missing;  // parent folders to create, outermost first
  std::size_t root = 0;
};

enum class Parents { MustExist, MayCreate };

// One path component: refuses ".", "..", empty names, slashes, names over 255 bytes and control or
// text-direction characters (invalid_path).
ReplyResult<void> check_name(std::string_view name);

// Splits and checks the text and finds its root: absolute form ("/…"), home form ("~/…") or grant-name
// form ("<folder name>/…").
ReplyResult<Parsed> parse(Roots roots, std::string_view text);

// The root that holds an absolute path (deepest wins, then the earlier one), looking through links above
// the path's nearest existing ancestor when no root holds it as written.
ReplyResult<Parsed> grant_of(Roots roots, const std::string& absolute);

// An existing item, for reading: its canonical path (links followed) must lie in the root.
ReplyResult<Resolved> resolve_existing(Roots roots, std::string_view text);

// An existing item that will be changed: its folder is made canonical and must lie in the root; the item
// itself is not followed and must not be a link. Refuses with read_only when the item lies in a read-only
// root nested in the named one.
ReplyResult<Resolved> resolve_item(Roots roots, std::string_view text);

// A place for a new item, with the missing parent folders when they may be created. Refuses with exists
// when something is already there, and with read_only when the place lies in a read-only root.
ReplyResult<NewTarget> resolve_new(Roots roots, std::string_view text, Parents parents);

// Where something made at an absolute `path` would be, made canonical up to its nearest existing folder: a
// dangling link among the missing names is followed to where it points, as making an item through it would.
// Fails with ELOOP past 40 links, or with the error that keeps the place from being told.
framework::Result<std::string> landing(std::string path);

// A system error met while resolving, as not_found, permission_denied or os_error with `label`
// ("that path", "its folder", "that item").
ErrorReply io_failure(int error, std::string_view label);

// The short form "<root name>/<below>" of a path in a root; the last name for a path outside it.
std::string display_path(Roots roots, std::size_t root, std::string_view path);

std::string join_all(std::string_view base, std::span<const std::string> names);

// The text itself when it has at most `limit` characters, else its first `limit` characters and "…".
std::string shorten(std::string_view text, std::size_t limit);

// outside_grant naming the root names that the page may start a path with.
ErrorReply not_a_grant_name(Roots roots, std::string_view first);

// The root whose folder holds `path` most closely (deepest, then the earlier one); roots.size() when none.
std::size_t innermost_root(Roots roots, std::string_view path);

}  // namespace wexo_desktop::core::local_files::paths

namespace wexo_desktop::core::local_files {

// Refuses (read_only) a path text that lies in a folder shared read-only. The innermost root decides,
// whatever form names the path and whether or not a link leads there; the text's own refusals (as parse
// gives them) come first.
ReplyResult<void> require_writable(paths::Roots roots, std::string_view text);

// The read_only refusal for a root.
ErrorReply read_only(const Root& root);

}  // namespace wexo_desktop::core::local_files
