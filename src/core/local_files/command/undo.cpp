/*
 * Undoes one recorded command under a process-wide lock: undo_command checks the snapshot id and
 * runs undo_locked, which keeps the snapshots folder open and the copy locked, reads the copy's
 * manifest and refuses a wrong id, another chat, a finished undo or an incomplete record. It
 * resolves the command's folder to its deepest root and opens it as a handle. A first pass over
 * the recorded changes checks everything and takes stamps; a second pass re-checks each item,
 * sends what is there to the Trash and copies the kept item back, then marks the manifest undone.
 * local_command_undo runs this on the blocking pool.
 */
#include "core/local_files/command/undo.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <exception>

#include "core/local_files/command/in_use.h"
#include "core/local_files/command/tree.h"
#include "core/local_files/error_kind.h"
#include "core/local_files/handles.h"
#include "core/local_files/text.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::command {
namespace {

namespace reader = framework::reader;
using framework::fail;
using framework::sys::Fd;

// One undo at a time in the whole process.
Slot<bool> UNDO_LOCK;

constexpr std::string_view LEFT_QUOTE = "\xE2\x80\x9C";
constexpr std::string_view RIGHT_QUOTE = "\xE2\x80\x9D";

ErrorReply left_the_grant() {
  return {"outside_grant", "The folder that command ran in isn't shared with this chat anymore."};
}

// The path is cut to `limit` by paths::shorten before the marks go around it.
std::string quoted(std::string_view path, std::size_t limit) {
  return std::string(LEFT_QUOTE) + paths::shorten(path, limit) + std::string(RIGHT_QUOTE);
}

ErrorReply not_put_back(std::string_view path, int error) {
  return {"os_error", quoted(path, 80) + " couldn't be put back: " + std::string(kind_description(error))};
}

// Opens the folder `rel` below the command's folder: links that stay inside are followed, a way out is
// EXDEV.
framework::Result<Fd> open_folder_below(int folder, std::string_view rel) {
  // An empty `rel` is the command's folder itself, opened as "."; RESOLVE_BENEATH turns any escape
  // into EXDEV, and RESOLVE_NO_MAGICLINKS also refuses magic links.
  return framework::sys::open_at(folder, rel.empty() ? std::string_view(".") : rel, O_PATH | O_DIRECTORY, 0,
                                 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// Where a recorded change lands: its folder below the command's folder, and its name there.
struct Target {
  std::string folder;
  std::string name;
};

// Splits on every '/', so "a/b/c" becomes folder "a/b" and name "c", and "c" alone gives an empty
// folder; every part, including an empty one from a doubled or edge slash, must pass
// paths::check_name.
ReplyResult<Target> target_of(const Recorded& change) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto cut = change.path.find('/', start);
    parts.push_back(change.path.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  for (const auto& part : parts) TRY(paths::check_name(part));
  Target target;
  target.name = std::move(parts.back());
  parts.pop_back();
  for (const auto& part : parts) target.folder = target.folder.empty() ? part : target.folder + "/" + part;
  return target;
}

ErrorReply folder_gone(const Recorded& change) {
  return {"not_found",
          "The folder of " + quoted(change.path, 120) + " isn't there anymore, so it can't be put back."};
}

ErrorReply leads_outside() {
  return {"outside_grant",
          "a folder in the way now leads outside the shared folder (through a link), so nothing was undone"};
}

ErrorReply copy_part_missing() {
  return {"not_found", "part of that command's undo copy is missing, so nothing was undone"};
}

// Refuses (read_only) acting on `name` in the open folder `parent` when that changes a read-only folder:
// `parent` is one or lies in one, or what is there (`present`) is one or holds one.
ReplyResult<void> leaves_read_only_alone(const ReadOnlySet& read_only_set, int parent, std::string_view name,
                                         bool present) {
  // With no read-only folders there is nothing to compare, so the handle's path is not even looked
  // up.
  if (read_only_set.empty()) return {};
  // The handle's current path is what is checked, so a folder moved since the command is judged
  // where it is now.
  auto at = framework::sys::path_of(parent);
  if (!at) return fail(paths::io_failure(at.error().errno_value(), "its folder"));
  TRY(read_only_set.may_change(*at));
  if (present) TRY(read_only_set.may_take_away(join(*at, name)));
  return {};
}

// The undo proper, under the lock.
ReplyResult<UndoResult> undo_locked(paths::Roots roots, const UndoRequest& request,
                                    const std::string& snapshots, const std::optional<std::string>& chat,
                                    ops::Trasher& trasher, std::span<const ReadOnlyShare> moved) {
  // The copy's manifest and kept tree both live in this folder; nothing is read through it until
  // the lock below is held.
  const auto copy = join(snapshots, request.snapshot);
  // Held to the end: no prune takes the copy away while it is read and put back.
  auto snapshots_folder = framework::sys::open(snapshots, O_PATH | O_DIRECTORY);
  if (!snapshots_folder) return fail(not_kept());
  const auto in_use = lock_folder(snapshots_folder->get(), request.snapshot);
  if (!in_use) return fail(not_kept());
  auto manifest = TRY(read_manifest(copy));
  if (manifest.id != request.snapshot) return fail(ErrorReply{"not_found", "not that command's undo copy"});
  // A manifest without a chat can be undone from any chat; one with a chat only from that same
  // chat.
  if (manifest.chat && (!chat || *chat != *manifest.chat))
    return fail(
        ErrorReply{"other_chat", "That command ran in another chat, so it can be undone only there."});
  if (manifest.undone) return fail(ErrorReply{"already_undone", "That command was already undone."});
  if (!manifest.finished || manifest.incomplete)
    return fail(ErrorReply{"cannot_undo",
                           "Wexo couldn't tell everything that command changed, so it can't undo it."});

  // The recorded folder is resolved again now, so a folder moved out of every root fails here
  // instead of being acted on.
  const auto folder_path = canonical(manifest.cwd);
  if (!folder_path) return fail(left_the_grant());
  const auto root = root_of(roots, *folder_path);
  if (!root) return fail(left_the_grant());
  if (!roots[*root].writable) return fail(read_only(roots[*root]));
  auto folder = handles::open_in(roots[*root], *folder_path, O_PATH | O_DIRECTORY);
  if (!folder) return fail(left_the_grant());
  // A failed open is not an error yet: only a change that needs the kept tree fails, in the check
  // below.
  auto tree = framework::sys::open(join(copy, TREE_FOLDER), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  // Read-only folders go by identity: the command may have moved one along with a writable folder.
  const ReadOnlySet read_only_set(roots, moved);

  // Every check before anything changes.
  std::vector<Target> targets;
  // Kept in the same order as manifest.changes, one per change, because changed_paths pairs them
  // by index.
  std::vector<std::optional<Stamp>> now;
  targets.reserve(manifest.changes.size());
  for (const auto& change : manifest.changes) {
    auto target = TRY(target_of(change));
    auto parent = open_folder_below(folder->get(), target.folder);
    // EXDEV from RESOLVE_BENEATH means a link now leads outside; every other failure is reported
    // as the folder being gone.
    if (!parent) return fail(parent.error().errno_value() == EXDEV ? leads_outside() : folder_gone(change));
    // An added item has nothing in the copy; every other change needs its item at the same
    // relative place in the kept tree.
    if (change.kind != Change::Added) {
      bool kept = false;
      if (tree) {
        auto kept_folder = framework::sys::open_beneath(tree->get(), target.folder, O_PATH | O_DIRECTORY);
        kept = kept_folder && status_of(kept_folder->get(), target.name);
      }
      if (!kept) return fail(copy_part_missing());
    }
    now.push_back(stamp_at(parent->get(), target.name));
    TRY(leaves_read_only_alone(read_only_set, parent->get(), target.name, now.back().has_value()));
    targets.push_back(std::move(target));
  }
  // Without force, every changed path is gathered first so one refusal names them all, up to five
  // then "n more".
  if (!request.force) {
    const auto changed = changed_paths(manifest.changes, now);
    if (!changed.empty()) return fail(changed_since_refusal(changed));
  }

  UndoResult result;
  // targets[i] matches manifest.changes[i]: the first pass pushed one target per change or
  // returned.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& change = manifest.changes[i];
    const auto& target = targets[i];
    // Reopened instead of reusing the first pass's handle, so a folder moved since the check fails
    // here.
    auto parent = open_folder_below(folder->get(), target.folder);
    if (!parent) return fail(not_put_back(change.path, parent.error().errno_value()));
    // Looked at again right before acting: an item changed since the check above is not thrown away.
    const auto present = stamp_at(parent->get(), target.name);
    if (!request.force && changed_since(change, present)) {
      const std::string path = change.path;
      return fail(changed_since_refusal(std::span(&path, 1)));
    }
    // And so is where the read-only folders are: a command may run meanwhile.
    TRY(leaves_read_only_alone(read_only_set, parent->get(), target.name, present.has_value()));
    // What is there goes to the Trash before the copy comes back, so copy_back always creates a
    // new item.
    if (present) {
      TRY(trasher.trash({join(*folder_path, change.path), parent->get()}));
      ++result.trashed;
    }
    if (change.kind != Change::Added) {
      // tree is open here: the first pass returned copy_part_missing for any non-added change when
      // it was not.
      auto kept = framework::sys::open_beneath(tree->get(), target.folder, O_PATH | O_DIRECTORY);
      if (!kept) return fail(not_put_back(change.path, kept.error().errno_value()));
      auto back = copy_back({kept->get(), target.name}, {parent->get(), target.name});
      if (!back) return fail(not_put_back(change.path, back.error().error));
      ++result.restored;
    }
  }
  // Set only after every change went through, so an undo that stops partway is not marked undone.
  manifest.undone = true;
  TRY(write_manifest(copy, manifest));
  return result;
}

}  // namespace

// The request needs "snapshot"; "force" may be left out and keeps its default.
const reader::Record<UndoRequest>& UndoRequest::record() {
  static const reader::Record<UndoRequest> record{"UndoRequest",
                                                  {reader::required("snapshot", &UndoRequest::snapshot),
                                                   reader::defaulted("force", &UndoRequest::force)}};
  return record;
}

nlohmann::ordered_json to_json(const UndoResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["restored"] = result.restored;
  j["trashed"] = result.trashed;
  return j;
}

std::optional<std::size_t> root_of(paths::Roots roots, std::string_view path) {
  std::optional<std::size_t> best;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!is_within(path, roots[i].path)) continue;
    const auto d = components(roots[i].path).size();
    // With `>=`, the last of equally deep roots wins; for roots "/home" and "/home/a", the path
    // "/home/a/x" goes to "/home/a", whose path has more components.
    if (!best || d >= depth) {
      best = i;
      depth = d;
    }
  }
  return best;
}

