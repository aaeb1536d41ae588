// The two small types that path resolution and the grant store share.
#pragma once

#include <string>
#include <string_view>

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

// A shared folder that one chat may use now. Resolution names a root by its position in the list that
// roots_for gives.
struct Root {
  std::string id;
  std::string name;  // display name, unique within the list (case-insensitively for ASCII)
  std::string path;  // canonical absolute path of the folder as found now
  bool writable = false;
};

}  // namespace wexo_desktop::core::local_files
