/*
 * Bounds-checks secret values and reads one secret through a SecretBackend. read_secret maps a
 * missing item to nullopt and passes any stored bytes through SecretValue::create, so an empty or
 * oversized stored value fails with invalid_request instead of being returned.
 */
#include "native/src/storage.h"

namespace wexo_desktop_native::storage {

NativeResult<SecretValue> SecretValue::create(util::SecretBytes bytes) {
  if (bytes.size() < MIN_SIZE || bytes.size() > MAX_SIZE) {
    // `bytes` wipes its whole buffer as it goes out of scope.
    return framework::fail(NativeError::make(ErrorCode::invalid_request, "a secret must be 1 to 4096 bytes"));
  }
  return SecretValue(std::move(bytes));
}

NativeResult<std::optional<SecretValue>> read_secret(SecretBackend& backend, std::string_view account) {
  auto stored = TRY(backend.get(SERVICE, account));
  if (!stored) return std::optional<SecretValue>();
  // Moving the bytes in means they are wiped even when create refuses them.
  auto value = TRY(SecretValue::create(std::move(*stored)));
  return std::optional<SecretValue>(std::move(value));
}

}  // namespace wexo_desktop_native::storage
