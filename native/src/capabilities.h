// The native capability report: what this shell can do for the calling page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/src/origin.h"

namespace wexo_desktop_native::capabilities {

enum class Platform { MacOs, Windows, Linux, Ios };
// "macos", "windows", "linux" or "ios".
std::string_view platform_text(Platform platform);
// The platform this build runs on.
inline constexpr Platform PLATFORM = Platform::Linux;

struct Capabilities {
  Platform platform = PLATFORM;
  std::string rp_id;
  bool passkeys = false;
  bool secure_storage = true;
  bool app_session = true;
  bool saved_passwords = false;
  bool microphone = false;

  // {"platform","rpId","passkeys","secureStorage","appSession","savedPasswords","microphone"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// The report for a verified page: its relying-party id and the shims' answers, asked in the order passkeys,
// saved passwords, microphone. Constants only: touches no device, store or sheet. Any thread.
Capabilities report(const origin::FrameOrigin& origin);

}  // namespace wexo_desktop_native::capabilities
