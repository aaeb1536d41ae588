/*
 * Runs one shell command line in a sandbox inside a shared folder. run_command checks the request,
 * resolves the folder and opens it by handle, and may make an undo copy first. It then builds
 * read, write and deny mounts from handles held open for the run and runs the command with a
 * TempFolder that lives only for that block. When there is a copy, finish_undo_copy compares the
 * copy's tree with the folder afterwards and writes the manifest, and run_command turns the first
 * MAX_LISTED_CHANGES differences into ChangeEntry values. local_command only hands run_command to
 * the blocking pool.
 */
#include "core/local_files/command/command.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/local_files/command/in_use.h"
#include "core/local_files/command/tree.h"
#include "core/local_files/error_kind.h"
#include "core/local_files/handles.h"
#include "core/local_files/read_only.h"
#include "core/local_files/text.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::local_files::command {
namespace {

namespace reader = framework::reader;
using framework::fail;
using framework::sys::Fd;
using nlohmann::ordered_json;

// The reply text is the label, a colon and the kind of the errno, such as "the undo copy: <kind>".
ErrorReply kind_error(std::string_view label, int error) {
  return {"os_error", std::string(label) + ": " + std::string(kind_description(error))};
}

ErrorReply too_many_files() {
  return {"too_large", "That folder has too many files to keep an undo copy. Run it in a smaller folder."};
}
ErrorReply too_big() {
  return {"too_large",
          "That folder is too big to keep an undo copy on its disk. Run it in a smaller folder."};
}

// Both count limits become too_large replies, and only an Io failure reports its errno. The return
// after the switch also catches any value outside the three kinds.
ErrorReply copy_failure(const TreeError& error) {
  switch (error.kind) {
    case TreeError::Kind::TooManyEntries:
      return too_many_files();
    case TreeError::Kind::TooManyBytes:
      return too_big();
    case TreeError::Kind::Io:
      break;
  }
  return kind_error("the undo copy", error.error);
}

// mkdir -p with mode 0700 for every folder it makes.
ReplyResult<void> make_folders(const std::string& path) {
  // Each component is appended after a '/', so "a/b" tries "/a" and then "/a/b". An existing
  // folder gives EEXIST and is passed over.
  std::string at;
  for (auto part : components(path)) {
    at += '/';
    at += part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(kind_error("the undo copies' folder", errno));
  }
  // EEXIST also passes when a file holds the last name, so the final stat checks that the path
  // really is a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(kind_error("the undo copies' folder", errno));
  if (!S_ISDIR(st.st_mode)) return fail(kind_error("the undo copies' folder", ENOTDIR));
  return {};
}

std::string system_temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// With no slash the name is stamped directly in `folder`. Otherwise the parent is opened beneath
// `folder` and the last part is stamped there, so "a/b/c.txt" opens "a/b" and stamps "c.txt". A
// parent that can't be opened gives no stamp.
std::optional<Stamp> stamp_below(int folder, std::string_view rel) {
  const auto cut = rel.rfind('/');
  if (cut == std::string_view::npos) return stamp_at(folder, rel);
  auto parent = framework::sys::open_beneath(folder, rel.substr(0, cut), O_PATH | O_DIRECTORY);
  if (!parent) return std::nullopt;
  return stamp_at(parent->get(), rel.substr(cut + 1));
}

ChangeEntry entry_of(std::string path, Change kind, const std::optional<Stamp>& shown) {
  ChangeEntry entry{std::move(path), kind, std::nullopt, std::nullopt};
  if (shown) {
    if (shown->kind == Item::File) entry.size = shown->size;
    // Nanoseconds become milliseconds: 1500000000 ns gives 1500. A size is set only for a file's
    // stamp.
    if (shown->modified_ns) entry.modified = *shown->modified_ns / 1000000;
  }
  return entry;
}

}  // namespace

// command and cwd must be present. write, network and snapshot keep their struct defaults (false)
// when absent.
const reader::Record<CommandRequest>& CommandRequest::record() {
  static const reader::Record<CommandRequest> record{
      "CommandRequest",
      {reader::required("command", &CommandRequest::command), reader::required("cwd", &CommandRequest::cwd),
       reader::defaulted("write", &CommandRequest::write),
       reader::defaulted("network", &CommandRequest::network),
       reader::defaulted("snapshot", &CommandRequest::snapshot)}};
  return record;
}

