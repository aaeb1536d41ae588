#include "context.h"

#include <cmath>

#include "bundle.h"
#include "framework/result.h"
#include "native/src/constants.h"

namespace wexo_desktop {

namespace native = wexo_desktop_native;

const char* const OWN_COMMANDS[35] = {
    "app_connect_begin", "app_connect_cancel",  "app_connect_open",   "app_connect_take",
    "app_session_auth",  "app_session_begin",   "app_session_clear",  "app_session_status",
    "app_session_store", "folders_add",         "folders_confirm",    "folders_forget_chat",
    "folders_list",      "folders_remove",      "folders_set_access", "folders_start",
    "local_attention",   "local_command",       "local_command_undo", "local_file_read",
    "local_files",       "local_quick_look",    "mic_cancel",         "mic_start",
    "mic_stop",          "native_capabilities", "passkey_create",     "passkey_get",
    "password_get",      "save_file",           "show_notice",        "title_bar_double_click",
    "update_check",      "update_install",      "window_zoom"};

const char* const FRAMEWORK_COMMANDS[8] = {"plugin:app|version",      "plugin:event|listen",
                                           "plugin:event|unlisten",   "plugin:opener|open_url",
                                           "plugin:process|restart",  "plugin:window|is_fullscreen",
                                           "plugin:window|set_theme", "plugin:window|start_dragging"};

namespace {

framework::Result<framework::Version> parse_version(std::string_view text) {
  framework::Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.' && digit && part < 2) {
      ++part;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      digit = true;
    } else {
      return framework::fail(framework::Error("bad version"));
    }
  }
  if (part != 2 || !digit) return framework::fail(framework::Error("bad version"));
  return v;
}

// The default window icon: a 32 x 32 RGBA disc in the product's colour.
std::vector<std::uint8_t> icon_pixels() {
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double dx = x - 15.5, dy = y - 15.5;
      const double d = std::sqrt(dx * dx + dy * dy);
      const double a = std::clamp(15.0 - d, 0.0, 1.0);
      auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      p[0] = 0x3b;
      p[1] = 0x5b;
      p[2] = 0xdb;
      p[3] = static_cast<std::uint8_t>(a * 255.0);
    }
  }
  return px;
}

}  // namespace

framework::Context generated_context() {
  framework::Context c;
  c.product_name = std::string(native::PRODUCT_NAME);
  c.identifier = std::string(native::IDENTIFIER);
  c.version = MUST(parse_version(native::VERSION));
  c.package_name = std::string(native::PACKAGE_NAME);
  c.description = "The Wexo desktop app: the Wexo client with access to your files, keys and microphone.";
  c.app_scheme = std::string(native::APP_SCHEME);

  framework::WindowConfig main;
  main.label = "main";
  main.create = false;
  main.page = "index.html";
  main.title = "Wexo";
  main.width = 1200;
  main.height = 800;
  main.min_width = 720;
  main.min_height = 480;
  main.center = true;
  main.file_drop = false;
  c.windows.push_back(main);

  const std::string web_host(native::CHAT_ORIGIN.substr(std::string_view("https://").size()));
  c.csp = {
      {"base-uri", "'none'"},
      {"connect-src", "'self' ipc: https://" + web_host},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'self'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", std::string(native::SANDBOX_SCHEME) + "://localhost"},
      {"img-src", "'self'"},
      {"object-src", "'none'"},
      {"require-trusted-types-for", "'script'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self'"},
      {"trusted-types", "wexo-pdf"},
      {"worker-src", "blob:"},
  };

  c.access.windows = {"main"};
  c.access.commands.assign(std::begin(OWN_COMMANDS), std::end(OWN_COMMANDS));
  c.access.commands.insert(c.access.commands.end(), std::begin(FRAMEWORK_COMMANDS),
                           std::end(FRAMEWORK_COMMANDS));
  c.access.open_url_allow = {"https://*"};

  c.plugins = {{"updater",
                {{"endpoints", {std::string(native::UPDATE_FEED)}},
                 {"pubkey", std::string(native::UPDATE_PUBKEY)},
                 {"requireSignedVersion", true}}}};
  c.assets = client_bundle();
  c.icon_width = 32;
  c.icon_height = 32;
  c.icon_rgba = icon_pixels();
  return c;
}

}  // namespace wexo_desktop
