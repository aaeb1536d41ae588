// The five session commands called in process as the page calls them, over the in-memory services.
#include <gtest/gtest.h>

#include "context.h"
#include "core/bridge.h"
#include "fakes.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "startup.h"
#include "verify.h"

namespace wexo_test {
namespace {

namespace session = native::session;
using framework::testing::CallOptions;
using framework::testing::CallResult;
using framework::testing::TestApp;
using nlohmann::json;

// Store refuses 42 characters, and 42 plus "=" or ".", so 43 is the length it expects.
const std::string TOKEN = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx";  // 43 characters

// The value of a refused command: an object with code and message, plus an os object when the
// failure came from the OS.
json error(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}
// A minimal auth request: a GET to the server's own origin.
json auth_request(std::string url = "https://chat.wexo.example/api/x") {
  return {{"request", {{"method", "GET"}, {"url", std::move(url)}}}};
}

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services go in before the app is built, and TearDown removes them only after the app is
    // gone.
    session::use_services(&fake.services);
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
  }
  void TearDown() override {
    app.reset();
    session::use_services(nullptr);
  }

  // Wraps every call in a leak check. Apart from a successful app_session_auth, whose
  // authorization value is meant to hold the token, no reply text may contain it.
  CallResult call(const std::string& command, const json& payload = json::object(),
                  const CallOptions& o = {}) {
    auto r = app->call(command, payload, o);
    // Whatever happens, no answer but the authorization value carries the token.
    if (command != "app_session_auth" || !r.ok) {
      EXPECT_EQ(r.text.find(TOKEN), std::string::npos) << r.text;
    }
    return r;
  }

  FakeSession fake;
  std::unique_ptr<TestApp> app;
};

