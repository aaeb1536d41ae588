// Saved passwords: one request for a user name and password that the system already holds for the service,
// as one ceremony under the passkey guard. The command waits on a runtime worker; the shim answers on the
// main thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "framework/ipc.h"
#include "native/src/error.h"
#include "native/src/origin.h"
#include "native/src/passkey/mod.h"
#include "native/src/util.h"

namespace wexo_desktop_native::password {

struct SavedPassword {
  util::SecretText username;
  util::SecretText password;
  // {"username": …, "password": …}, built in a buffer that wipes itself.
  util::SecretText to_json() const;
};

// The user name trimmed of Unicode white space (1 to 256 characters, no NUL) and the password (1 to 4096
// bytes); else os_error "unexpected answer from the system: the saved username|password is empty or too
// long". The untrimmed user name is wiped.
NativeResult<SavedPassword> shape(util::SecretText username, util::SecretText password);

// password_get after the page's origin has been checked: availability, the guard, the request, shaping.
// The reply is secret. Worker thread.
NativeResult<framework::Reply> get(const origin::FrameOrigin& origin, const passkey::Parent& parent);

}  // namespace wexo_desktop_native::password
