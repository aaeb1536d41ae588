// The small types that path resolution and the grant store share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/reader.h"

namespace wexo_desktop::core::local_files::paths {

// read: the page may look inside a folder but change nothing; suggest: it may also change files.
enum class Access { Read, Suggest };

// "read" or "suggest".
std::string_view access_text(Access access);
// Reads "read" / "suggest", or the one-key object {"read": null} / {"suggest": null}.
framework::Result<Access> read_member(const nlohmann::json& value, Access*);

}  // namespace wexo_desktop::core::local_files::paths

namespace wexo_desktop::core::local_files {

// Which folder a grant leads to: the file system's device, the folder's inode and, where the file system
// records it, the folder's birth time. A folder put in the place of another, even under the same name,
// has another identity; one moved away and back keeps its own.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  struct Birth {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const Birth&) const = default;
  };
  std::optional<Birth> born;

  bool operator==(const FolderId&) const = default;
};

// A shared folder that one chat may use now. Resolution names a root by its position in the list that
// roots_for gives.
struct Root {
  Root() = default;
  Root(std::string id_, std::string name_, std::string path_, bool writable_,
       std::optional<FolderId> folder_ = std::nullopt)
      : id(std::move(id_)),
        name(std::move(name_)),
        path(std::move(path_)),
        writable(writable_),
        folder(std::move(folder_)) {}

  std::string id;
  std::string name;  // display name, unique within the list (case-insensitively for ASCII)
  std::string path;  // canonical absolute path of the folder as found now
  bool writable = false;
  // The folder found there; the handle helpers open nothing else at `path`. Unset only in tests that make
  // roots by hand.
  std::optional<FolderId> folder;
};

}  // namespace wexo_desktop::core::local_files