ordered_json to_json(const ChangeEntry& entry) {
  ordered_json j = ordered_json::object();
  j["path"] = entry.path;
  j["kind"] = change_text(entry.kind);
  // A missing value is written as null, so every key is always present.
  j["size"] = entry.size ? ordered_json(*entry.size) : ordered_json(nullptr);
  j["modified"] = entry.modified ? ordered_json(*entry.modified) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const CommandResult& result) {
  ordered_json j = ordered_json::object();
  j["exitCode"] = result.exit_code ? ordered_json(*result.exit_code) : ordered_json(nullptr);
  j["timedOut"] = result.timed_out;
  j["stdout"] = result.stdout_text;
  j["stderr"] = result.stderr_text;
  j["truncated"] = result.truncated;
  j["ms"] = result.ms;
  j["snapshot"] = result.snapshot ? ordered_json(*result.snapshot) : ordered_json(nullptr);
  ordered_json changes = ordered_json::array();
  for (const auto& change : result.changes) changes.push_back(to_json(change));
  j["changes"] = std::move(changes);
  j["moreChanges"] = result.more_changes;
  return j;
}

ReplyResult<TempFolder> TempFolder::create() {
  // The token comes first, so a failing random_token returns before the sweep has run.
  const auto token = TRY(random_token());
  const auto parent = system_temporary_folder();
  // The first run of a start removes the folders of runs whose app was killed.
  static std::once_flag swept;
  std::call_once(swept, [&] { remove_abandoned(parent, is_temporary_name, Sweep::All); });
  const auto name = std::string(TEMPORARY_PREFIX) + token;
  const auto path = join(parent, name);
  // Locked for the run's life, which tells this folder from one left by a killed app.
  auto lock = [&]() -> framework::Result<Fd> {
    auto folder = TRY(framework::sys::open(parent, O_PATH | O_DIRECTORY));
    return make_locked_folder(folder.get(), name, 0700);
  }();
  if (!lock) return fail(kind_error("the command's temporary folder", lock.error().errno_value()));
  auto canonical = framework::sys::real_path(path);
  // The folder is removed by the path it was made at, because no canonical path is known.
  if (!canonical) {
    remove_tree(path);
    return fail(kind_error("the temporary folder", canonical.error().errno_value()));
  }
  // The handle that the sandbox binds: the folder made here, reached without any link.
  auto fd = framework::sys::open_at(AT_FDCWD, *canonical, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                    RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  // The canonical path is opened with no link allowed anywhere on it. A failure removes the folder
  // just made.
  if (!fd) {
    remove_tree(*canonical);
    return fail(kind_error("the temporary folder", fd.error().errno_value()));
  }
  // The lock handle moves in with the folder. Members are destroyed after the destructor body, so
  // the lock is released only once remove_tree has run.
  return TempFolder(std::move(*canonical), std::move(*fd), std::move(*lock));
}

bool is_temporary_name(std::string_view name) {
  // The name must start with the prefix and the rest must pass check_id, so "wexo-cmd-" on its own
  // or with a bad token is not matched.
  return name.starts_with(TEMPORARY_PREFIX) && check_id(name.substr(TEMPORARY_PREFIX.size()));
}

// A folder with an empty path removes nothing.
TempFolder::~TempFolder() {
  if (!path_.empty()) remove_tree(path_);
}

std::vector<std::string> root_paths(paths::Roots roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) out.push_back(root.path);
  return out;
}

