// local_command_undo: puts a command's folder back as its undo copy had it. What the command added or
// changed goes to the Trash; what it changed or removed is copied back from the copy.
//
// Every check comes before anything is changed. The undo then acts through handles beneath the command's
// folder (a folder swapped for a link fails the item instead of leading outside), never writes over an
// item (what is there goes to the Trash first), and looks at each item once more right before acting on it,
// so that an item changed meanwhile is refused unless "force" is given.
//
// undo_command blocks (a blocking-pool thread) and holds the process-wide undo lock throughout: undos never
// overlap. A holder that ends by an exception breaks the lock, and every later undo answers os_error
// "busy". Failures are ErrorReply values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/command/snapshot.h"
#include "core/local_files/mod.h"
#include "core/local_files/ops.h"
#include "core/local_files/paths.h"
#include "core/local_files/read_only.h"
#include "error_reply.h"
#include "framework/app.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files::command {

struct UndoRequest {
  std::string snapshot;
  bool force = false;

  static const framework::reader::Record<UndoRequest>& record();
};

struct UndoResult {
  std::uint64_t restored = 0;
  std::uint64_t trashed = 0;
};
nlohmann::ordered_json to_json(const UndoResult& result);

// The root whose folder holds `path` most deeply (whole components, equal included; the last of equally
// deep ones); nullopt when none does.
std::optional<std::size_t> root_of(paths::Roots roots, std::string_view path);

// Whether an item changed after the command: `now` is its stamp now (none: it is not there).
bool changed_since(const Recorded& recorded, const std::optional<Stamp>& now);
// The paths of the changes that changed since, in order; `now` holds each change's stamp now.
std::vector<std::string> changed_paths(std::span<const Recorded> changes,
                                       std::span<const std::optional<Stamp>> now);
// The first `at_most` paths in quotation marks (cut to 80 characters), then "<n> more" when there are more.
std::vector<std::string> quoted_names(std::span<const std::string> paths, std::size_t at_most = 5);
// changed_since's refusal naming `paths`.
ErrorReply changed_since_refusal(std::span<const std::string> paths);

// The undo, after its caller checks. `snapshots` is the snapshots folder. Read-only folders stay as they
// are, by identity, as for run_command (`moved` as scope_for gives them): an undo that would change
// anything in one, or move one to the Trash inside a folder, is refused with read_only before anything
// changes.
ReplyResult<UndoResult> undo_command(paths::Roots roots, const UndoRequest& request,
                                     const std::string& snapshots, const std::optional<std::string>& chat,
                                     ops::Trasher& trasher, std::span<const ReadOnlyShare> moved = {});

// The command local_command_undo: caller check, chat id, the chat's roots, the snapshots folder, then
// undo_command on the blocking pool (os_error "the undo did not finish" when it fails to). Call on a
// runtime worker.
ReplyResult<UndoResult> local_command_undo(framework::App& app, const framework::Window& window,
                                           LocalFolders& state, const UndoRequest& request,
                                           const std::optional<std::string>& chat, ops::Trasher& trasher);

}  // namespace wexo_desktop::core::local_files::command
