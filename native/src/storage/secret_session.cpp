/*
 * Implements read_secrets. It agrees on an AES key with the Secret Service through a 1024-bit
 * Diffie-Hellman exchange (OpenSession), fetches item secrets with GetSecrets and decrypts each
 * with AES-128-CBC. One Session, holding a connection reference, its object path and the derived
 * keys, is cached in current_session under session_lock and handed out as a shared_ptr; a reader
 * can keep using it while a replacement is opened, and the last holder closes it on the bus. The
 * service may encode the shared secret with or without leading zeros, so Exchange derives up to
 * two keys and decode tries each. A failed GetSecrets drops the cached session and retries once on
 * a fresh one.
 */
#include "native/src/storage/secret_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <mutex>
#include <optional>

namespace wexo_desktop_native::storage::linux {

namespace {

using framework::fail;

// The algorithm name sent to OpenSession; the prime, HKDF and cipher below must all match it.
constexpr const char* ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* SESSION_INTERFACE = "org.freedesktop.Secret.Session";
// AES-128 key length, which is also the HKDF output length.
constexpr std::size_t KEY_BYTES = 16;
// Length of the 1024-bit prime; the padded encoding of the shared secret uses this size.
constexpr std::size_t PRIME_BYTES = 128;

// BN_clear_free wipes the number before freeing it, which the private exponent and the shared
// secret rely on.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

NativeError crypto_error(std::string_view what) {
  return NativeError::from_openssl(ErrorCode::os_error, what);
}

// A big number's bytes, most significant first: `padded` to the prime's length, or as short as it goes.
std::vector<std::uint8_t> bytes_of(const BIGNUM* n, bool padded) {
  // For example, a shared secret whose top byte is zero gives 127 bytes unpadded and 128 padded,
  // and the two encodings derive different keys.
  std::vector<std::uint8_t> out(padded ? PRIME_BYTES : static_cast<std::size_t>(BN_num_bytes(n)));
  if (padded) {
    BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  } else {
    BN_bn2bin(n, out.data());
  }
  return out;
}

// Views a byte-array variant's contents without copying, so the span lives only as long as array.
// Element size 1 expects type ay.
std::span<const std::uint8_t> bytes_in(GVariant* array) {
  gsize length = 0;
  const void* data = g_variant_get_fixed_array(array, &length, 1);
  return {static_cast<const std::uint8_t*>(data), length};
}

// Our half of the exchange and, once the service answered, the shared secret's two encodings (the
// service's side may write it with or without leading zero bytes).
class Exchange {
 public:
  // Must run before public_bytes or keys. It uses generator 2 with the RFC 2409 1024-bit prime, as
  // the algorithm name requires. The private exponent lives in secure heap memory and is flagged
  // constant-time, so the exponentiation does not branch on its bits.
  NativeResult<void> begin() {
    ctx_.reset(BN_CTX_new());
    prime_.reset(BN_get_rfc2409_prime_1024(nullptr));
    private_.reset(BN_secure_new());
    public_.reset(BN_new());
    Bn generator(BN_new());
    if (!ctx_ || !prime_ || !private_ || !public_ || !generator || !BN_set_word(generator.get(), 2))
      return fail(crypto_error("secret session"));
    BN_set_flags(private_.get(), BN_FLG_CONSTTIME);
    if (!BN_priv_rand_range(private_.get(), prime_.get()) ||
        !BN_mod_exp(public_.get(), generator.get(), private_.get(), prime_.get(), ctx_.get()))
      return fail(crypto_error("secret session"));
    return {};
  }
  // Unpadded, so a public value with leading zero bytes is sent as fewer than 128 bytes.
  std::vector<std::uint8_t> public_bytes() const { return bytes_of(public_.get(), false); }

