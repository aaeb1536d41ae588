// The application context: everything the framework needs to know about an app, built once at start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.h"

namespace framework {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct WindowConfig {
  std::string label;
  bool create = true;  // created when the event loop is ready
  std::string page;    // a path of the embedded files, such as "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool file_drop = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, visible = true, decorations = true, fullscreen = false, maximized = false;
  bool always_on_top = false;
};

// Commands that pages may call, for pages of the app's own origin in windows whose label matches one of
// the patterns ("*" matches any run of characters).
struct AccessList {
  std::vector<std::string> windows;
  std::vector<std::string> commands;
  // URL patterns the open-URL command may open ("https://*").
  std::vector<std::string> open_url_allow;
};

struct Context {
  std::string product_name;
  std::string identifier;
  Version version;
  std::string package_name;
  std::string description;
  // The scheme of the app origin: pages are served at "<scheme>://localhost".
  std::string app_scheme;
  std::vector<WindowConfig> windows;
  // Content security policy: directive to its source list.
  std::map<std::string, std::string> csp;
  AccessList access;
  // Plugin settings by plugin name ("updater").
  nlohmann::json plugins = nlohmann::json::object();
  std::shared_ptr<const Assets> assets;
  // The default window icon: width, height and RGBA pixels.
  std::uint32_t icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;

  std::string app_origin() const { return app_scheme + "://localhost"; }
  // The policy text for an HTML page, with the bundle's script hashes added to script-src.
  std::string csp_header() const;
};

}  // namespace framework
