/*
 * Moves items into a freedesktop-style Trash and reads back what a Trash records. Trash::trash
 * stats the item through its folder's handle, tries the home Trash when it sits on the same
 * device, and on EXDEV falls back to the Trash at the top of the item's volume. open_trash and
 * own_folder open both Trash subfolders as handles checked for owner. move_into then reserves a
 * name by creating the .trashinfo record exclusively before renaming the item under that name.
 * trash_named, original_path and forget work from a Trash path for restoring. put_back renames the
 * item out and then drops its record.
 */
#include "core/local_files/linux/trash.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "core/local_files/text.h"
#include "framework/hex.h"
#include "framework/sys.h"
#include "framework/url/url.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::local_files::linux {
namespace {

using framework::fail;
using framework::sys::Fd;
using framework::sys::open_beneath;

// Names stem.2.ext to stem.1000.ext; past them, a few tries of names with 64 random bits.
constexpr unsigned kNumberedNames = 1000;
// Random names are tried only after all the numbered ones, which bounds move_into to 1016 tries in
// all.
constexpr unsigned kRandomNames = 16;
constexpr std::size_t kMaxName = 255;
// Records larger than this are never read by original_path.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr mode_t kTrashMode = 0700;
constexpr mode_t kRecordMode = 0600;

ErrorReply trash_failed() {
  return {"trash_failed", std::string(wexo_desktop_native::THE_SYSTEM) + " couldn't move it to the Trash"};
}

// An Error that carries only an errno and an empty message.
framework::Error sys_error(int number) {
  return framework::Error::from_errno("", number);
}

std::string uid_text() {
  return std::to_string(::getuid());
}

std::string parent_path(std::string_view path) {
  auto parts = components(path);
  // When no pieces are left to join, the answer is "/", so the parent of a top-level item is the
  // root folder.
  if (parts.empty()) return "/";
  parts.pop_back();
  std::string out;
  for (auto part : parts) out = join(out, part);
  return out.empty() ? "/" : out;
}

// The top folder of the volume that holds the canonical folder `folder`.
std::optional<std::string> volume_top(std::string folder) {
  // Climbs one piece at a time. For example, "/mnt/usb/docs" gives "/mnt/usb" when that is a mount
  // root. "/" ends the climb with nullopt when is_mount_root does not hold for it.
  for (;;) {
    if (framework::sys::is_mount_root(folder)) return folder;
    if (folder == "/") return std::nullopt;
    folder = parent_path(folder);
  }
}

// Opens a canonical folder path without following any link.
framework::Result<Fd> open_folder(const std::string& path) {
  // RESOLVE_NO_SYMLINKS fails the open when any piece of the path is a link, not only the last
  // one, so the path must already be canonical.
  return framework::sys::open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                 RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// Makes the folder `name` in `dir` unless it is there, and opens it: it must be a folder (not a link) of
// this user.
framework::Result<Fd> own_folder(int dir, std::string_view name) {
  auto made = framework::sys::make_dir_at(dir, name, kTrashMode);
  // EEXIST is accepted so an existing Trash folder is reused. The checks below then decide whether
  // it may be used.
  if (!made && made.error().errno_value() != EEXIST) return fail(std::move(made).error());
  auto fd = TRY(open_beneath(dir, name, O_PATH | O_DIRECTORY));
  const auto st = TRY(framework::sys::status(fd.get()));
  // A folder owned by someone else is refused, so nothing moves into a folder that another user
  // controls.
  if (st.st_uid != ::getuid()) return fail(sys_error(EPERM));
  return fd;
}

// Makes a folder and its missing parents (for the home Trash, which may not exist yet).
framework::Result<void> make_folders(const std::string& path) {
  std::string current;
  for (auto part : components(path)) {
    current = join(current, part);
    // Each level is made from the top down, and levels that already exist are skipped through
    // EEXIST.
    auto made = framework::sys::make_dir_at(AT_FDCWD, current, kTrashMode);
    if (!made && made.error().errno_value() != EEXIST) return fail(std::move(made).error());
  }
  return {};
}

// A Trash folder ready to take items.
struct Opened {
  TrashFolder folder;
  Fd files;
  Fd info;
};

// "files" is opened before "info"; if either fails, the whole Trash is unusable.
framework::Result<Opened> open_trash(TrashFolder folder, const Fd& dir) {
  auto files = TRY(own_folder(dir.get(), "files"));
  auto info = TRY(own_folder(dir.get(), "info"));
  return Opened{std::move(folder), std::move(files), std::move(info)};
}

// The home Trash, when it lies on the volume `device`.
std::optional<Opened> home_trash_on(dev_t device) {
  const char* home = std::getenv("HOME");
  const auto base = home_trash(home ? home : "");
  // A relative base, which home_trash gives when HOME is unset and XDG_DATA_HOME is not absolute,
  // is never used.
  if (base.empty() || base.front() != '/') return std::nullopt;
  std::string existing = base;
  auto st = framework::sys::stat_at(AT_FDCWD, existing, 0);
  // Walks up to the nearest ancestor that exists and reads its device. This way the home Trash is
  // created only when it would sit on the item's volume, and nothing is made on another volume.
  while (!st) {
    if (existing == "/") return std::nullopt;
    existing = parent_path(existing);
    st = framework::sys::stat_at(AT_FDCWD, existing, 0);
  }
  if (st->st_dev != device || !make_folders(base)) return std::nullopt;
  auto canonical = framework::sys::real_path(base);
  if (!canonical) return std::nullopt;
  auto dir = open_folder(*canonical);
  if (!dir) return std::nullopt;
  // The home Trash gets an empty top, so its records hold absolute paths.
  auto opened = open_trash(TrashFolder{std::move(*canonical), {}}, *dir);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The Trash of the volume whose top folder is `top`: <top>/.Trash/<uid> when <top>/.Trash is a sticky
// folder, else <top>/.Trash-<uid>.
std::optional<Opened> volume_trash(const std::string& top) {
  auto top_fd = open_folder(top);
  if (!top_fd) return std::nullopt;
  const auto uid = uid_text();
  auto shared = framework::sys::stat_at(top_fd->get(), ".Trash", AT_SYMLINK_NOFOLLOW);
  // The stat does not follow links, so a link named .Trash fails S_ISDIR, and a shared folder
  // without the sticky bit is not used.
  if (shared && S_ISDIR(shared->st_mode) && (shared->st_mode & S_ISVTX)) {
    auto shared_fd = open_beneath(top_fd->get(), ".Trash", O_PATH | O_DIRECTORY);
    if (shared_fd) {
      // A failure anywhere on the shared path falls through to <top>/.Trash-<uid> rather than
      // failing.
      if (auto dir = own_folder(shared_fd->get(), uid)) {
        if (auto opened = open_trash(TrashFolder{join(join(top, ".Trash"), uid), top}, *dir))
          return std::move(*opened);
      }
    }
  }
  auto dir = own_folder(top_fd->get(), ".Trash-" + uid);
  if (!dir) return std::nullopt;
  auto opened = open_trash(TrashFolder{join(top, ".Trash-" + uid), top}, *dir);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // Local time without a zone, in the form year-month-dayThour:minute:second. The text fits in 32
  // bytes, so n is never 0.
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, n);
}

// Writes the record under a free name, then moves the item in under the same name. The item's location in
// the Trash, or the error of the move (EXDEV when the Trash is on another volume).
framework::Result<std::string> move_into(const Opened& trash, int folder, std::string_view name,
                                         const std::string& record) {
  // The numbered names first, then names with a random part, which nothing else takes.
  for (unsigned n = 1; n <= kNumberedNames + kRandomNames; ++n) {
    // n = 1 gives the name itself, n = 2 gives "stem.2.ext", and so on. Past 1000, each try uses
    // 64 random bits as hex. A failure to get randomness returns through TRY.
    const auto candidate = n <= kNumberedNames ? trash_name(name, n)
                                               : trash_name_with(name, TRY(framework::sys::random_hex(8)));
    const auto record_name = candidate + std::string(INFO_SUFFIX);
    // O_EXCL makes creating the record the reservation: a record name that already exists means
    // the name is taken, so the next candidate is tried.
    auto info = open_beneath(trash.info.get(), record_name, O_WRONLY | O_CREAT | O_EXCL, kRecordMode);
    if (!info && info.error().errno_value() == EEXIST) continue;
    if (!info) return fail(std::move(info).error());
    auto written = framework::sys::write_all(info->get(), record);
    if (!written) {
      (void)framework::sys::unlink_at(trash.info.get(), record_name, 0);
      return fail(std::move(written).error());
    }
    // RENAME_NOREPLACE keeps an item already in files from being replaced. On any failure the
    // record just made is removed.
    auto moved = framework::sys::rename_at(folder, name, trash.files.get(), candidate, RENAME_NOREPLACE);
    if (moved) return join(join(trash.folder.path, "files"), candidate);
    (void)framework::sys::unlink_at(trash.info.get(), record_name, 0);
    // Only a clash in files moves on to the next name. Other errors, such as EXDEV for a Trash on
    // another volume, go back to the caller.
    if (moved.error().errno_value() != EEXIST) return fail(std::move(moved).error());
  }
  // Every candidate was taken.
  return fail(sys_error(EEXIST));
}

std::string record_text(std::string_view path, const std::string& date) {
  // For example, "/home/u/a b.txt" gives "Path=/home/u/a%20b.txt".
  return "[Trash Info]\nPath=" + encode_path(path) + "\nDeletionDate=" + date + "\n";
}

// Cuts UTF-8 text to at most `bytes` bytes, at a character boundary.
void cut_to(std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// The Path value of a record.
std::optional<std::string> record_path(std::string_view text) {
  bool in_group = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines and "#" comments are skipped, and a trailing CR is dropped so CRLF records read
    // the same.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only keys under the [Trash Info] header count. Any other header turns them off until
      // [Trash Info] appears again.
      in_group = line == "[Trash Info]";
      continue;
    }
    // The first Path in the group wins, and a broken escape makes the whole answer nullopt.
    if (in_group && line.starts_with("Path=")) return decode_path(line.substr(5));
  }
  return std::nullopt;
}

}  // namespace

