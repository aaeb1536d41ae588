// Reading secrets from the Secret Service over an encrypted session of our own: a Diffie-Hellman exchange
// (the service's "dh-ietf1024-sha256-aes128-cbc-pkcs7" algorithm), then GetSecrets, each value decrypted
// straight into a buffer that wipes itself. Every reply, key and intermediate buffer is released, and those
// that held key material or plain text are wiped first.
#pragma once

#include <gio/gio.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "native/src/error.h"
#include "native/src/util.h"

namespace wexo_desktop_native::storage::linux {

// The secrets of the items at `paths`, by path, read through `service` (a D-Bus proxy of the Secret
// Service). Items the service gives no secret for (gone, or locked) are absent. A D-Bus failure is
// returned as its GError, for the caller to map; a reply that cannot be decrypted is os_error.
using SecretsByPath = std::map<std::string, util::SecretBytes>;
NativeResult<SecretsByPath> read_secrets(GDBusProxy* service, const std::vector<std::string>& paths,
                                         GError** error);

// The session algorithm's pieces, for tests against known values.
namespace session_crypto {
// HKDF-SHA256 without salt or info, 16 bytes: the session's AES key from the shared secret.
std::vector<std::uint8_t> derive_key(std::span<const std::uint8_t> shared);
// AES-128-CBC with PKCS#7 padding; nullopt when the padding does not check.
std::optional<util::SecretBytes> decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> cipher);
}  // namespace session_crypto

}  // namespace wexo_desktop_native::storage::linux
