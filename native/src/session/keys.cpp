// The device key as the client sees it, and the raw form of its signatures.
#include <algorithm>

#include "native/src/constants.h"
#include "native/src/session/mod.h"

namespace wexo_desktop_native::session {

using framework::fail;

// Any value other than SecureEnclave maps to "keychain".
std::string_view key_store_text(KeyStore store) {
  return store == KeyStore::SecureEnclave ? "secure-enclave" : "keychain";
}

// The Linux backend finds, adds and removes items by this exact text, so a change here means items
// stored under the old label are no longer found.
std::string key_label(KeyStore store) {
  return std::string(IDENTIFIER) + ".device-key." + std::string(key_store_text(store));
}

namespace {

// Reads one INTEGER at `at` into `out` (32 bytes, right-aligned); advances `at` past it.
bool read_integer(std::span<const std::uint8_t> der, std::size_t& at, std::uint8_t* out) {
  // Expects `at` to be at most der.size(). Only the INTEGER tag and a short-form length byte are
  // accepted.
  if (der.size() - at < 2 || der[at] != 0x02) return false;
  const std::size_t length = der[at + 1];
  at += 2;
  // 33 leaves room for one sign-pad byte before a 32-byte value: an r whose top bit is set is
  // encoded as 02 21 00 8F…, and the pad is stripped below.
  if (length < 1 || length > 33 || length > der.size() - at) return false;
  std::span<const std::uint8_t> value = der.subspan(at, length);
  // A leading zero is allowed only when the next byte has its top bit set, which keeps the
  // encoding minimal; a single 00 byte is the number zero and is copied as it is.
  if (value[0] == 0x00) {
    if (length > 1) {
      if ((value[1] & 0x80) == 0) return false;  // a zero that is not a sign pad
      value = value.subspan(1);
    }
  } else if ((value[0] & 0x80) != 0) {
    return false;  // negative
  }
  if (value.size() > 32) return false;
  // Shorter values leave the leading bytes of `out` untouched, so the caller must pass zeroed
  // storage: a 31-byte r lands at out + 1.
  std::copy(value.begin(), value.end(), out + (32 - value.size()));
  at += length;
  return true;
}

}  // namespace

std::optional<Signature> der_to_raw(std::span<const std::uint8_t> der) {
  const std::size_t n = der.size();
  // Only a short-form sequence length is taken, and it must cover exactly the remaining bytes. The
  // largest P-256 signature, 2 + 2 × (2 + 33) = 72 bytes, fits in that form.
  if (n < 4 || der[0] != 0x30 || der[1] >= 0x80 || static_cast<std::size_t>(der[1]) != n - 2)
    return std::nullopt;
  // Zero-initialised because read_integer right-aligns shorter values and leaves the leading bytes
  // as they are.
  Signature raw{};
  std::size_t at = 2;
  if (!read_integer(der, at, raw.data())) return std::nullopt;
  if (!read_integer(der, at, raw.data() + 32)) return std::nullopt;
  // Refuses bytes left inside the sequence after s.
  if (at != n) return std::nullopt;
  return raw;
}

NativeResult<std::optional<PublicKey>> DeviceKeys::public_key(Create create) {
  // With IfMissing this may create and store a key.
  auto found = TRY(key(create));
  if (!found) return std::optional<PublicKey>();
  return std::optional<PublicKey>(found->public_key());
}

NativeResult<Signature> DeviceKeys::sign(std::span<const std::uint8_t> message) {
  // Never: signing does not create a key, so a missing one reads as no session.
  auto found = TRY(key(Create::Never));
  if (!found) return fail(no_session());
  return found->sign(message);
}

NativeResult<DeviceKeyText> device_key(const Services& with) {
  auto key = TRY(with.keys->public_key(Create::IfMissing));
  if (!key) return fail(NativeError::make(ErrorCode::os_error, "no device key was made"));
  // A 65-byte point encodes to 87 unpadded base64url characters.
  if (key->point.size() != 65 || key->point[0] != 0x04)
    return fail(NativeError::make(ErrorCode::os_error, "the device key is not a P-256 key"));
  return DeviceKeyText{util::b64url(key->point), key->store};
}

}  // namespace wexo_desktop_native::session
