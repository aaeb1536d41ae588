#include "framework/glib/launcher.h"

#include <gio/gio.h>

#include <mutex>

namespace framework::glib {

namespace {

// An object path of the app's own: listeners match on the interface and the URI, not on the path.
std::string launcher_path(std::string_view identifier) {
  std::string path = "/com/canonical/unity/launcherentry/";
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += plain ? c : '_';
  }
  return path;
}

// The session bus, kept for the life of the process once reached: listeners learn who sent a badge from
// the connection, and a dock drops the badges of a connection that ends. nullptr (with `error` set) when
// there is none yet.
GDBusConnection* session_bus(GError** error) {
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  if (bus == nullptr) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  return bus;
}

}  // namespace

std::string launcher_uri(std::string_view identifier) {
  return "application://" + std::string(identifier) + ".desktop";
}

Result<void> send_badge(std::string_view identifier, std::optional<std::int64_t> count) {
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = session_bus(&error);
  if (bus == nullptr) return fail(Error::from_gerror("no session bus", error));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (count) g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(*count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count ? TRUE : FALSE));
  const std::string uri = launcher_uri(identifier);
  const std::string path = launcher_path(identifier);
  const std::string interface(LAUNCHER_INTERFACE);
  if (!g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), interface.c_str(), "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &properties), &error))
    return fail(Error::from_gerror("the badge was not sent", error));
  return {};
}

}  // namespace framework::glib
