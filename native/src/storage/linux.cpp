/*
 * Implements the Backend and Items stores over libsecret. Each public call connects to the Secret
 * Service, builds a string attribute table under one of two fixed schemas, and then searches,
 * stores or deletes items by D-Bus object path. Searches unlock locked matches through the
 * service's prompt before returning paths. Secret values are read through read_secrets from
 * secret_session.h, keyed by path, not through libsecret. Every failure passes through
 * system_error, which sorts it into not_supported or os_error and drops libsecret's shared
 * connection on bus or I/O errors; the Backend methods then rewrap it with keychain_error.
 */
#include "native/src/storage/linux.h"

#define SECRET_API_SUBJECT_TO_CHANGE  // the item-path calls (secret-paths.h), stable for many releases
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "native/src/storage/secret_session.h"

namespace wexo_desktop_native::storage::linux {
namespace {

using framework::fail;

// A schema named `name` with two string attributes.
SecretSchema two_text_schema(const char* name, const char* first, const char* second) {
  // Zero-initializing leaves every other attribute slot with a null name, which libsecret reads as
  // the end of the attribute list.
  SecretSchema s{};
  s.name = name;
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {first, SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {second, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// Generic secrets: attributes service and account.
const SecretSchema* secret_schema() {
  // A function-local static is built once, on first call, so every caller gets the same schema
  // pointer.
  static const SecretSchema schema = two_text_schema("io.wexo.mac.Secret", "service", "account");
  return &schema;
}

// Device keys: the label, and a serial that keeps two items of one label apart.
const SecretSchema* key_schema() {
  static const SecretSchema schema = two_text_schema("io.wexo.mac.DeviceKey", "label", "serial");
  return &schema;
}

// These deleters release libsecret and GLib objects on every way out, including the early returns
// taken by TRY.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ValueUnref {
  void operator()(::SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<::SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// The table owns its keys and values and frees both with g_free when it goes, which is why put
// hands it copies.
HashPtr attributes() {
  return HashPtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

// g_strndup copies exactly value.size() bytes and adds a terminator, so value need not be
// NUL-terminated.
void put(GHashTable* table, const char* name, std::string_view value) {
  g_hash_table_insert(table, g_strdup(name), g_strndup(value.data(), value.size()));
}

// Which step failed; a G_IO_ERROR counts as "no service" only while connecting.
enum class Stage { Connect, Call };

// Whether an error means that no Secret Service is there to answer.
bool unavailable(const GError* error, Stage stage) {
  // D-Bus errors about an unknown, ownerless or unstartable name mean no service answers; any
  // other D-Bus code becomes os_error.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // No session bus to reach it through.
  return stage == Stage::Connect && error->domain == G_IO_ERROR;
}

// Takes ownership of error and frees it once out is built. Stripping the remote-error prefix keeps
// only the service's own text. For example, a G_IO_ERROR at Stage::Connect gives not_supported,
// while the same error at Stage::Call gives os_error.
NativeError system_error(GError* error, Stage stage) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  auto out = NativeError::from_gerror(
      unavailable(error, stage) ? ErrorCode::not_supported : ErrorCode::os_error, "", error);
  // A later call starts over with a fresh connection and session: the service may have gone or restarted.
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) secret_service_disconnect();
  g_error_free(error);
  return out;
}

// A locked item is reported as os_error carrying libsecret's IS_LOCKED code, so a locked keyring
// never reads as an empty one.
NativeError locked_error() {
  return NativeError::os_status(ErrorCode::os_error, "the keyring is locked", GERROR_DOMAIN,
                                SECRET_ERROR_IS_LOCKED);
}

// Whether an error says the item is gone. The service answers UnknownMethod for an object path that no
// longer exists.
bool is_missing(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// On success the ServicePtr holds a reference to libsecret's shared service, with a session
// opened, and drops it at scope end. A null service with no GError is treated as no service at
// all.
NativeResult<ServicePtr> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    if (error == nullptr)
      return fail(NativeError::os_status(ErrorCode::not_supported, "no Secret Service", GERROR_DOMAIN, 0));
    return fail(system_error(error, Stage::Connect));
  }
  return ServicePtr(service);
}

struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

// Copies a NULL-terminated string array; a null array gives an empty vector.
std::vector<std::string> to_vector(gchar** strv) {
  std::vector<std::string> out;
  for (gchar** p = strv; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// Paths of the items that match, every one of them unlocked. A match that stays locked after the
// Secret Service's unlock prompt fails with the locked error.
NativeResult<std::vector<std::string>> search(SecretService* service, const SecretSchema* schema,
                                              GHashTable* attrs) {
  // libsecret splits the matches into unlocked and locked paths. StrvPtr takes over both arrays,
  // so they are freed on every way out.
  gchar** unlocked_raw = nullptr;
  gchar** locked_raw = nullptr;
  GError* error = nullptr;
  if (!secret_service_search_for_dbus_paths_sync(service, schema, attrs, nullptr, &unlocked_raw, &locked_raw,
                                                 &error)) {
    return fail(system_error(error, Stage::Call));
  }
  StrvPtr unlocked(unlocked_raw);
  StrvPtr locked(locked_raw);
  auto paths = to_vector(unlocked.get());
  const auto locked_paths = to_vector(locked.get());
  // With nothing locked, the unlocked paths are returned without any prompt.
  if (locked_paths.empty()) return paths;

  gchar** opened_raw = nullptr;
  // Asks the service to unlock every locked match, which may show its prompt and blocks until that
  // is answered; opened receives the paths now unlocked. A negative count with no GError counts as
  // locked.
  const gint count = secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked.get()),
                                                           nullptr, &opened_raw, &error);
  StrvPtr opened(opened_raw);
  if (count < 0 || error != nullptr) {
    if (error == nullptr) return fail(locked_error());
    return fail(system_error(error, Stage::Call));
  }
  const auto opened_paths = to_vector(opened.get());
  // Fewer opened than locked means some matches stayed locked. For example, 3 locked and 2 opened
  // fails the whole search instead of returning a partial list.
  if (opened_paths.size() < locked_paths.size()) return fail(locked_error());
  // Already-unlocked paths come first, then the ones just opened; get_secret reads only the first
  // path.
  paths.insert(paths.end(), opened_paths.begin(), opened_paths.end());
  return paths;
}

// The secrets at `paths`, by path, read over a session of our own (secret_session.h): libsecret's own
// GetSecrets calls keep each reply for good. Items removed meanwhile are absent.
NativeResult<SecretsByPath> read(SecretService* service, const std::vector<std::string>& paths) {
  GError* error = nullptr;
  // read_secrets works over the same connection as the service proxy. A missing-item error yields
  // an empty map for all paths, so callers treat every path as gone.
  auto secrets = read_secrets(G_DBUS_PROXY(service), paths, &error);
  if (error == nullptr) return secrets;
  if (is_missing(error)) {
    g_error_free(error);
    return SecretsByPath();
  }
  return fail(system_error(error, Stage::Call));
}

ValuePtr make_value(std::span<const std::uint8_t> bytes, const char* content_type) {
  // libsecret copies the bytes into its own non-pageable memory, which it wipes on release.
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                   static_cast<gssize>(bytes.size()), content_type));
}

// Deleting an item that is already gone counts as success.
NativeResult<void> delete_path(SecretService* service, const std::string& path) {
  GError* error = nullptr;
  if (secret_service_delete_item_dbus_path_sync(service, path.c_str(), nullptr, &error)) return {};
  if (is_missing(error)) {
    g_error_free(error);
    return {};
  }
  return fail(system_error(error, Stage::Call));
}

NativeResult<void> store(SecretService* service, const SecretSchema* schema, GHashTable* attrs,
                         const std::string& label, std::span<const std::uint8_t> bytes,
                         const char* content_type) {
  auto value = make_value(bytes, content_type);
  GError* error = nullptr;
  // The default collection; an item with equal attributes there is replaced by the service in one step.
  if (secret_service_store_sync(service, schema, attrs, nullptr, label.c_str(), value.get(), nullptr, &error))
    return {};
  // A false return without any GError is still turned into an os_error.
  if (error == nullptr)
    return fail(NativeError::os_status(ErrorCode::os_error, "the item was not stored", GERROR_DOMAIN, 0));
  return fail(system_error(error, Stage::Call));
}

NativeResult<std::optional<util::SecretBytes>> get_secret(std::string_view service_name,
                                                          std::string_view account) {
  // Only the first matching path is read. With several items for one service and account, the rest
  // are ignored.
  auto service = TRY(connect());
  auto attrs = attributes();
  put(attrs.get(), "service", service_name);
  put(attrs.get(), "account", account);
  auto paths = TRY(search(service.get(), secret_schema(), attrs.get()));
  if (paths.empty()) return std::optional<util::SecretBytes>();
  auto secrets = TRY(read(service.get(), {paths.front()}));
  auto found = secrets.find(paths.front());
  if (found == secrets.end()) return std::optional<util::SecretBytes>();  // removed between search and read
  return std::optional<util::SecretBytes>(std::move(found->second));
}

NativeResult<void> set_secret(std::string_view service_name, std::string_view account,
                              std::span<const std::uint8_t> bytes) {
  auto service = TRY(connect());
  auto attrs = attributes();
  put(attrs.get(), "service", service_name);
  put(attrs.get(), "account", account);
  // The label is only the item's display name; matching goes by the attributes. For example,
  // service "mail" and account "bob" give the label "mail bob".
  const std::string label = std::string(service_name) + " " + std::string(account);
  return store(service.get(), secret_schema(), attrs.get(), label, bytes, "text/plain");
}

NativeResult<void> remove_secret(std::string_view service_name, std::string_view account) {
  auto service = TRY(connect());
  auto attrs = attributes();
  put(attrs.get(), "service", service_name);
  put(attrs.get(), "account", account);
  // Deletes every match, not only the first. The first failed delete stops the loop, and deletes
  // already done stay done.
  auto paths = TRY(search(service.get(), secret_schema(), attrs.get()));
  for (const auto& path : paths) TRY(delete_path(service.get(), path));
  return {};
}

}  // namespace

// Only not_supported keeps its code; every other code becomes os_error. The os part is carried
// over unchanged in both cases.
NativeError keychain_error(std::string_view word, const NativeError& error) {
  if (error.code == ErrorCode::not_supported)
    return NativeError{error.code, "keychain " + std::string(word) + " needs a running Secret Service",
                       error.os};
  return NativeError{ErrorCode::os_error, "keychain " + std::string(word) + " failed: " + error.message,
                     error.os};
}

NativeResult<std::optional<util::SecretBytes>> Backend::get(std::string_view service,
                                                            std::string_view account) {
  // Any failure in the connect, search, unlock or read steps is rewrapped. For example, a keyring
  // that stays locked gives os_error with a message beginning "keychain read failed: ".
  auto r = get_secret(service, account);
  if (!r) return fail(keychain_error("read", r.error()));
  return std::move(*r);
}

NativeResult<void> Backend::set(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> bytes) {
  auto r = set_secret(service, account, bytes);
  if (!r) return fail(keychain_error("write", r.error()));
  return {};
}

NativeResult<void> Backend::remove(std::string_view service, std::string_view account) {
  auto r = remove_secret(service, account);
  if (!r) return fail(keychain_error("delete", r.error()));
  return {};
}

// All matches are read in a single GetSecrets call. Results follow the search order, unlocked
// before newly opened, and each item's id is its object path, which remove expects.
NativeResult<std::vector<StoredItem>> Items::find(std::string_view label) {
  auto service = TRY(connect());
  auto attrs = attributes();
  put(attrs.get(), "label", label);
  auto paths = TRY(search(service.get(), key_schema(), attrs.get()));
  std::vector<StoredItem> items;
  if (paths.empty()) return items;

  auto secrets = TRY(read(service.get(), paths));
  for (const auto& path : paths) {
    auto found = secrets.find(path);
    if (found == secrets.end()) continue;  // removed between the search and the read
    items.push_back({path, std::move(found->second)});
  }
  return items;
}

NativeResult<void> Items::add(std::string_view label, std::span<const std::uint8_t> data) {
  auto service = TRY(connect());
  auto attrs = attributes();
  put(attrs.get(), "label", label);
  // A fresh serial, so the store never matches (and replaces) an existing item of the same label.
  gchar* serial = g_uuid_string_random();
  // put copies the serial, so the GLib string can be freed right away.
  put(attrs.get(), "serial", serial);
  g_free(serial);
  return store(service.get(), key_schema(), attrs.get(), std::string(label), data,
               "application/octet-stream");
}

// id is an object path returned by find; an item that is already gone counts as success.
NativeResult<void> Items::remove(const std::string& id) {
  auto service = TRY(connect());
  return delete_path(service.get(), id);
}

// A function-local static is created on first call and shared by every caller.
Backend& backend() {
  static Backend instance;
  return instance;
}

Items& items() {
  static Items instance;
  return instance;
}

}  // namespace wexo_desktop_native::storage::linux
