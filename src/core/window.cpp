/*
 * Decides what the main web view may load, open and capture, and handles the title-bar double
 * click. build_main_window attaches the navigation, media, new-window and download decisions, plus
 * page-load and destruction handlers that release the microphone. The double-click command reads a
 * preference from a replaceable source, falling back to GNOME's setting; the source sits behind
 * preference_mutex.
 */
#include "core/window.h"

#include <mutex>

#include <gio/gio.h>

#include "core/bridge_mic.h"
#include "framework/url/url.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::window {

namespace native = wexo_desktop_native;
using framework::fail;

framework::Result<void, framework::Error> build_main_window(framework::App& app) {
  const framework::WindowConfig* config = nullptr;
  // The loop does not stop at a match, so with two windows labelled main the last one is built.
  for (const auto& w : app.context().windows)
    if (w.label == "main") config = &w;
  if (!config) return fail(framework::Error{"the configuration has no window labelled \"main\""});

  framework::WebViewHooks hooks;
  hooks.navigation = allow_navigation;
  hooks.media_refused = outside_app_page;
  // The hooks answer true to allow and the refuse_ functions answer true to refuse, hence the
  // negation.
  hooks.new_window = [](const std::string& url) { return !refuse_new_window(url); };
  hooks.download = [](const std::string& url) { return !refuse_download(url); };
  // The app is the release's fallback runtime; held weakly, since the app owns the window.
  std::weak_ptr<framework::App> weak_app = app.weak_from_this();
  hooks.page_load = [weak_app](framework::Window& window, framework::PageLoad event) {
    // lock gives null once the app is gone, and the handlers take that null as it is.
    on_page_load(weak_app.lock(), window, event);
  };
  auto window_event = [weak_app](framework::WindowEvent event) { on_window_event(weak_app.lock(), event); };
  TRY(framework::WindowBuilder(*config).hooks(std::move(hooks)).on_window_event(window_event).build(app));
  return {};
}

bool same_origin(const std::string& url) {
  const auto parsed = framework::url::parse(url);
  return parsed && parsed->has_origin(native::APP_ORIGIN);
}

bool allow_navigation(const std::string& url) {
  auto parsed = framework::url::parse(url);
  if (parsed) {
    // blob addresses are refused even when their origin would be the app's.
    if (parsed->scheme() == "blob") return false;
    if (parsed->scheme() == "about") {
      // Other about pages fall through to the exact comparison with the sandbox page address.
      if (parsed->path() == "blank" || parsed->path() == "srcdoc") return true;
    } else if (same_origin(url)) {
      return true;
    }
    // Anything else passes only when its whole address is the sandbox page's.
    return parsed->href() == native::SANDBOX_PAGE_URL;
  }
  return false;
}

bool outside_app_page(framework::Window& window, framework::MediaKind kind) {
  auto page = window.url();
  if (!page) return true;
  // Only the microphone is ever granted, and only to a page of the app origin; every other kind is
  // refused.
  if (kind != framework::MediaKind::Microphone) return true;
  return !same_origin(*page);
}

bool refuse_new_window(const std::string&) {
  return true;
}
bool refuse_download(const std::string&) {
  return true;
}

void on_page_load(const framework::AppPtr& app, framework::Window& window, framework::PageLoad event) {
  // At the start, and again at the commit: the old page runs on until then and may still call.
  if (event == framework::PageLoad::Started || event == framework::PageLoad::Committed)
    bridge::release_mic_in_background(app, window.page_load());
}

void on_window_event(const framework::AppPtr& app, framework::WindowEvent event) {
  if (event == framework::WindowEvent::Destroyed)
    bridge::release_mic_in_background(app, framework::next_page_load());
}

namespace {

std::mutex preference_mutex;
PreferenceSource preference_source;

// GNOME's titlebar double-click action, mapped to the stored forms the command understands.
std::optional<std::string> gsettings_preference() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  g_autoptr(GSettingsSchema) schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.preferences", TRUE);
  if (!schema || !g_settings_schema_has_key(schema, "action-double-click-titlebar")) return std::nullopt;
  g_autoptr(GSettings) settings = g_settings_new_full(schema, nullptr, nullptr);
  g_autofree char* action = g_settings_get_string(settings, "action-double-click-titlebar");
  std::string value = action ? action : "";
  if (value == "minimize") return "Minimize";
  if (value == "none") return "None";
  // Any other non-empty action, such as "lower", is stored as "Maximize".
  return value.empty() ? std::nullopt : std::optional<std::string>("Maximize");
}

}  // namespace

void set_double_click_preference_source(PreferenceSource source) {
  std::lock_guard lock(preference_mutex);
  preference_source = std::move(source);
}

std::optional<std::string> double_click_preference() {
  {
    std::lock_guard lock(preference_mutex);
    // The source is called with the lock held, so it must not call
    // set_double_click_preference_source.
    if (preference_source) return preference_source();
  }
  return gsettings_preference();
}

framework::Result<void> title_bar_double_click(framework::Window& window) {
  const auto preference = double_click_preference();
  if (preference == "Minimize") return window.minimize();
  if (preference == "None") return {};
  // A window that cannot be resized ignores the click; errors from the queries end the command
  // through TRY.
  if (!TRY(window.is_resizable())) return {};
  if (TRY(window.is_maximized())) return window.unmaximize();
  if (TRY(window.is_maximizable())) return window.maximize();
  return {};
}

}  // namespace wexo_desktop::core::window
