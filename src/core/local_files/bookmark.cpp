/*
 * Turns a folder's identity (device, inode and, when known, birth time) into fixed-length
 * hexadecimal text, and parses that text back. It also reads the identity of an open handle
 * through statx. bookmark_text writes fields with put and from_bookmark reads them with take, in
 * the same order.
 */
#include "core/local_files/bookmark.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <vector>

#include "core/local_files/mod.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files {
namespace {

constexpr std::uint8_t TAG = 1;
constexpr std::size_t WITHOUT_BIRTH = 1 + 8 + 8;
// Without birth time the record is 17 bytes (34 hex characters); with it, 29 bytes (58
// characters).
constexpr std::size_t WITH_BIRTH = WITHOUT_BIRTH + 8 + 4;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Writes the most significant byte first. For example, 0x0102 with bytes = 2 appends 01 then 02.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Does no bounds check; from_bookmark's length test guarantees `in` holds every byte read.
std::uint64_t take(const std::vector<std::uint8_t>& in, std::size_t& at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[at++];
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string bookmark_text(const FolderId& id) {
  std::vector<std::uint8_t> bytes{TAG};
  put(bytes, id.device, 8);
  put(bytes, id.inode, 8);
  if (id.born) {
    put(bytes, static_cast<std::uint64_t>(id.born->seconds), 8);
    put(bytes, id.born->nanoseconds, 4);
  }
  return hex(bytes);
}

std::optional<FolderId> from_bookmark(std::string_view text) {
  // Only these two lengths pass, so text[i + 1] and bytes[0] are always in range below.
  if (text.size() != WITHOUT_BIRTH * 2 && text.size() != WITH_BIRTH * 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  if (bytes[0] != TAG) return std::nullopt;
  std::size_t at = 1;
  FolderId id;
  id.device = take(bytes, at, 8);
  id.inode = take(bytes, at, 8);
  if (bytes.size() == WITH_BIRTH) {
    FolderId::Birth born;
    born.seconds = static_cast<std::int64_t>(take(bytes, at, 8));
    born.nanoseconds = static_cast<std::uint32_t>(take(bytes, at, 4));
    id.born = born;
  }
  return id;
}

framework::Result<FolderId> folder_id(int fd) {
  auto st = TRY(framework::sys::status(fd, STATX_INO | STATX_BTIME));
  FolderId id;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  // Birth time is kept only when statx reports it in stx_mask. Without it, the identity has no
  // birth part and its text is the 34-character form.
  if (st.stx_mask & STATX_BTIME) id.born = FolderId::Birth{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  return id;
}

}  // namespace wexo_desktop::core::local_files
