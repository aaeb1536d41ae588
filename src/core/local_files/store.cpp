// The store file "local-folders.json": reading (versions 1 and 2) and writing (version 2).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

const reader::Record<Stored>& stored_reader() {
  static const reader::Record<Stored> record{
      "Stored",
      {reader::required("id", &Stored::id), reader::required("path", &Stored::path),
       reader::defaulted("bookmark", &Stored::bookmark), reader::defaulted("access", &Stored::access),
       reader::defaulted("chats", &Stored::chats)}};
  return record;
}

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

bool temporary_chat(const std::string& chat) {
  return chat.starts_with("temp:");
}

}  // namespace

framework::Result<Stored> read_member(const nlohmann::json& value, Stored*) {
  return stored_reader().read(value);
}

ReplyResult<std::string> store_path(const Places& places) {
  if (!places.data || places.data->empty()) return fail(ErrorReply{"os_error", "no app data folder"});
  return (std::filesystem::path(*places.data) / STORE_FILE).string();
}

std::vector<Stored> load(const std::string& path) {
  auto text = framework::sys::read_file(path);
  if (!text) return {};
  auto value = framework::json_text::parse(*text, framework::json_text::Keys::Unique);
  if (!value) return {};
  auto file = store_reader().read(*value);
  if (!file || (file->version != 1 && file->version != 2)) return {};

  std::vector<Stored> list = std::move(file->folders);
  if (list.size() > MAX_GRANTS) list.resize(MAX_GRANTS);
  std::vector<Stored> kept;
  for (auto& entry : list) {
    const auto before = entry.chats.size();
    std::erase_if(entry.chats, temporary_chat);
    if (entry.chats.empty() && before > 0) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

std::string encode(std::span<const Stored> list) {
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

  const std::string temporary = path + std::string(TEMPORARY_INFIX) + std::to_string(::getpid());
  auto replaced = framework::sys::replace_file(path, temporary, bytes, 0666);
  if (!replaced) return fail(os_error(replaced.error().errno_value()));
  return {};
}

ReplyResult<void> FolderList::save() {
  cache_.unsaved = true;
  TRY(local_files::save(store_path_, cache_.entries));
  cache_.unsaved = false;
  return {};
}

void remove_stale_saves(const Places& places) {
  if (!places.data) return;
  framework::sys::remove_dead_process_files(*places.data,
                                            std::string(STORE_FILE) + std::string(TEMPORARY_INFIX), "");
}

}  // namespace wexo_desktop::core::local_files
