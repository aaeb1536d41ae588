// local_command: one shell command line run in a sandbox inside a folder shared with the calling chat,
// with an optional undo copy of the folder made before the run and compared with it afterwards.
//
// local_command runs on the command's task and awaits run_command on the blocking pool; run_command
// blocks for the whole run (up to about 62 seconds plus the undo copy). No lock is taken: runs may overlap,
// each with its own temporary folder and undo copy. Failures are ErrorReply values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/command/sandbox.h"
#include "core/local_files/command/snapshot.h"
#include "core/local_files/mod.h"
#include "core/local_files/paths.h"
#include "core/local_files/read_only.h"
#include "error_reply.h"
#include "framework/app.h"
#include "framework/reader.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files::command {

inline constexpr std::size_t MAX_COMMAND_BYTES = 4000;
inline constexpr std::chrono::seconds COMMAND_LIMIT{60};
inline constexpr std::size_t MAX_LISTED_CHANGES = 200;
inline constexpr std::string_view TEMPORARY_PREFIX = "wexo-cmd-";

struct CommandRequest {
  std::string command;  // run as it came, never trimmed
  std::string cwd;      // a path inside the chat's shared folders
  bool write = false;
  bool network = false;
  bool snapshot = false;

  static const framework::reader::Record<CommandRequest>& record();
};

// One change as the page sees it.
struct ChangeEntry {
  std::string path;  // display path
  Change kind = Change::Added;
  std::optional<std::uint64_t> size;      // when the stamp shown is a file's
  std::optional<std::uint64_t> modified;  // milliseconds since 1970
};

struct CommandResult {
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t ms = 0;
  std::optional<std::string> snapshot;
  std::vector<ChangeEntry> changes;  // the first MAX_LISTED_CHANGES
  std::uint64_t more_changes = 0;
};

// Keys in the order the page reads them.
nlohmann::ordered_json to_json(const ChangeEntry& entry);
nlohmann::ordered_json to_json(const CommandResult& result);

// The per-run temporary folder "wexo-cmd-<token>" in the system temporary folder (TMPDIR, else /tmp),
// mode 0700, locked while it lives (in_use.h) and removed with everything in it when dropped. The first one
// made in a process first removes those whose runs are gone.
class TempFolder {
 public:
  // Fails with random_token's error, os_error "the command's temporary folder: <kind>" or "the temporary
  // folder: <kind>".
  static ReplyResult<TempFolder> create();
  TempFolder(TempFolder&&) noexcept = default;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }  // canonical
  int fd() const { return fd_.get(); }

 private:
  TempFolder(std::string path, framework::sys::Fd fd, framework::sys::Fd lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  std::string path_;
  framework::sys::Fd fd_;
  framework::sys::Fd lock_;  // released after the folder is removed
};

// Whether a name is that of a temporary folder: the prefix and a token.
bool is_temporary_name(std::string_view name);

// The path of every root, in order.
std::vector<std::string> root_paths(paths::Roots roots);

// An undo copy while its command runs.
struct UndoCopy {
  std::string folder;  // the copy folder in the snapshots folder
  Manifest manifest;
  framework::sys::Fd lock;  // held while the copy is in use (in_use.h)
};
// Makes the undo copy of the folder `folder` (open at `folder_fd`, in root `root`) before a command: the
// count, the snapshots folder, the copy folder, the clone or plain copy of "tree", the first record and the
// pruning. Fails with too_large, os_error texts or random_token's error; a copy that fails is removed.
ReplyResult<UndoCopy> make_undo_copy(paths::Roots roots, std::size_t root, const std::string& folder,
                                     int folder_fd, const std::string& snapshots,
                                     const std::optional<std::string>& chat);
// Compares the copy with the folder after the command and writes the final record; the comparison as
// found (paths as bytes) and the changes as recorded.
struct Finished {
  ChangeList found;
  std::vector<Recorded> changes;
};
ReplyResult<Finished> finish_undo_copy(UndoCopy& copy, int folder_fd);

// The command's work after its caller checks: request checks, the folder, the undo copy, the temporary
// folder, the sandboxed run, the comparison, the reply. Read-only folders stay read-only by identity: those
// of `roots` and the `moved` ones that the roots no longer show where they were recorded (scope_for). A run
// that writes refuses, before anything is made, a folder in or below a read-only one, and binds every
// read-only folder found below it read-only again; it fails with os_error when where one is can't be told.
// Blocking.
ReplyResult<CommandResult> run_command(paths::Roots roots, const CommandRequest& request,
                                       const std::string& snapshots, const std::optional<std::string>& chat,
                                       std::span<const ReadOnlyShare> moved = {});

// The command local_command: caller check, chat id, the chat's roots, the snapshots folder, then
// run_command on the blocking pool (os_error "the command did not finish" when it fails to). Call on a
// runtime worker.
ReplyResult<CommandResult> local_command(framework::App& app, const framework::Window& window,
                                         LocalFolders& state, const CommandRequest& request,
                                         const std::optional<std::string>& chat);

}  // namespace wexo_desktop::core::local_files::command