std::string encode_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      // Each other byte becomes % and two upper-case hex digits. For example, a space becomes %20
      // and byte 0xE9 becomes %E9.
      framework::append_hex(out, c, framework::HexCase::upper);
    }
  }
  return out;
}

std::optional<std::string> decode_path(std::string_view text) {
  return framework::url::percent_decode_strict(text);
}

std::string trash_name_with(std::string_view name, std::string_view part) {
  // Space for the name is 255 minus the ".trashinfo" suffix, so the record's name also fits. That
  // leaves 245 bytes.
  const std::size_t limit = kMaxName - INFO_SUFFIX.size();
  const std::string text = to_text(name);
  const auto dot = text.rfind('.');
  // The extension starts at the last dot, but a leading dot does not count: ".bashrc" has no
  // extension and "a.tar.gz" has ".gz".
  const bool has_ext = dot != std::string::npos && dot > 0;
  std::string stem = has_ext ? text.substr(0, dot) : text;
  std::string ext = has_ext ? text.substr(dot) : std::string();
  const std::string suffix = part.empty() ? std::string() : "." + std::string(part);
  if (stem.size() + suffix.size() + ext.size() > limit) {
    // When even suffix and extension leave no room for one stem byte, the extension is folded into
    // the stem so only that is cut.
    if (suffix.size() + ext.size() + 1 > limit) {
      stem += ext;
      ext.clear();
    }
    // The number or random part is always kept whole. For example, "report.pdf" with part "2"
    // gives "report.2.pdf", and a name that is too long loses bytes from its stem.
    cut_to(stem, limit - suffix.size() - ext.size());
  }
  return stem + suffix + ext;
}

