// A P-256 signing key held in memory (OpenSSL 3), with its stored form: the private scalar as 32
// big-endian bytes. The public point is derived from the scalar when the key is loaded, so a stored key
// can never disagree with the public key the client was given.
//
// A SigningKey may be used from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "framework/result.h"
#include "native/src/util.h"

namespace wexo_desktop_native::session::ecdsa {

inline constexpr std::size_t SCALAR_SIZE = 32;
inline constexpr std::size_t POINT_SIZE = 65;

class SigningKey {
 public:
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // A fresh key from the system's random source. Fails with OpenSSL's error queue (Error::from_openssl).
  static framework::Result<SigningKey> generate();
  // The key of a stored scalar; nullopt unless it is 32 bytes holding a number from 1 to n - 1.
  static std::optional<SigningKey> from_scalar(std::span<const std::uint8_t> scalar);

  // The stored form: 32 bytes, wiped when dropped.
  const util::SecretBytes& scalar() const;
  // The uncompressed public point: 0x04, X, Y.
  const std::array<std::uint8_t, POINT_SIZE>& public_point() const;
  // ECDSA with SHA-256 over the message: the DER signature.
  framework::Result<std::vector<std::uint8_t>> sign_der(std::span<const std::uint8_t> message) const;

 private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace wexo_desktop_native::session::ecdsa
