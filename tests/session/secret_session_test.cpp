// The Secret Service session's own crypto: the key from the shared secret (HKDF-SHA256, no salt or info)
// and the AES-128-CBC decryption of a value, with the inputs that must be turned away.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "native/src/storage/secret_session.h"

namespace {

namespace crypto = wexo_desktop_native::storage::linux::session_crypto;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  int n = 0;
  int last = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

// RFC 5869, test case 3 (no salt, no info): the first 16 bytes of its output.
TEST(SecretSession, KeyIsHkdfSha256WithoutSaltOrInfo) {
  EXPECT_EQ(crypto::derive_key(Bytes(22, 0x0b)), hex("8da4e775a563c18f715f802a063c5a31"));
}

TEST(SecretSession, DecryptsAndTurnsAwayWhatDoesNotCheck) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{43}}) {
    SCOPED_TRACE(size);
    const Bytes plain(size, 0x5a);
    auto out = crypto::decrypt(key, iv, encrypt(key, iv, plain));
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->span().begin(), out->span().end()), plain);
  }
  const Bytes cipher = encrypt(key, iv, Bytes(20, 1));
  Bytes other_key = key;
  other_key[0] ^= 1;
  struct Case {
    const char* name;
    Bytes key, iv, cipher;
  };
  const Case refused[] = {
      {"another key", other_key, iv, cipher},
      {"a cut cipher text", key, iv, Bytes(cipher.begin(), cipher.end() - 1)},
      {"no cipher text", key, iv, {}},
      {"a short key", Bytes(15, 0), iv, cipher},
      {"a short iv", key, Bytes(8, 0), cipher},
  };
  for (const auto& c : refused) EXPECT_FALSE(crypto::decrypt(c.key, c.iv, c.cipher)) << c.name;
}

}  // namespace
