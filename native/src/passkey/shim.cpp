/*
 * Chooses the table of shim entry points every call goes through. That is the platform's C
 * functions in PLATFORM unless use_shim stored another table in the atomic pointer, whose release
 * store and acquire load let a reader see that table fully built.
 */
#include "native/src/passkey/shim.h"

#include <atomic>

namespace wexo_desktop_native::passkey {
namespace {

const ShimEntries PLATFORM{wexo_passkeys_supported, wexo_passwords_supported, wexo_view_retain,
                           wexo_view_release,       wexo_passkey_register,    wexo_passkey_assert,
                           wexo_passkey_cancel,     wexo_password_get,        wexo_password_cancel};
std::atomic<const ShimEntries*> INSTALLED{nullptr};

}  // namespace

const ShimEntries& shim() {
  const ShimEntries* installed = INSTALLED.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : PLATFORM;
}

void use_shim(const ShimEntries* entries) {
  INSTALLED.store(entries, std::memory_order_release);
}

}  // namespace wexo_desktop_native::passkey