bool changed_since(const Recorded& recorded, const std::optional<Stamp>& now) {
  // An absent item counts as changed only when the command left one there; for example, a removed
  // item that is still gone is unchanged.
  if (!now) return recorded.after.has_value();
  return !recorded.after || as_recorded(*now) != *recorded.after;
}

std::vector<std::string> changed_paths(std::span<const Recorded> changes,
                                       std::span<const std::optional<Stamp>> now) {
  std::vector<std::string> out;
  // Stops at the shorter of the two spans, so extra entries in either are ignored.
  for (std::size_t i = 0; i < changes.size() && i < now.size(); ++i)
    if (changed_since(changes[i], now[i])) out.push_back(changes[i].path);
  return out;
}

std::vector<std::string> quoted_names(std::span<const std::string> paths, std::size_t at_most) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size() && i < at_most; ++i) out.push_back(quoted(paths[i], 80));
  // For seven paths and at_most 5: five quoted paths, then "2 more".
  if (paths.size() > at_most) out.push_back(std::to_string(paths.size() - at_most) + " more");
  return out;
}

ErrorReply changed_since_refusal(std::span<const std::string> paths) {
  const auto names = quoted_names(paths);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names join as "A, B and C": a comma between, " and " before the last.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return {"changed_since", text + ", changed after the command ran. Undo anyway?"};
}

ReplyResult<UndoResult> undo_command(paths::Roots roots, const UndoRequest& request,
                                     const std::string& snapshots, const std::optional<std::string>& chat,
                                     ops::Trasher& trasher, std::span<const ReadOnlyShare> moved) {
  // An ill-formed id is refused before the lock is taken.
  TRY(check_id(request.snapshot));
  // The lock's bool is not used; holding the lock is what keeps undos from overlapping.
  return UNDO_LOCK.use([&](bool&) -> ReplyResult<UndoResult> {
    return undo_locked(roots, request, snapshots, chat, trasher, moved);
  });
}

ReplyResult<UndoResult> local_command_undo(framework::App& app, const framework::Window& window,
                                           LocalFolders& state, const UndoRequest& request,
                                           const std::optional<std::string>& chat, ops::Trasher& trasher) {
  const auto run = TRY(run_setting(window, state, chat));
  try {
    return app.runtime()
        .spawn_blocking(
            [&] { return undo_command(run.scope.roots, request, run.snapshots, chat, trasher, run.scope.shares); })
        .get();
  } catch (const std::exception&) {
    return fail(ErrorReply{"os_error", "the undo did not finish"});
  }
}

}  // namespace wexo_desktop::core::local_files::command
