// The store file "local-folders.json": reading (versions 1 and 2) and writing (version 2).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/local_files/error_kind.h"
#include "core/local_files/mod.h"
#include "framework/json_text.h"
#include "framework/reader.h"
#include "framework/sys.h"

namespace wexo_desktop::core::local_files {

// Found by the reader for lists of grants.
framework::Result<Stored> read_member(const nlohmann::json& value, Stored*);

namespace {

namespace reader = framework::reader;
using framework::fail;

// id and path are required; bookmark, access and chats fall back to defaults when absent.
const reader::Record<Stored>& stored_reader() {
  static const reader::Record<Stored> record{
      "Stored",
      {reader::required("id", &Stored::id), reader::required("path", &Stored::path),
       reader::defaulted("bookmark", &Stored::bookmark), reader::defaulted("access", &Stored::access),
       reader::defaulted("chats", &Stored::chats)}};
  return record;
}

// Any numeric version is read here; load_cache decides which versions it accepts.
const reader::Record<StoreFile>& store_reader() {
  static const reader::Record<StoreFile> record{
      "StoreFile",
      {reader::required("version", &StoreFile::version), reader::required("folders", &StoreFile::folders)}};
  return record;
}

// The store's temporary file: the store's name, this and the process id.
constexpr std::string_view TEMPORARY_INFIX = ".tmp-";

ErrorReply os_error(int error) {
  return {"os_error", std::string(kind_description(error))};
}

// "20250131T102203Z": the time now in UTC, for the name of a store file kept aside.
std::string stamp_now() {
  // gmtime_r fills the caller's struct; the 32-byte buffer holds the 16-character stamp.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Keeps a store file that was not read whole beside it under a dated name, so the write that follows
// loses nothing, and says so in one line. Nothing to keep when the file is gone.
ReplyResult<void> keep_aside(const std::string& path, std::string_view why) {
  // Example: "<store>.unread-<stamp>", then "-2" through "-100" when names from the same second
  // are taken.
  const std::string base = path + ".unread-" + stamp_now();
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // A second name for the same file keeps the store in place until the write replaces it; a folder or a
    // file system without links is moved aside instead.
    bool kept = ::link(path.c_str(), aside.c_str()) == 0;
    // EEXIST moves on to the next name and ENOENT means the store is gone. Only other link
    // failures fall back to renaming.
    if (!kept && errno != EEXIST && errno != ENOENT)
      kept = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
    if (kept) {
      std::fprintf(stderr, "local folders: %s could not be read (%s); kept it as %s\n", path.c_str(),
                   std::string(why).c_str(), aside.c_str());
      return {};
    }
    // errno comes from whichever call ran last. RENAME_NOREPLACE makes a taken name fail with
    // EEXIST instead of overwriting it.
    if (errno == ENOENT) return {};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  // All 100 names were taken.
  return fail(os_error(EEXIST));
}

// Chats with this prefix are dropped from every entry at load.
bool temporary_chat(const std::string& chat) {
  return chat.starts_with("temp:");
}

}  // namespace

framework::Result<Stored> read_member(const nlohmann::json& value, Stored*) {
  return stored_reader().read(value);
}

// Without a non-empty data folder there is no store path and callers get os_error.
ReplyResult<std::string> store_path(const Places& places) {
  if (!places.data || places.data->empty()) return fail(ErrorReply{"os_error", "no app data folder"});
  return (std::filesystem::path(*places.data) / STORE_FILE).string();
}

ListCache load_cache(const std::string& path) {
  ListCache cache;
  // Reading stops at MAX_STORE_BYTES, and a larger file fails with EFBIG. ENOENT leaves `unread`
  // empty: a missing store is an empty list, not a damaged one.
  auto text = framework::sys::read_file(path, MAX_STORE_BYTES);
  if (!text) {
    const int error = text.error().errno_value();
    if (error == EFBIG) {
      cache.unread = "it is larger than 1 MiB";
    } else if (error != ENOENT) {
      cache.unread = std::string(kind_description(error));
    }
    return cache;
  }
  std::optional<StoreFile> file;
  // Duplicate keys fail the parse, so such a file counts as damaged.
  if (auto value = framework::json_text::parse(*text, framework::json_text::Keys::Unique))
    if (auto read = store_reader().read(*value)) file = std::move(*read);
  // Damaged or unknown-version files leave the list empty and set `unread`, so the next write
  // keeps them aside first.
  if (!file || (file->version != 1 && file->version != 2)) {
    cache.unread = "it is damaged";
    return cache;
  }

  std::vector<Stored> list = std::move(file->folders);
  // Entries past MAX_GRANTS are cut and the file is marked unread, so the full original is kept
  // aside before being overwritten.
  if (list.size() > MAX_GRANTS) {
    list.resize(MAX_GRANTS);
    cache.unread = "it holds more than 20 folders";
  }
  for (auto& entry : list) {
    const auto before = entry.chats.size();
    std::erase_if(entry.chats, temporary_chat);
    // Only entries whose every chat was temporary are dropped. Example: ["temp:a"] is dropped, []
    // is kept, and ["x","temp:b"] is kept as ["x"].
    if (entry.chats.empty() && before > 0) continue;
    cache.entries.push_back(std::move(entry));
  }
  return cache;
}

std::vector<Stored> load(const std::string& path) {
  return load_cache(path).entries;
}

std::string encode(std::span<const Stored> list) {
  // ordered_json keeps keys in the written order; the output is always version 2.
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = entry.id;
    item["path"] = entry.path;
    item["bookmark"] = entry.bookmark;
    item["access"] = paths::access_text(entry.access);
    item["chats"] = entry.chats;
    folders.push_back(std::move(item));
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["version"] = 2;
  file["folders"] = std::move(folders);
  // Indent of two spaces; invalid UTF-8 is replaced rather than throwing.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ReplyResult<void> save(const std::string& path, std::span<const Stored> list) {
  const std::filesystem::path file(path);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));

