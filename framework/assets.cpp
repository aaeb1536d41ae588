/*
 * Finds bundle entries by binary search over the path-sorted table and unpacks one zstd frame per
 * read. Any missing or inconsistent entry gives nullopt.
 */
#include "framework/assets.h"

#include <algorithm>

#include <zstd.h>

namespace framework {

const EmbeddedFile* Assets::find(std::string_view path) const {
  // lower_bound needs files_ sorted by path; if the table were unsorted, present files could be
  // reported as missing.
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), path,
                       [](const EmbeddedFile& file, std::string_view p) { return file.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> Assets::read(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (file == nullptr) return std::nullopt;
  // A table that points past the blob is as damaged as a bad frame.
  if (file->offset > blob_.size() || file->packed_size > blob_.size() - file->offset) return std::nullopt;

  std::vector<std::uint8_t> content(file->size);
  const std::size_t written =
      ZSTD_decompress(content.data(), content.size(), blob_.data() + file->offset, file->packed_size);
  // A frame that unpacks cleanly but to a size other than the table's is refused as well.
  if (ZSTD_isError(written) || written != file->size) return std::nullopt;
  return content;
}

}  // namespace framework
