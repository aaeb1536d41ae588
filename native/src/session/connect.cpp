/*
 * Keeps the one pending browser sign-in in process-wide state behind a single mutex. begin draws a
 * verifier, derives its challenge and tag, and stores the connect. returned accepts a return link
 * whose tag matches and stores its code, while take reports the state and hands out the code and
 * verifier once; cancel forgets both. Expiry is checked lazily through State::fresh on each
 * access, so an expired connect is wiped only when something next looks. The stale flag records a
 * return link that came with nothing fresh waiting, and take reports it once.
 */
#include "native/src/session/connect.h"

#include <openssl/crypto.h>

#include <array>

#include "framework/json_writer.h"
#include "framework/url/url.h"
#include "native/src/constants.h"

namespace wexo_desktop_native::session::connect {

using framework::fail;

namespace {

constexpr std::size_t CODE_LENGTH = 43;
constexpr std::size_t TAG_LENGTH = 22;
constexpr std::size_t VERIFIER_BYTES = 32;
constexpr std::string_view TAG_PREFIX = "wexo-app-connect-tag-v1:";
constexpr std::string_view CONNECT_PAGE_PATH = "/#/app-connect/";
constexpr std::string_view SIGNUP = "/signup";

// Both are function-local statics, made on first call with thread-safe initialization, and live
// for the rest of the process.
std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}

State& process_state() {
  static State instance;
  return instance;
}

bool is_sized_b64url(std::string_view text, std::size_t size) {
  return text.size() == size && util::is_b64url_alphabet(text);
}

}  // namespace

Connect* State::fresh(Instant now) {
  if (!pending) return nullptr;
  if (pending->expired(now)) {
    pending.reset();  // the secrets wipe themselves
    return nullptr;
  }
  return &*pending;
}

Locked state() {
  return Locked(state_mutex(), process_state());
}

Instant now(const Services& with) {
  // A service set without its own boot clock falls back to the system services' clock.
  return with.since_boot ? with.since_boot() : system_services().since_boot();
}

std::string connect_tag(std::string_view challenge) {
  std::string input(TAG_PREFIX);
  input += challenge;
  // The unpadded base64url of a 32-byte digest is 43 characters; the first 22 become the tag.
  return sha256_b64url(input).substr(0, TAG_LENGTH);
}

NativeResult<Begun> begin(const Services& with) {
  std::array<std::uint8_t, VERIFIER_BYTES> random{};
  struct WipeRandom {
    std::array<std::uint8_t, VERIFIER_BYTES>& bytes;
    ~WipeRandom() { framework::wipe(bytes.data(), bytes.size()); }
  } wipe_random{random};
  if (!with.random(random)) return fail(NativeError::make(ErrorCode::os_error, "no random bytes"));

  // The key lookup may wait on the secret store: it happens before the lock, which links, take and cancel
  // take on the main thread.
  auto key = TRY(device_key(with));

  Connect connect;
  connect.verifier = util::SecretText(util::b64url(random));
  // The challenge is the base64url SHA-256 of the verifier's text, and the tag is derived from the
  // challenge, which returned later compares with a link's tag.
  std::string challenge = sha256_b64url(connect.verifier.view());
  connect.tag = connect_tag(challenge);

  auto locked = state();
  // The start instant is read under the lock, after the key lookup, so the lifetime counts from
  // when the connect becomes pending.
  connect.started = now(with);
  locked->pending = std::move(connect);  // a connect that was pending is dropped, its secrets wiped
  locked->stale = false;
  return Begun{std::move(key.key), key.store, std::move(challenge)};
}

std::string_view take_state_text(TakeState state) {
  switch (state) {
    case TakeState::None:
      return "none";
    case TakeState::Waiting:
      return "waiting";
    case TakeState::Returned:
      return "returned";
    case TakeState::Stale:
      return "stale";
  }
  return "none";
}

util::SecretText Taken::to_json() const {
  const std::string_view name = take_state_text(state);
  std::string out;
  // For a 43-character code and a 43-character verifier this reserves 48 + 6 × 86 = 564 bytes.
  out.reserve(48 + 6 * (code.size() + verifier.size()));  // room for every escape: never reallocated
  framework::json_writer::Writer w(out);
  w.begin_object().key("state").string(name);
  if (state == TakeState::Returned)
    w.key("code").string(code.view()).key("codeVerifier").string(verifier.view());
  w.end_object();
  return util::SecretText(std::move(out));
}

