// The system sign-in sheet: shows the website's sign-in page over a window and waits for the return link
// that ends it. Called on a runtime worker by app_connect_open.
#pragma once

#include <string_view>

#include "native/src/error.h"
#include "native/src/passkey/mod.h"

namespace wexo_desktop_native::auth_session {

// Shows `url` in a sheet over `parent` until a link to https://<callback_host><callback_path> ends it;
// answers whether one did. This platform has no such sheet: not_supported "the sign-in sheet is not
// available on this platform", at once, and nothing is shown.
NativeResult<bool> start(const passkey::Parent& parent, std::string_view url, std::string_view callback_host,
                         std::string_view callback_path);

}  // namespace wexo_desktop_native::auth_session
