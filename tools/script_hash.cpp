/*
 * Hashes the exact script bytes with SHA-256 through OpenSSL, base64-encodes the digest and wraps
 * it as "'sha256-…'". Any OpenSSL failure gives nullopt.
 */
#include "tools/script_hash.h"

#include <openssl/evp.h>

namespace build_tools {

std::optional<std::string> csp_script_hash(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  // Four characters for each started three bytes, plus the NUL that EVP_EncodeBlock writes.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
  if (length < 0) return std::nullopt;
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) +
         "'";
}

}  // namespace build_tools
