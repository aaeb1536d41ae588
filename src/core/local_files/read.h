// local_file_read: the whole content of one file in the folders a chat may use, up to 25 MiB. The item is
// looked up once below its shared folder, never through a link, as a handle that opens nothing; its kind
// comes from that handle, and only a regular file is then opened through it, for its size and bytes. A
// pipe, socket or device is never opened. Runs in its command's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_files/mod.h"
#include "core/local_files/paths.h"
#include "framework/ipc.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {

// The most local_file_read ever returns.
inline constexpr std::uint64_t READ_LIMIT = 25 * 1024 * 1024;

struct ReadRequest {
  std::string path;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> chat;

  static const framework::reader::Record<ReadRequest>& record();
};

// The caller check, the chat, the roots, then ops::read.
ReplyResult<framework::Bytes> local_file_read(const framework::Window& window, LocalFolders& state,
                                              const ReadRequest& request);

}  // namespace wexo_desktop::core::local_files

namespace wexo_desktop::core::local_files::ops {

// "the file is {} MB, over the {} MB Wexo reads", each size in whole MiB, a part of one counting whole.
std::string too_large_message(std::uint64_t size, std::uint64_t limit);

// The file's bytes, when it holds at most the smaller of `max_bytes` and READ_LIMIT. Refusals: the path's
// (paths.h), not_a_file for a folder or anything but a regular file, too_large for a larger file or one that
// grew past the limit while read (no more than limit + 1 bytes are ever read), else ops::io_failure of the
// open, status or read.
ReplyResult<framework::Bytes> read(paths::Roots roots, std::string_view path, std::uint64_t max_bytes);

}  // namespace wexo_desktop::core::local_files::ops
