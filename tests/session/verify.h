// Checks an ES256 proof with OpenSSL alone, against the 65-byte public point the client was given.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/src/util.h"

namespace wexo_test {

inline std::vector<std::uint8_t> unb64url(std::string_view text) {
  auto r = wexo_desktop_native::util::from_b64url("test", text);
  return r ? *r : std::vector<std::uint8_t>{0xde, 0xad};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Whether `raw` (r then s) is a valid ECDSA P-256 / SHA-256 signature of `message` by `point`.
inline bool es256_verify(std::span<const std::uint8_t> point, std::string_view message,
                         std::span<const std::uint8_t> raw) {
  if (point.size() != 65 || raw.size() != 64) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

// A compact JWT cut into its three segments; empty when it does not have exactly three.
inline std::vector<std::string> segments(const std::string& jwt) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = jwt.find('.', start);
    parts.push_back(jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

// Verifies a proof's signature over its first two segments with the point given as base64url text.
inline bool proof_verifies(const std::string& proof, const std::string& device_key) {
  const auto parts = segments(proof);
  if (parts.empty()) return false;
  const auto point = unb64url(device_key);
  const auto signature = unb64url(parts[2]);
  return es256_verify(point, proof.substr(0, parts[0].size() + 1 + parts[1].size()), signature);
}

}  // namespace wexo_test
