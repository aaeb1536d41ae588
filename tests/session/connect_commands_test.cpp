// The sign-in hand-off called in process as the page calls it, with links handed over as the system does,
// and the capability report.
#include <gtest/gtest.h>

#include <future>

#include "core/bridge.h"
#include "fakes.h"
#include "framework/testing/app.h"
#include "native/src/session/connect.h"
#include "shell_app.h"
#include "startup.h"
#include "verify.h"

namespace wexo_test {
namespace {

namespace connect = native::session::connect;
using framework::testing::CallOptions;
using framework::testing::CallResult;
using framework::testing::FakeWindow;
using framework::testing::TestApp;
using nlohmann::json;
using namespace std::chrono_literals;

// Drives the browser sign-in hand-off through the app's command layer: a test shell app is built
// over FakeSession's in-memory services, commands are called as the page would call them, and
// return links arrive as OpenUrls run events. SetUp clears the connect state and installs the fake
// services before building the app, and TearDown undoes both in reverse, so each test starts with
// no waiting connect. The tests compare whole reply texts, key order included. They cover the
// single app-connect:returned event and the window being restored, the order in which
// app_connect_open refuses, the origin check shared by the command bodies, and that a stalled key
// lookup inside begin holds up neither links nor take.
const std::string CODE = "c0de_c0de-c0de_c0de-c0de_c0de-c0de_c0de-c0d";  // 43 characters
// A sign-in page address of the form is_connect_page accepts: the fixed prefix followed by a
// 43-character id.
const std::string PAGE = "https://chat.wexo.example/#/app-connect/" + std::string(43, 'p');

// The serialized shape of a NativeError, an object with only code and message, that refusals are
// compared against.
json error(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}
// app_connect_open reads its argument from a request field, so each payload is wrapped under that
// key.
json open_request(json request) {
  return {{"request", std::move(request)}};
}

class ConnectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connect state is reached through free functions and is not owned by the app, so it is
    // cleared before anything else runs.
    connect::cancel();
    // Installed before the app is built, so the command bodies reach the fake store, clocks and
    // random source rather than the system's.
    native::session::use_services(&fake.services);
    auto made = wexo_test::shell_app({}, wexo_desktop::on_run_event);
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    main = app->window("main");
    // Registers main as a listener for app-connect:returned, so the fake window records the
    // emissions that returned_events counts.
    app->app()->listen("app-connect:returned", "main", 1);
  }
  void TearDown() override {
    // Reverses SetUp: the app goes first, then the service pointer is cleared so nothing later
    // reaches this fixture's FakeSession, which dies with the fixture.
    app.reset();
    native::session::use_services(nullptr);
    connect::cancel();
  }

  CallResult call(const std::string& command, const json& payload = json::object(),
                  const CallOptions& o = {}) {
    return app->call(command, payload, o);
  }
  // Begins through the command and gives the challenge.
  std::string begin() {
    // Begins through the command. Empty text comes back when the reply lacks codeChallenge, so a
    // failed begin shows up as a failed check and not as an exception.
    auto r = call("app_connect_begin");
    EXPECT_TRUE(r.ok) << r.text;
    return r.value().value("codeChallenge", "");
  }
  void open(std::vector<std::string> urls) {
    app->run_event({framework::RunEvent::Kind::OpenUrls, std::move(urls)});
  }
  // Builds the https form of a return link. The tag comes from connect_tag over the challenge,
  // which is what lets the link match the waiting connect.
  std::string link(const std::string& challenge) {
    return "https://wexo.example/app/return#code=" + CODE + "&tag=" + connect::connect_tag(challenge);
  }
  // Counts the emissions of the returned event recorded on main.
  std::size_t returned_events() { return main->events("app-connect:returned").size(); }

  FakeSession fake;
  std::unique_ptr<TestApp> app;
  std::shared_ptr<FakeWindow> main;
};