std::string trash_name(std::string_view name, unsigned n) {
  // The first try has no part, so the item keeps its own name when that is free.
  return trash_name_with(name, n > 1 ? std::to_string(n) : std::string());
}

std::string home_trash(std::string_view home) {
  const char* data = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when it is absolute; a relative value falls back to the home folder.
  if (data && data[0] == '/') return join(data, "Trash");
  if (home.empty()) return ".local/share/Trash";
  return join(join(home, ".local/share"), "Trash");
}

namespace {

// The folders where volumes are mounted, as this process sees them, from /proc/self/mountinfo (spaces and
// other bytes in the escaped \ooo form). Read once per call: volumes come and go.
std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  auto text = framework::sys::read_file("/proc/self/mountinfo");
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    // id, parent id, device, root, then the mount point.
    std::size_t field = 0;
    std::size_t at = 0;
    // Skips the first four space-separated fields (id, parent id, device, root) so that `at`
    // points at the mount point.
    for (; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const auto stop = line.find(' ', at);
    const auto escaped = line.substr(at, stop == std::string_view::npos ? line.size() - at : stop - at);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      // Decodes the kernel's \ooo octal escapes. A first digit of 0 to 3 keeps the value within a
      // byte, so \040 becomes 64·0 + 8·4 + 0 = 32, a space.
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' && escaped[i + 1] <= '3') {
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                   (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    out.push_back(std::move(point));
  }
  return out;
}

bool is_mount_point(const std::vector<std::string>& points, std::string_view path) {
  for (const auto& point : points)
    if (same_path(point, path)) return true;
  return false;
}

}  // namespace

