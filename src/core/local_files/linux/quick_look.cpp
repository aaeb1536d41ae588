/*
 * Shows files to the user over D-Bus without running them. quick_look gets the session bus and
 * passes it to quick_look_on. quick_look_on turns each path into a file URI, asks the previewer's
 * ShowFile for the first one, and when that gets no reply asks the file manager's ShowItems for
 * all of them. answered counts any reply as success and any error or timeout as no answer.
 */
#include "core/local_files/linux/quick_look.h"

#include <vector>

#include "native/src/constants.h"

namespace wexo_desktop::core::local_files::linux {

namespace {

using framework::fail;

constexpr const char* PREVIEWER_NAME = "org.gnome.NautilusPreviewer";
constexpr const char* PREVIEWER_PATH = "/org/gnome/NautilusPreviewer";
constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// The one failure every case returns: no bus, no paths, a path with no URI, or neither service
// answering.
ErrorReply not_opened() {
  return {"os_error", std::string(wexo_desktop_native::PREVIEWER) + " didn't open"};
}

// One method call that must be answered (with anything) within the timeout.
bool answered(GDBusConnection* bus, const char* name, const char* path, const char* method,
              GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  // The bus name is also passed as the interface name. The reply's content and the error are
  // dropped; only whether a reply came back matters.
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, name, path, name, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  static_cast<int>(PREVIEWER_TIMEOUT.count()), nullptr, &error);
  return reply != nullptr;
}

}  // namespace

std::string file_uri(const std::string& path) {
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // g_filename_to_uri returns null for a relative path, so the caller gets an empty string it can
  // test.
  return uri ? std::string(uri) : std::string();
}

ReplyResult<void> quick_look_on(GDBusConnection* bus, std::span<const std::string> paths) {
  if (bus == nullptr || paths.empty()) return fail(not_opened());
  std::vector<std::string> uris;
  for (const auto& path : paths) {
    uris.push_back(file_uri(path));
    // A single path without a URI fails the whole call before either service is asked.
    if (uris.back().empty()) return fail(not_opened());
  }
  if (answered(bus, PREVIEWER_NAME, PREVIEWER_PATH, "ShowFile",
               g_variant_new("(sib)", uris.front().c_str(), 0, FALSE)))
    return {};
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
  if (answered(bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, "ShowItems", g_variant_new("(ass)", &items, "")))
    return {};
  return fail(not_opened());
}

ReplyResult<void> quick_look(std::span<const std::string> paths) {
  g_autoptr(GError) error = nullptr;
  // If the bus can't be had, bus stays null and quick_look_on turns that into not_opened.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  return quick_look_on(bus, paths);
}

}  // namespace wexo_desktop::core::local_files::linux
