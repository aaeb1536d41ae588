// Start-folder resolution: turns a hint such as "my Documents folder", "~/Projects/site" or "site" into one
// existing folder inside the home folder that may be shared. Never fails loudly: a hint that leads nowhere
// gives no folder. Reads the file system afresh on each call; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/local_files/mod.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {

inline constexpr std::size_t MAX_START_BYTES = 1024;

struct StartRequest {
  std::string start;

  static const framework::reader::Record<StartRequest>& record();
};

// How a folder is shown: its name, a short form ("~/Documents/x", "iCloud Drive/Notes") and its path.
struct StartFolder {
  std::string name;
  std::string shown;
  std::string path;
};

// The folders behind the keywords: the XDG user folders where user-dirs.dirs names them, else
// Documents, Desktop and Downloads in the home folder.
struct NamedFolders {
  std::string documents;
  std::string desktop;
  std::string downloads;
  // Reads <config_dir>/user-dirs.dirs.
  static NamedFolders of(const std::string& home, const std::string& config_dir);
  // The same with g_get_user_config_dir().
  static NamedFolders of_user(const std::string& home);
};

// The folder a hint names, or nullopt. `home` is canonical.
std::optional<std::string> resolve_start(std::string_view text, const std::string& home,
                                         std::span<const std::string> app_folders, const NamedFolders& named);
// The folder a candidate path leads to when it may be offered: an existing folder inside the home folder
// (not the home folder itself) that risky accepts, spelled as on disk.
std::optional<std::string> start_candidate(const std::string& home, std::span<const std::string> app_folders,
                                           const std::string& candidate);
// The relative path respelled component by component as on disk (exact name first, else the first entry
// equal without case); components that match nothing stay as they are.
std::string match_case(const std::string& base, std::string_view relative);
std::string icloud_drive(const std::string& home);
StartFolder start_folder(const std::string& folder, const std::string& home);

// The command body: caller check, the length limit, then the resolved folder or nullopt.
ReplyResult<std::optional<StartFolder>> folders_start(const framework::Window& window, const Places& places,
                                                      std::string_view start);

}  // namespace wexo_desktop::core::local_files