TEST_F(ConnectCommands, BeginLinkTakeWithOneEventAndTheWindowBroughtBack) {
  auto begun = call("app_connect_begin");
  ASSERT_TRUE(begun.ok) << begun.text;
  const auto value = begun.value();
  // Both values are read first so the whole reply text can then be compared exactly, which fixes
  // the key order and the keychain store name.
  const std::string key = value["deviceKey"], challenge = value["codeChallenge"];
  EXPECT_EQ(begun.text,
            R"({"deviceKey":")" + key + R"(","keyStore":"keychain","codeChallenge":")" + challenge + R"("})");
  // app_session_begin reports the same device key, so begin reuses the key it found or made and
  // doesn't make a second.
  EXPECT_EQ(key, call("app_session_begin").value()["deviceKey"]);
  // Before any link arrives, take reports waiting and leaves the connect in place.
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"waiting"})");

  // The window is minimized and hidden first, so the checks after the link can show that accepting
  // it restores, shows and focuses the window.
  auto state = main->state();
  state.minimized = true;
  state.visible = false;
  main->set_state(state);
  // Every address is offered; the event goes out once.
  open({"https://example.com/", link(challenge), link(challenge)});
  // The unrelated address is ignored and the first link is accepted. The second copy then meets a
  // connect that already holds a code, so only one event is recorded, and its payload is null.
  EXPECT_EQ(returned_events(), 1u);
  EXPECT_EQ(main->events("app-connect:returned").at(0), json());
  state = main->state();
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.focused);

  auto taken = call("app_connect_take");
  ASSERT_TRUE(taken.ok);
  // The reply that carries the code and the verifier is marked secret.
  EXPECT_TRUE(taken.secret);
  const std::string verifier = taken.value()["codeVerifier"];
  EXPECT_EQ(taken.text,
            R"({"state":"returned","code":")" + CODE + R"(","codeVerifier":")" + verifier + R"("})");
  // The verifier hashes to the challenge begin handed out, so the pair fits a code-exchange check.
  EXPECT_EQ(native::session::sha256_b64url(verifier), challenge);
  // take hands the code out once; the next call finds nothing.
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"none"})");
}

TEST_F(ConnectCommands, StaleNoneAndCancel) {
  // With nothing begun, a link in the custom-scheme form with an unknown tag is remembered as
  // stale and still raises the event.
  open({"io.wexo.app:/app/return#code=" + CODE + "&tag=" + std::string(22, 'x')});
  EXPECT_EQ(returned_events(), 1u);
  // The stale mark is reported once and then cleared.
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"stale"})");
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"none"})");

  // A wrong tag while a connect waits: no trace, no event.
  const std::string challenge = begin();
  open({"io.wexo.app:/app/return#code=" + CODE + "&tag=" + std::string(22, 'x'), "mailto:x@y"});
  EXPECT_EQ(returned_events(), 1u);
  // The connect is still waiting, so a later correct link can complete it.
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"waiting"})");

  open({link(challenge)});
  EXPECT_EQ(returned_events(), 2u);
  // cancel replies null and drops the accepted but untaken code, so the following take finds none.
  EXPECT_EQ(call("app_connect_cancel").text, "null");
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"none"})");
}