  // The two keys the shared secret gives; nullopt for a peer value out of range.
  NativeResult<std::vector<std::vector<std::uint8_t>>> keys(std::span<const std::uint8_t> peer_bytes) {
    // Rejects peer values of 1 or less and p-1 or more. Those values pin the shared secret; for
    // example, a peer of 1 gives a shared secret of 1 whatever our exponent is.
    Bn peer(BN_bin2bn(peer_bytes.data(), static_cast<int>(peer_bytes.size()), nullptr));
    Bn limit(BN_dup(prime_.get()));
    Bn shared(BN_secure_new());
    if (!peer || !limit || !shared || !BN_sub_word(limit.get(), 1)) return fail(crypto_error("secret session"));
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0)
      return fail(NativeError::make(ErrorCode::os_error, "the secret service's session key is out of range"));
    if (!BN_mod_exp(shared.get(), peer.get(), private_.get(), prime_.get(), ctx_.get()))
      return fail(crypto_error("secret session"));
    std::vector<std::vector<std::uint8_t>> out;
    // The unpadded encoding is derived first, then the padded one. When both derive the same key
    // (no leading zero byte), it is kept once, so out holds one or two keys.
    for (const bool padded : {false, true}) {
      auto ikm = bytes_of(shared.get(), padded);
      auto key = session_crypto::derive_key(ikm);
      OPENSSL_cleanse(ikm.data(), ikm.size());
      if (key.size() != KEY_BYTES) return fail(crypto_error("secret session key"));
      if (out.empty() || out.front() != key) out.push_back(std::move(key));
    }
    return out;
  }

 private:
  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn prime_, private_, public_;
};

// Wipes the keys when the read ends, however it ends.
struct Keys {
  std::vector<std::vector<std::uint8_t>> list;
  ~Keys() {
    for (auto& key : list) OPENSSL_cleanse(key.data(), key.size());
  }
};

}  // namespace

namespace session_crypto {

// HKDF extract-and-expand with no salt or info. On any OpenSSL failure it returns an empty vector,
// which callers detect by size. The KDF and its context are freed on both paths.
std::vector<std::uint8_t> derive_key(std::span<const std::uint8_t> shared) {
  std::vector<std::uint8_t> key(KEY_BYTES);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // A writable buffer, because the OSSL_PARAM constructor takes a non-const char*; length 0 lets
  // OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared.data()),
                                        shared.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }
  return key;
}

