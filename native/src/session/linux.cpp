/*
 * Implements the device key on Linux over an item store. find_key scans the items under the
 * keychain label for the first whose data loads as a P-256 scalar, make_key generates a key and
 * adds its scalar as a new item, and key() joins the two under create_mutex_ when creation is
 * allowed. LinuxKey holds the loaded SigningKey with a copy of its public point and turns
 * OpenSSL's DER signatures into the raw 64-byte form. remove() deletes every item under both
 * labels, repeating while items remain, and store and OpenSSL errors become NativeError values
 * with fixed messages.
 */
#include "native/src/session/linux.h"

#include "native/src/session/ecdsa.h"
#include "native/src/storage/linux.h"

namespace wexo_desktop_native::session::linux {
namespace {

using framework::fail;

// Rounds of find-and-remove before removal gives up on items that keep coming back.
constexpr int REMOVE_ROUNDS = 16;

// not_supported means no store answered, so it keeps that code; every other failure becomes
// os_error. The store's os part is carried over in both cases.
NativeError key_error(std::string_view what, const NativeError& error) {
  if (error.code == ErrorCode::not_supported) {
    return NativeError{ErrorCode::not_supported, "the device key needs a running Secret Service", error.os};
  }
  return NativeError{ErrorCode::os_error, "the device key could not be " + std::string(what), error.os};
}

// The os code is 0 when the OpenSSL error carries no os part.
NativeError openssl_error(std::string_view what, const framework::Error& error) {
  return NativeError::os_status(ErrorCode::os_error, "the device key could not be " + std::string(what),
                                OPENSSL_DOMAIN, error.os ? error.os->code : 0);
}

class LinuxKey final : public DeviceKey {
 public:
  LinuxKey(ecdsa::SigningKey key, KeyStore store)
      : key_(std::move(key)), public_{{key_.public_point().begin(), key_.public_point().end()}, store} {}

  const PublicKey& public_key() const override { return public_; }

  NativeResult<Signature> sign(std::span<const std::uint8_t> message) const override {
    auto der = key_.sign_der(message);
    if (!der) return fail(openssl_error("used", der.error()));
    // A DER form that der_to_raw refuses fails here instead of being passed on.
    auto raw = der_to_raw(*der);
    if (!raw) return fail(NativeError::make(ErrorCode::os_error, "the signature is not ECDSA P-256"));
    return *raw;
  }

 private:
  ecdsa::SigningKey key_;
  PublicKey public_;
};

}  // namespace

bool enclave_present() {
  return false;
}

NativeResult<std::unique_ptr<DeviceKey>> Backend::find_key(KeyStore store) {
  // No Secure Enclave here, so no key of that kind can exist; an item under its label is not one.
  if (store == KeyStore::SecureEnclave) return std::unique_ptr<DeviceKey>();
  auto found = items_.find(key_label(store));
  if (!found) return fail(key_error("read", found.error()));
  // The first item that loads wins, and any later items under the same label are ignored.
  for (const auto& item : *found) {
    // Items that hold no P-256 scalar are skipped, as other kinds of item would be.
    if (auto key = ecdsa::SigningKey::from_scalar(item.data.span()))
      return std::unique_ptr<DeviceKey>(std::make_unique<LinuxKey>(std::move(*key), store));
  }
  return std::unique_ptr<DeviceKey>();
}

NativeResult<std::unique_ptr<DeviceKey>> Backend::make_key(KeyStore store) {
  if (store == KeyStore::SecureEnclave)
    return fail(
        NativeError::make(ErrorCode::os_error, "the device key could not be made in the Secure Enclave"));
  auto key = ecdsa::SigningKey::generate();
  if (!key) return fail(openssl_error("made", key.error()));
  // If storing fails, the freshly generated key is dropped and nothing is kept.
  auto added = items_.add(key_label(store), key->scalar().span());
  if (!added) return fail(key_error("made", added.error()));
  return std::unique_ptr<DeviceKey>(std::make_unique<LinuxKey>(std::move(*key), store));
}

NativeResult<std::unique_ptr<DeviceKey>> Backend::find_any() {
  // On this platform find_key returns nullptr for SecureEnclave, so in practice this is the
  // keychain lookup.
  auto enclave = TRY(find_key(KeyStore::SecureEnclave));
  if (enclave) return enclave;
  return find_key(KeyStore::Keychain);
}

NativeResult<std::unique_ptr<DeviceKey>> Backend::key(Create create) {
  // Lookups with Never do not wait. Two concurrent IfMissing calls serialise, so the second one
  // finds the item the first added and makes no second key.
  std::unique_lock<std::mutex> lock(create_mutex_, std::defer_lock);
  if (create == Create::IfMissing) lock.lock();  // lookup and creation as one step
  auto found = TRY(find_any());
  if (found || create == Create::Never) return found;
  // enclave_present() is false here, so new keys are always of the keychain kind.
  return make_key(enclave_present() ? KeyStore::SecureEnclave : KeyStore::Keychain);
}

NativeResult<void> Backend::remove() {
  // Takes the same mutex as creation, so a removal never runs in the middle of a
  // lookup-and-create.
  std::lock_guard<std::mutex> lock(create_mutex_);
  // Items under either label go, whether or not they hold a usable key.
  for (KeyStore store : {KeyStore::SecureEnclave, KeyStore::Keychain}) {
    const std::string label = key_label(store);
    // Each round finds the items and removes them, and the loop ends on an empty find. Sixteen
    // removal rounds can run; if items are still found on the seventeenth find, removal fails.
    for (int round = 0;; ++round) {
      auto found = items_.find(label);
      if (!found) return fail(key_error("read", found.error()));
      if (found->empty()) break;
      if (round == REMOVE_ROUNDS)
        return fail(NativeError::make(ErrorCode::os_error, "the device key could not be deleted"));
      for (const auto& item : *found) {
        auto removed = items_.remove(item.id);
        if (!removed) return fail(key_error("deleted", removed.error()));
      }
    }
  }
  return {};
}

Backend& backend() {
  // A function-local static, built on the first call with thread-safe initialisation and shared
  // afterwards.
  static Backend instance(storage::linux::items());
  return instance;
}

}  // namespace wexo_desktop_native::session::linux
