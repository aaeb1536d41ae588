// write: the content goes to a new file beside the target first (unnamed where the file system allows), so
// that neither a failed or killed write nor a failed replacement leaves a partial file or loses the old one.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/local_files/mod.h"
#include "core/local_files/ops.h"
#include "core/local_files/text.h"
#include "framework/new_file.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using framework::fail;

const ErrorReply kTooLarge{"too_large", "the file would be over 5 MB"};
const ErrorReply kNotAFile{"not_a_file", "only a file can be replaced"};
const ErrorReply kExistsAsk{
    "exists",
    "a file with that name is already there: pick another name, or call write_file again "
    "with replace: true to replace it (the person is asked, and the old file goes to the "
    "Trash)"};

// Hidden names of unfinished files, for file systems that cannot leave them unnamed.
framework::Result<std::string> temporary_name() {
  return ".wexo-" + TRY(framework::sys::random_hex(8)) + std::string(files::SAVING_SUFFIX);
}

// A new file in `folder` holding `content`, not yet in place.
ReplyResult<framework::NewFile> new_file(int folder, std::string_view content) {
  auto file = framework::NewFile::create(folder, temporary_name, files::SAVING_SUFFIX, FILE_MODE);
  if (!file) return fail(io_failure(file.error()));
  if (auto written = framework::sys::write_all(file->fd(), content); !written)
    return fail(io_failure(written.error()));
  return std::move(*file);
}

// Where the new file goes: its folder (opened for reading, so it can be synced), its name, and the old file
// when one is replaced.
struct Place {
  handles::At at;
  std::size_t root = 0;
  std::string path;
  bool replacing = false;
};

ReplyResult<Place> place_for(paths::Roots roots, std::string_view path, bool replace, ChangeResult& result) {
  auto target = paths::resolve_new(roots, path, paths::Parents::MayCreate);
  if (target) {
    TRY(make_missing(roots, target->root, target->missing, result.created));
    auto at = handles::open_parent_readable(roots[target->root], target->path);
    if (!at) return fail(io_failure(at.error()));
    return Place{std::move(*at), target->root, std::move(target->path), false};
  }
  if (target.error().code != "exists") return fail(std::move(target).error());
  if (!replace) return fail(kExistsAsk);
  auto old = TRY(paths::resolve_item(roots, path));
  auto at = handles::open_parent_readable(roots[old.root], old.path);
  if (!at) return fail(io_failure(at.error()));
  auto st = handles::status_at(*at);
  if (!st || !S_ISREG(st->st_mode)) return fail(kNotAFile);
  return Place{std::move(*at), old.root, std::move(old.path), true};
}

}  // namespace

ReplyResult<ChangeResult> write(paths::Roots roots, std::string_view path, std::string_view content,
                                bool replace, Trasher& trasher) {
  if (content.size() > MAX_WRITE_BYTES) return fail(kTooLarge);
  ChangeResult result;
  auto place = TRY(place_for(roots, path, replace, result));
  const int folder = place.at.folder.get();
  auto file = TRY(new_file(folder, content));
  if (auto synced = framework::sys::sync(file.fd()); !synced) return fail(io_failure(synced.error()));

  std::optional<std::string> replaced;
  if (place.replacing) replaced = TRY(trasher.trash(TrashItem{place.path, folder}));
  auto renamed = file.place(place.at.name, framework::Placing::keep_existing);
  if (!renamed) {
    // Someone took the name meanwhile: the old file goes back when it can; else it stays in the Trash.
    if (replaced) (void)trasher.put_back(*replaced, folder, place.at.name);
    return fail(io_failure(renamed.error()));
  }
  // The file is in place and on the disk: flushing the folder makes its name last, and a failure there
  // cannot undo the write.
  static_cast<void>(framework::sys::sync(folder));

  if (auto st = framework::sys::status(file.fd())) {
    result.modified = modified_ms(*st);
    result.size = static_cast<std::uint64_t>(st->st_size);
  }
  result.path = paths::display_path(roots, place.root, place.path);
  if (replaced) result.replaced = to_text(*replaced);
  return result;
}

}  // namespace wexo_desktop::core::local_files::ops
