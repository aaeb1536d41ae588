// The request proof: every check of app_session_auth in order, the exact token bytes, and the signature.
#include <gtest/gtest.h>

#include "fakes.h"
#include "verify.h"

namespace wexo_test {
namespace {

using native::ErrorCode;
using native::session::SessionAuthRequest;

// The hash constants below are fixed expected values for this exact token and for the body "body",
// so changing TOKEN breaks the ath check.
const std::string TOKEN(43, 'A');
const std::string TOKEN_HASH = "DwBzhbb51LfusnSGBa_hqYSgo7-j8BTQnip4TOnlzRo";  // SHA-256 of TOKEN
const std::string BODY_HASH = "Iw2DWNyOiJC0xY3utikS7i8gNXrpKlzIYbmOaP4xrLU";   // SHA-256 of "body"
// Needs only the right shape and length; the proof copies it verbatim into hh.
const std::string HEADERS_HASH = "N483sfsz-k2vumUZpI4GRH7KpYrykHKcw9NXvK3Zkmw";
// The expected first segment of every proof; the first proof test decodes it back to the header
// JSON.
const std::string HEADER_SEGMENT = "eyJhbGciOiJFUzI1NiIsInR5cCI6IndleG8tYXBwLXByb29mK2p3dCJ9";

// A session with a stored token and a device key; its public key as the client would get it.
struct SignedIn : FakeSession {
  // Filled from the key field of device_key's result, and left empty if creating the key failed,
  // which the 87-character check then catches.
  std::string device_key;
  SignedIn() {
    // The token is stored and the key is created up front, so every proof test starts from the
    // state that a normal, non-sign-in request needs.
    store_token(TOKEN);
    auto key = native::session::device_key(services);
    if (key) device_key = key->key;
  }
  native::NativeResult<native::session::AuthReply> auth(SessionAuthRequest r) {
    return native::session::auth(r, services);
  }
};

SessionAuthRequest get(std::string url) {
  return {"GET", std::move(url), std::nullopt, std::nullopt, false};
}

// ordered_json keeps the payload's keys in the order they were written, which the iat/jti test
// compares.
nlohmann::ordered_json payload_of(const std::string& proof) {
  const auto parts = segments(proof);
  return nlohmann::ordered_json::parse(text_of(unb64url(parts.at(1))));
}

TEST(Proof, TokenBytesAreExactAndTheSignatureVerifies) {
  SignedIn s;
  ASSERT_EQ(s.device_key.size(), 87u);
  // Adding 999 ms must still give iat 1700000000, because the time is truncated to whole seconds.
  s.now += std::chrono::milliseconds(999);  // truncated, not rounded
  // The upper-case host and the default port 443 are normalised away in htu, while the query stays
  // as given.
  auto reply = s.auth({"POST", "https://CHAT.wexo.example:443/api/v1/x?a=1", BODY_HASH, HEADERS_HASH, false});
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->authorization.has_value());
  // The Authorization value is the scheme word, a space, and the raw stored token.
  EXPECT_EQ(reply->authorization->view(), "WexoApp " + TOKEN);

  const auto parts = segments(reply->proof);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], HEADER_SEGMENT);
  EXPECT_EQ(text_of(unb64url(parts[0])), R"({"alg":"ES256","typ":"wexo-app-proof+jwt"})");
  // The payload is compared byte for byte: keys in the order htm, htu, iat, jti, ath, bh, hh, with
  // no spaces. jti is fixed because the fake's random source is deterministic.
  EXPECT_EQ(text_of(unb64url(parts[1])),
            R"({"htm":"POST","htu":"https://chat.wexo.example/api/v1/x?a=1","iat":1700000000,)"
            R"("jti":"AQIDBAUGBwgJCgsMDQ4PEA","ath":")" +
                TOKEN_HASH + R"(","bh":")" + BODY_HASH + R"(","hh":")" + HEADERS_HASH + R"("})");
  // Re-encoding the decoded payload must reproduce the segment exactly, which rules out padding
  // and any non-canonical encoding.
  EXPECT_EQ(parts[1], native::util::b64url(text_of(unb64url(parts[1]))));  // unpadded, canonical
  EXPECT_EQ(parts[2].size(), 86u);
  // The signature must verify against the public key the session handed out.
  EXPECT_TRUE(proof_verifies(reply->proof, s.device_key));

  // to_json writes authorization before proof, with no whitespace.
  EXPECT_EQ(reply->to_json().view(),
            R"({"authorization":"WexoApp )" + TOKEN + R"(","proof":")" + reply->proof + R"("})");
}

