// restore: puts an item of the Trash back into a folder the chat may use, when the item was put in the
// Trash from one of the chat's folders.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "core/local_files/text.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using framework::fail;

const ErrorReply kNotInTrash{"invalid_path", "not a path in the Trash"};
const ErrorReply kGone{"not_found", "it's no longer in the Trash"};
const ErrorReply kOnlyTrash{"outside_grant", "only an item in the Trash can be put back"};
const ErrorReply kNotFromHere{"outside_grant",
                              "only an item put in the Trash from a folder Wexo can use can be put back"};

bool malformed(std::string_view trashed) {
  if (trashed.size() > MAX_TRASHED_BYTES || trashed.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= trashed.size()) {
    auto end = trashed.find('/', start);
    if (end == std::string_view::npos) end = trashed.size();
    if (trashed.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The parent folder of a path as given ("" for a lone relative name), and its last name; "." pieces do
// not count as names.
struct Split {
  std::optional<std::string> parent;
  std::string name;
};
Split split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : components(path))
    if (part != ".") parts.push_back(part);
  if (parts.empty()) return {};
  Split out;
  out.name = std::string(parts.back());
  parts.pop_back();
  std::string parent = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) parent += (i ? "/" : "") + std::string(parts[i]);
  out.parent = std::move(parent);
  return out;
}

bool from_roots(paths::Roots roots, const std::string& original) {
  return paths::innermost_root(roots, original) < roots.size();
}

}  // namespace

bool in_trash(const std::string& path, const std::string& home) {
  const auto parts = split(path);
  return parts.parent && !parts.parent->empty() && linux::trash_named(*parts.parent, home).has_value();
}

ReplyResult<ChangeResult> restore(paths::Roots roots, std::string_view trashed, std::string_view to,
                                  const std::string& home) {
  if (malformed(trashed)) return fail(kNotInTrash);
  // Whether the path lies in a Trash is read from its text before anything is looked at: every path
  // outside the Trash gets the one refusal, whether something is there or not.
  const auto parts = split(trashed);
  if (!parts.parent || parts.name.empty()) return fail(kNotInTrash);
  if (parts.parent->empty()) return fail(kOnlyTrash);
  auto trash = linux::trash_named(*parts.parent, home);
  if (!trash) return fail(kOnlyTrash);

  const auto files_path = join(trash->path, "files");
  auto files = framework::sys::open_at(AT_FDCWD, files_path, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                       RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!files) return fail(kGone);
  const auto st = framework::sys::stat_at(files->get(), parts.name, AT_SYMLINK_NOFOLLOW);
  if (!st) return fail(kGone);
  if (S_ISLNK(st->st_mode)) return fail(ErrorReply{"is_link", "that item is a link"});
  auto original = linux::original_path(*trash, parts.name);
  if (!original || !from_roots(roots, *original)) return fail(kNotFromHere);

  auto target = TRY(paths::resolve_new(roots, to, paths::Parents::MayCreate));
  ChangeResult result;
  TRY(make_missing(roots, target.root, target.missing, result.created));
  auto to_at = handles::open_parent(roots[target.root], target.path);
  if (!to_at) return fail(io_failure(to_at.error()));
  TRY(rename_exclusive(handles::At{std::move(*files), parts.name}, *to_at));
  linux::forget(*trash, parts.name);

  result.path = paths::display_path(roots, target.root, target.path);
  if (auto now = handles::status_at(*to_at); now && S_ISREG(now->st_mode)) {
    result.modified = modified_ms(*now);
    result.size = static_cast<std::uint64_t>(now->st_size);
  }
  return result;
}

}  // namespace wexo_desktop::core::local_files::ops
