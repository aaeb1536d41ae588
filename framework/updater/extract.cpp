/*
 * Unpacks a zstd-compressed tar held in memory into a folder given as a descriptor, loading
 * libarchive at run time on first use. extract runs libarchive's header loop and hands each entry
 * to an Unpacker, which checks the entry's path, mode and type, makes missing parent folders
 * through handles opened beneath the root, and writes folders, files, hard links and symbolic
 * links. Folders are made 0700 while unpacking and their permissions are recorded; finish applies
 * them, deepest path first, and must run after the last entry. A failing entry stops the loop and
 * leaves what was written so far.
 */
#include "framework/updater/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/library.h"
#include "framework/sys.h"

namespace framework::updater {
namespace {

using sys::Fd;

// libarchive, opened by the first update unpacked (framework/library.h).
struct Archive {
  // Each pointer has the exact type of the libarchive function it is filled from, so every call
  // through it is checked against libarchive's own declaration.
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_mode) entry_mode = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_size) entry_size = nullptr;
  decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&archive_entry_symlink) entry_symlink = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_read_data_block) read_data_block = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_open_memory) read_open_memory = nullptr;
  decltype(&archive_read_support_filter_zstd) read_support_filter_zstd = nullptr;
  decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
};

// The first symbol that cannot be found turns the whole result into a failure, so an Archive that
// is returned has every pointer filled.
Result<Archive> load_archive() {
  const auto library = TRY(Library::open("libarchive.so.13"));
  Archive api;
  TRY(library.find(api.entry_filetype, "archive_entry_filetype"));
  TRY(library.find(api.entry_hardlink, "archive_entry_hardlink"));
  TRY(library.find(api.entry_mode, "archive_entry_mode"));
  TRY(library.find(api.entry_pathname, "archive_entry_pathname"));
  TRY(library.find(api.entry_size, "archive_entry_size"));
  TRY(library.find(api.entry_size_is_set, "archive_entry_size_is_set"));
  TRY(library.find(api.entry_symlink, "archive_entry_symlink"));
  TRY(library.find(api.error_string, "archive_error_string"));
  TRY(library.find(api.read_data_block, "archive_read_data_block"));
  TRY(library.find(api.read_free, "archive_read_free"));
  TRY(library.find(api.read_new, "archive_read_new"));
  TRY(library.find(api.read_next_header, "archive_read_next_header"));
  TRY(library.find(api.read_open_memory, "archive_read_open_memory"));
  TRY(library.find(api.read_support_filter_zstd, "archive_read_support_filter_zstd"));
  TRY(library.find(api.read_support_format_tar, "archive_read_support_format_tar"));
  return api;
}

// A function-local static: load_archive runs on the first call only, and its success or failure is
// kept for the rest of the process; C++ makes that first initialization thread-safe.
const Result<Archive>& loaded_archive() {
  static const Result<Archive> api = load_archive();
  return api;
}

// Used once extract has found the library there.
const Archive& libarchive() {
  return *loaded_archive();
}

struct ArchiveDeleter {
  // read_free releases what read_new made; the unique_ptr in extract calls it on every return
  // path, failures included.
  void operator()(archive* a) const { libarchive().read_free(a); }
};

// For example, refused("a set-id file", "bin/x") gives "the update holds a set-id file: bin/x".
Error refused(std::string_view why, std::string_view path) {
  return Error("the update holds " + std::string(why) + ": " + std::string(path));
}

// A path's components without "." and empty ones; none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  // An absolute path is refused rather than made relative.
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto at = path.find('/');
    auto part = path.substr(0, at);
    // Any ".." fails, even one that would not climb out: "a/../b" gives none, while "./a//b/"
    // gives ["a", "b"] and "" gives an empty list.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return parts;
}

// Rejoins the first `count` components with single slashes; a count of 0 gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A link target stays inside when it is relative and its ".." components all come first, no more of them
// than the link's folder is deep: the folders above the link are real folders (nothing is written through
// a link), and what follows only descends.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  // For a link at "a/b/l" the depth is 2: "../../x" passes, while "../../../x" (too many ups) and
  // "x/../y" (an up after descending) fail.
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool descended = false;
  while (!target.empty()) {
    auto at = target.find('/');
    auto part = target.substr(0, at);
    if (part == "..") {
      if (descended || ++ups > depth) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (at == std::string_view::npos) break;
    target.remove_prefix(at + 1);
  }
  return true;
}

// Holds the reader and the root folder's descriptor, owning neither, and records folder
// permissions by relative path for finish.
class Unpacker {
 public:
  Unpacker(archive* a, int root) : archive_(a), root_(root) {}

