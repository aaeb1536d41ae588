// The bookmark text of a grant on this platform: the identity of the folder the person picked, so a grant
// leads only to that folder. A folder found at the grant's path with another identity reads as missing.
//
// Text form: lowercase hexadecimal of one tag byte (1) then, each big-endian, the device (8 bytes), the
// inode (8 bytes) and, when the file system records it, the birth time in seconds (8 bytes, signed) and
// nanoseconds (4 bytes). Pure functions except folder_id; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/local_files/root.h"
#include "framework/result.h"

namespace wexo_desktop::core::local_files {

std::string bookmark_text(const FolderId& id);
// The identity in a bookmark text; nullopt for the empty text and for any text not made by bookmark_text
// (odd length, not hexadecimal, another tag or length).
std::optional<FolderId> from_bookmark(std::string_view text);
// The identity of the folder an open handle refers to (errno failures).
framework::Result<FolderId> folder_id(int fd);

}  // namespace wexo_desktop::core::local_files
