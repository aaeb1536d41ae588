#include "core/local_files/read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/local_files/handles.h"
#include "core/local_files/ops.h"

namespace wexo_desktop::core::local_files {

namespace reader = framework::reader;

const reader::Record<ReadRequest>& ReadRequest::record() {
  static const reader::Record<ReadRequest> record{
      "ReadRequest",
      {reader::required("path", &ReadRequest::path), reader::required("maxBytes", &ReadRequest::max_bytes),
       reader::optional("chat", &ReadRequest::chat)}};
  return record;
}

ReplyResult<framework::Bytes> local_file_read(const framework::Window& window, LocalFolders& state,
                                              const ReadRequest& request) {
  TRY(main_window_page(window));
  if (request.chat) TRY(check_chat(*request.chat));
  const auto roots = TRY(roots_for(state, request.chat));
  return ops::read(roots, request.path, request.max_bytes);
}

}  // namespace wexo_desktop::core::local_files

namespace wexo_desktop::core::local_files::ops {

namespace {

using framework::fail;

constexpr std::uint64_t MIB = 1024 * 1024;

std::uint64_t whole_mib(std::uint64_t bytes) {
  return bytes / MIB + (bytes % MIB != 0 ? 1 : 0);
}

}  // namespace

std::string too_large_message(std::uint64_t size, std::uint64_t limit) {
  return "the file is " + std::to_string(whole_mib(size)) + " MB, over the " +
         std::to_string(whole_mib(limit)) + " MB Wexo reads";
}

ReplyResult<framework::Bytes> read(paths::Roots roots, std::string_view path, std::uint64_t max_bytes) {
  const auto resolved = TRY(paths::resolve_existing(roots, path));
  // The item is looked at through a handle that opens nothing: a pipe, a socket or a device is refused
  // unopened (a writer waiting on a pipe stays waiting). Only a regular file is opened, through that same
  // handle, so a link or pipe swapped in after the check is never opened either.
  auto item = handles::open_in(roots[resolved.root], resolved.path, O_PATH | O_NOFOLLOW);
  if (!item) return fail(io_failure(item.error()));
  struct stat st {};
  if (::fstat(item->get(), &st) != 0) return fail(io_failure(errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorReply{"not_a_file", "that's a folder: list it instead"});
  if (!S_ISREG(st.st_mode)) return fail(ErrorReply{"not_a_file", "that isn't a regular file"});
  auto file = framework::sys::reopen(item->get(), O_RDONLY | O_NOCTTY);
  if (!file) return fail(io_failure(file.error()));
  const std::uint64_t limit = std::min(max_bytes, READ_LIMIT);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return fail(ErrorReply{"too_large", too_large_message(size, limit)});

  // Sized for the file as it is, and one byte more to see growth; grown only when it grows while read.
  framework::Bytes bytes(static_cast<std::size_t>(size + 1));
  std::size_t filled = 0;
  for (;;) {
    auto got = framework::sys::read_into(
        file->get(), std::span(reinterpret_cast<char*>(bytes.data()) + filled, bytes.size() - filled));
    if (!got) return fail(io_failure(got.error()));
    filled += *got;
    if (filled < bytes.size() || bytes.size() > limit) break;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
  }
  if (filled > limit) return fail(ErrorReply{"too_large", "the file grew past the size Wexo reads"});
  bytes.resize(filled);
  return bytes;
}

}  // namespace wexo_desktop::core::local_files::ops
