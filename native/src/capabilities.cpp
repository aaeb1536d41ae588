/*
 * Builds the capability report for a verified page and its JSON form. report copies the origin's
 * relying-party id and asks the passkey and microphone shims for support flags, and to_json writes
 * each field under a fixed key in a fixed order, with the platform as text.
 */
#include "native/src/capabilities.h"

#include "native/shim/mic.h"
#include "native/src/passkey/shim.h"

namespace wexo_desktop_native::capabilities {

std::string_view platform_text(Platform platform) {
  switch (platform) {
    case Platform::MacOs:
      return "macos";
    case Platform::Windows:
      return "windows";
    case Platform::Linux:
      return "linux";
    case Platform::Ios:
      return "ios";
  }
  // Reached only for a value outside the four enumerators, since the switch returns for each named
  // one.
  return "linux";
}

nlohmann::ordered_json Capabilities::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["platform"] = platform_text(platform);
  out["rpId"] = rp_id;
  out["passkeys"] = passkeys;
  out["secureStorage"] = secure_storage;
  out["appSession"] = app_session;
  out["savedPasswords"] = saved_passwords;
  out["microphone"] = microphone;
  return out;
}

Capabilities report(const origin::FrameOrigin& origin) {
  // platform, secure_storage and app_session keep their struct defaults; only the shim-backed
  // flags and the id are filled in.
  Capabilities report;
  report.rp_id = origin.rp_id;
  // Any nonzero shim answer counts as supported here, while the microphone below counts only when
  // its shim returns exactly 1.
  report.passkeys = passkey::shim().passkeys_supported() != 0;
  report.saved_passwords = passkey::shim().passwords_supported() != 0;
  report.microphone = wexo_mic_available() == 1;
  return report;
}

}  // namespace wexo_desktop_native::capabilities