ReplyResult<UndoCopy> make_undo_copy(paths::Roots roots, std::size_t root, const std::string& folder,
                                     int folder_fd, const std::string& snapshots,
                                     const std::optional<std::string>& chat) {
  // Counting happens before any folder is made, so an over-full tree fails without leaving
  // anything behind. The measured bytes decide the plain-copy case later.
  const auto measured = measure(folder_fd, MAX_COPY_ENTRIES);
  if (measured.over) return fail(too_many_files());
  TRY(make_folders(snapshots));
  const auto id = TRY(random_token());
  UndoCopy copy;
  copy.folder = join(snapshots, id);
  // Locked while the run uses it: no prune, in this process or another, takes it away meanwhile.
  auto lock = [&]() -> framework::Result<Fd> {
    auto parent = TRY(framework::sys::open(snapshots, O_PATH | O_DIRECTORY));
    return make_locked_folder(parent.get(), id, 0777);
  }();
  if (!lock) return fail(kind_error("the undo copy", lock.error().errno_value()));
  copy.lock = std::move(*lock);

  auto made = [&]() -> ReplyResult<void> {
    auto copy_fd = framework::sys::open(copy.folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!copy_fd) return fail(kind_error("the undo copy", copy_fd.error().errno_value()));
    const Place source{folder_fd, ""};
    const Place tree{copy_fd->get(), std::string(TREE_FOLDER)};
    // A clone is tried first with the entry limit and the default byte limit. Only when it answers
    // something other than Yes does the plain copy run, and only if the measured size fits
    // MAX_PLAIN_COPY_BYTES.
    auto cloned = clone_tree(source, tree, {MAX_COPY_ENTRIES, Limits{}.bytes});
    if (!cloned) return fail(copy_failure(cloned.error()));
    if (*cloned == Cloned::Yes) return {};
    // A plain copy costs disk space: the tree may grow while it is copied, so the limits hold throughout.
    if (measured.bytes > MAX_PLAIN_COPY_BYTES) return fail(too_big());
    auto copied = copy_tree(source, tree, {MAX_COPY_ENTRIES, MAX_PLAIN_COPY_BYTES});
    if (!copied) return fail(copy_failure(copied.error()));
    return {};
  }();
  // The manifest is written only once the tree exists. A failure in either step removes the whole
  // copy folder.
  if (made) {
    copy.manifest.id = id;
    copy.manifest.created = now_ms();
    copy.manifest.cwd = to_text(folder);
    copy.manifest.root = roots[root].id;
    copy.manifest.chat = chat;
    made = write_manifest(copy.folder, copy.manifest);
  }
  if (!made) {
    remove_tree(copy.folder);
    return fail(std::move(made).error());
  }
  // Pruning comes after this copy is locked, so the copy cannot be pruned by its own call.
  prune(snapshots);
  return copy;
}