std::optional<TrashFolder> trash_named(std::string_view folder, std::string_view home) {
  // Only a path whose last piece is "files" can name a Trash, and one with "." or ".." is turned
  // down before anything is read.
  if (folder.empty() || last_name(folder) != "files") return std::nullopt;
  for (auto part : components(folder))
    if (part == "." || part == "..") return std::nullopt;
  // The folder above "files", spelt as given (relative when the path is).
  std::string dir = folder.front() == '/' ? "/" : "";
  auto parts = components(folder);
  parts.pop_back();
  for (std::size_t i = 0; i < parts.size(); ++i) dir += (i ? "/" : "") + std::string(parts[i]);
  const auto home_dir = home_trash(home);
  auto canonical = framework::sys::real_path(home_dir);
  // The home Trash matches either as spelt or through its canonical path. A match whose canonical
  // path can't be read gives nullopt rather than a guessed path.
  if (same_path(home_dir, dir) || (canonical && same_path(*canonical, dir))) {
    if (canonical) return TrashFolder{std::move(*canonical), {}};
    return std::nullopt;
  }
  // Volume Trash folders are matched only on absolute paths, since the mount table holds absolute
  // paths.
  if (folder.front() != '/') return std::nullopt;
  const auto uid = uid_text();
  const auto name = last_name(dir);
  const auto above = parent_path(dir);
  // The mount table is read again for each check, so a volume mounted or unmounted since the last
  // call is seen.
  if (name == ".Trash-" + uid && is_mount_point(mount_points(), above)) return TrashFolder{dir, above};
  if (name == uid && last_name(above) == ".Trash") {
    const auto top = parent_path(above);
    if (is_mount_point(mount_points(), top)) return TrashFolder{dir, top};
  }
  return std::nullopt;
}

