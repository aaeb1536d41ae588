// The device key on Linux. There is no Secure Enclave here: the probe reports none and keys of that kind
// are never looked up or made (removal still clears items under either label). The key is of the keychain
// kind: a P-256 key made with OpenSSL, its private scalar kept as a Secret Service item labelled
// "io.wexo.mac.device-key.keychain".
//
// Operations are synchronous on the calling thread. Lookup-or-create and removal are serialised inside
// the process, so two first calls never make two keys.
#pragma once

#include <memory>
#include <mutex>

#include "native/src/session/mod.h"
#include "native/src/storage.h"

namespace wexo_desktop_native::session::linux {

// Whether this computer has a Secure Enclave: never on Linux.
bool enclave_present();

class Backend final : public DeviceKeys {
 public:
  explicit Backend(storage::ItemStore& items) : items_(items) {}

  NativeResult<std::unique_ptr<DeviceKey>> key(Create create) override;
  NativeResult<void> remove() override;

  // The first item of that kind that holds a P-256 private scalar; nullptr when there is none.
  NativeResult<std::unique_ptr<DeviceKey>> find_key(KeyStore store);
  // Makes a key of that kind and stores it.
  NativeResult<std::unique_ptr<DeviceKey>> make_key(KeyStore store);

 private:
  NativeResult<std::unique_ptr<DeviceKey>> find_any();
  storage::ItemStore& items_;
  std::mutex create_mutex_;
};

// The backend over the Secret Service.
Backend& backend();

}  // namespace wexo_desktop_native::session::linux