std::optional<util::SecretBytes> decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> cipher) {
  // Rejects input that cannot be AES-CBC output before OpenSSL is called. For example, an empty
  // cipher or one of 20 bytes (not a multiple of 16) gives nullopt.
  if (key.size() != KEY_BYTES || iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> plain(cipher.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int last = 0;
  // The final step checks and strips the PKCS#7 padding. For example, 32 cipher bytes whose last
  // block carries 4 padding bytes leave written + last = 16 + 12 = 28.
  const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &written, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  std::optional<util::SecretBytes> out;
  if (ok) out.emplace(plain.data(), static_cast<std::size_t>(written + last));
  // Wipes the whole scratch buffer, including padding and any partial output from a failed
  // decrypt.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

}  // namespace session_crypto

namespace {

// One open session: its object path on the connection it belongs to, and its keys. Closed when the last
// reader lets go.
struct Session {
  // Taken with g_object_ref in open_session and released by the destructor after Close.
  GDBusConnection* connection = nullptr;  // a reference of our own
  std::string bus_name;
  std::string path;
  Keys keys;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Close is sent without auto-start, and its reply or error is thrown away, so a failed close
  // goes unnoticed.
  ~Session() {
    if (connection == nullptr) return;
    g_autoptr(GVariant) closed =
        g_dbus_connection_call_sync(connection, bus_name.c_str(), path.c_str(), SESSION_INTERFACE, "Close",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    g_object_unref(connection);
  }
};

// The session later reads reuse while the service's connection stays the same. Never destroyed: closing it
// at exit would call the bus from a static destructor; the service ends it with the connection.
std::mutex session_lock;
std::shared_ptr<Session>& current_session = *new std::shared_ptr<Session>();

// A new session with the service; nullptr with *error set when the call failed.
NativeResult<std::shared_ptr<Session>> open_session(GDBusProxy* service, GError** error) {
  // OpenSession sends our public value as a byte-array variant; the reply carries the service's
  // public value and the new session path. A D-Bus failure returns a null pointer with *error set,
  // not a failed result, so read_secrets can hand the GError to its caller.
  Exchange exchange;
  TRY(exchange.begin());
  const auto ours = exchange.public_bytes();
  // The floating variant is consumed by g_variant_new in the call below, so it needs no unref.
  GVariant* offer = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1);
  VariantPtr opened(g_dbus_proxy_call_sync(service, "OpenSession", g_variant_new("(sv)", ALGORITHM, offer),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error));
  if (!opened) return std::shared_ptr<Session>();
  g_autoptr(GVariant) output = nullptr;
  const char* path = nullptr;
  g_variant_get(opened.get(), "(v&o)", &output, &path);
  // The Session is built before its key is checked, so an early return below still closes the
  // opened session through its destructor.
  auto session = std::make_shared<Session>();
  // The connection is kept so session_for can tell whether the service has reconnected since.
  session->connection = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(service)));
  const char* name = g_dbus_proxy_get_name(service);
  session->bus_name = name != nullptr ? name : "";
  session->path = path;
  if (!g_variant_is_of_type(output, G_VARIANT_TYPE_BYTESTRING))
    return fail(NativeError::make(ErrorCode::os_error, "the secret service offered no session key"));
  session->keys.list = TRY(exchange.keys(bytes_in(output)));
  return session;
}

// Reuses the cached session only when fresh is false and it belongs to the proxy's current
// connection. Otherwise the cache is cleared first (the old session closes once no reader holds
// it) and a new one is opened under the lock, so threads never open sessions at the same time. If
// opening fails, the cache stays empty.
NativeResult<std::shared_ptr<Session>> session_for(GDBusProxy* service, bool fresh, GError** error) {
  std::lock_guard lock(session_lock);
  if (!fresh && current_session && current_session->connection == g_dbus_proxy_get_connection(service))
    return current_session;
  current_session.reset();
  auto session = TRY(open_session(service, error));
  current_session = session;
  return session;
}

// Clears the cache only if it still points to this session, so a newer one opened meanwhile by
// another thread is kept.
void forget_session(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(session_lock);
  if (current_session == session) current_session.reset();
}

// Checks the whole reply type before walking it; each entry maps a path to (session, iv, value,
// content type). A single secret that no key decrypts fails the whole read.
NativeResult<SecretsByPath> decode(GVariant* reply, const Keys& keys) {
  SecretsByPath out;
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{o(oayays)})")))
    return fail(NativeError::make(ErrorCode::os_error, "the secret service answered in an unknown form"));
  g_autoptr(GVariant) secrets = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, secrets);
  const char* path = nullptr;
  GVariant* secret = nullptr;
  // &o borrows the path from the reply, while @ hands over a new reference that held releases.
  while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &secret)) {
    VariantPtr held(secret);
    g_autoptr(GVariant) iv = g_variant_get_child_value(secret, 1);
    g_autoptr(GVariant) cipher = g_variant_get_child_value(secret, 2);
    std::optional<util::SecretBytes> plain;
    for (const auto& key : keys.list) {
      // A key whose output fails the padding check gives nullopt, and the next key is tried.
      plain = session_crypto::decrypt(key, bytes_in(iv), bytes_in(cipher));
      if (plain) break;
    }
    if (!plain) return fail(NativeError::make(ErrorCode::os_error, "a secret could not be decrypted"));
    // If a path appears twice, the later value wins.
    out.insert_or_assign(path, std::move(*plain));
  }
  return out;
}

}  // namespace

NativeResult<SecretsByPath> read_secrets(GDBusProxy* service, const std::vector<std::string>& paths,
                                         GError** error) {
  // An empty path list returns at once, without opening a session.
  if (paths.empty()) return SecretsByPath();
  // A NULL-terminated array of C strings for the ^ao format; its pointers stay valid while paths
  // is alive.
  std::vector<const char*> raw;
  for (const auto& path : paths) raw.push_back(path.c_str());
  raw.push_back(nullptr);
  // A kept session may have ended with the service: one more try on a fresh one.
  for (const bool fresh : {false, true}) {
    auto session = TRY(session_for(service, fresh, error));
    // A null session means the OpenSession call failed and *error holds its GError.
    if (!session) return SecretsByPath();  // *error is set
    GError* failed = nullptr;
    VariantPtr reply(g_dbus_proxy_call_sync(service, "GetSecrets",
                                            g_variant_new("(^aoo)", raw.data(), session->path.c_str()),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &failed));
    if (reply) return decode(reply.get(), session->keys);
    forget_session(session);
    if (fresh) {
      g_propagate_error(error, failed);
      return SecretsByPath();
    }
    g_error_free(failed);
  }
  return SecretsByPath();
}

}  // namespace wexo_desktop_native::storage::linux
