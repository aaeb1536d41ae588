/*
 * Posts desktop notifications through the freedesktop Notifications service on the session bus.
 * show_notice checks the calling window and maps a kind to its fixed text; post_at first passes
 * the throttle, then runs the blocking D-Bus call on the runtime's pool and waits. The throttle's
 * only shared state is LAST_NOTICE, read and written under its mutex.
 */
#include "core/notices.h"

#include <array>
#include <exception>
#include <utility>

#include "core/caller.h"
#include "framework/app.h"
#include "src/constants.h"

namespace wexo_desktop::core::notices {

LastNotice LAST_NOTICE;

namespace {

using framework::fail;

constexpr std::chrono::seconds SPAN{3};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> KINDS = {{
    {"done", "Your scheduled task finished"},
    {"finished", "A task finished"},
    {"waiting", "A task is waiting for you"},
}};

ErrorReply refused() {
  return {"os_error", std::string(wexo_desktop_native::THE_SYSTEM) + " refused the notice"};
}

}  // namespace

bool admit(Clock::time_point now) {
  std::lock_guard lock(LAST_NOTICE.mutex);
  if (LAST_NOTICE.at) {
    // The gap is truncated to whole seconds before the test: 2.9 seconds becomes 2 and is dropped,
    // while 3.0 passes. Reading and storing under one lock keeps two callers from both passing.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *LAST_NOTICE.at);
    if (whole < SPAN) return false;
  }
  // Stored before anything is shown, so a notice that later fails still closes the span.
  LAST_NOTICE.at = now;
  return true;
}

std::optional<std::string_view> kind_text(std::string_view kind) {
  for (const auto& [name, text] : KINDS) {
    if (name == kind) return text;
  }
  return std::nullopt;
}

framework::Result<void, ErrorReply> show_on(GDBusConnection* bus, const std::string& identifier,
                                            const std::string& text) {
  if (bus == nullptr) return fail(refused());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identifier.c_str()));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string title(wexo_desktop_native::PRODUCT_NAME);
  const gchar* const no_actions[] = {nullptr};
  // The arguments follow the Notify call: replaces_id 0 asks for a new notice, the icon is empty,
  // there are no actions, and an expiry of -1 leaves the timeout to the server.
  GVariant* parameters = g_variant_new("(susss^asa{sv}i)", identifier.c_str(), 0U, "", title.c_str(),
                                       text.c_str(), no_actions, &hints, -1);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return fail(refused());
  return {};
}

framework::Result<void, ErrorReply> show(const std::string& identifier, const std::string& text) {
  g_autoptr(GError) error = nullptr;
  // When the session bus cannot be reached, bus is null and show_on answers with the refusal.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  return show_on(bus, identifier, text);
}

framework::Result<void, ErrorReply> post_at(framework::Runtime& runtime, const std::string& identifier,
                                            const std::string& text, Clock::time_point now) {
  if (!admit(now)) return {};
  // The lambda holds its own copies of both strings, so the job does not depend on the caller's
  // references.
  auto shown = runtime.spawn_blocking([identifier, text] { return show(identifier, text); });
  try {
    return shown.get();
  } catch (const std::exception&) {
    return fail(ErrorReply{"os_error", "the notice did not finish"});
  }
}

framework::Result<void, ErrorReply> post(framework::App& app, const std::string& text) {
  return post_at(app.runtime(), app.context().identifier, text, Clock::now());
}

framework::Result<void, ErrorReply> show_notice(framework::App& app, framework::Window& window,
                                                const std::string& kind) {
  TRY(core::check_caller(window, wexo_desktop_native::origin::CallerWindow::any));
  auto text = kind_text(kind);
  if (!text) return fail(ErrorReply{"invalid_request", "not a kind of notice"});
  return post(app, std::string(*text));
}

}  // namespace wexo_desktop::core::notices
