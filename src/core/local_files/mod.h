// Shared local folders: the managed state and the grant store.
#pragma once

#include <mutex>

namespace wexo_desktop::core::local_files {

// Managed state: two separately locked slots, the shared-folder list (loaded on first use) and the one
// pending large-folder confirmation. Both empty at start.
class LocalFolders {
 public:
  LocalFolders() = default;
};

}  // namespace wexo_desktop::core::local_files