  Result<void> entry(archive_entry* e) {
    const char* raw = libarchive().entry_pathname(e);
    if (raw == nullptr) return fail(Error("the update holds an entry without a name"));
    const std::string_view path = raw;
    auto parts = components(path);
    // components returns none for two reasons; the message tells them apart by the leading slash.
    if (!parts) return fail(refused(path.starts_with('/') ? "an absolute path" : "a path with ..", path));
    if (parts->empty()) return {};  // the folder itself
    const mode_t mode = libarchive().entry_mode(e);
    if ((mode & (S_ISUID | S_ISGID)) != 0) return fail(refused("a set-id file", path));
    // Only the nine permission bits are kept, which drops the sticky bit.
    const mode_t permissions = mode & 0777;
    const std::string name = parts->back();
    // The parent is opened, and made when missing, before the type is looked at, so every kind of
    // entry is created relative to a handle rather than through a path string.
    auto parent = TRY(folder(*parts, parts->size() - 1, path));

    // A hard-link entry is handled here, whatever file type it reports.
    if (const char* hardlink = libarchive().entry_hardlink(e))
      return link(parent.get(), name, hardlink, path);
    switch (libarchive().entry_filetype(e)) {
      case AE_IFDIR:
        // The full relative path is passed so the permissions are stored under the same key that
        // folder uses for the folders it makes.
        return make_folder(parent.get(), name, join(*parts, parts->size()), permissions, path);
      case AE_IFREG: {
        // The size is required because write_file sets the file to exactly that length.
        if (libarchive().entry_size_is_set(e) == 0 || libarchive().entry_size(e) < 0)
          return fail(refused("a file without a size", path));
        return write_file(parent.get(), name, libarchive().entry_size(e), permissions, path);
      }
      case AE_IFLNK: {
        const char* target = libarchive().entry_symlink(e);
        // The link's folder depth is its component count minus one, such as 2 for "a/b/l".
        if (target == nullptr || !link_stays_inside(target, parts->size() - 1))
          return fail(refused("a link that leads out", path));
        // An existing name makes this fail with EEXIST, reported as one path twice.
        if (::symlinkat(target, parent.get(), name.c_str()) != 0) return fail(write_error(path, errno));
        return {};
      }
      default:
        return fail(refused("a device or other special file", path));
    }
  }

  // Folders get their own permissions last, so a read-only folder can still be filled.
  Result<void> finish() {
    // Longer paths first puts each folder before its parents, since a child's path extends its
    // parent's; a parent therefore stays searchable until everything below it has been reopened
    // and changed.
    std::vector<std::pair<std::string, mode_t>> deepest_first(folder_modes_.begin(), folder_modes_.end());
    std::sort(deepest_first.begin(), deepest_first.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [path, permissions] : deepest_first) {
      // Each folder is reopened from the root by its path, never through a link.
      auto fd = TRY(sys::open_beneath(root_, path, O_RDONLY | O_DIRECTORY));
      if (::fchmod(fd.get(), permissions) != 0) return fail(write_error(path, errno));
    }
    return {};
  }

 private:
  // EEXIST comes from O_EXCL, mkdirat or linkat meeting a name an earlier entry already made.
  static Error write_error(std::string_view path, int error) {
    if (error == EEXIST) return refused("one path twice", path);
    // A folder on the way that is a link (or a file) is never entered.
    if (error == ELOOP || error == ENOTDIR) return refused("a path through a link or a file", path);
    return Error::from_errno("the update cannot be unpacked: " + std::string(path), error);
  }

