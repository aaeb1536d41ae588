/*
 * Builds the framework's start-up context from the native constants: identity and version, the
 * single "main" window, the content security policy, the access lists, the updater settings, the
 * embedded client bundle and a drawn window icon. OWN_COMMANDS is filled once, at static
 * initialisation, from every area's rows. generated_context copies those names into the allowed
 * commands, followed by the framework's own command names.
 */
#include "context.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "bundle.h"
#include "dispatch.h"
#include "framework/commands.h"
#include "framework/result.h"
#include "native/src/constants.h"

namespace wexo_desktop {

namespace native = wexo_desktop_native;

// Every row's name, in byte order. A row's name is a string literal, so its text ends in a NUL.
const std::vector<const char*> OWN_COMMANDS = [] {
  // The pointers point into the rows' string literals, so they stay valid for the whole program.
  std::vector<const char*> names;
  for (auto area : command_areas())
    for (const auto& row : area) names.push_back(row.name.data());
  // The names are sorted as text through string_view, not by pointer value.
  std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return std::string_view(a) < b; });
  return names;
}();

namespace {

framework::Result<framework::Version> parse_version(std::string_view text) {
  framework::Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  bool digit = false;
  for (char c : text) {
    // A dot counts only after at least one digit, and only twice.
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
  // This rejects fewer than three parts and a trailing dot.
  if (part != 2 || !digit) return framework::fail(framework::Error("bad version"));
  return v;
}

// The default window icon: a 32 x 32 RGBA disc in the product's colour.
std::vector<std::uint8_t> icon_pixels() {
  // Each of the 32 × 32 pixels takes four bytes (R, G, B, A), 4096 in all. They start as zero,
  // which is fully transparent.
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Measuring from 15.5 puts the disc's centre between the four middle pixels, so it is
      // symmetric.
      const double dx = x - 15.5, dy = y - 15.5;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Alpha falls linearly from 1 to 0 as the distance goes from 14 to 15, which smooths the
      // edge. At distance 14.5 the alpha is 0.5, stored as 127. A corner pixel, about 21.9 away,
      // stays transparent.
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
  // Pages may connect only to themselves, to the ipc: scheme and to the chat host. Frames are
  // allowed only from the sandbox scheme on localhost, and the one named trusted-types policy is
  // the only one allowed.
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

  // Only the "main" window gets command access. The allowed commands are the own rows, then the
  // framework's commands, and pages may open only https URLs.
  c.access.windows = {"main"};
  c.access.commands.assign(OWN_COMMANDS.begin(), OWN_COMMANDS.end());
  for (auto name : framework::framework_command_names()) c.access.commands.emplace_back(name);
  c.access.open_url_allow = {"https://*"};

  // The updater reads one feed, checks against the compiled-in public key and requires a signed
  // version.
  c.plugins = {{"updater",
                {{"endpoints", {std::string(native::UPDATE_FEED)}},
                 {"pubkey", std::string(native::UPDATE_PUBKEY)},
                 {"requireSignedVersion", true}}}};
  // The bundle is the same shared object on every call, so storing it here does not build another.
  c.assets = client_bundle();
  c.icon_width = 32;
  c.icon_height = 32;
  c.icon_rgba = icon_pixels();
  return c;
}

}  // namespace wexo_desktop
