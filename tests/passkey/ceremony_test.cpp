// The ceremonies in process with the scripted fake shim (and the real Linux shim): reply shapes, the unlock,
// the system's error codes, saved passwords, one ceremony at a time, the time-out and late answers.
#include <gtest/gtest.h>

#include "fake_shim.h"
#include "native/src/passkey/ceremony.h"
#include "native/src/passkey/linux.h"
#include "native/src/passkey/shim.h"
#include "native/src/util.h"
#include "shell_app.h"

namespace {

namespace passkey = wexo_desktop_native::passkey;
using framework::testing::CallResult;
using nlohmann::json;
using namespace std::chrono_literals;

// 22 base64url characters carry 132 bits: 16 whole bytes and 4 spare bits. A final 'A' keeps those
// spare bits zero. SALT's 43 characters work the same way and hold 32 bytes.
const std::string CHALLENGE = std::string(21, 'C') + "A";  // 16 bytes
const std::string SALT = std::string(42, 'S') + "A";       // 32 bytes
// Fake answers carry PRF as prfFirst, and successful replies are expected to return it unchanged.
const std::string PRF = std::string(42, 'P') + "A";
const std::string ID = "AQID";
// The error domain that the mapping tables below key on.
const std::string AUTHZ = "com.apple.AuthenticationServices.AuthorizationError";

// Without a salt, the reply's prf is expected to be null, even when the answer carries an output.
json get_request(bool salt = true) {
  json r = {{"options", {{"challenge", CHALLENGE}, {"rpId", "wexo.example"}}}};
  if (salt) r["prfSalt"] = SALT;
  return {{"request", r}};
}
// A minimal creation request with one algorithm. The empty displayName is checked to reach the
// shim unchanged.
json create_request() {
  return {{"request",
           {{"options",
             {{"challenge", CHALLENGE},
              {"rp", {{"id", "wexo.example"}, {"name", "Wexo"}}},
              {"user", {{"id", "dXNlcg"}, {"name", "ann"}, {"displayName", ""}}},
              {"pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -7}}})}}},
            {"prfSalt", SALT}}}};
}
// update overwrites default keys with the extra ones, so each case changes a single field. For
// example, {"signature", ""} empties only the signature.
json assertion(json extra = json::object()) {
  json r = {{"credentialId", ID},
            {"clientData", R"({"type":"webauthn.get","challenge":"{challenge}","origin":"x"})"},
            {"authenticatorData", "AAAA"},
            {"signature", "BBBB"},
            {"prfFirst", PRF}};
  r.update(extra);
  return r;
}
// By default it has no prfFirst or prfSupported. The tests at 660 still expect an unlock to follow
// it.
json registration(json extra = json::object()) {
  json r = {{"credentialId", ID},
            {"clientData", R"({"type":"webauthn.create","challenge":"{challenge}","origin":"x"})"},
            {"attestationObject", "o2Nm"},
            {"attachment", 1}};
  r.update(extra);
  return r;
}
// The os object is added only when given, matching replies with and without system details.
json error(const std::string& code, const std::string& message, std::optional<json> os = std::nullopt) {
  json e = {{"code", code}, {"message", message}};
  if (os) e["os"] = *os;
  return e;
}

class Ceremonies : public ::testing::Test {
 protected:
  // The fake shim hands its answers to the app's run_on_main. Answers are therefore delivered
  // through the app's main-thread queue, which drop_main_work can later discard.
  void SetUp() override {
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    auto shared = app->app();
    fake = std::make_unique<wexo_test::FakeShim>(
        [shared](std::function<void()> job) { shared->run_on_main(std::move(job)); });
  }
  // TearDown frees the guard and checks that no view is still held. It destroys the fake before
  // the app its runner posts to. Finally it restores the time limit that several tests shorten.
  void TearDown() override {
    // Every path leaves the guard free (the callback lets go of it just after waking the command) and every
    // view released.
    wait_free();
    EXPECT_FALSE(passkey::Ceremony::running());
    EXPECT_EQ(fake->views_held(), 0);
    fake.reset();
    app.reset();
    passkey::set_ceremony_limit(passkey::CEREMONY_LIMIT);
  }
  CallResult call(const std::string& command, const json& payload = json::object()) {
    return app->call(command, payload);
  }
  // Polls at most 500 times, 2 ms apart, so about a second. It does not fail by itself; callers
  // check running() afterwards.
  static void wait_free() {
    for (int i = 0; i < 500 && passkey::Ceremony::running(); ++i) std::this_thread::sleep_for(2ms);
  }

  std::unique_ptr<framework::testing::TestApp> app;
  std::unique_ptr<wexo_test::FakeShim> fake;
};

// An attachment of 2 becomes "cross-platform" and userId becomes userHandle. Comparing the raw
// text pins key order and layout. clientDataJSON is copied from the reply rather than spelled out,
// and r.secret must mark the reply.
TEST_F(Ceremonies, AssertionRepliesInShape) {
  fake->add(assertion({{"userId", "dQ"}, {"attachment", 2}}));
  auto r = call("passkey_get", get_request());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.secret);
  const auto value = r.value();
  EXPECT_EQ(r.text, R"({"credentialId":"AQID","response":{"id":"AQID","rawId":"AQID","type":"public-key",)"
                    R"("authenticatorAttachment":"cross-platform","clientExtensionResults":{},"response":{)"
                    R"("clientDataJSON":")" +
                        value["response"]["response"]["clientDataJSON"].get<std::string>() +
                        R"(","authenticatorData":"AAAA","signature":"BBBB","userHandle":"dQ"}},"prf":")" +
                        PRF + R"("})");
  // Each call the fake receives is recorded. The salt the shim got is the decoded 32 bytes of
  // SALT.
  const auto call0 = fake->calls().at(0);
  EXPECT_EQ(call0.entry, "assert");
  EXPECT_EQ(call0.rp_id, "wexo.example");
  EXPECT_EQ(call0.salt.size(), 32u);

  // No salt: prf null even though the system gave one; no user id: no userHandle; no attachment: no key.
  fake->add(assertion({{"attachment", 0}}));
  r = call("passkey_get", get_request(false));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["prf"], nullptr);
  EXPECT_FALSE(r.value()["response"]["response"].contains("userHandle"));
  EXPECT_FALSE(r.value()["response"].contains("authenticatorAttachment"));
  EXPECT_TRUE(fake->calls().at(1).salt.empty());

  // These answers pass the system step but fail the reply's own checks. Each expects its own code
  // and message.
  const std::pair<json, json> refused[] = {
      {assertion({{"prfFirst", "AAAAAAAAAAAAAAAAAAAAAA"}}),  // 16 bytes: no output
       error("prf_unsupported", "this passkey gives no PRF output, so it cannot unlock encrypted data")},
      {assertion({{"clientData", R"({"type":"webauthn.get","challenge":"{challenge}"})"}}),
       error("os_error", "unexpected answer from the system: client data has no origin")},
      {assertion({{"clientData", R"({"type":"webauthn.create","challenge":"{challenge}","origin":"x"})"}}),
       error("os_error", "unexpected answer from the system: client data has the wrong type")},
      {assertion({{"signature", ""}}),
       error("os_error", "unexpected answer from the system: no authenticator data or signature")},
  };
  // Each call uses up the next queued record, in the order they were added.
  for (const auto& [record, rejection] : refused) {
    fake->add(record);
    EXPECT_EQ(call("passkey_get", get_request()).value(), rejection) << record.dump();
  }
  // The answer uses the credential ID, which is not the one listed, so the reply is rejected.
  json outside = get_request();
  outside["request"]["options"]["allowCredentials"] = json::array({{{"id", "BAU"}, {"type", "public-key"}}});
  fake->add(assertion());
  EXPECT_EQ(
      call("passkey_get", outside).value(),
      error("os_error", "unexpected answer from the system: a passkey outside allowCredentials was used"));
}

