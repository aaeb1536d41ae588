// minisign signatures, checked with libsodium: public keys, signature files, and the check of a file's
// bytes with both kinds of signature (prehashed, which signs the BLAKE2b-512 hash of the file, and the
// legacy kind, which signs the file itself), the key id, and the global signature over the trusted
// comment. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace framework::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign shows it: upper-case hexadecimal, without leading zeros.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // From the text of a public-key file (an untrusted-comment line, then the key line).
  static Result<PublicKey> from_file_text(std::string_view text);
  // From the base64 of a public-key file's text, as update settings hold it.
  static Result<PublicKey> from_setting(std::string_view base64);
};

struct Signature {
  enum class Kind { Legacy, Prehashed };
  Kind kind = Kind::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // From the text of a signature file (untrusted comment, signature, trusted comment, global signature).
  static Result<Signature> parse(std::string_view text);
};

// Checks a file given piece by piece, so that it need not be held whole (a prehashed signature needs only
// the running hash; a legacy one keeps the bytes). Any thread, one at a time.
class Verifier {
 public:
  // Fails when the signature text is not a minisign signature or was made with another key.
  static Result<Verifier> start(const PublicKey& key, std::string_view signature_text);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::span<const std::uint8_t> data);
  // The signature over the file, then the global signature; gives the trusted comment.
  Result<std::string> finish();

 private:
  Verifier(const PublicKey& key, Signature signature);
  struct Hash;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<Hash> hash_;       // prehashed
  std::vector<std::uint8_t> bytes_;  // legacy
};

// Checks `data` against a signature made by `key`: the key ids, then the signature over the file (or its
// hash), then the global signature over the trusted comment. Each failure has its own text.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);
// The same from a signature file's text; gives the trusted comment.
Result<std::string> verify(const PublicKey& key, std::string_view signature_text,
                           std::span<const std::uint8_t> data);

}  // namespace framework::updater::minisign
