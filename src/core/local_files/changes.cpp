// The operations that make, move and trash items: create_folder, move_item and trash, with the exclusive
// rename and the making of missing folders that write and restore use too.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "core/local_files/ops.h"
#include "core/local_files/text.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using framework::fail;

const ErrorReply kNotEmpty{"not_empty", "the folder isn't empty, so it was left as it is"};

// Whether the folder `name` in `folder` holds nothing but Finder files. A folder that cannot be opened or
// read (a file, say) does not count as empty.
bool empty_folder(int folder, const std::string& name) {
  auto opened = handles::open_beneath(folder, name, O_RDONLY | O_DIRECTORY);
  if (!opened) return false;
  auto entries = framework::sys::entries(opened->get());
  if (!entries) return false;
  for (const auto& entry : *entries)
    if (!is_finder_file(to_text(entry.name))) return false;
  return true;
}

// Whether anything, a link included, is at a checked path; a missing folder on the way means nothing is.
bool occupied(const Root& root, std::string_view path) {
  auto at = handles::open_parent(root, path);
  return at && handles::status_at(*at);
}

// Makes one folder at a checked path; Exists tells whether EEXIST is passed over when a folder is there.
enum class IfThere { PassFolder, Fail };
ReplyResult<bool> make_one(const Root& root, const std::string& path, IfThere if_there) {
  auto made = handles::make_folder(root, path);
  if (made) return true;
  if (made.error().errno_value() == EEXIST && if_there == IfThere::PassFolder) {
    auto at = handles::open_parent(root, path);
    if (at) {
      auto st = handles::status_at(*at);
      if (st && S_ISDIR(st->st_mode)) return false;
    }
  }
  return fail(io_failure(made.error()));
}

}  // namespace

ReplyResult<void> make_missing(paths::Roots roots, std::size_t root, const std::vector<std::string>& missing,
                               std::vector<std::string>& created) {
  for (const auto& folder : missing) {
    if (TRY(make_one(roots[root], folder, IfThere::PassFolder)))
      created.push_back(paths::display_path(roots, root, folder));
  }
  return {};
}

ReplyResult<void> rename_exclusive(const handles::At& source, const handles::At& target) {
  if (source.name.find('\0') != std::string::npos || target.name.find('\0') != std::string::npos)
    return fail(ErrorReply{"invalid_path", "a path holds NUL"});
  auto renamed = framework::sys::rename_at(source.folder.get(), source.name, target.folder.get(), target.name,
                                           RENAME_NOREPLACE);
  if (renamed) return {};
  if (renamed.error().errno_value() == EXDEV)
    return fail(ErrorReply{"cross_device", "moving to another disk isn't supported yet"});
  return fail(io_failure(renamed.error()));
}

ReplyResult<ChangeResult> create_folder(paths::Roots roots, std::string_view path) {
  auto target = TRY(paths::resolve_new(roots, path, paths::Parents::MayCreate));
  ChangeResult result;
  TRY(make_missing(roots, target.root, target.missing, result.created));
  TRY(make_one(roots[target.root], target.path, IfThere::Fail));
  result.path = paths::display_path(roots, target.root, target.path);
  result.created.push_back(result.path);
  return result;
}

ReplyResult<ChangeResult> move_item(paths::Roots roots, std::string_view from, std::string_view to,
                                    bool create_folders) {
  auto source = TRY(paths::resolve_item(roots, from));
  auto target = TRY(
      paths::resolve_new(roots, to, create_folders ? paths::Parents::MayCreate : paths::Parents::MustExist));
  if (is_within(target.path, source.path))
    return fail(ErrorReply{"invalid_request", "a folder can't move into itself"});
  const Root& source_root = roots[source.root];
  const Root& target_root = roots[target.root];
  if (occupied(target_root, target.path))
    return fail(ErrorReply{"exists", "something with that name is already there"});

  ChangeResult result;
  TRY(make_missing(roots, target.root, target.missing, result.created));
  auto from_at = handles::open_parent(source_root, source.path);
  if (!from_at) return fail(io_failure(from_at.error()));
  auto to_at = handles::open_parent(target_root, target.path);
  if (!to_at) return fail(io_failure(to_at.error()));
  TRY(rename_exclusive(*from_at, *to_at));

  result.path = paths::display_path(roots, target.root, target.path);
  result.from = paths::display_path(roots, source.root, source.path);
  if (auto st = handles::status_at(*to_at); st && S_ISREG(st->st_mode)) {
    result.modified = modified_ms(*st);
    result.size = static_cast<std::uint64_t>(st->st_size);
  }
  return result;
}

ReplyResult<ChangeResult> trash(paths::Roots roots, std::string_view path, bool if_empty, Trasher& trasher) {
  auto item = TRY(paths::resolve_item(roots, path));
  auto at = handles::open_parent(roots[item.root], item.path);
  if (!at) return fail(io_failure(at.error()));
  if (if_empty && !empty_folder(at->folder.get(), at->name)) return fail(kNotEmpty);
  ChangeResult result;
  result.path = paths::display_path(roots, item.root, item.path);
  result.trashed = to_text(TRY(trasher.trash(TrashItem{item.path, at->folder.get()})));
  return result;
}

}  // namespace wexo_desktop::core::local_files::ops