// When the registration already carries an output, that output is the reply and only one sheet is
// shown.
TEST_F(Ceremonies, CreateUnlocksOnlyWithoutAnOutput) {
  fake->add(registration({{"prfFirst", PRF}, {"prfSupported", 1}}));
  auto r = call("passkey_create", create_request());
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value()["prf"], PRF);
  EXPECT_EQ(r.value()["response"]["response"]["transports"], json::array());
  EXPECT_EQ(fake->calls().size(), 1u);  // one sheet
  EXPECT_EQ(fake->calls()[0].display_name, "");

  // For prfSupported 1 or -1 without an output, a second sheet asserts against only the new
  // credential. It reuses the creation's salt but uses a 32-byte challenge, not the request's
  // 16-byte one.
  for (int support : {1, -1}) {
    fake->add(registration({{"prfSupported", support}}));
    fake->add(assertion());
    r = call("passkey_create", create_request());
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value()["prf"], PRF);
    EXPECT_EQ(r.value()["credentialId"], ID);
    EXPECT_TRUE(r.value()["response"]["response"].contains("attestationObject"));
    const auto calls = fake->calls();
    const auto& unlock = calls.back();
    EXPECT_EQ(unlock.entry, "assert");
    EXPECT_EQ(unlock.ids, std::vector<std::vector<std::uint8_t>>({{1, 2, 3}}));  // the new id alone
    EXPECT_EQ(unlock.salt, calls[calls.size() - 2].salt);
    EXPECT_EQ(unlock.rp_id, "wexo.example");
    EXPECT_EQ(unlock.challenge.size(), 32u);
  }
  const std::size_t sheets = fake->calls().size();
  // With prfSupported 0, no unlock is tried, so only one more sheet is recorded.
  fake->add(registration({{"prfSupported", 0}}));
  EXPECT_EQ(call("passkey_create", create_request()).value()["code"], "prf_unsupported");
  EXPECT_EQ(fake->calls().size(), sheets + 1);  // no unlock

  // A cancel in the unlock sheet gets its own message, since the passkey already exists.
  fake->add(registration());
  fake->add({{"kind", 1}, {"domain", AUTHZ}, {"code", 1001}, {"message", "The user cancelled."}});
  EXPECT_EQ(call("passkey_create", create_request()).value(),
            error("cancelled", "the passkey was created, but unlocking was cancelled, so it was not added"));
}

