// The saved-password request over the shim's C entry points (native/shim/password.h).
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "native/shim/password.h"
#include "native/src/passkey/ceremony.h"
#include "native/src/password/mod.h"

namespace wexo_desktop_native::password::linux {

using Pair = std::pair<util::SecretText, util::SecretText>;  // user name, password
using Outcome = std::variant<Pair, NativeError>;
using Slot = passkey::ResultSlot<Outcome>;

bool available();
// Makes the slot and the context the shim carries; the context takes over `guard`.
std::pair<void*, std::shared_ptr<Slot>> start(passkey::Guard guard);
// The shim's callback. Main thread, once per context.
void on_result(void* context, const wexo_password_result* record);
Outcome read_record(const wexo_password_result* record);
// os_error "the system password request ended without a result".
NativeError ended();

}  // namespace wexo_desktop_native::password::linux