TEST_F(ConnectCommands, OpenRefusesInOrderAndEndsUnsupported) {
  // A well-formed request for a real sign-in page. Below it is refused for each missing condition
  // in turn, and ends in not_supported once a connect waits.
  const json good = open_request({{"url", PAGE}});
  const auto initial = main->state();
  // Runs the command through the full call path and checks the refusal object. It then restores
  // the window state so one case's arrangement cannot leak into the next.
  auto expect = [&](const json& payload, const json& rejection, const std::function<void()>& arrange = {}) {
    if (arrange) arrange();
    auto r = call("app_connect_open", payload);
    EXPECT_FALSE(r.ok) << payload.dump();
    EXPECT_EQ(r.value(), rejection) << payload.dump();
    main->set_state(initial);
  };
  // Returns an arrangement that changes only the window's native kind and keeps the rest of its
  // state.
  auto with_native = [&](FakeWindow::Native native) {
    return [this, native] {
      auto s = main->state();
      s.native = native;
      main->set_state(s);
    };
  };
  // The page address, then the native window, then the origin, then the request: the body the command runs,
  // called directly, since the access list refuses such pages before any command.
  auto refused_first = [&](const json& rejection, const std::function<void()>& arrange) {
    arrange();
    // An array of numbers is not a valid request, so each refusal here is reached before the
    // request is ever read.
    auto r = wexo_desktop::core::bridge::app_connect_open(main, json::array({1, 2}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().serialize(), rejection);
    main->set_state(initial);
  };
  refused_first(error("origin_not_allowed", "no frame URL"), [&] { main->set_url(std::nullopt); });
  refused_first(error("window_unavailable", "the window has no native handle"),
                with_native(FakeWindow::Native::None));
  refused_first(error("window_unavailable", "not this system's kind of window"),
                with_native(FakeWindow::Native::Foreign));
  refused_first(error("origin_not_allowed", "not the app's own page"),
                [&] { main->set_url("https://wexo.example/"); });

  // Each reading error becomes invalid_request, with the command name put before the reader's
  // message. An array is read by position, so a single element fills the one field.
  const std::pair<json, std::string> reads[] = {
      {json::object(), "missing field `url`"},
      {{{"url", PAGE}, {"x", 1}}, "unknown field `x`, expected `url`"},
      {{{"url", nullptr}}, "invalid type: null, expected a string"},
      {5, "invalid type: integer `5`, expected struct ConnectOpenRequest"},
      {json::array(), "invalid length 0, expected struct ConnectOpenRequest with 1 element"},
      {json::array({PAGE, PAGE}), "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& [request, message] : reads)
    expect(open_request(request), error("invalid_request", "app_connect_open: " + message));
  // With no request key at all, the command layer refuses before the body runs, and the reply is a
  // plain string rather than an error object.
  EXPECT_EQ(call("app_connect_open", json::object()).value(),
            "command app_connect_open missing required key request");

  // Addresses that read correctly but aren't a sign-in page are refused before the waiting connect
  // is looked at: these cases run with nothing begun and still get not_page.
  const json not_page = error("invalid_request", "only the website's sign-in page for a request opens here");
  expect(open_request({{"url", "https://chat.wexo.example/"}}), not_page);
  expect(open_request({{"url", "https://evil.example/#/app-connect/" + std::string(43, 'p')}}), not_page);
  const json none = error("invalid_request", "no sign-in through the browser is waiting");
  // A valid page with no connect begun is refused as none.
  expect(good, none);

  // Once a connect waits, a valid page passes every check and ends in not_supported, and so does
  // the signup form given as a one-element array.
  begin();
  const json unsupported = error("not_supported", "the sign-in sheet is not available on this platform");
  expect(good, unsupported);
  expect(open_request(json::array({PAGE + "/signup"})), unsupported);
  fake.since_boot += 901s;  // expired: removed by the look
  // 901 s is one second past the 900 s lifetime, so open finds no connect, and take afterwards
  // finds nothing either.
  expect(good, none);
  EXPECT_EQ(call("app_connect_take").text, R"({"state":"none"})");
}

TEST_F(ConnectCommands, OtherPagesAreRefusedFirst) {
  namespace glue = wexo_desktop::core::bridge;
  using Body = native::NativeResult<framework::Reply> (*)(framework::WindowPtr);
  // Each body is called directly with the window, so the origin check is the first thing it meets,
  // for every body in the list.
  const std::pair<const char*, Body> bodies[] = {
      {"begin", glue::app_connect_begin},
      {"take", glue::app_connect_take},
      {"cancel", glue::app_connect_cancel},
      {"capabilities", glue::native_capabilities},
  };
  const std::pair<std::optional<std::string>, std::string> pages[] = {
      {"https://wexo.example/", "not the app's own page"},
      {std::nullopt, "no frame URL"},
  };
  for (const auto& [url, message] : pages) {
    for (const auto& [name, body] : bodies) {
      main->set_url(url);
      auto r = body(main);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().serialize(), error("origin_not_allowed", message)) << name;
    }
  }
  // No body got as far as creating a key: the keychain label holds no item.
  EXPECT_EQ(fake.keychain_keys(), 0u);
}

TEST_F(ConnectCommands, CapabilitiesInKeyOrder) {
  auto r = call("native_capabilities");
  ASSERT_TRUE(r.ok) << r.text;
  // The whole text is compared, which fixes both the values this platform reports and the order of
  // the keys.
  EXPECT_EQ(
      r.text,
      R"({"platform":"linux","rpId":"wexo.example","passkeys":false,"secureStorage":true,"appSession":true,)"
      R"("savedPasswords":false,"microphone":true})");
}

// A secret store that stalls while begin looks for the key holds up neither links nor take.
TEST_F(ConnectCommands, AStalledSecretStoreHoldsUpNeitherLinksNorTake) {
  // The first begin leaves a connect waiting, so the link opened later has a challenge to match.
  const std::string challenge = begin();
  // From here on, each key lookup sleeps 2 s after reading the items.
  fake.items.find_delay = 2000ms;
  // The second begin runs on another thread and is the call that stalls inside the key lookup.
  auto stalled = app->call_async("app_connect_begin", json::object());
  std::this_thread::sleep_for(50ms);  // begin is inside the key lookup now

  const auto start = std::chrono::steady_clock::now();
  open({link(challenge)});
  auto taken = call("app_connect_take");
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // The stalled begin is still running after take has returned, so the link and take went through
  // in the meantime.
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
  // The link built from the first challenge is still accepted, so the stalled begin had not
  // replaced the waiting connect.
  EXPECT_TRUE(taken.value()["state"] == "returned") << taken.text;
  EXPECT_EQ(returned_events(), 1u);
  // The goal is 10 ms; the bound leaves room for a loaded machine and still tells a wait of 2 s apart.
  EXPECT_LT(elapsed, 250ms);
  // Once the delay ends, the stalled begin succeeds.
  EXPECT_TRUE(stalled.get().ok);
}

}  // namespace
}  // namespace wexo_test
