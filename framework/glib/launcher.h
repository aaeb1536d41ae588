// The app's badge on its launcher icon, as docks and panels read it: the Update signal of
// com.canonical.Unity.LauncherEntry on the session bus, naming the app by its desktop entry. Used by the
// backends' Window::set_badge; in framework_glib, since both backends send it alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace framework::glib {

inline constexpr std::string_view LAUNCHER_INTERFACE = "com.canonical.Unity.LauncherEntry";

// "application://<identifier>.desktop": the desktop entry an app identifier names.
std::string launcher_uri(std::string_view identifier);

// Sends Update(uri, {"count": count, "count-visible": true}), or {"count-visible": false} for no badge.
// Queues the signal and returns; any thread. Fails with the bus's error when there is no session bus or
// the signal cannot be sent.
Result<void> send_badge(std::string_view identifier, std::optional<std::int64_t> count);

}  // namespace framework::glib
