// The folder sharing commands: list, add (picker, counting, large-folder confirmation), confirm, remove,
// set access and forget a chat. Each runs in its command's task on a runtime worker; the folder panel is
// shown on the main thread and counting runs on the blocking pool. No lock is held while either runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_files/mod.h"
#include "framework/app.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {

inline constexpr std::size_t COUNT_LIMIT = 50000;
inline constexpr std::chrono::seconds COUNT_BUDGET{2};
inline constexpr std::uint64_t LARGE_FOLDER_FILES = 10000;
inline constexpr std::chrono::seconds CONFIRM_WINDOW{600};

struct AddRequest {
  std::optional<std::string> start;
  std::optional<std::string> chat;
  std::optional<paths::Access> access;

  static const framework::reader::Record<AddRequest>& record();
};
struct ConfirmRequest {
  std::string token;

  static const framework::reader::Record<ConfirmRequest>& record();
};
struct RemoveRequest {
  std::string id;

  static const framework::reader::Record<RemoveRequest>& record();
};
struct AccessRequest {
  std::string id;
  paths::Access access = paths::Access::Suggest;

  static const framework::reader::Record<AccessRequest>& record();
};
struct ForgetRequest {
  std::string chat;

  static const framework::reader::Record<ForgetRequest>& record();
};

struct LargeFolder {
  std::string token;
  std::string name;
  std::uint64_t files = 0;
  bool more = false;
};

struct AddResult {
  std::optional<FolderItem> added;
  std::vector<FolderItem> folders;
  std::optional<LargeFolder> large;
};

nlohmann::ordered_json to_json(const FolderItem& item);
nlohmann::ordered_json to_json(const std::vector<FolderItem>& folders);
nlohmann::ordered_json to_json(const AddResult& result);

struct FileCount {
  std::uint64_t files = 0;
  bool cut_short = false;
};
// Counts regular files below a folder, skipping hidden entries and never following links; stops after
// `limit` entries or at the deadline. Blocking; any thread.
FileCount count_files(const std::string& folder, std::size_t limit,
                      std::chrono::steady_clock::time_point deadline);
// As above, below an open handle of the folder (O_PATH will do).
FileCount count_files(int folder, std::size_t limit, std::chrono::steady_clock::time_point deadline);

// The result for a list: the grant with `id` as "added" (null when none), every folder, the notice.
AddResult added(FolderList& list, const std::optional<std::string>& id, std::optional<LargeFolder> notice);

ReplyResult<std::vector<FolderItem>> folders_list(const framework::Window& window, LocalFolders& state);
ReplyResult<std::vector<FolderItem>> folders_remove(const framework::Window& window, LocalFolders& state,
                                                    const RemoveRequest& request);
ReplyResult<std::vector<FolderItem>> folders_set_access(const framework::Window& window, LocalFolders& state,
                                                        const AccessRequest& request);
ReplyResult<std::vector<FolderItem>> folders_forget_chat(const framework::Window& window, LocalFolders& state,
                                                         const ForgetRequest& request);
ReplyResult<AddResult> folders_confirm(const framework::Window& window, LocalFolders& state,
                                       const ConfirmRequest& request);
// Waits for the folder panel and the count; call from a runtime worker, never the main thread.
ReplyResult<AddResult> folders_add(const framework::AppPtr& app, const framework::WindowPtr& window,
                                   LocalFolders& state, const AddRequest& request);

}  // namespace wexo_desktop::core::local_files