std::optional<std::string> original_path(const TrashFolder& trash, std::string_view name) {
  auto dir = open_folder(trash.path);
  if (!dir) return std::nullopt;
  // The record is opened beneath the Trash folder's handle, so a link in the path fails the open
  // instead of being followed.
  auto record = open_beneath(dir->get(), "info/" + std::string(name) + std::string(INFO_SUFFIX), O_RDONLY);
  if (!record) return std::nullopt;
  const auto st = framework::sys::status(record->get());
  // Only a regular file of at most 64 KiB is read, so a FIFO, device or huge file never blocks or
  // fills memory.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kMaxRecordBytes)
    return std::nullopt;
  auto text = framework::sys::read_all(record->get());
  if (!text) return std::nullopt;
  auto path = record_path(*text);
  if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
  if (path->front() != '/') {
    // A relative Path is joined to the volume's top. A home Trash record with a relative path has
    // nothing to be relative to, so it gives nullopt.
    if (trash.top.empty()) return std::nullopt;
    path = join(trash.top, *path);
  }
  std::string plain;
  // Any "." or ".." piece is refused. The rest is rebuilt by join so the result has plain pieces
  // only.
  for (auto part : components(*path)) {
    if (part == "." || part == "..") return std::nullopt;
    plain = join(plain, part);
  }
  return plain.empty() ? std::nullopt : std::optional<std::string>(plain);
}

void forget(const TrashFolder& trash, std::string_view name) {
  auto dir = open_folder(trash.path);
  if (!dir) return;
  auto info = open_beneath(dir->get(), "info", O_PATH | O_DIRECTORY);
  if (!info) return;
  (void)framework::sys::unlink_at(info->get(), std::string(name) + std::string(INFO_SUFFIX), 0);
}

ReplyResult<std::string> Trash::trash(const ops::TrashItem& item) {
  const auto name = std::string(last_name(item.path));
  // The item needs an absolute path with a last name; "/" alone or a relative path fails.
  if (name.empty() || item.path.front() != '/') return fail(trash_failed());
  const auto parent = parent_path(item.path);
  Fd own;
  int folder = item.folder;
  // A caller's folder handle is used as it is. Without one, the parent is opened here and `own`
  // keeps it open until the call ends.
  if (folder < 0) {
    auto opened = framework::sys::open(parent, O_PATH | O_DIRECTORY);
    if (!opened) return fail(trash_failed());
    own = std::move(*opened);
    folder = own.get();
  }
  // The stat does not follow links, so a link is trashed as itself, and its device decides which
  // Trash is used.
  auto st = framework::sys::stat_at(folder, name, AT_SYMLINK_NOFOLLOW);
  if (!st) return fail(trash_failed());
  const auto date = deletion_date();

  if (auto home = home_trash_on(st->st_dev)) {
    auto moved = move_into(*home, folder, name, record_text(item.path, date));
    if (moved) return std::move(*moved);
    // EXDEV, when the home Trash is on another device, falls back to the volume Trash. Any other
    // failure of the home move ends the call.
    if (moved.error().errno_value() != EXDEV) return fail(trash_failed());
  }
  auto top = volume_top(parent);
  if (!top) return fail(trash_failed());
  auto volume = volume_trash(*top);
  if (!volume) return fail(trash_failed());
  // The volume record holds the path relative to the volume's top when the item lies under it,
  // else the full path.
  auto below = is_within(item.path, *top) ? relative_below(item.path, *top) : item.path;
  auto moved = move_into(*volume, folder, name, record_text(below, date));
  if (!moved) return fail(trash_failed());
  return std::move(*moved);
}

ReplyResult<void> Trash::put_back(const std::string& location, int folder, std::string_view name) {
  const auto files = parent_path(location);
  const auto candidate = std::string(last_name(location));
  auto files_fd = open_folder(files);
  // The location's files folder is opened with no link on its path, and errors keep their errno
  // mapping here, unlike trash.
  if (!files_fd) return fail(ops::io_failure(files_fd.error()));
  // RENAME_NOREPLACE fails with EEXIST when something already sits at the old place, and nothing
  // is overwritten.
  auto moved = framework::sys::rename_at(files_fd->get(), candidate, folder, name, RENAME_NOREPLACE);
  if (!moved) return fail(ops::io_failure(moved.error()));
  // The record is dropped only after the item has moved out. The Trash folder is the parent of
  // files.
  forget(TrashFolder{parent_path(files), {}}, candidate);
  return {};
}

}  // namespace wexo_desktop::core::local_files::linux