TEST_F(AccountCommands, ASessionFromBeginToClear) {
  auto status = call("app_session_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text, R"({"held":false})");

  auto begin = call("app_session_begin");
  ASSERT_TRUE(begin.ok) << begin.text;
  const std::string device_key = begin.value()["deviceKey"];
  EXPECT_EQ(begin.text, R"({"deviceKey":")" + device_key + R"(","keyStore":"keychain"})");
  // The device key comes back as 87 characters, and a second begin returns that same key rather
  // than a new one.
  EXPECT_EQ(device_key.size(), 87u);
  EXPECT_EQ(call("app_session_begin").text, begin.text);  // same key again

  // Store answers null on success, and status then reports the session as held.
  auto store = call("app_session_store", {{"request", {{"token", TOKEN}}}});
  ASSERT_TRUE(store.ok) << store.text;
  EXPECT_EQ(store.text, "null");
  EXPECT_EQ(call("app_session_status").text, R"({"held":true})");

  // The authorization is "WexoApp " followed by the stored token. The proof must verify against
  // the device key from begin.
  auto auth = call("app_session_auth", auth_request());
  ASSERT_TRUE(auth.ok) << auth.text;
  const std::string proof = auth.value()["proof"];
  EXPECT_EQ(auth.text, R"({"authorization":"WexoApp )" + TOKEN + R"(","proof":")" + proof + R"("})");
  EXPECT_TRUE(proof_verifies(proof, device_key));
  // The proof's second dot-separated segment, decoded from base64url, is a JSON payload whose ath
  // is the base64url SHA-256 of the token, which ties the proof to that token.
  const auto payload = json::parse(text_of(unb64url(segments(proof).at(1))));
  EXPECT_EQ(payload["ath"], session::sha256_b64url(TOKEN));

  // A sign-in request still gets a proof, but its authorization is null, so no token goes with it.
  auto sign_in =
      call("app_session_auth",
           {{"request", {{"method", "POST"}, {"url", "https://chat.wexo.example/"}, {"signIn", true}}}});
  ASSERT_TRUE(sign_in.ok) << sign_in.text;
  EXPECT_EQ(sign_in.text.rfind(R"({"authorization":null,"proof":")", 0), 0u);

  // Clear answers null, status drops to false and auth then fails with no_session. A second clear
  // still answers null.
  EXPECT_EQ(call("app_session_clear").text, "null");
  EXPECT_EQ(call("app_session_status").text, R"({"held":false})");
  auto after = call("app_session_auth", auth_request());
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value(), error("no_session", "nobody is signed in on this device"));
  EXPECT_EQ(call("app_session_clear").text, "null");  // nothing left to clear
}

// With no begin there is no device key, so store fails with no_session and touches neither the
// secret store nor the keychain.
TEST_F(AccountCommands, StoreBeforeBeginStoresNothing) {
  auto r = call("app_session_store", {{"request", {{"token", TOKEN}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), error("no_session", "nobody is signed in on this device"));
  EXPECT_EQ(fake.secrets.size(), 0u);
  EXPECT_EQ(fake.keychain_keys(), 0u);
}

TEST_F(AccountCommands, StoreRefusesEveryMalformedRequestAlike) {
  ASSERT_TRUE(call("app_session_begin").ok);
  // Wrong length, extra keys, wrong types, padding or a stray dot, a bare string, null, and arrays
  // of the wrong size all get one identical message that gives no detail of the request.
  const json refused[] = {
      {{"token", TOKEN.substr(0, 42)}},
      {{"token", TOKEN}, {"extra", 1}},
      json::object(),
      {{"token", 43}},
      {{"token", nullptr}},
      {{"token", TOKEN.substr(0, 42) + "="}},
      {{"token", TOKEN.substr(0, 42) + "."}},
      json(TOKEN),
      json(nullptr),
      json::array({TOKEN, TOKEN}),
      json::array(),
  };
  for (const auto& request : refused) {
    auto r = call("app_session_store", {{"request", request}});
    EXPECT_FALSE(r.ok) << request;
    EXPECT_EQ(r.value(), error("invalid_request", "app_session_store: malformed request")) << request;
  }
  EXPECT_EQ(fake.secrets.writes, 0);

  // The array form with exactly one element is read as the token and stored.
  auto array = call("app_session_store", {{"request", json::array({TOKEN})}});
  EXPECT_TRUE(array.ok) << array.text;
  EXPECT_EQ(call("app_session_status").text, R"({"held":true})");

  auto missing = call("app_session_store", json::object());
  // A payload without the request key fails with a plain string value, not the code and message
  // object.
  EXPECT_EQ(missing.value(), json("command app_session_store missing required key request"));
}

// The page decides how deep a body nests: a request 35,000 levels deep is refused like any other, without
// a copy or a wipe that recurses once per level.
TEST_F(AccountCommands, DeeplyNestedRequestsAreRefusedNotACrash) {
  // Far past the nesting bound, and within the small body bound of a session command.
  constexpr std::size_t DEPTH = 15000;
  // The token inside 15000 levels of brackets, then the same depth of objects that each hold a
  // token, and finally the array nested inside the token field.
  const std::string deep_array = std::string(DEPTH, '[') + '"' + TOKEN + '"' + std::string(DEPTH, ']');
  std::string deep_object;
  for (std::size_t i = 0; i < DEPTH; ++i) deep_object += R"({"token":")" + TOKEN + R"(","more":)";
  deep_object += "null" + std::string(DEPTH, '}');
  for (const std::string& request : {deep_array, deep_object, R"({"token":)" + deep_array + "}"}) {
    CallOptions body;
    // The body goes in as raw text, so the nesting reaches the app's parser as written.
    body.body = R"({"request":)" + request + "}";
    auto r = call("app_session_store", json::object(), body);
    EXPECT_FALSE(r.ok);
    // All three shapes get the same plain-string refusal, and no secret is written.
    EXPECT_EQ(r.value(), json("the call's body is nested too deeply"));
  }
  EXPECT_EQ(fake.secrets.writes, 0);
}

TEST_F(AccountCommands, AuthRefusalsCarryTheirExactTexts) {
  ASSERT_TRUE(call("app_session_begin").ok);
  ASSERT_TRUE(call("app_session_store", {{"request", {{"token", TOKEN}}}}).ok);
  struct Case {
    json request;
    json rejection;
  };
  // A well-formed, unpadded base64url SHA-256 used as a body hash. With "=" appended it is refused
  // as padded.
  const std::string hash = session::sha256_b64url(std::string_view("b"));
  // Reader errors carry the "app_session_auth:" prefix; errors from the checks after reading do
  // not. This reader refuses unknown fields such as token. The URL must be absolute and on the
  // server's exact origin, so a longer host or a fragment is origin_not_allowed. A 22-character
  // headersHash is only 16 bytes, too short for SHA-256.
  const Case cases[] = {
      {{{"url", "https://chat.wexo.example/"}},
       error("invalid_request", "app_session_auth: missing field `method`")},
      {{{"method", "GET"}, {"url", "https://chat.wexo.example/"}, {"token", TOKEN}},
       error("invalid_request",
             "app_session_auth: unknown field `token`, expected one of `method`, `url`, `bodyHash`, "
             "`headersHash`, "
             "`signIn`")},
      {{{"method", "GET"}, {"url", true}},
       error("invalid_request", "app_session_auth: invalid type: boolean `true`, expected a string")},
      {5, error("invalid_request",
                "app_session_auth: invalid type: integer `5`, expected struct SessionAuthRequest")},
      {json::array({"GET"}),
       error("invalid_request",
             "app_session_auth: invalid length 1, expected struct SessionAuthRequest with 5 elements")},
      {{{"method", "PATCH"}, {"url", "https://chat.wexo.example/"}},
       error("invalid_request", "method is not one the app uses")},
      {{{"method", "GET"}, {"url", "chat.wexo.example/x"}}, error("invalid_request", "url is not a URL")},
      {{{"method", "GET"}, {"url", "https://chat.wexo.example.attacker.test/"}},
       error("origin_not_allowed", "proofs are made for Wexo's server only")},
      {{{"method", "GET"}, {"url", "https://chat.wexo.example/#x"}},
       error("origin_not_allowed", "proofs are made for Wexo's server only")},
      {{{"method", "GET"}, {"url", "https://chat.wexo.example/"}, {"bodyHash", hash + "="}},
       error("invalid_request", "bodyHash is not unpadded base64url")},
      {{{"method", "GET"}, {"url", "https://chat.wexo.example/"}, {"headersHash", std::string(22, 'A')}},
       error("invalid_request", "headersHash must be a SHA-256 hash")},
  };
  for (const auto& c : cases) {
    auto r = call("app_session_auth", {{"request", c.request}});
    EXPECT_FALSE(r.ok) << c.request;
    EXPECT_EQ(r.value(), c.rejection) << c.request;
  }
  // The array form takes fields in order (method, url, bodyHash). HEAD is accepted, and the
  // trailing fields may be left out.
  auto array =
      call("app_session_auth", {{"request", json::array({"HEAD", "https://chat.wexo.example/a", hash})}});
  EXPECT_TRUE(array.ok) << array.text;
  EXPECT_TRUE(array.secret) << "the reply carries the token and is wiped after it is handed over";
}

// The access list already refuses foreign pages in process, so the glue's own checks are called directly.
TEST(AccountGlue, EveryCommandChecksTheCallingPageFirst) {
  FakeSession fake;
  session::use_services(&fake.services);
  struct Case {
    std::optional<std::string> url;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "no frame URL"},
      {"not a URL", "no frame URL"},
      {"wexo-python://localhost/", "not the app's own page"},
      {"https://chat.wexo.example/", "not the app's own page"},
      {"wexo://localhost:80/index.html", "not the app's own page"},
      {"wexo://LOCALHOST/index.html", "not the app's own page"},
      {"wexo://user@localhost/", "frame URL has credentials"},
  };
  using Body =
      std::function<wexo_desktop::core::bridge::NativeResult<framework::Reply>(framework::WindowPtr)>;
  namespace glue = wexo_desktop::core::bridge;
  json store_request = {{"token", TOKEN}};
  const std::pair<const char*, Body> bodies[] = {
      {"status", [](framework::WindowPtr w) { return glue::app_session_status(std::move(w)); }},
      {"begin", [](framework::WindowPtr w) { return glue::app_session_begin(std::move(w)); }},
      {"store",
       [&](framework::WindowPtr w) {
         // Reset before each call, because store wipes the request it is given.
         store_request = {{"token", TOKEN}};
         auto r = glue::app_session_store(std::move(w), store_request);
         EXPECT_EQ(store_request, (json{{"token", ""}}));  // wiped, though nothing was read
         return r;
       }},
      {"auth",
       [](framework::WindowPtr w) {
         return glue::app_session_auth(std::move(w), auth_request()["request"]);
       }},
      {"clear", [](framework::WindowPtr w) { return glue::app_session_clear(std::move(w)); }},
  };
  // Every URL case runs against every command, and all must refuse with origin_not_allowed and the
  // case's exact message. An unparsable URL counts as no URL, and a port, an upper-case host or
  // credentials are refused.
  for (const auto& c : cases) {
    for (const auto& [name, body] : bodies) {
      // The window starts on the app page, and set_url then replaces its address; nullopt means
      // the window reports none.
      auto window = std::make_shared<framework::testing::FakeWindow>("main", "wexo://localhost/index.html",
                                                                     framework::WebViewHooks{}, nullptr);
      window->set_url(c.url);
      auto r = body(window);
      ASSERT_FALSE(r) << name << " " << c.url.value_or("(none)");
      EXPECT_EQ(r.error().code, native::ErrorCode::origin_not_allowed);
      EXPECT_EQ(r.error().message, c.message) << name << " " << c.url.value_or("(none)");
    }
  }
  // Since every command refused first, no key was made and no secret was written.
  EXPECT_EQ(fake.keychain_keys(), 0u);
  EXPECT_EQ(fake.secrets.writes, 0);

  // Any window label will do; the address is serialised by the parser first.
  auto popup = std::make_shared<framework::testing::FakeWindow>("popup", "WEXO://localhost/a b#x",
                                                                framework::WebViewHooks{}, nullptr);
  // The scheme is lower-cased and the space percent-encoded, while the fragment stays.
  EXPECT_EQ(glue::page_url(*popup).value(), "wexo://localhost/a%20b#x");
  // The popup label is accepted, because the page check looks only at the address.
  auto status = glue::app_session_status(popup);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), R"({"held":false})");
  session::use_services(nullptr);
}

TEST_F(AccountCommands, StoreFailuresComeBackWithTheirOsPart) {
  ASSERT_TRUE(call("app_session_begin").ok);
  // The injected keychain failure comes back prefixed with "keychain write failed: ", with its OS
  // domain and code under os.
  fake.secrets.fail_set =
      native::NativeError{native::ErrorCode::os_error, "Cannot create an item in a locked collection",
                          native::OsError{"GError", 2}};
  auto r = call("app_session_store", {{"request", {{"token", TOKEN}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text,
            R"({"code":"os_error","message":"keychain write failed: Cannot create an item in a locked )"
            R"(collection","os":{"code":2,"domain":"GError"}})");

  // With lookups failing, status still reports false rather than an error. Begin turns the failure
  // into not_supported and keeps its os part.
  fake.items.fail_find = unavailable();
  EXPECT_EQ(call("app_session_status").text, R"({"held":false})");  // never fails
  auto begin = call("app_session_begin");
  EXPECT_EQ(begin.value(), (json{{"code", "not_supported"},
                                 {"message", "the device key needs a running Secret Service"},
                                 {"os", {{"code", 2}, {"domain", "GError"}}}}));
}

}  // namespace
}  // namespace wexo_test
