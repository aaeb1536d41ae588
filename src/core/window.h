// The main window: its building, navigation and permission decisions, and title-bar double click.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "error_reply.h"
#include "framework/app.h"
#include "framework/window.h"

namespace wexo_desktop::core::window {

// The rejection of the window commands for a framework error: its text with the code "window".
inline ErrorReply window_error(const framework::Error& e) {
  return {"window", e.message};
}

// Builds window "main" from the configuration with the handlers below attached. Main thread.
framework::Result<void, framework::Error> build_main_window(framework::App& app);

// The navigation guard: true lets a navigation (top-level or frame) go ahead. Any thread.
bool allow_navigation(const std::string& url);
// True when the address has the app origin (no credentials, a host, same scheme, host and port).
bool same_origin(const std::string& url);
// The media-capture decision: true refuses, false grants. Main thread.
bool outside_app_page(framework::Window& window, framework::MediaKind kind);
bool refuse_new_window(const std::string& url);
bool refuse_download(const std::string& url);
// A page that starts loading, and the window's destruction, release the microphone in the background; `app`
// (may be null) is the release's fallback runtime. Main thread.
void on_page_load(const framework::AppPtr& app, framework::Window& window, framework::PageLoad event);
void on_window_event(const framework::AppPtr& app, framework::WindowEvent event);

// The system's title-bar double-click preference in its stored form ("Minimize", "None", or another text);
// nullopt when unset. Tests replace the source.
using PreferenceSource = std::function<std::optional<std::string>()>;
void set_double_click_preference_source(PreferenceSource source);
std::optional<std::string> double_click_preference();

// The command title_bar_double_click. Fails with the window's error (see window_error). Main thread.
framework::Result<void> title_bar_double_click(framework::Window& window);

}  // namespace wexo_desktop::core::window