  std::string bytes;
  try {
    bytes = encode(list);
  } catch (const std::exception&) {
    return fail(ErrorReply{"os_error", "encode"});
  }

  // The process id keeps temporaries of concurrent processes apart; remove_stale_saves clears
  // those left by dead ones.
  const std::string temporary = path + std::string(TEMPORARY_INFIX) + std::to_string(::getpid());
  auto replaced = framework::sys::replace_file(path, temporary, bytes, 0666);
  if (!replaced) return fail(os_error(replaced.error().errno_value()));
  return {};
}

ReplyResult<void> FolderList::write() {
  // An unread store is kept aside before it is replaced. If that fails, the write stops and
  // `unread` stays set, so the next write tries again.
  if (cache_.unread) {
    TRY(keep_aside(store_path_, *cache_.unread));
    cache_.unread.reset();
  }
  TRY(local_files::save(store_path_, cache_.entries));
  // Both flags are cleared only after a successful save.
  cache_.unsaved = false;
  cache_.learned = false;
  return {};
}

ReplyResult<void> FolderList::save() {
  // If the write fails, `unsaved` stays true, and save_learned will not write until a save
  // succeeds.
  cache_.unsaved = true;
  return write();
}

void FolderList::learn_identities() {
  // Entries whose bookmark from_bookmark accepts are skipped. Others get a bookmark when locate
  // finds their folder. Nothing is written here.
  for (auto& entry : cache_.entries) {
    if (from_bookmark(entry.bookmark)) continue;
    auto located = locate(entry, fence_);
    if (!located.found || !located.folder) continue;
    entry.bookmark = bookmark_text(*located.folder);
    cache_.learned = true;
  }
}

void FolderList::save_learned() {
  // Learned bookmarks are written only when no explicit save is pending; the result is ignored.
  if (cache_.learned && !cache_.unsaved) (void)write();
}

void remove_stale_saves(const Places& places) {
  if (!places.data) return;
  // Removes "<store>.tmp-<pid>" files whose process is no longer running.
  framework::sys::remove_dead_process_files(*places.data,
                                            std::string(STORE_FILE) + std::string(TEMPORARY_INFIX), "");
}

}  // namespace wexo_desktop::core::local_files
