// The secret store on Linux: the Secret Service (gnome-keyring, KWallet, …) reached through libsecret, whose
// secret reads are replaced by our own (secret_session.h): libsecret keeps every GetSecrets reply for good.
//
// Items live in the default collection. Secrets travel over an encrypted Secret Service session, and the
// bytes that come back are wiped when dropped. A locked collection is offered for unlocking (the Secret
// Service shows its own prompt); one that stays locked fails with os_error rather than reading as empty.
// Every operation blocks the calling thread for the D-Bus round trips; any thread may call.
#pragma once

#include <string_view>

#include "native/src/storage.h"

namespace wexo_desktop_native::storage::linux {

// The error of a failed secret-store call. `word` is "read" for get, "write" for set, "delete" for
// remove. No Secret Service on this computer: not_supported "keychain <word> needs a running Secret
// Service"; any other failure: os_error "keychain <word> failed: <the system's text>". Both carry the
// system's error domain and code as the os part.
NativeError keychain_error(std::string_view word, const NativeError& error);

// Generic secrets, one item per (service, account). Set replaces the item in one step.
class Backend final : public SecretBackend {
 public:
  NativeResult<std::optional<util::SecretBytes>> get(std::string_view service,
                                                     std::string_view account) override;
  NativeResult<void> set(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> bytes) override;
  NativeResult<void> remove(std::string_view service, std::string_view account) override;
};

// Items under a label (the device keys). Each add makes a new item.
class Items final : public ItemStore {
 public:
  NativeResult<std::vector<StoredItem>> find(std::string_view label) override;
  NativeResult<void> add(std::string_view label, std::span<const std::uint8_t> data) override;
  NativeResult<void> remove(const std::string& id) override;
};

// The process-wide instances (stateless).
Backend& backend();
Items& items();

}  // namespace wexo_desktop_native::storage::linux
