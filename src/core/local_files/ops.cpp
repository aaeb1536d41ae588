// The records of local_files, the error mapping, and the two reading operations list and stat.
#include "core/local_files/ops.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/local_files/casing.h"
#include "core/local_files/error_kind.h"
#include "core/local_files/text.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using framework::fail;

// The switch has no default: Other breaks out to the final return, and so does any value outside
// the enum.
std::string_view kind_text(ItemKind kind) {
  switch (kind) {
    case ItemKind::Folder:
      return "folder";
    case ItemKind::File:
      return "file";
    case ItemKind::Link:
      return "link";
    case ItemKind::Other:
      break;
  }
  return "other";
}

// One entry of a folder while it is listed: what the order needs, and its status.
struct Listed {
  std::string text;   // the name as UTF-8
  std::string lower;  // its lowercase form, the sort key
  bool folder = false;
  // The status is taken without following links, so it describes the entry itself.
  struct stat st {};
};

// Reads a folder's entries in the order the system gives them. Finder files are left out, and so are hidden
// ones unless `hidden`, which are then counted.
std::vector<Listed> read_entries(const framework::sys::Fd& folder, bool hidden, std::uint64_t& hidden_count) {
  std::vector<Listed> out;
  auto entries = framework::sys::entries(folder.get());
  // A folder whose entries cannot be read gives an empty vector, not an error, so list then
  // answers with no entries.
  if (!entries) return out;
  for (const auto& entry : *entries) {
    std::string text = to_text(entry.name);
    // Finder files are skipped before the hidden check, so ".DS_Store" is never added to the
    // hidden count.
    if (is_finder_file(text)) continue;
    if (!hidden && entry.name.front() == '.') {
      ++hidden_count;
      continue;
    }
    // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target, so it is listed as a
    // link.
    auto st = framework::sys::stat_at(folder.get(), entry.name, AT_SYMLINK_NOFOLLOW);
    // An entry that vanished between the read and this status call is dropped without counting it.
    if (!st) continue;
    Listed item{std::move(text), {}, S_ISDIR(st->st_mode), *st};
    item.lower = full_lower(item.text);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool is_finder_file(std::string_view name) {
  // The carriage return belongs to the name "Icon\r".
  return name == "Icon\r" || name == ".DS_Store" || name == ".localized";
}

ItemKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ItemKind::Folder;
  if (S_ISREG(st.st_mode)) return ItemKind::File;
  if (S_ISLNK(st.st_mode)) return ItemKind::Link;
  return ItemKind::Other;
}

std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  // A negative seconds value means a time before 1970, which has no value in this field.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto millis = static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  // The check keeps seconds * 1000 + millis within 64 bits; for example tv_sec 2 and tv_nsec
  // 345'000'000 give millis 345 and the result 2345.
  if (seconds > (kMax - millis) / 1000) return std::nullopt;
  return seconds * 1000 + millis;
}

Entry entry_of(std::string_view name, std::string display, const struct stat& st) {
  Entry entry{to_text(name), std::move(display), kind_of(st), std::nullopt, modified_ms(st)};
  // Only regular files carry a size; folders, links and other items leave it empty.
  if (entry.kind == ItemKind::File) entry.size = static_cast<std::uint64_t>(st.st_size);
  return entry;
}

Entry entry_at(paths::Roots roots, std::size_t root, std::string_view path, const struct stat& st) {
  return entry_of(last_name(path), paths::display_path(roots, root, path), st);
}

nlohmann::json to_json(const Entry& entry) {
  // nlohmann::json objects keep their keys sorted, which gives the sorted order that ops.h
  // promises.
  nlohmann::json j = {{"name", entry.name}, {"path", entry.path}, {"kind", kind_text(entry.kind)}};
  if (entry.size) j["size"] = *entry.size;
  if (entry.modified) j["modified"] = *entry.modified;
  return j;
}

nlohmann::json to_json(const ListResult& result) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : result.entries) entries.push_back(to_json(entry));
  return {{"path", result.path},
          {"entries", std::move(entries)},
          {"more", result.more},
          {"hidden", result.hidden}};
}

