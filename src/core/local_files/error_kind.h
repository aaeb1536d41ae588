// Short descriptions of file-system error kinds, one table for every message of the shared-folder code.
#pragma once

#include <string_view>

namespace wexo_desktop::core::local_files {

// The short description of an errno value ("not a directory", "permission denied"); "uncategorized error"
// for kinds without a text of their own. Any thread.
std::string_view kind_description(int error);

}  // namespace wexo_desktop::core::local_files