// The reply is JSON whatever the texts hold: a character that needs it is escaped.
TEST(Proof, ReplyIsJsonForAnyText) {
  // The texts cover a quote, a backslash, a control character and a byte that is not valid UTF-8.
  const std::string texts[] = {"plain", "quote \" here", "back\\slash", "tab\there", "bad \xff byte"};
  for (const auto& text : texts) {
    native::session::AuthReply reply;
    reply.authorization = native::util::SecretText("WexoApp " + text);
    reply.proof = text;
    // With exceptions off, a parse failure yields a discarded value, so this asserts that to_json
    // produced valid JSON for each text.
    const auto parsed = nlohmann::json::parse(reply.to_json().view(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    // The expected value is the text dumped with invalid UTF-8 replaced by U+FFFD and parsed back,
    // so to_json must substitute a bad byte the same way rather than fail.
    const auto value = nlohmann::json::parse(
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(parsed,
              (nlohmann::json{{"authorization", "WexoApp " + value.get<std::string>()}, {"proof", value}}))
        << text;
    // With no authorization, the field is written as JSON null rather than left out.
    reply.authorization.reset();
    EXPECT_EQ(nlohmann::json::parse(reply.to_json().view(), nullptr, false),
              (nlohmann::json{{"authorization", nullptr}, {"proof", value}}));
  }
}

TEST(Proof, MethodsAreTheFiveUpperCaseOnes) {
  // Only the exact upper-case names pass; lower case, other verbs, the empty string and a trailing
  // space are all refused with invalid_request.
  const std::pair<const char*, bool> cases[] = {
      {"GET", true},  {"PUT", true},    {"POST", true},     {"HEAD", true}, {"DELETE", true},
      {"get", false}, {"PATCH", false}, {"OPTIONS", false}, {"", false},    {"GET ", false},
  };
  SignedIn s;
  for (const auto& [method, ok] : cases) {
    auto r = s.auth({method, "https://chat.wexo.example/", std::nullopt, std::nullopt, false});
    EXPECT_EQ(bool(r), ok) << method;
    if (ok) {
      // htm echoes the accepted method unchanged.
      EXPECT_EQ(payload_of(r->proof)["htm"], method);
    } else {
      EXPECT_EQ(r.error().code, ErrorCode::invalid_request);
      EXPECT_EQ(r.error().message, "method is not one the app uses");
    }
  }
}

TEST(Proof, OnlyTheChatOriginIsSignedAndHtuIsNormalised) {
  struct Case {
    std::string url;
    std::string htu;  // empty: refused with `code`
    ErrorCode code = ErrorCode::origin_not_allowed;
  };
  // Normalisation lowercases the scheme and host, drops :443, adds a root path, drops an empty
  // query, resolves dot segments and percent-encodes spaces. An http or other scheme, another
  // port, non-empty credentials, any fragment marker, another host or a look-alike suffix is
  // refused.
  const Case cases[] = {
      {"https://chat.wexo.example/a", "https://chat.wexo.example/a"},
      {"https://CHAT.Wexo.Example:443/a", "https://chat.wexo.example/a"},
      {"HTTPS://chat.wexo.example", "https://chat.wexo.example/"},
      {"https://chat.wexo.example/a?", "https://chat.wexo.example/a"},
      {"https://chat.wexo.example/a?a=1", "https://chat.wexo.example/a?a=1"},
      {"https://chat.wexo.example/a/../b/./c", "https://chat.wexo.example/b/c"},
      {"https://chat.wexo.example/a b?c d", "https://chat.wexo.example/a%20b?c%20d"},
      {"https://:@chat.wexo.example/x", "https://chat.wexo.example/x"},  // empty credentials are dropped
      {"http://chat.wexo.example/a", ""},
      {"https://chat.wexo.example:8443/a", ""},
      {"https://user@chat.wexo.example/a", ""},
      {"https://:pw@chat.wexo.example/a", ""},
      {"https://chat.wexo.example/a#", ""},
      {"https://chat.wexo.example/a#frag", ""},
      {"https://wexo.example/a", ""},
      {"https://chat.wexo.example.evil.test/a", ""},
      {"wss://chat.wexo.example/a", ""},
      {"data:text/plain,x", ""},
      // blob: URLs carry the origin of the URL inside them; the scheme itself must be https.
      {"blob:https://chat.wexo.example/0b5e1d7a-4d3c-4f0e-9a49-2c1f1f4e3a11", ""},
      {"blob:https://chat.wexo.example/", ""},
      {"not a url", "", ErrorCode::invalid_request},
      {"/api/relative", "", ErrorCode::invalid_request},
      {"https://chat.wexo.example:99999/", "", ErrorCode::invalid_request},
      {"", "", ErrorCode::invalid_request},
  };
  SignedIn s;
  for (const auto& c : cases) {
    auto r = s.auth(get(c.url));
    if (!c.htu.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(payload_of(r->proof)["htu"], c.htu) << c.url;
      continue;
    }
    // Input that does not parse as an absolute URL, including a port above 65535, gets
    // invalid_request; anything that parses but is not the chat origin gets origin_not_allowed.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url;
    EXPECT_EQ(r.error().message, c.code == ErrorCode::invalid_request
                                     ? "url is not a URL"
                                     : "proofs are made for Wexo's server only")
        << c.url;
  }
}

// A hash may be left out; when given, it must be canonical unpadded base64url that decodes to
// exactly 32 bytes.
TEST(Proof, HashesMustBeSha256InUnpaddedBase64url) {
  struct Case {
    std::optional<std::string> body, headers;
    std::string message;  // empty: accepted
  };
  // 22 'A's decode to 16 bytes and the 46-character value decodes to 34, so both are well-formed
  // but the wrong length. A trailing '=', a '+', a '!' or a last character with unused bits set
  // fails the format check instead.
  const Case cases[] = {
      {BODY_HASH, HEADERS_HASH, ""},
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, "bodyHash must be a SHA-256 hash"},
      {BODY_HASH + "=", std::nullopt, "bodyHash is not unpadded base64url"},
      {BODY_HASH.substr(0, 42) + "V", std::nullopt, "bodyHash is not unpadded base64url"},  // unused bits
      {std::nullopt, "AAAAAAAAAAAAAAAAAAAAAA", "headersHash must be a SHA-256 hash"},
      {std::nullopt, HEADERS_HASH + "AAA", "headersHash must be a SHA-256 hash"},
      {std::nullopt, "Iw2DWNyOiJC0xY3utikS7i8gNXrpKlzIYbmOaP4xrLU+", "headersHash is not unpadded base64url"},
      {"!", HEADERS_HASH, "bodyHash is not unpadded base64url"},
  };
  SignedIn s;
  for (const auto& c : cases) {
    auto r = s.auth({"PUT", "https://chat.wexo.example/up", c.body, c.headers, false});
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      const auto payload = payload_of(r->proof);
      // A hash appears in the payload only when supplied, and then verbatim.
      EXPECT_EQ(payload.contains("bh"), c.body.has_value());
      EXPECT_EQ(payload.contains("hh"), c.headers.has_value());
      if (c.body) {
        EXPECT_EQ(payload["bh"], *c.body);
      }
      if (c.headers) {
        EXPECT_EQ(payload["hh"], *c.headers);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::invalid_request);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Proof, ChecksRunInTheirOrder) {
  // Each case breaks everything from one step on; the earliest broken step must answer.
  struct Case {
    const char* what;
    std::function<void(SignedIn&)> arrange;
    SessionAuthRequest request;
    std::string message;
  };
  // A lower-case method, a plain-http URL and '=' for both hashes are each invalid on their own.
  const SessionAuthRequest all_bad{"get", "http://x", "=", "=", false};
  // The expected order is: clock, random bytes, method, URL parse, origin, bodyHash, headersHash,
  // then the token store and the device key. So the stores are read only after every request check
  // has passed.
  const Case cases[] = {
      {"clock", [](SignedIn& s) { s.now = std::chrono::system_clock::time_point(std::chrono::seconds(-1)); },
       all_bad, "the clock is before 1970"},
      {"random", [](SignedIn& s) { s.random_works = false; }, all_bad, "no random bytes"},
      {"method", [](SignedIn&) {}, all_bad, "method is not one the app uses"},
      {"url", [](SignedIn&) {}, {"GET", "::", "=", "=", false}, "url is not a URL"},
      {"origin",
       [](SignedIn&) {},
       {"GET", "http://x", "=", "=", false},
       "proofs are made for Wexo's server only"},
      {"bodyHash",
       [](SignedIn&) {},
       {"GET", "https://chat.wexo.example/", "=", "=", false},
       "bodyHash is not unpadded base64url"},
      {"headersHash",
       [](SignedIn&) {},
       {"GET", "https://chat.wexo.example/", BODY_HASH, "=", false},
       "headersHash is not unpadded base64url"},
      {"token store",
       [](SignedIn& s) { s.secrets.fail_get = failed("locked", 2); },
       {"GET", "https://chat.wexo.example/", BODY_HASH, HEADERS_HASH, false},
       "keychain read failed: locked"},
      {"device key",
       [](SignedIn& s) { s.items.fail_find = failed(); },
       {"GET", "https://chat.wexo.example/", BODY_HASH, HEADERS_HASH, false},
       "the device key could not be read"},
  };
  for (const auto& c : cases) {
    SignedIn s;
    c.arrange(s);
    auto r = s.auth(c.request);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(Proof, SessionRules) {
  struct Case {
    const char* what;
    bool token, key, sign_in;
    bool ok;
  };
  // A normal request needs both a token and a key. A sign-in needs only the key, and then carries
  // no Authorization and no ath claim even when a token is stored.
  const Case cases[] = {
      {"token and key", true, true, false, true},
      {"no token", false, true, false, false},
      {"no key", true, false, false, false},
      {"sign-in with key, no token", false, true, true, true},
      {"sign-in with key and token", true, true, true, true},
      {"sign-in without key", false, false, true, false},
  };
  for (const auto& c : cases) {
    FakeSession s;
    if (c.token) s.store_token(TOKEN);
    if (c.key) {
      ASSERT_TRUE(native::session::device_key(s.services));
    }
    auto r = native::session::auth(
        {"GET", "https://chat.wexo.example/", std::nullopt, std::nullopt, c.sign_in}, s.services);
    ASSERT_EQ(bool(r), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, ErrorCode::no_session) << c.what;
      EXPECT_EQ(r.error().message, "nobody is signed in on this device") << c.what;
      continue;
    }
    EXPECT_EQ(r->authorization.has_value(), !c.sign_in) << c.what;
    const auto payload = payload_of(r->proof);
    EXPECT_EQ(payload.contains("ath"), !c.sign_in) << c.what;
    if (c.sign_in) {
      // For a sign-in, the null authorization is written first, as a literal null.
      EXPECT_EQ(r->to_json().view().substr(0, 22), R"({"authorization":null,)");
    }
  }
  // A stored value of the wrong shape is no token at all.
  FakeSession s;
  // A stored value of the wrong shape is refused with no_session, the same as an absent token, not
  // as a store error.
  s.store_token("not-a-token");
  ASSERT_TRUE(native::session::device_key(s.services));
  auto r = native::session::auth({"GET", "https://chat.wexo.example/", std::nullopt, std::nullopt, false},
                                 s.services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::no_session);
}

TEST(Proof, CallsInOneSecondShareIatButNotJti) {
  SignedIn s;
  auto a = s.auth(get("https://chat.wexo.example/"));
  s.now += std::chrono::milliseconds(500);
  auto b = s.auth(get("https://chat.wexo.example/"));
  ASSERT_TRUE(a && b);
  const auto pa = payload_of(a->proof), pb = payload_of(b->proof);
  // iat is in whole seconds, so two calls 500 ms apart share it, while jti is fresh for each call.
  EXPECT_EQ(pa["iat"], pb["iat"]);
  EXPECT_NE(pa["jti"], pb["jti"]);
  EXPECT_EQ(pa["jti"].get<std::string>().size(), 22u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pa.items()) keys.push_back(k);
  // A non-sign-in proof without hashes carries exactly these five claims, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"htm", "htu", "iat", "jti", "ath"}));
}

TEST(AuthRequestReader, ReportsTheReaderTexts) {
  struct Case {
    nlohmann::json value;
    std::string message;  // empty: accepted
  };
  // The reader takes an object keyed by name or a positional array. An array needs at least method
  // and url, so two elements pass, while zero or one is refused and six is too many. A missing
  // method is reported before a missing url.
  const Case cases[] = {
      {{{"method", "GET"}, {"url", "u"}}, ""},
      {{{"method", "GET"}, {"url", "u"}, {"bodyHash", nullptr}, {"headersHash", nullptr}, {"signIn", true}},
       ""},
      {nlohmann::json::array({"GET", "u"}), ""},
      {nlohmann::json::array({"GET", "u", nullptr, "h", false}), ""},
      {nlohmann::json::object(), "missing field `method`"},
      {{{"method", "GET"}}, "missing field `url`"},
      {{{"url", "u"}}, "missing field `method`"},
      {{{"method", "GET"}, {"url", "u"}, {"x", 1}},
       "unknown field `x`, expected one of `method`, `url`, `bodyHash`, `headersHash`, `signIn`"},
      {{{"method", nullptr}, {"url", "u"}}, "invalid type: null, expected a string"},
      {{{"method", "GET"}, {"url", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"method", "GET"}, {"url", "u"}, {"bodyHash", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"method", "GET"}, {"url", "u"}, {"signIn", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"method", "GET"}, {"url", "u"}, {"signIn", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {5, "invalid type: integer `5`, expected struct SessionAuthRequest"},
      {"GET", "invalid type: string \"GET\", expected struct SessionAuthRequest"},
      {nullptr, "invalid type: null, expected struct SessionAuthRequest"},
      {nlohmann::json::array({"GET"}),
       "invalid length 1, expected struct SessionAuthRequest with 5 elements"},
      {nlohmann::json::array(), "invalid length 0, expected struct SessionAuthRequest with 5 elements"},
      {nlohmann::json::array({"GET", "u", nullptr, nullptr, false, 1}),
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = native::session::auth_request_reader().read(c.value);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message) << c.value;
    }
  }
}

}  // namespace
}  // namespace wexo_test
