// The request proof: the checks of app_session_auth's request, and the signed token.
#include <openssl/evp.h>

#include <array>

#include "framework/json_writer.h"
#include "framework/url/url.h"
#include "native/src/constants.h"
#include "native/src/session/mod.h"

namespace wexo_desktop_native::session {

using framework::fail;

namespace {

// The fixed JOSE header, written as these exact bytes (not by a JSON writer).
constexpr std::string_view PROOF_HEADER = R"({"alg":"ES256","typ":"wexo-app-proof+jwt"})";
// Ends with the space that separates the scheme from the token.
constexpr std::string_view AUTHORIZATION_SCHEME = "WexoApp ";
// Matched exactly and case-sensitively, so "get" is refused.
constexpr std::array<std::string_view, 5> METHODS = {"GET", "PUT", "POST", "HEAD", "DELETE"};
// 16 random bytes encode to 22 base64url characters.
constexpr std::size_t JTI_BYTES = 16;

bool known_method(std::string_view method) {
  for (auto m : METHODS)
    if (m == method) return true;
  return false;
}

NativeError foreign_origin() {
  return NativeError::make(ErrorCode::origin_not_allowed, "proofs are made for Wexo's server only");
}

// The URL as signed: the chat origin text, the parsed path, and "?" with the query when it is not empty.
NativeResult<std::string> target(std::string_view text) {
  auto url = framework::url::parse(text);
  if (!url) return fail(NativeError::make(ErrorCode::invalid_request, "url is not a URL"));
  // The scheme itself must be https: a blob: URL carries the origin of the URL inside it, and its path is
  // that whole URL.
  const auto origin = url->tuple_origin();
  if (url->scheme() != "https" || !origin || origin->serialize() != CHAT_ORIGIN)
    return fail(foreign_origin());
  // Fragment has_value, so even an empty "#" is refused.
  if (url->includes_credentials() || url->fragment().has_value()) return fail(foreign_origin());
  std::string htu(CHAT_ORIGIN);
  // htu starts with the CHAT_ORIGIN text itself, not the request's spelling of it.
  htu += url->path();
  // A bare "?" gives an empty query and is dropped: ".../a?" signs as ".../a", while ".../a?b=1"
  // keeps "?b=1".
  if (url->query() && !url->query()->empty()) {
    htu += '?';
    htu += *url->query();
  }
  return htu;
}

}  // namespace

const framework::reader::Record<SessionAuthRequest>& auth_request_reader() {
  namespace r = framework::reader;
  // Built once, on the first call; signIn may be absent from the request.
  static const r::Record<SessionAuthRequest> reader{
      "SessionAuthRequest",
      {r::required("method", &SessionAuthRequest::method), r::required("url", &SessionAuthRequest::url),
       r::optional("bodyHash", &SessionAuthRequest::body_hash),
       r::optional("headersHash", &SessionAuthRequest::headers_hash),
       r::defaulted("signIn", &SessionAuthRequest::sign_in)}};
  return reader;
}

std::string sha256_b64url(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The SHA-256 digest is 32 bytes, which encode to 43 characters.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return util::b64url(digest);
}

std::string sha256_b64url(std::string_view bytes) {
  return sha256_b64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::SecretText authorization_value(util::SecretText token) {
  util::SecretText value(AUTHORIZATION_SCHEME);
  value.append(token.view());
  return value;  // `token` is wiped as it goes
}

NativeResult<std::optional<std::string>> check_hash(std::string_view name,
                                                    const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  // A decoding failure comes back under the field's name.
  auto bytes = TRY(util::from_b64url(name, *text));
  if (bytes.size() != 32)
    return fail(NativeError::make(ErrorCode::invalid_request, std::string(name) + " must be a SHA-256 hash"));
  // The text is returned as the caller sent it, not re-encoded.
  return text;
}

NativeResult<std::string> sign_proof(const Claims& claims, const DeviceKey& key) {
  std::string payload;
  try {
    // ordered_json keeps insertion order, so the claims always come out as htm, htu, iat, jti and
    // then the optional ones, and absent optionals are left out rather than written as null. dump
    // throws on strings that are not valid UTF-8, which the catch turns into os_error.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["htm"] = claims.htm;
    j["htu"] = claims.htu;
    j["iat"] = claims.iat;
    j["jti"] = claims.jti;
    if (claims.ath) j["ath"] = *claims.ath;
    if (claims.bh) j["bh"] = *claims.bh;
    if (claims.hh) j["hh"] = *claims.hh;
    payload = j.dump();
  } catch (const std::exception&) {
    return fail(NativeError::make(ErrorCode::os_error, "the proof could not be made"));
  }
  // The fixed header is encoded once and reused.
  static const std::string header = util::b64url(PROOF_HEADER);
  std::string proof = header + "." + util::b64url(payload);
  const auto signature =
      TRY(key.sign(std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size())));
  proof += '.';
  proof += util::b64url(signature);
  return proof;
}

NativeResult<AuthReply> auth(const SessionAuthRequest& request, const Services& with) {
  const auto since_epoch = with.clock().time_since_epoch();
  // A wall clock before the epoch is refused instead of producing a negative iat.
  if (since_epoch.count() < 0)
    return fail(NativeError::make(ErrorCode::os_error, "the clock is before 1970"));
  // Truncated to whole seconds.
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  std::array<std::uint8_t, JTI_BYTES> jti{};
  // The jti comes from the random source, and its failure is reported before any request field is
  // checked.
  if (!with.random(jti)) return fail(NativeError::make(ErrorCode::os_error, "no random bytes"));

  if (!known_method(request.method))
    return fail(NativeError::make(ErrorCode::invalid_request, "method is not one the app uses"));
  auto htu = TRY(target(request.url));
  auto bh = TRY(check_hash("bodyHash", request.body_hash));
  auto hh = TRY(check_hash("headersHash", request.headers_hash));

  std::optional<util::SecretText> token;
  // Sign-in requests carry no token and get no ath or authorization; all others need a stored
  // token or fail with no_session.
  if (!request.sign_in) {
    OsTokens tokens(*with.secrets);
    token = TRY(tokens.get());
    if (!token) return fail(no_session());
  }
  // The key found here is the one that signs below: one lookup for the whole proof.
  auto key = TRY(with.keys->key(Create::Never));
  // The lookup uses Never, so a missing key means no session and nothing is created.
  if (!key) return fail(no_session());

  Claims claims{request.method, std::move(htu), iat,          util::b64url(jti),
                std::nullopt,   std::move(bh),  std::move(hh)};
  // ath hashes the bare token, not the "WexoApp " authorization value.
  if (token) claims.ath = sha256_b64url(token->view());
  AuthReply reply;
  reply.proof = TRY(sign_proof(claims, *key));
  // The token is moved in only after the proof is signed.
  if (token) reply.authorization = authorization_value(std::move(*token));
  return reply;
}

util::SecretText AuthReply::to_json() const {
  std::string out;
  const std::size_t token = authorization ? authorization->size() : 0;
  out.reserve(40 + 6 * (token + proof.size()));  // room for every escape: never reallocated
  framework::json_writer::Writer w(out);
  w.begin_object().key("authorization");
  if (authorization)
    w.string(authorization->view());
  else
    w.null();
  w.key("proof").string(proof).end_object();
  // The buffer is moved into SecretText, so it is wiped when the reply text is dropped.
  return util::SecretText(std::move(out));
}

}  // namespace wexo_desktop_native::session
