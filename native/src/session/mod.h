// The app session: the session token, the device key, signed request proofs, and the session operations
// behind app_session_status, _begin, _store, _auth and _clear.
//
// Every operation is synchronous and runs on the calling thread (a runtime worker of the command); the
// secret store and the device key are the only state, and both live outside the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/reader.h"
#include "framework/result.h"
#include "native/src/error.h"
#include "native/src/storage.h"
#include "native/src/util.h"

namespace wexo_desktop_native::session {

// ---- Session token ----

// 43 bytes of the base64url alphabet (the shape of 32 bytes as unpadded base64url; never decoded).
inline constexpr std::size_t TOKEN_LENGTH = 43;
bool is_session_token(std::string_view text);

// The session token's store.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The token; nullopt when none is stored or the stored value is not a session token.
  virtual NativeResult<std::optional<util::SecretText>> get() = 0;
  virtual NativeResult<void> set(std::string_view token) = 0;
};

// The token as the item "io.wexo.mac" / "session_token" of a secret backend.
class OsTokens final : public TokenStore {
 public:
  explicit OsTokens(storage::SecretBackend& backend) : backend_(backend) {}
  NativeResult<std::optional<util::SecretText>> get() override;
  NativeResult<void> set(std::string_view token) override;

 private:
  storage::SecretBackend& backend_;
};

// Reads the "token" field of app_session_store's request: a JSON string holding a session token.
// Refusals: the reader's type error, or "token is not a session token".
framework::Result<util::SecretText> read_token(const nlohmann::json& value);

struct SessionStoreRequest {
  util::SecretText token;
};
const framework::reader::Record<SessionStoreRequest>& store_request_reader();

// ---- Device key ----

enum class KeyStore { SecureEnclave, Keychain };
// "secure-enclave" or "keychain", as replies write it.
std::string_view key_store_text(KeyStore store);
// "io.wexo.mac.device-key.secure-enclave" or "io.wexo.mac.device-key.keychain".
std::string key_label(KeyStore store);

struct PublicKey {
  std::vector<std::uint8_t> point;  // uncompressed P-256 point: 0x04, X, Y (65 bytes)
  KeyStore store = KeyStore::Keychain;
};

using Signature = std::array<std::uint8_t, 64>;  // r then s, 32 bytes each, big-endian

enum class Create { Never, IfMissing };

// One device key, found (or made) once and then used for as many signatures as the caller needs.
class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  virtual const PublicKey& public_key() const = 0;
  // ECDSA P-256 with SHA-256 over the message.
  virtual NativeResult<Signature> sign(std::span<const std::uint8_t> message) const = 0;
};

// The device-bound P-256 signing key.
class DeviceKeys {
 public:
  virtual ~DeviceKeys() = default;
  // The key; nullptr when there is none and `create` is Never.
  virtual NativeResult<std::unique_ptr<DeviceKey>> key(Create create) = 0;
  // Removes every device key.
  virtual NativeResult<void> remove() = 0;

  // The public key; nullopt when there is no key and `create` is Never.
  NativeResult<std::optional<PublicKey>> public_key(Create create);
  // Looks the key up and signs with it. No key: no_session.
  NativeResult<Signature> sign(std::span<const std::uint8_t> message);
};

// The raw 64-byte form of a DER ECDSA signature; nullopt for anything but a strict, minimal encoding.
std::optional<Signature> der_to_raw(std::span<const std::uint8_t> der);

// ---- Services in use ----

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Fills the bytes from the system's entropy source; false when it has none to give.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// Time since boot, sleep included (CLOCK_BOOTTIME).
using BootClock = std::function<std::chrono::nanoseconds()>;

struct Services {
  storage::SecretBackend* secrets = nullptr;
  DeviceKeys* keys = nullptr;
  Clock clock;
  RandomSource random;
  BootClock since_boot;  // empty: the system's
};

// The services every operation uses: the Secret Service, device keys kept in it, the wall clock, the
// system's random bytes (sys::random_bytes) and CLOCK_BOOTTIME, unless use_services installed others.
const Services& services();
// Installs other services (tests), or the system's again with nullptr. The object must outlive its use.
void use_services(const Services* replacement);
// The system's services.
const Services& system_services();

// ---- Session operations ----

struct DeviceKeyText {
  std::string key;  // the 65-byte point as unpadded base64url (87 characters)
  KeyStore store = KeyStore::Keychain;
};

// The public key for the client, creating the device key when there is none.
NativeResult<DeviceKeyText> device_key(const Services& with = services());

// Whether a session is held: a stored session token and a device key. Never fails: errors read as false.
bool status(const Services& with = services());
// Stores the token; needs an existing device key (no_session otherwise) and never creates one.
NativeResult<void> store(std::string_view token, const Services& with = services());
// Removes the token and every device key. The token's error wins over the keys' error.
NativeResult<void> clear(const Services& with = services());

// no_session "nobody is signed in on this device".
NativeError no_session();

// ---- Request proof ----

struct SessionAuthRequest {
  std::string method;
  std::string url;
  std::optional<std::string> body_hash;
  std::optional<std::string> headers_hash;
  bool sign_in = false;
};
const framework::reader::Record<SessionAuthRequest>& auth_request_reader();

struct Claims {
  std::string htm;
  std::string htu;
  std::int64_t iat = 0;
  std::string jti;
  std::optional<std::string> ath;
  std::optional<std::string> bh;
  std::optional<std::string> hh;
};

struct AuthReply {
  std::optional<util::SecretText> authorization;  // "WexoApp <token>"; absent for sign-in requests
  std::string proof;
  // {"authorization":…,"proof":…} as compact JSON; wiped when dropped, since it holds the token.
  util::SecretText to_json() const;
};

// The authorization value and the signed proof for one request to the chat origin.
NativeResult<AuthReply> auth(const SessionAuthRequest& request, const Services& with = services());
// The compact JWT: fixed header, the claims in order, ES256 by the device key.
NativeResult<std::string> sign_proof(const Claims& claims, const DeviceKey& key);
// An optional hash field: nullopt, or the text unchanged when it is 32 bytes as unpadded base64url.
NativeResult<std::optional<std::string>> check_hash(std::string_view name,
                                                    const std::optional<std::string>& text);
// SHA-256 of the bytes as unpadded base64url (43 characters).
std::string sha256_b64url(std::span<const std::uint8_t> bytes);
std::string sha256_b64url(std::string_view bytes);
// "WexoApp", a space and the token; the token passed in is wiped.
util::SecretText authorization_value(util::SecretText token);

}  // namespace wexo_desktop_native::session