Taken take(const Services& with) {
  auto locked = state();
  const Instant at = now(with);
  // The stale mark is cleared before the lookup whatever the result, so take reports it at most
  // once.
  const bool was_stale = locked->stale;
  locked->stale = false;
  Connect* connect = locked->fresh(at);
  // Stale is reported only when nothing fresh is pending; a waiting connect hides the mark, which
  // is cleared all the same.
  if (connect == nullptr) return Taken{was_stale ? TakeState::Stale : TakeState::None, {}, {}};
  if (!connect->code) return Taken{TakeState::Waiting, {}, {}};
  // The code and verifier are moved out and the connect reset, so a second take reports none.
  Taken taken{TakeState::Returned, std::move(*connect->code), std::move(connect->verifier)};
  locked->pending.reset();
  return taken;
}

void cancel() {
  auto locked = state();
  locked->pending.reset();
  locked->stale = false;
}

Offered returned(std::string_view address, const Services& with) {
  auto locked = state();
  const Instant at = now(with);
  auto link = return_link(address);
  // An address that is not a return link changes neither the pending connect nor the stale mark.
  if (!link) return IGNORED;
  Connect* connect = locked->fresh(at);
  if (connect == nullptr) {
    locked->stale = true;
    return STALE;
  }
  // Both tags are 22 characters here; the comparison takes the same time wherever they differ.
  const bool same_tag = connect->tag.size() == link->tag.size() &&
                        CRYPTO_memcmp(connect->tag.data(), link->tag.data(), link->tag.size()) == 0;
  // A connect that already holds a code ignores further links, so the first accepted code stands.
  if (!same_tag || connect->code) return IGNORED;  // the link's code is wiped as it goes
  connect->code = std::move(link->code);
  return ACCEPTED;
}

std::optional<std::pair<std::string_view, std::string_view>> split_fragment(std::string_view rest) {
  constexpr std::string_view SEPARATOR = "&tag=";
  const auto at = rest.find(SEPARATOR);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, at), rest.substr(at + SEPARATOR.size())};
}

std::optional<ReturnLink> return_link(std::string_view address) {
  auto url = framework::url::parse(address);
  if (!url) return std::nullopt;
  // The parsed fragment may hold a code: wiped when the URL goes (the URL is our own, so this is allowed).
  struct WipeFragment {
    const std::optional<std::string>& fragment;
    ~WipeFragment() {
      if (fragment) framework::wipe(const_cast<std::string&>(*fragment));
    }
  } wipe_fragment{url->fragment()};
  if (url->scheme() == RETURN_SCHEME) {
    // The app scheme must have no host at all, while https must name exactly the web domain with
    // no explicit port.
    if (url->host_kind() != framework::url::HostKind::none) return std::nullopt;
  } else if (url->scheme() == "https") {
    if (url->serialized_host() != WEB_DOMAIN || url->port_number()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (url->path() != RETURN_PATH || url->query() || url->includes_credentials()) return std::nullopt;
  const auto& fragment = url->fragment();
  if (!fragment || !fragment->starts_with("code=")) return std::nullopt;
  // Five characters skip "code=". A fragment "code=<43>&tag=<22>" splits into the two parts, and
  // any text after the tag makes the tag longer than 22 characters, which refuses the link.
  auto parts = split_fragment(std::string_view(*fragment).substr(5));
  if (!parts || !is_sized_b64url(parts->first, CODE_LENGTH) || !is_sized_b64url(parts->second, TAG_LENGTH))
    return std::nullopt;
  return ReturnLink{util::SecretText(parts->first), std::string(parts->second)};
}

const framework::reader::Record<ConnectOpenRequest>& ConnectOpenRequest::record() {
  static const framework::reader::Record<ConnectOpenRequest> reader{
      "ConnectOpenRequest", {framework::reader::required("url", &ConnectOpenRequest::url)}};
  return reader;
}

bool is_connect_page(std::string_view text) {
  if (!text.starts_with(CHAT_ORIGIN)) return false;
  text.remove_prefix(CHAT_ORIGIN.size());
  if (!text.starts_with(CONNECT_PAGE_PATH)) return false;
  text.remove_prefix(CONNECT_PAGE_PATH.size());
  // The code segment must be 43 base64url characters followed by nothing or "/signup". With 44
  // such characters, one character remains that is neither, so the result is false.
  if (text.size() < CODE_LENGTH || !util::is_b64url_alphabet(text.substr(0, CODE_LENGTH))) return false;
  text.remove_prefix(CODE_LENGTH);
  return text.empty() || text == SIGNUP;
}

}  // namespace wexo_desktop_native::session::connect
