/*
 * Reads minisign public keys and signature files, and checks bytes against them through libsodium,
 * which is opened at run time on first use and kept, success or failure, for the whole process.
 * Every public entry point calls sodium_ready first, so the helpers may use the loaded table
 * without checking. Parsing splits the text into lines and decodes base64 lines into fixed byte
 * layouts. Checking compares key ids, then verifies the signature over the file or its BLAKE2b-512
 * hash, then the global signature over the signature and the trusted comment; Verifier does the
 * same piece by piece.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "framework/hex.h"
#include "framework/library.h"

namespace framework::updater::minisign {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// libsodium, opened by the first key or signature read (framework/library.h).
struct Sodium {
  decltype(&sodium_base642bin) base642bin = nullptr;
  decltype(&crypto_sign_verify_detached) sign_verify_detached = nullptr;
  decltype(&crypto_generichash) generichash = nullptr;
  decltype(&crypto_generichash_init) generichash_init = nullptr;
  decltype(&crypto_generichash_update) generichash_update = nullptr;
  decltype(&crypto_generichash_final) generichash_final = nullptr;
};

// Every symbol is resolved before sodium_init runs, so a library that lacks any one of them fails
// as a whole. sodium_init returns a negative value only when set-up fails (1 means it was already
// done), hence the < 0 test.
Result<Sodium> load_sodium() {
  const auto library = TRY(Library::open("libsodium.so.23"));
  Sodium api;
  decltype(&sodium_init) init = nullptr;
  TRY(library.find(init, "sodium_init"));
  TRY(library.find(api.base642bin, "sodium_base642bin"));
  TRY(library.find(api.sign_verify_detached, "crypto_sign_verify_detached"));
  TRY(library.find(api.generichash, "crypto_generichash"));
  TRY(library.find(api.generichash_init, "crypto_generichash_init"));
  TRY(library.find(api.generichash_update, "crypto_generichash_update"));
  TRY(library.find(api.generichash_final, "crypto_generichash_final"));
  if (init() < 0) return fail(Error("libsodium cannot be set up"));
  return api;
}

const Result<Sodium>& loaded_sodium() {
  // A function-local static is built once, even when several threads call at the same time. A
  // failure is cached as well, so a missing library is never looked for again in this process.
  static const Result<Sodium> api = load_sodium();
  return api;
}

// Whether libsodium is there; every public operation asks first, so the helpers below may use sodium().
Result<void> sodium_ready() {
  if (!loaded_sodium())
    return fail(Error("signatures cannot be checked: " + loaded_sodium().error().message));
  return {};
}

const Sodium& sodium() {
  return *loaded_sodium();
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for the decoded bytes with some slack: 3 bytes per 4 characters, plus 3. For example, a
  // 56-character key line gets 45 bytes for the 42 it decodes to.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoding must use up the whole text. `end` stops at the first character that cannot be
  // decoded, and nothing is ignored, so trailing junk or a space refuses the line instead of being
  // dropped.
  if (sodium().base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The text's lines, without their "\n" or "\r\n" endings; a last line without an ending counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final "\n" adds no empty line: "k\n" gives one line. "k\n\n" gives "k" and an empty line,
    // which breaks the exact line counts that the parsers require.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // minisign shows the id as a little-endian 64-bit number, in hexadecimal without leading zeros.
  for (std::size_t i = id.size(); i-- > 0;) append_hex(out, id[i], HexCase::upper);
  // The loop writes the bytes from last to first, so the highest byte's digits lead. If every
  // digit is zero, the result is "0".
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> PublicKey::from_file_text(std::string_view text) {
  auto refused = [] { return fail(Error("the update key is not a minisign public key")); };
  TRY(sodium_ready());
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) return refused();
  auto bytes = from_base64(lines[1]);
  // The decoded layout is 2 algorithm bytes, the 8-byte id at offset 2 and the 32-byte key at
  // offset 10: 2 + 8 + 32 = 42. Any other shape gives the same refusal.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return refused();
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, key.id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Result<PublicKey> PublicKey::from_setting(std::string_view base64) {
  TRY(sodium_ready());
  // The setting holds the whole public-key file in base64. It is decoded once here and then parsed
  // as file text, whose key line is decoded a second time.
  auto text = from_base64(base64);
  if (!text) return fail(Error("the update key is not a minisign public key"));
  return from_file_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> Signature::parse(std::string_view text) {
  auto refused = [] { return fail(Error("the update's signature is not a minisign signature")); };
  TRY(sodium_ready());
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
    return refused();
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 74 = 2 algorithm bytes + 8-byte key id + 64-byte signature. The global signature line decodes
  // to the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return refused();
  Signature s;
  if ((*sig)[0] != 'E') return refused();
  // The second byte picks the kind: 'd' signs the file itself and 'D' signs its hash. Any other
  // byte is reported as an unknown algorithm rather than as a malformed file.
  if ((*sig)[1] == 'd') {
    s.kind = Kind::Legacy;
  } else if ((*sig)[1] == 'D') {
    s.kind = Kind::Prehashed;
  } else {
    return fail(Error("the update's signature uses an unknown algorithm"));
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, s.key_id.size());
  std::memcpy(s.signature.data(), sig->data() + 10, s.signature.size());
  s.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  std::memcpy(s.global_signature.data(), global->data(), s.global_signature.size());
  return s;
}

namespace {

Result<void> check_key(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.id) return {};
  return fail(Error("the update was signed with key " + key_id_text(signature.key_id) +
                    ", not with the update key " + key_id_text(key.id)));
}

// The signature over `message`: the file's BLAKE2b-512 hash (prehashed) or the file itself (legacy); then
// the global signature over the signature and the trusted comment.
Result<void> check_signatures(const PublicKey& key, const Signature& signature,
                              std::span<const std::uint8_t> message) {
  if (sodium().sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                    key.key.data()) != 0)
    return fail(Error("the update's signature does not match the download"));
  // The global message is the 64 signature bytes followed directly by the trusted comment, with no
  // separator. A changed comment, or a comment paired with another file's signature, fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (sodium().sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
    return fail(Error("the update's signature has a trusted comment that does not verify"));
  return {};
}

}  // namespace

struct Verifier::Hash {
  crypto_generichash_state state;
};

Verifier::Verifier(const PublicKey& key, Signature signature) : key_(key), signature_(std::move(signature)) {
  if (signature_.kind == Signature::Kind::Prehashed) {
    hash_ = std::make_unique<Hash>();
    // Only prehashed signatures get a hash state: unkeyed, with the 64-byte output. A null hash_
    // is what selects the legacy path in update and finish. The constructor is reached only
    // through start, after sodium_ready.
    sodium().generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

// These are defaulted here, not in the header, because unique_ptr<Hash> needs Hash to be complete
// before it can be moved or destroyed.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

Result<Verifier> Verifier::start(const PublicKey& key, std::string_view signature_text) {
  TRY(sodium_ready());
  auto signature = TRY(Signature::parse(signature_text));
  TRY(check_key(key, signature));
  return Verifier(key, std::move(signature));
}

void Verifier::update(std::span<const std::uint8_t> data) {
  if (hash_) {
    sodium().generichash_update(&hash_->state, data.data(), data.size());
  } else {
    // A legacy signature covers the file itself, so every piece is kept until finish, and memory
    // grows with the file.
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
}

Result<std::string> Verifier::finish() {
  if (hash_) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    sodium().generichash_final(&hash_->state, hash.data(), hash.size());
    TRY(check_signatures(key_, signature_, hash));
  } else {
    TRY(check_signatures(key_, signature_, bytes_));
  }
  return signature_.trusted_comment;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  TRY(sodium_ready());
  TRY(check_key(key, signature));
  // For prehashed signatures, the whole data is hashed in one call, which gives the same 64 bytes
  // that Verifier builds piece by piece.
  if (signature.kind == Signature::Kind::Legacy) return check_signatures(key, signature, data);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  sodium().generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_signatures(key, signature, hash);
}

Result<std::string> verify(const PublicKey& key, std::string_view signature_text,
                           std::span<const std::uint8_t> data) {
  auto signature = TRY(Signature::parse(signature_text));
  TRY(verify(key, signature, data));
  return std::move(signature.trusted_comment);
}

}  // namespace framework::updater::minisign
