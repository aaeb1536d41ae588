// Reading and checking passkey requests: the reader's rules, the checks' order and exact messages.
#include <gtest/gtest.h>

#include "core/bridge.h"
#include "native/src/passkey/mod.h"

namespace {

namespace passkey = wexo_desktop_native::passkey;
using nlohmann::json;

// Unpadded base64url packs 6 bits per character, so 22 characters hold 132 bits, of which 128 make
// the 16 bytes, the shortest challenge the checks take.
const std::string B16(22, 'A');   // 16 bytes
// Likewise, 43 characters hold 258 bits, enough for exactly 32 bytes, the only prfSalt length
// accepted.
const std::string SALT(43, 'A');  // 32 bytes

// Encodes n bytes of 'x', so the decoded length is exactly n and cases can sit right on a bound.
// 64 bytes become 86 characters, and that case passes the padding check, so the encoding carries
// no '='.
std::string b64_of_size(std::size_t n) {
  return wexo_desktop_native::util::b64url(std::string(n, 'x'));
}

// The smallest create request that passes every check. Each case edits a fresh copy, and the
// algorithm list offers only ES256 (-7), so an edit to that list decides the outcome.
json create_request() {
  return {{"options",
           {{"challenge", B16},
            {"rp", {{"id", "wexo.example"}, {"name", "Wexo"}}},
            {"user", {{"id", "AQ"}, {"name", "ann"}, {"displayName", "Ann"}}},
            {"pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -7}}})}}},
          {"prfSalt", SALT}};
}
// A get needs only the challenge and rpId; every other field is optional and left out.
json get_request() {
  return {{"options", {{"challenge", B16}, {"rpId", "wexo.example"}}}};
}

// The outcome as the page sees it: "ok", or the error's code and message.
std::string outcome(const std::string& command, const json& request) {
  // Both checks get this same origin. The relying party they demand, wexo.example, is not this
  // origin's host, localhost.
  auto origin = MUST(wexo_desktop_native::origin::FrameOrigin::from_frame_url("wexo://localhost/index.html"));
  // Renders an error as "<code>: <message>", e.g. "invalid_request: challenge must be 16 to 64
  // bytes", the form every expectation below uses.
  auto fail = [](const wexo_desktop_native::NativeError& e) {
    return std::string(wexo_desktop_native::code_text(e.code)) + ": " + e.message;
  };
  // Reading and checking are separate stages. Reader errors name the command ("passkey_create:
  // missing field ..."), check errors carry only the rule, and a request that fails to read never
  // reaches the checks.
  if (command == "passkey_create") {
    auto read = wexo_desktop::core::bridge::parse_request<passkey::PasskeyCreateRequest>(command, request);
    if (!read) return fail(read.error());
    auto checked = passkey::check_create(origin, *read);
    return checked ? "ok" : fail(checked.error());
  }
  // Any command other than passkey_create takes the get path.
  auto read = wexo_desktop::core::bridge::parse_request<passkey::PasskeyGetRequest>(command, request);
  if (!read) return fail(read.error());
  auto checked = passkey::check_get(origin, *read);
  return checked ? "ok" : fail(checked.error());
}

TEST(PasskeyChecks, CreateInOrderWithExactMessages) {
  struct Case {
    std::function<void(json&)> change;
    std::string expected;
  };
  auto opt = [](json& r) -> json& { return r["options"]; };
  const Case cases[] = {
      {[](json&) {}, "ok"},
      {[&](json& r) { opt(r)["challenge"] = b64_of_size(15); },
       "invalid_request: challenge must be 16 to 64 bytes"},
      {[&](json& r) { opt(r)["challenge"] = b64_of_size(64); }, "ok"},
      {[&](json& r) { opt(r)["challenge"] = b64_of_size(65); },
       "invalid_request: challenge must be 16 to 64 bytes"},
      {[&](json& r) { opt(r)["challenge"] = "AAAAAAAAAAAAAAAAAAAAAA=="; },
       "invalid_request: challenge is not unpadded base64url"},
      {[&](json& r) {
         // RS256 (-257) alone is refused as unsupported. The next case shows that ES256 anywhere
         // in the list is enough.
         opt(r)["pubKeyCredParams"] = json::array({{{"type", "public-key"}, {"alg", -257}}});
       },
       "not_supported: pubKeyCredParams must offer ES256 (-7), the algorithm OS passkeys use"},
      {[&](json& r) {
         opt(r)["pubKeyCredParams"] =
             json::array({{{"type", "public-key"}, {"alg", -257}}, {{"type", "public-key"}, {"alg", -7}}});
       },
       "ok"},
      // The relying party comes first.
      {[&](json& r) {
         // Two faults at once: the upper-case id and the empty algorithm list. The relying-party
         // error wins, so that check runs before the algorithm check, and the comparison is
         // case-sensitive.
         opt(r)["rp"]["id"] = "wexo.EXAMPLE";
         opt(r)["pubKeyCredParams"] = json::array();
       },
       "rp_mismatch: the relying party must be wexo.example"},
      {[&](json& r) {
         opt(r)["authenticatorSelection"] = {{"authenticatorAttachment", "cross-platform"}};
       },
       "not_supported: only platform passkeys are supported"},
      {[&](json& r) {
         // The attachment may also arrive as an object whose one key names the value, and
         // {"platform": null} passes. The empty-object and null selections below pass too.
         opt(r)["authenticatorSelection"] = {{"authenticatorAttachment", {{"platform", nullptr}}}};
       },
       "ok"},
      {[&](json& r) { opt(r)["authenticatorSelection"] = json::object(); }, "ok"},
      {[&](json& r) { opt(r)["authenticatorSelection"] = nullptr; }, "ok"},
      {[&](json& r) { opt(r)["user"]["displayName"] = ""; }, "ok"},
      {[&](json& r) { opt(r)["user"]["name"] = ""; },
       "invalid_request: user.name must be 1 to 256 characters without NUL"},
      {[&](json& r) {
         // Each literal sequence is four bytes, so this name is 1024 bytes but only 256
         // characters, and it passes: the limit counts characters. An empty displayName passes
         // above, while an empty name does not.
         std::string name;
         for (int i = 0; i < 256; ++i) name += "\xf0\x9f\x98\x80";
         opt(r)["user"]["name"] = name;
       },
       "ok"},
      {[&](json& r) { opt(r)["user"]["name"] = std::string(257, 'a'); },
       "invalid_request: user.name must be 1 to 256 characters without NUL"},
      {[&](json& r) { opt(r)["user"]["displayName"] = std::string("A\0n", 3); },
       "invalid_request: user.displayName must be 1 to 256 characters without NUL"},
      {[&](json& r) { opt(r)["user"]["id"] = b64_of_size(65); },
       "invalid_request: user.id must be 1 to 64 bytes"},
      {[&](json& r) {
         // 101 entries whose ids ("!") are not even base64url still give the count error, so the
         // count is checked before any id is decoded.
         opt(r)["excludeCredentials"] = json::array();
         for (int i = 0; i < 101; ++i)
           opt(r)["excludeCredentials"].push_back({{"id", "!"}, {"type", "public-key"}});
       },
       "invalid_request: excludeCredentials has more than 100 entries"},
      {[&](json& r) {
         // Credential ids are capped at 1023 decoded bytes. 1024 fails here, and the get test
         // shows 1023 passing.
         opt(r)["excludeCredentials"] = json::array({{{"id", b64_of_size(1024)}, {"type", "public-key"}}});
       },
       "invalid_request: excludeCredentials must be 1 to 1023 bytes"},
      {[&](json& r) { r["prfSalt"] = b64_of_size(31); }, "invalid_request: prfSalt must be 32 to 32 bytes"},
      {[&](json& r) { r["prfSalt"] = b64_of_size(33); }, "invalid_request: prfSalt must be 32 to 32 bytes"},
      {[&](json& r) { r.erase("prfSalt"); }, "invalid_request: passkey_create: missing field `prfSalt`"},
      {[&](json& r) { r["prfSalt"] = nullptr; },
       "invalid_request: passkey_create: invalid type: null, expected a string"},
      {[&](json& r) { opt(r)["timeout"] = 0u; }, "ok"},
      {[&](json& r) { opt(r)["timeout"] = json::parse("-0"); }, "ok"},
      {[&](json& r) { opt(r)["timeout"] = -1; },
       "invalid_request: passkey_create: invalid value: integer `-1`, expected u64"},
      {[&](json& r) { opt(r)["timeout"] = 1.5; },
       "invalid_request: passkey_create: invalid type: floating point `1.5`, expected u64"},
      {[&](json& r) { opt(r)["attestation"] = "all"; },
       "invalid_request: passkey_create: unknown variant `all`, expected one of `none`, `indirect`, "
       "`direct`, `enterprise`"},
      {[&](json& r) {
         // A scalar where transports expects a list is a reader error, not a check error.
         opt(r)["excludeCredentials"] =
             json::array({{{"id", "AQ"}, {"type", "public-key"}, {"transports", 5}}});
       },
       "invalid_request: passkey_create: invalid type: integer `5`, expected a sequence"},
      {[&](json& r) {
         // Unknown option fields are ignored rather than refused.
         opt(r)["unknown"] = {1, 2};
       },
       "ok"},
      {[&](json& r) {
         // Field names match case-sensitively: "Challenge" is ignored as unknown, so challenge
         // counts as missing.
         opt(r)["Challenge"] = opt(r)["challenge"];
         opt(r).erase("challenge");
       },
       "invalid_request: passkey_create: missing field `challenge`"},
  };
  // Every case starts from a fresh request. On failure, the first 300 characters of the edited
  // request are printed.
  for (const auto& c : cases) {
    json request = create_request();
    c.change(request);
    EXPECT_EQ(outcome("passkey_create", request), c.expected) << request.dump().substr(0, 300);
  }
}

// No case folding, trailing-dot, subdomain or parent-domain match, and no mapping of look-alike or
// punycode forms.
TEST(PasskeyChecks, GetAndTheRelyingPartyByteForByte) {
  const std::pair<std::string, std::string> ids[] = {
      {"wexo.example", "ok"},
      {"Wexo.example", "rp_mismatch: the relying party must be wexo.example"},
      {"wexo.example.", "rp_mismatch: the relying party must be wexo.example"},
      {"chat.wexo.example", "rp_mismatch: the relying party must be wexo.example"},
      {"example", "rp_mismatch: the relying party must be wexo.example"},
      {"\xef\xbd\x97"
       "exo.example",
       "rp_mismatch: the relying party must be wexo.example"},  // full-width w
      {"xn--wexo-9ta.example", "rp_mismatch: the relying party must be wexo.example"},
  };
  for (const auto& [id, expected] : ids) {
    json request = get_request();
    request["options"]["rpId"] = id;
    EXPECT_EQ(outcome("passkey_get", request), expected) << id;
  }
  json request = get_request();
  // The 1023-byte bound applies to allowCredentials ids too, and the message names that field.
  request["options"]["allowCredentials"] = json::array({{{"id", b64_of_size(1023)}, {"type", "public-key"}}});
  EXPECT_EQ(outcome("passkey_get", request), "ok");
  request["options"]["allowCredentials"][0]["id"] = b64_of_size(1024);
  EXPECT_EQ(outcome("passkey_get", request), "invalid_request: allowCredentials must be 1 to 1023 bytes");
  // The credential type must be exactly "public-key"; any other value fails in the reader.
  request["options"]["allowCredentials"][0] = {{"id", "AQ"}, {"type", "private-key"}};
  EXPECT_EQ(outcome("passkey_get", request),
            "invalid_request: passkey_get: unknown variant `private-key`, expected `public-key`");
  // Unlike create, a get takes a null prfSalt.
  EXPECT_EQ(outcome("passkey_get", {{"options", get_request()["options"]}, {"prfSalt", nullptr}}), "ok");
  request = get_request();
  // A negative zero is read as zero, not refused like -1.
  request["options"]["timeout"] = json::parse("-0");
  EXPECT_EQ(outcome("passkey_get", request), "ok");
  // The array form, optional fields left out at the end.
  EXPECT_EQ(outcome("passkey_get", json::array({json::array({B16, "wexo.example"})})), "ok");
  // A lone challenge in the array form is refused because rpId is required; the message counts all
  // five fields of the struct.
  EXPECT_EQ(
      outcome("passkey_get", json::array({json::array({B16})})),
      "invalid_request: passkey_get: invalid length 1, expected struct RequestOptionsJson with 5 elements");
}

}  // namespace