// In the AUTHZ domain, codes 1001, 1006 and 1010 map to their own codes, and 1004 falls to
// os_error. In another domain even 1001 is an os_error. os details appear only when the record had
// a domain. Kind 2 maps to not_supported and kind 3 to window_unavailable. Kinds 4 and 9 give
// os_error, and a missing message becomes empty.
TEST_F(Ceremonies, SystemErrorsMapByDomainAndCode) {
  const std::pair<json, json> table[] = {
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1001}, {"message", "Cancelled."}},
       error("cancelled", "Cancelled.", json{{"code", 1001}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1006}, {"message", "Excluded."}},
       error("credential_excluded", "Excluded.", json{{"code", 1006}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1010}, {"message", "No."}},
       error("not_supported", "No.", json{{"code", 1010}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1004}, {"message", "Failed."}},
       error("os_error", "Failed.", json{{"code", 1004}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", "OtherDomain"}, {"code", 1001}, {"message", "Other."}},
       error("os_error", "Other.", json{{"code", 1001}, {"domain", "OtherDomain"}})},
      {{{"kind", 1}, {"message", "unexpected credential type"}},
       error("os_error", "unexpected credential type")},
      {{{"kind", 2}, {"message", "nope"}}, error("not_supported", "nope")},
      {{{"kind", 3}, {"message", "the view is not in a window"}},
       error("window_unavailable", "the view is not in a window")},
      {{{"kind", 4}, {"message", "missing input"}}, error("os_error", "missing input")},
      {{{"kind", 9}}, error("os_error", "")},
  };
  for (const auto& [record, rejection] : table) {
    fake->add(record);
    EXPECT_EQ(call("passkey_get", get_request()).value(), rejection) << record.dump();
  }
}

