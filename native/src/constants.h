// Values fixed at build time that several modules compare against. Keep them here, in one place.
#pragma once

#include <string_view>

#include "wexo_version.h"

namespace wexo_desktop_native {

// The scheme under which the embedded client is served, and the app origin built from it.
inline constexpr std::string_view APP_SCHEME = "wexo";
inline constexpr std::string_view APP_ORIGIN = "wexo://localhost";
// The Python sandbox page's scheme and its one address.
inline constexpr std::string_view SANDBOX_SCHEME = "wexo-python";
inline constexpr std::string_view SANDBOX_PAGE_URL = "wexo-python://localhost/";
// The service's web domain, which is also the passkey relying-party id.
inline constexpr std::string_view WEB_DOMAIN = "wexo.example";
inline constexpr std::string_view CHAT_ORIGIN = "https://chat.wexo.example";
inline constexpr std::string_view UPDATE_FEED = "https://download.wexo.example/mac/latest.json";
// The minisign public key that verifies update downloads (base64 of the key file); the update helper
// checks with it too.
inline constexpr std::string_view UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzUxRjZGMkIwNzhERjhDMgpSV1RDK0kwSEsyOGZkWlVLTFlWTlJE"
    "YXBWKzZUS2srM29nVnBBQzE5aHdGQXc5S1JDTW5YQkN5ZQo=";
// Product identity.
inline constexpr std::string_view PRODUCT_NAME = "Wexo";
inline constexpr std::string_view IDENTIFIER = "io.wexo.mac";
inline constexpr std::string_view PACKAGE_NAME = "wexo-desktop";
inline constexpr std::string_view VERSION = WEXO_VERSION;

// The words messages use where they name the platform ("this Mac", "macOS" as the actor, "Quick Look",
// "the Dock badge" elsewhere). Protocol values (codes, keys) never change.
inline constexpr std::string_view THIS_COMPUTER = "this computer";
inline constexpr std::string_view THE_SYSTEM = "the system";
inline constexpr std::string_view PREVIEWER = "the previewer";
inline constexpr std::string_view APP_BADGE = "the app badge";

}  // namespace wexo_desktop_native