ReplyResult<Finished> finish_undo_copy(UndoCopy& copy, int folder_fd) {
  Finished finished;
  // Without a readable tree the comparison is skipped and the result is marked incomplete.
  auto tree = framework::sys::open(join(copy.folder, TREE_FOLDER), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (tree) {
    diff(tree->get(), folder_fd, finished.found);
  } else {
    finished.found.incomplete = true;
  }
  finished.changes = recorded(finished.found);
  // The manifest records the changes, finished and the incomplete flag together in one write.
  copy.manifest.changes = finished.changes;
  copy.manifest.finished = true;
  copy.manifest.incomplete = finished.found.incomplete;
  TRY(write_manifest(copy.folder, copy.manifest));
  return finished;
}

ReplyResult<CommandResult> run_command(paths::Roots roots, const CommandRequest& request,
                                       const std::string& snapshots, const std::optional<std::string>& chat,
                                       std::span<const ReadOnlyShare> moved) {
  const auto& command = request.command;
  // Trimming is only for the emptiness check. The command itself runs untrimmed.
  if (framework::utf8::trim_white_space(command).empty())
    return fail(ErrorReply{"invalid_request", "the command is empty"});
  if (command.size() > MAX_COMMAND_BYTES)
    return fail(ErrorReply{"invalid_request", "the command is longer than 4000 bytes"});
  if (command.find('\0') != std::string::npos)
    return fail(ErrorReply{"invalid_request", "the command holds a NUL character"});
  // An undo copy has nothing to undo unless the command may write, so snapshot without write is
  // refused.
  if (request.snapshot && !request.write)
    return fail(ErrorReply{"invalid_request",
                           "an undo copy is only for a command that may change files (write: true)"});

  const auto resolved = TRY(paths::resolve_existing(roots, request.cwd));
  struct stat st {};
  if (::stat(resolved.path.c_str(), &st) != 0) return fail(paths::io_failure(errno, "that path"));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorReply{"not_a_folder", "a command runs in a folder, not a file"});
  const ReadOnlySet read_only_set(roots, moved);
  // Both write checks come before any copy or temporary folder is made.
  if (request.write) {
    TRY(require_writable(roots, request.cwd));
    TRY(read_only_set.may_change(request.cwd));
  }
  const Root& root = roots[resolved.root];
  // From here on the folder is the one found now: a link swapped in on the way fails instead.
  auto folder = handles::open_in(root, resolved.path, O_PATH | O_DIRECTORY);
  // A failure here is reported as an io failure on "that path".
  if (!folder) return fail(paths::io_failure(folder.error().errno_value(), "that path"));

  std::optional<UndoCopy> copy;
  // The copy is made before the run, so it holds the folder as it was.
  if (request.snapshot)
    copy = TRY(make_undo_copy(roots, resolved.root, resolved.path, folder->get(), snapshots, chat));

  std::optional<RunOutput> output;
  {
    // Inside this block the temporary folder and every mount handle close when the run ends,
    // before the comparison. A failing create returns here without removing an undo copy already
    // made.
    auto temporary = TRY(TempFolder::create());
    // The mounts refer to raw descriptors, so the Fd owners are kept here until the run is over.
    std::vector<Fd> handles;
    std::vector<Mount> read, write, deny;
    for (const auto& r : roots) {
      // A shared folder that is not where it was found is not shown.
      auto fd = handles::open_root(r);
      if (!fd) continue;
      read.push_back({r.path, fd->get()});
      handles.push_back(std::move(*fd));
    }
    if (request.write) {
      write.push_back({resolved.path, folder->get()});
      // Each read-only folder where it is now, found by identity, wherever a command before moved it.
      auto inside = read_only_set.inside(folder->get());
      // When the read-only folders can't be located, the undo copy is removed before failing.
      if (!inside) {
        if (copy) remove_tree(copy->folder);
        return fail(std::move(inside).error());
      }
      for (auto& found : *inside) {
        deny.push_back({found.path, found.folder.get()});
        handles.push_back(std::move(found.folder));
      }
    }
    // The temporary folder is bound by its handle as well as its path.
    const auto policy = profile(read, write, deny, {temporary.path(), temporary.fd()}, request.network);
    auto run = run_sandboxed(policy, command, resolved.path, temporary.path(), COMMAND_LIMIT);
    if (!run) {
      if (copy) remove_tree(copy->folder);
      return fail(std::move(run).error());
    }
    output = std::move(*run);
  }

  CommandResult result;
  result.exit_code = output->exit_code;
  result.timed_out = output->timed_out;
  result.stdout_text = std::move(output->stdout_text);
  result.stderr_text = std::move(output->stderr_text);
  result.truncated = output->truncated;
  result.ms = output->ms;
  // Without a copy the reply has a null snapshot and no changes.
  if (!copy) return result;

  auto finished = TRY(finish_undo_copy(*copy, folder->get()));
  result.snapshot = copy->manifest.id;
  // With 250 differences, 200 are listed and more_changes is 50.
  const auto listed = std::min(finished.found.entries.size(), MAX_LISTED_CHANGES);
  result.more_changes = finished.found.entries.size() - listed;
  // The copy's tree is opened once for all removed items. If it fails, those items are listed
  // without size or time.
  auto tree = framework::sys::open(join(copy->folder, TREE_FOLDER), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& found = finished.found.entries[i];
    const auto display = paths::display_path(roots, resolved.root, join(resolved.path, found.path));
    // Items that are not removed are shown as they are after the run.
    std::optional<Stamp> shown = found.after;
    // A removed item is shown as it was before the command, from the copy.
    if (found.change == Change::Removed) shown = tree ? stamp_below(tree->get(), found.path) : std::nullopt;
    result.changes.push_back(entry_of(display, found.change, shown));
  }
  return result;
}

ReplyResult<CommandResult> local_command(framework::App& app, const framework::Window& window,
                                         LocalFolders& state, const CommandRequest& request,
                                         const std::optional<std::string>& chat) {
  const auto run = TRY(run_setting(window, state, chat));
  // An exception thrown from the blocking task or from waiting on it becomes the os_error reply
  // instead of propagating.
  try {
    return app.runtime()
        .spawn_blocking([&] { return run_command(run.scope.roots, request, run.snapshots, chat, run.scope.shares); })
        .get();
  } catch (const std::exception&) {
    return fail(ErrorReply{"os_error", "the command did not finish"});
  }
}

}  // namespace wexo_desktop::core::local_files::command
