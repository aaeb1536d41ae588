// The shims' C entry points as the native services call them: the platform's (native/shim/), or a stand-in
// on the same entry points that tests and wexo-call install.
#pragma once

#include "native/shim/passkey.h"
#include "native/shim/password.h"

namespace wexo_desktop_native::passkey {

struct ShimEntries {
  int32_t (*passkeys_supported)();
  int32_t (*passwords_supported)();
  void* (*view_retain)(void* view);
  void (*view_release)(void* view);
  decltype(&wexo_passkey_register) passkey_register;
  decltype(&wexo_passkey_assert) passkey_assert;
  void (*passkey_cancel)(void* context);
  decltype(&wexo_password_get) password_get;
  void (*password_cancel)(void* context);
};

// The entry points in use: the platform's unless use_shim installed others. Any thread.
const ShimEntries& shim();
// Installs other entry points, or the platform's again with nullptr. The table must outlive its use.
void use_shim(const ShimEntries* entries);

}  // namespace wexo_desktop_native::passkey
