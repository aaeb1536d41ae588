// Secret storage: the interface to the system's secret store, the bounded secret value, and the items
// under a label in which device keys are kept. The Secret Service implementation is in storage/linux.h.
//
// Every operation is synchronous and runs on the calling thread (a runtime worker of an account command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "native/src/constants.h"
#include "native/src/error.h"
#include "native/src/util.h"

namespace wexo_desktop_native::storage {

// The one secret item of this build: service "io.wexo.mac", account "session_token".
inline constexpr std::string_view SERVICE = IDENTIFIER;
inline constexpr std::string_view TOKEN_ACCOUNT = "session_token";

// An owned secret of 1 to 4096 bytes, overwritten with zeros when dropped.
class SecretValue {
 public:
  static constexpr std::size_t MIN_SIZE = 1;
  static constexpr std::size_t MAX_SIZE = 4096;

  // Takes the bytes; outside the bounds they are wiped and the result is invalid_request
  // "a secret must be 1 to 4096 bytes".
  static NativeResult<SecretValue> create(util::SecretBytes bytes);

  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  std::string_view text() const { return bytes_.as_text(); }

 private:
  explicit SecretValue(util::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  util::SecretBytes bytes_;
};

// The store of generic secrets, one item per (service, account).
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The stored bytes, or nullopt when no item exists.
  virtual NativeResult<std::optional<util::SecretBytes>> get(std::string_view service,
                                                             std::string_view account) = 0;
  // Puts the bytes in place of any earlier value in one step: a failure leaves the earlier value.
  virtual NativeResult<void> set(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> bytes) = 0;
  // Removes the item; one that does not exist counts as removed.
  virtual NativeResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// One secret item found under a label.
struct StoredItem {
  std::string id;  // the store's handle of the item, for remove
  util::SecretBytes data;
};

// Items kept under a label, several of which may carry the same label (the device keys).
class ItemStore {
 public:
  virtual ~ItemStore() = default;
  // Failures: not_supported when no store answers on this computer, else os_error; the message is the
  // system's own text (never holding secret values) and the os part its error domain and code.
  // Every item carrying the label, with its data.
  virtual NativeResult<std::vector<StoredItem>> find(std::string_view label) = 0;
  // Adds a new item; never replaces one that carries the same label.
  virtual NativeResult<void> add(std::string_view label, std::span<const std::uint8_t> data) = 0;
  // Removes one item by its id; one that is already gone counts as removed.
  virtual NativeResult<void> remove(const std::string& id) = 0;
};

// Reads the secret of `account` under SERVICE. nullopt when there is none; a stored value outside
// 1 to 4096 bytes fails with invalid_request.
NativeResult<std::optional<SecretValue>> read_secret(SecretBackend& backend, std::string_view account);

}  // namespace wexo_desktop_native::storage
