// The embedded client files, packed (zstd) into the executable by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

struct EmbeddedFile {
  std::string_view path;  // relative to the bundle root, "/"-separated, no leading slash
  std::string_view mime;  // Content-Type to serve it with
  std::size_t offset;     // of its zstd frame in the blob
  std::size_t packed_size;
  std::size_t size;  // unpacked
};

// A read-only view of one packed bundle. Thread-safe.
class Assets {
 public:
  Assets(std::span<const EmbeddedFile> files, std::span<const std::uint8_t> blob,
         std::span<const std::string_view> script_hashes)
      : files_(files), blob_(blob), script_hashes_(script_hashes) {}

  // The entry for a path ("index.html", "app/main.js"); nullptr when the bundle has no such file.
  const EmbeddedFile* find(std::string_view path) const;
  // The unpacked content; nullopt for a missing file or a damaged frame.
  std::optional<std::vector<std::uint8_t>> read(std::string_view path) const;
  // CSP source expressions ("'sha256-…'") of the inline scripts of the bundle's HTML files.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;  // sorted by path
  std::span<const std::uint8_t> blob_;
  std::span<const std::string_view> script_hashes_;
};

}  // namespace framework