// The username is trimmed of white space, including U+00A0 and U+3000, before its check. 256
// username and 4096 password characters still pass, while one more fails. A blank username counts
// as empty. Code 1001 means cancelled only when a sheet was presented; otherwise it, like 1003,
// means no_credentials.
TEST_F(Ceremonies, SavedPasswordKindsAndShape) {
  const std::pair<json, json> table[] = {
      {{{"user", " \u00a0ann\u3000"}, {"password", "pw"}}, json{{"username", "ann"}, {"password", "pw"}}},
      {{{"user", std::string(256, 'u')}, {"password", std::string(4096, 'p')}},
       json{{"username", std::string(256, 'u')}, {"password", std::string(4096, 'p')}}},
      {{{"user", std::string(257, 'u')}, {"password", "pw"}},
       error("os_error", "unexpected answer from the system: the saved username is empty or too long")},
      {{{"user", "   "}, {"password", "pw"}},
       error("os_error", "unexpected answer from the system: the saved username is empty or too long")},
      {{{"user", "ann"}, {"password", std::string(4097, 'p')}},
       error("os_error", "unexpected answer from the system: the saved password is empty or too long")},
      {{{"user", "ann"}, {"password", ""}},
       error("os_error", "unexpected answer from the system: the saved password is empty or too long")},
      {{{"user", "ann"}, {"password", "\xff"}},
       error("os_error", "unexpected answer from the system: the saved credential is not text")},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1001}, {"presented", 1}, {"message", "Dismissed."}},
       error("cancelled", "Dismissed.", json{{"code", 1001}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1001}, {"presented", 0}, {"message", "None."}},
       error("no_credentials", "None.", json{{"code", 1001}, {"domain", AUTHZ}})},
      {{{"kind", 1}, {"domain", AUTHZ}, {"code", 1003}, {"message", "None."}},
       error("no_credentials", "None.", json{{"code", 1003}, {"domain", AUTHZ}})},
  };
  for (const auto& [record, expected] : table) {
    fake->add(record);
    auto r = call("password_get");
    // The substring keeps failure output short for the long generated strings.
    EXPECT_EQ(r.value(), expected) << record.dump().substr(0, 200);
    if (r.ok) {
      EXPECT_TRUE(r.secret);
    }
  }
}

TEST_F(Ceremonies, OneCeremonyAtATime) {
  // A null record never answers, so the first request holds the guard until the 400 ms limit
  // cancels it.
  passkey::set_ceremony_limit(400ms);
  fake->add(nullptr);  // waits until cancelled
  auto first = app->call_async("passkey_get", get_request());
  // Waits up to about a second for the first call to reach the shim. By then the guard is taken,
  // and the probes below cannot race ahead of it.
  for (int i = 0; i < 500 && fake->calls().empty(); ++i) std::this_thread::sleep_for(2ms);
  const json busy = error("busy", "another passkey or saved-password request is in progress");
  EXPECT_EQ(call("passkey_get", get_request()).value(), busy);
  EXPECT_EQ(call("password_get").value(), busy);
  EXPECT_EQ(call("passkey_create", create_request()).value(), busy);
  // A malformed request is refused for itself: the guard is taken only after the checks.
  EXPECT_EQ(call("passkey_get", {{"request", 5}}).value()["code"], "invalid_request");
  // The first request still ends by its time-out, not by this call.
  passkey::shim().passkey_cancel(nullptr);  // an unknown context is ignored
  // The first ends when its time is up and its sheet has been cancelled.
  EXPECT_EQ(first.get().value(), error("cancelled", "the passkey request timed out"));
  wait_free();
}

