// Grants: merging, locating, display names and roots; tokens, chat ids and the caller check.
#include "core/local_files/mod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "core/local_files/text.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::fail;

std::string lower_hex(std::uint64_t value) {
  char buffer[20];
  // 20 bytes hold the 16 hex digits of any 64-bit value.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

}  // namespace

ReplyResult<std::string> add_grant(std::vector<Stored>& list, const Fence& fence, const std::string& folder,
                                   const std::string& bookmark, const std::optional<std::string>& chat,
                                   bool writable) {
  // A folder matches an entry when the entry is found at the same path, or when both bookmarks
  // yield the same folder id.
  const auto folder_id = from_bookmark(bookmark);
  for (auto& entry : list) {
    const auto located = locate(entry, fence);
    const bool here = located.found && same_path(located.path, folder);
    const auto entry_id = from_bookmark(entry.bookmark);
    if (!here && !(folder_id && entry_id == folder_id)) continue;
    // The grant's folder was moved since it was shared: the grant follows it, as a bookmark would.
    if (!here) entry.path = to_text(folder);
    // A grant with no chat clears the entry's chat list, which lets it serve every chat. A new
    // chat is added only to a list that is already limited, so an entry open to all chats stays
    // open to all.
    if (!chat) {
      entry.chats.clear();
    } else if (!entry.chats.empty() &&
               std::find(entry.chats.begin(), entry.chats.end(), *chat) == entry.chats.end()) {
      entry.chats.push_back(*chat);
    }
    // Write access can be added here but is never taken away, since a read-only request leaves
    // access as it is.
    if (writable) entry.access = paths::Access::Suggest;
    return entry.id;
  }
  // The limit counts stored entries, whether or not their folders are still found.
  if (list.size() >= MAX_GRANTS)
    return fail(ErrorReply{"too_many", "Wexo can use up to 20 folders. Remove one first."});
  Stored entry;
  entry.id = new_grant_id();
  entry.path = to_text(folder);
  entry.bookmark = bookmark;
  entry.access = writable ? paths::Access::Suggest : paths::Access::Read;
  if (chat) entry.chats.push_back(*chat);
  list.push_back(std::move(entry));
  return list.back().id;
}

std::string grant_id(std::uint64_t nanos, std::uint32_t pid) {
  // The two hex parts are joined with no separator. For example, nanos 255 and pid 16 give
  // "fff10".
  return "f" + lower_hex(nanos) + lower_hex(pid);
}

std::string new_grant_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives a negative count, which is clamped to 0.
  return grant_id(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, static_cast<std::uint32_t>(::getpid()));
}

std::optional<std::string> canonical(const std::string& path) {
  auto real = framework::sys::real_path(path);
  if (!real) return std::nullopt;
  return std::move(*real);
}

Located locate(const Stored& stored, const Fence& fence) {
  // A missing result keeps the stored path so the folder can still be listed, with found false and
  // no id.
  const Located missing{stored.path, false, std::nullopt};
  if (!stored.path.starts_with('/') || stored.path.find('\0') != std::string::npos) return missing;
  // Links above the folder may lead anywhere (the identity decides), but the folder itself is no link.
  auto folder = framework::sys::open(stored.path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return missing;
  auto real = framework::sys::path_of(folder->get());
  auto id = folder_id(folder->get());
  if (!real || !id) return missing;
  // A bookmark that yields an id different from the opened folder's id means another folder is at
  // the path, so the entry counts as missing.
  if (const auto kept = from_bookmark(stored.bookmark); kept && *kept != *id) return missing;
  // The folder is found only when risky returns true for its real path against the fence's home
  // and app folders.
  if (!risky(*real, fence.home, fence.app_folders)) return missing;
  return {std::move(*real), true, *id};
}

RootsAndFolders roots_and_folders(std::span<const Stored> list, const std::optional<std::string>& chat,
                                  const Fence& fence) {
  std::vector<Located> located;
  located.reserve(list.size());
  for (const auto& entry : list) located.push_back(locate(entry, fence));

  std::vector<std::string> names;
  std::vector<std::string> taken;  // lower-cased names given so far
  for (const auto& place : located) {
    std::string base = to_text(last_name(place.path));
    if (base.empty()) base = "Folder";
    std::string name = base;
    // Names are made unique, ignoring ASCII case, in list order. For example, "Docs" then "docs"
    // gives "Docs" and "docs 2". Missing folders take names too, so each entry keeps the same name
    // whether found or not.
    for (int n = 2; std::find(taken.begin(), taken.end(), ascii_lower(name)) != taken.end(); ++n)
      name = base + " " + std::to_string(n);
    taken.push_back(ascii_lower(name));
    names.push_back(std::move(name));
  }

  RootsAndFolders out;
  // folders lists every entry and marks missing ones, so the user can see and remove them.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    out.folders.push_back(
        {entry.id, names[i], to_text(located[i].path), !located[i].found, entry.access, entry.chats});
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!located[i].found) continue;
    // An entry with no chats serves every chat. A request without a chat is served only by those
    // entries.
    const bool serves = entry.chats.empty() || (chat && std::find(entry.chats.begin(), entry.chats.end(),
                                                                  *chat) != entry.chats.end());
    if (serves)
      out.roots.push_back(
          {entry.id, names[i], located[i].path, entry.access == paths::Access::Suggest, located[i].folder});
  }
  return out;
}

ReplyResult<std::vector<Root>> roots_for(LocalFolders& state, const std::optional<std::string>& chat) {
  return state.with_list([&](FolderList& list) -> ReplyResult<std::vector<Root>> {
    // The list is read inside with_list, so locating and naming see one consistent list.
    return roots_and_folders(list.entries(), chat, list.fence()).roots;
  });
}

ReplyResult<std::string> random_token() {
  auto token = framework::sys::random_hex(16);
  if (!token) return fail(ErrorReply{"os_error", "no random source"});
  return std::move(*token);
}

ReplyResult<void> check_chat(std::string_view chat) {
  const bool fits =
      !chat.empty() && chat.size() <= MAX_CHAT_BYTES && std::all_of(chat.begin(), chat.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '_';
      });
  if (!fits) return fail(ErrorReply{"invalid_request", "not a chat id"});
  return {};
}

}  // namespace wexo_desktop::core::local_files