  // The folder made of the first `count` components, made when missing; failures name the entry `path`.
  // Nothing is opened through a link: a folder that is a link fails (ELOOP).
  Result<Fd> folder(const std::vector<std::string>& parts, std::size_t count, std::string_view path) {
    // The common case: the whole folder exists already.
    auto opened = sys::open_beneath(root_, join(parts, count), O_RDONLY | O_DIRECTORY);
    if (opened) return opened;
    if (opened.error().errno_value() != ENOENT) return fail(write_error(path, opened.error().errno_value()));
    // Otherwise the walk starts at the root and goes one component at a time, making what is
    // missing.
    auto current = TRY(sys::open_beneath(root_, "", O_RDONLY | O_DIRECTORY));
    for (std::size_t i = 0; i < count; ++i) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0700) == 0) {
        folder_modes_.emplace(join(parts, i + 1), 0755);  // a folder without an entry of its own (yet)
      } else if (errno != EEXIST) {
        return fail(write_error(path, errno));
      }
      // Each step is opened beneath the previous handle, so a component that is a link is not
      // entered.
      auto next = sys::open_beneath(current.get(), parts[i], O_RDONLY | O_DIRECTORY);
      if (!next) return fail(write_error(path, next.error().errno_value()));
      current = std::move(*next);
    }
    return current;
  }

  Result<void> make_folder(int parent, const std::string& name, std::string rel, mode_t permissions,
                           std::string_view path) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      // Made already on the way to an earlier entry; anything else of that name is a clash.
      struct stat st;
      if (errno != EEXIST || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        return fail(write_error(path, EEXIST));
    }
    // This replaces the 0755 recorded when the folder was made on the way, so "a/b/f" followed by
    // an entry "a/" with 0750 ends with 0750 on "a".
    folder_modes_[std::move(rel)] = permissions;
    return {};
  }

  // Writes each data block at its offset; the holes of a sparse entry between and after them are left
  // unwritten, and the file is then cut or extended to the entry's size.
  Result<void> write_file(int parent, const std::string& name, la_int64_t length, mode_t permissions,
                          std::string_view path) {
    // O_EXCL fails on any existing name, a link included, so nothing earlier is overwritten or
    // written through; the file stays 0600 until its permissions are set at the end.
    auto opened = sys::open_beneath(parent, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!opened) return fail(write_error(path, opened.error().errno_value()));
    Fd file = std::move(*opened);
    const void* block;
    std::size_t size;
    la_int64_t offset;
    for (;;) {
      // Each call gives the next block and its offset in the file; a sparse entry skips offsets
      // between blocks.
      const int r = libarchive().read_data_block(archive_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK)
        return fail(
            Error("the update cannot be unpacked: " + std::string(libarchive().error_string(archive_))));
      // The sum is done in 64 bits after the sign test: with a length of 100, a block of 20 at
      // offset 90 ends at 110 and is refused.
      if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(length))
        return fail(refused("data past a file's size", path));
      const auto* p = static_cast<const char*>(block);
      auto at = static_cast<off_t>(offset);
      // pwrite may write fewer bytes than asked; the loop advances and writes the rest.
      while (size > 0) {
        const ssize_t n = ::pwrite(file.get(), p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(write_error(path, errno));
        p += n;
        at += n;
        size -= static_cast<std::size_t>(n);
      }
    }
    // Every block ends at or before `length`, so this only extends the file, zero-filling a
    // trailing hole: a 1 MiB entry whose last block ends at 4096 grows to 1 MiB.
    if (::ftruncate(file.get(), static_cast<off_t>(length)) != 0) return fail(write_error(path, errno));
    if (::fchmod(file.get(), permissions) != 0) return fail(write_error(path, errno));
    return {};
  }

  // The target is a path in the archive, resolved from the root and not from the link's folder.
  Result<void> link(int parent, const std::string& name, std::string_view target, std::string_view path) {
    auto parts = components(target);
    if (!parts || parts->empty()) return fail(refused("a link that leads out", path));
    // The target's folders are opened, or made, beneath the root; the target must then be a
    // regular file already there, not a link or folder.
    auto target_folder = TRY(folder(*parts, parts->size() - 1, path));
    struct stat st;
    if (::fstatat(target_folder.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      return fail(refused("a link to nothing it unpacked", path));
    if (::linkat(target_folder.get(), parts->back().c_str(), parent, name.c_str(), 0) != 0)
      return fail(write_error(path, errno));
    return {};
  }

  archive* archive_;
  int root_;
  // Relative path of each folder made or unpacked, mapped to the permissions finish gives it.
  std::map<std::string, mode_t> folder_modes_;
};

}  // namespace

// Entries are handled one at a time in archive order, each written before the next header is read.
Result<void> extract(std::span<const std::uint8_t> bytes, int dir, const std::function<void()>& on_entry) {
  // A failed load is kept, so every later call fails with the same message.
  if (!loaded_archive())
    return fail(Error("the update cannot be unpacked: " + loaded_archive().error().message));
  std::unique_ptr<archive, ArchiveDeleter> a(libarchive().read_new());
  if (!a) return fail(Error("the update cannot be unpacked: out of memory"));
  libarchive().read_support_filter_zstd(a.get());
  libarchive().read_support_format_tar(a.get());
  // libarchive reads straight from `bytes`, which must stay alive until the reader is freed on
  // return.
  if (libarchive().read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(Error("the update cannot be unpacked: " + std::string(libarchive().error_string(a.get()))));
  Unpacker unpacker(a.get(), dir);
  for (;;) {
    archive_entry* e = nullptr;
    const int r = libarchive().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still lets the entry be unpacked; any other status ends the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(Error("the update cannot be unpacked: " + std::string(libarchive().error_string(a.get()))));
    TRY(unpacker.entry(e));
    // Runs only after the entry has been written.
    if (on_entry) on_entry();
  }
  // Reached only when every entry succeeded; after an earlier failure the folders stay 0700.
  return unpacker.finish();
}

}  // namespace framework::updater