TEST_F(Ceremonies, TimeOutCancelsAndASilentShimIsAbandoned) {
  // With a 50 ms limit, the time-out cancels the waiting sheet exactly once.
  passkey::set_ceremony_limit(50ms);
  fake->add(nullptr);
  EXPECT_EQ(call("password_get").value(), error("cancelled", "the saved-password request timed out"));
  EXPECT_EQ(fake->cancels(), 1);
  wait_free();

  // Between the registration and the unlock the guard stays taken.
  fake->add(registration());
  fake->add(json{{"silent", true}, {"delayMs", 5400}});  // ignores the cancel, answers after the grace
  auto abandoned = app->call_async("passkey_create", create_request());
  // Gives the asynchronous creation time to take the guard before password_get probes it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(call("password_get").value()["code"], "busy");
  EXPECT_EQ(abandoned.get().value(), error("cancelled", "the passkey request timed out"));
  EXPECT_FALSE(passkey::Ceremony::running());  // abandoned: free for the next one

  // A later ceremony holds the guard when the late answer comes; the late answer frees nothing of it.
  passkey::set_ceremony_limit(10s);
  // This request's 800 ms answer lands after the late answer of the abandoned unlock. Its 10 s
  // limit keeps it running meanwhile.
  fake->add(json{{"delayMs", 800}, {"user", "ann"}, {"password", "pw"}});
  auto later = app->call_async("password_get", json::object());
  std::this_thread::sleep_for(600ms);  // the abandoned ceremony's late answer has come by now
  EXPECT_TRUE(passkey::Ceremony::running());
  EXPECT_TRUE(later.get().ok);
  wait_free();
}

// The main thread drops the system's answer unrun (its loop has ended): each request ends at once, with the
// shim's answer of no record, instead of waiting out the ceremony's time limit.
TEST_F(Ceremonies, AnAnswerTheMainThreadDropsEndsTheRequest) {
  // The 60 s limit makes a wait for the time-out obvious. Each request is expected to end at once
  // instead.
  passkey::set_ceremony_limit(60s);
  struct Case {
    const char* command;
    json payload;
    json answer;
  };
  const Case cases[] = {
      {"passkey_get", get_request(), assertion()},
      {"passkey_create", create_request(), registration({{"prfSupported", 1}, {"prfFirst", PRF}})},
      {"password_get", json::object(), json{{"user", "ann"}, {"password", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fake->add(c.answer);
    // The main thread discards the posted answers. Turning that off straight after the call lets
    // the next case and TearDown's work run normally.
    app->drop_main_work(true);
    auto reply = call(c.command, c.payload);
    app->drop_main_work(false);
    EXPECT_EQ(reply.value(), error("os_error", "no result from the system"));
    wait_free();
    EXPECT_FALSE(passkey::Ceremony::running());
  }
}

// The capabilities report false, yet request checks still run first: a trailing-dot rpId gets
// rp_mismatch, and empty options get invalid_request. Only valid requests reach not_supported.
TEST(LinuxShim, UnavailableAfterEveryCheck) {
  auto made = wexo_test::shell_app();
  ASSERT_TRUE(made);
  auto& app = **made;
  auto caps = app.call("native_capabilities").value();
  EXPECT_EQ(caps["passkeys"], false);
  EXPECT_EQ(caps["savedPasswords"], false);
  json wrong_rp = get_request();
  wrong_rp["request"]["options"]["rpId"] = "wexo.example.";
  EXPECT_EQ(app.call("passkey_get", wrong_rp).value()["code"], "rp_mismatch");
  EXPECT_EQ(app.call("passkey_create", {{"request", {{"options", json::object()}}}}).value()["code"],
            "invalid_request");
  EXPECT_EQ(app.call("passkey_get", get_request()).value(),
            error("not_supported", "passkeys are not supported on this platform yet"));
  EXPECT_EQ(app.call("passkey_create", create_request()).value(),
            error("not_supported", "passkeys are not supported on this platform yet"));
  EXPECT_EQ(app.call("password_get").value(),
            error("not_supported", "saved passwords are not available on this platform yet"));
  // The state is copied, changed and set back to remove the native handle. password_get then gives
  // window_unavailable instead of not_supported, so the handle check comes first.
  auto main = app.window("main");
  auto state = main->state();
  state.native = framework::testing::FakeWindow::Native::None;
  main->set_state(state);
  EXPECT_EQ(app.call("password_get").value(), error("window_unavailable", "the window has no native handle"));
  EXPECT_FALSE(passkey::Ceremony::running());
}

}  // namespace