nlohmann::json to_json(const ChangeResult& result) {
  nlohmann::json j = {{"path", result.path}};
  if (result.from) j["from"] = *result.from;
  if (!result.created.empty()) j["created"] = result.created;
  if (result.trashed) j["trashed"] = *result.trashed;
  if (result.replaced) j["replaced"] = *result.replaced;
  if (result.modified) j["modified"] = *result.modified;
  if (result.size) j["size"] = *result.size;
  return j;
}

ErrorReply io_failure(int error) {
  switch (error) {
    case ENOENT:
      return {"not_found", "it doesn't exist"};
    case EPERM:
    case EACCES:
      return {"permission_denied", std::string(wexo_desktop_native::THE_SYSTEM) + " didn't allow it"};
    case EEXIST:
      return {"exists", "something with that name is already there"};
    // An errno of 0, as from an error that carries none, becomes "other error" rather than a kind
    // description.
    case 0:
      return {"os_error", "other error"};
    default:
      return {"os_error", std::string(kind_description(error))};
  }
}

ErrorReply io_failure(const framework::Error& error) {
  return io_failure(error.errno_value());
}

ReplyResult<ListResult> list(paths::Roots roots, std::string_view path, bool hidden) {
  auto resolved = TRY(paths::resolve_existing(roots, path));
  const Root& root = roots[resolved.root];
  const ErrorReply not_a_folder{"not_a_folder", "that's a file, not a folder: read it instead"};
  // The item is first opened with O_PATH and its status checked, so a file at the path is refused
  // as not_a_folder before any opening for reading; a failed open or status gives the same reply.
  auto item = handles::open_in(root, resolved.path, O_PATH);
  auto st = item ? framework::sys::status(item->get()) : framework::Result<struct stat>(fail(item.error()));
  if (!st || !S_ISDIR(st->st_mode)) return fail(not_a_folder);
  // O_DIRECTORY makes this second open fail if something other than a folder was swapped in after
  // the check.
  auto folder = handles::open_in(root, resolved.path, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(io_failure(folder.error()));

  ListResult result;
  result.path = paths::display_path(roots, resolved.root, resolved.path);
  auto entries = read_entries(*folder, hidden, result.hidden);
  // Folders sort before everything else, then by lowercase name; stable_sort keeps the system's
  // order for names whose lowercase forms are equal.
  std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
    if (a.folder != b.folder) return a.folder;
    return a.lower < b.lower;
  });
  // With 620 entries, kept is 500 and more is 120; the cut is made after sorting, so the kept
  // entries are the first 500 in display order.
  const std::size_t kept = std::min(entries.size(), MAX_LISTED);
  result.more = entries.size() - kept;
  result.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    auto& e = entries[i];
    // Each entry's display path is the listing's own display path joined with the name, without
    // resolving it again.
    auto display = result.path + "/" + e.text;
    Entry entry{std::move(e.text), std::move(display), kind_of(e.st), std::nullopt, modified_ms(e.st)};
    if (entry.kind == ItemKind::File) entry.size = static_cast<std::uint64_t>(e.st.st_size);
    result.entries.push_back(std::move(entry));
  }
  return result;
}

ReplyResult<Entry> stat(paths::Roots roots, std::string_view path) {
  auto resolved = TRY(paths::resolve_existing(roots, path));
  // O_PATH gives a handle to the item itself for the status call without reading its content.
  auto item = handles::open_in(roots[resolved.root], resolved.path, O_PATH);
  if (!item) return fail(io_failure(item.error()));
  auto st = framework::sys::status(item->get());
  if (!st) return fail(io_failure(st.error()));
  // A link where the checked path held none: it was swapped in since.
  if (S_ISLNK(st->st_mode)) return fail(io_failure(ELOOP));
  // The entry's name comes from the last component of the resolved path and its path from the
  // display form of that path.
  return entry_at(roots, resolved.root, resolved.path, *st);
}

}  // namespace wexo_desktop::core::local_files::ops
