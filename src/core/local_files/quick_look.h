// local_quick_look: shows one to ten items of the folders a chat may use in the previewer
// (linux/quick_look.h). Runs in its command's task; every path is resolved before anything is shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/local_files/mod.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {

inline constexpr std::size_t MAX_PREVIEWED = 10;

struct QuickLookRequest {
  std::vector<std::string> paths;

  static const framework::reader::Record<QuickLookRequest>& record();
};

// The caller check, the chat, the roots, 1 to 10 paths (invalid_request "the previewer takes 1 to 10
// files"), each path resolved in order (the first refusal is returned and nothing is shown), then the
// previewer with the canonical paths. Blocks while the previewer service answers; not on the main thread.
ReplyResult<void> local_quick_look(const framework::Window& window, LocalFolders& state,
                                   const QuickLookRequest& request, const std::optional<std::string>& chat);

}  // namespace wexo_desktop::core::local_files
