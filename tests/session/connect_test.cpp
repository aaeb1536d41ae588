// The connect state and its rules, over the in-memory services with an injected boot clock and randomness.
#include "native/src/session/connect.h"

#include <gtest/gtest.h>
#include <time.h>

#include "fakes.h"
#include "verify.h"

namespace wexo_test {
namespace {

namespace connect = native::session::connect;
using namespace std::chrono_literals;

// Tests the connect state directly through the connect functions, with FakeSession supplying the
// boot clock, the random source and the key store. A connect is begun to get a challenge. A return
// link carrying a code and a tag derived from that challenge is then offered, and take hands out
// the code and verifier once. Stale marks, cancel, expiry on the boot clock and failed begins are
// checked against that flow. The parsers are tested on their own: return_link accepts only two
// exact link forms with a fixed-size fragment, split_fragment cuts at the first tag, and
// is_connect_page compares text without parsing.
const std::string CODE = "c0de_c0de-c0de_c0de-c0de_c0de-c0de_c0de-c0d";  // 43 characters

// The defaults are the custom-scheme form and the 43-character code, so a test changes only the
// tag, code or head it cares about.
std::string link_for(const std::string& tag, const std::string& code = CODE,
                     const std::string& head = "io.wexo.app:/app/return") {
  return head + "#code=" + code + "&tag=" + tag;
}

class Connect : public ::testing::Test {
 protected:
  // The connect state is held outside the fixture, so it is cancelled on both sides of each test.
  void SetUp() override { connect::cancel(); }
  void TearDown() override { connect::cancel(); }

  // Begins a connect and gives its challenge.
  std::string begin() {
    // Begins a connect and gives its challenge.
    auto begun = connect::begin(fake.services);
    EXPECT_TRUE(begun) << begun.error().message;
    // Empty text on failure makes the caller's later checks fail instead of reading a missing
    // value.
    return begun ? begun->challenge : "";
  }
  // The tag a link needs to match the connect just begun.
  std::string begin_tag() { return connect::connect_tag(begin()); }
  connect::Offered offer(const std::string& address) { return connect::returned(address, fake.services); }
  connect::TakeState take_state() { return connect::take(fake.services).state; }

  FakeSession fake;
};

TEST_F(Connect, ALinkCompletesTheConnectAndTakeHandsItOutOnce) {
  const std::string challenge = begin();
  // 43 characters is 32 bytes in unpadded base64url, the size of a SHA-256 digest: 32 × 4 / 3
  // rounded up.
  ASSERT_EQ(challenge.size(), 43u);
  EXPECT_EQ(take_state(), connect::TakeState::Waiting);
  // The link carrying the matching tag is accepted.
  EXPECT_EQ(offer(link_for(connect::connect_tag(challenge))), connect::ACCEPTED);

  auto taken = connect::take(fake.services);
  ASSERT_EQ(taken.state, connect::TakeState::Returned);
  EXPECT_EQ(taken.code.view(), CODE);
  ASSERT_EQ(taken.verifier.size(), 43u);
  // The verifier hashes to the challenge and decodes to 32 bytes, which again gives 43 characters.
  EXPECT_EQ(native::session::sha256_b64url(taken.verifier.view()), challenge);
  EXPECT_EQ(text_of(unb64url(taken.verifier.view())).size(), 32u);
  // to_json gives the exact reply text, with the keys in the order state, code, codeVerifier.
  EXPECT_EQ(taken.to_json().view(), R"({"state":"returned","code":")" + CODE + R"(","codeVerifier":")" +
                                        std::string(taken.verifier.view()) + R"("})");
  // After one take the connect is gone.
  EXPECT_EQ(take_state(), connect::TakeState::None);
}

// The reply is JSON whatever the texts hold: anything outside the alphabet the taken texts have now is
// escaped, not copied into the reply as it is.
TEST(ConnectReply, IsJsonForAnyText) {
  // Each text tests one escape: a quote, a backslash, a line break, an embedded NUL (the string is
  // built with an explicit length of 4) and a byte that isn't valid UTF-8.
  const std::string texts[] = {"plain",       "quote \" here",         "back\\slash",
                               "line\nbreak", std::string("nul\0", 4), "bad \xff byte"};
  for (const auto& text : texts) {
    // A Taken is built by hand so that arbitrary bytes reach to_json. The verifier is the same
    // text with a v in front.
    connect::Taken taken{connect::TakeState::Returned, native::util::SecretText(text),
                         native::util::SecretText("v" + text)};
    // Parsing without exceptions; is_discarded marks output that is not valid JSON.
    const auto reply = nlohmann::json::parse(taken.to_json().view(), nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << text;
    // The expected form of each text. It is dumped with the library's replace handler, which turns
    // the invalid byte into U+FFFD instead of throwing.
    const auto shown = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The verifier's expected value puts v right after the opening quote: substr(1) drops shown's
    // own quote. For "plain" this gives "vplain".
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"state":"returned","code":)" + shown +
                                           R"(,"codeVerifier":"v)" + shown.substr(1) + "}"))
        << text;
  }
}

TEST_F(Connect, StaleIsRememberedOnceAndOnlyWhenNothingFreshWaits) {
  // A tag for a challenge no connect handed out, so with nothing begun its link is stale.
  const std::string tag = connect::connect_tag(std::string(43, 'A'));
  EXPECT_EQ(offer(link_for(tag)), connect::STALE);
  EXPECT_EQ(connect::take(fake.services).to_json().view(), R"({"state":"stale"})");
  EXPECT_EQ(take_state(), connect::TakeState::None);

  // A stale mark under a fresh connect gives way to it; begin and cancel clear it.
  EXPECT_EQ(offer(link_for(tag)), connect::STALE);
  // begin clears the stale mark, so take reports the new connect as waiting.
  begin();
  EXPECT_EQ(take_state(), connect::TakeState::Waiting);
  connect::cancel();
  // After cancel, the same link is stale again, and the next cancel clears that mark too.
  EXPECT_EQ(offer(link_for(tag)), connect::STALE);
  connect::cancel();
  EXPECT_EQ(take_state(), connect::TakeState::None);
}

TEST_F(Connect, ExpiryCountsOnTheBootClockAndIsNoticedLazily) {
  // after is how far the boot clock moves between begin and the link. offered and then are the
  // expected results of offering the link and of the first take.
  struct Case {
    std::chrono::nanoseconds after;
    connect::Offered offered;
    connect::TakeState then;
  };
  // At 900 s the connect is still alive. 1 ms past that it has expired, and its link is then
  // reported stale and not accepted.
  const Case cases[] = {
      {0s, connect::ACCEPTED, connect::TakeState::Returned},
      {900s, connect::ACCEPTED, connect::TakeState::Returned},
      {900s + 1ms, connect::STALE, connect::TakeState::Stale},
      // A night's sleep: the boot clock counted it.
      {8h, connect::STALE, connect::TakeState::Stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Each case begins its own connect, and the two takes at the end use up whatever it left, so
    // the next case starts empty.
    const std::string tag = begin_tag();
    fake.since_boot += c.after;
    EXPECT_EQ(offer(link_for(tag)), c.offered);
    EXPECT_EQ(take_state(), c.then);
    EXPECT_EQ(take_state(), connect::TakeState::None);
  }
  // An expired connect with no link is simply gone.
  begin();
  // 901 s passes the 900 s lifetime. take notices the expiry only now and reports none, not stale,
  // since no link came.
  fake.since_boot += 901s;
  EXPECT_EQ(take_state(), connect::TakeState::None);

  // The system's clock is the boot clock, which keeps counting in suspend.
  timespec boot{};
  // Reads the boot clock directly to compare it with what system_services reports.
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto expected = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  // The two readings are taken a moment apart, so they are allowed to differ by up to a second.
  const auto system = connect::now(native::session::system_services());
  EXPECT_LT(std::chrono::abs(system - expected), 1s);
}

TEST_F(Connect, OnlyTheFirstMatchingLinkOfTheNewestConnectIsTaken) {
  const std::string first = begin_tag();
  const std::string second = begin_tag();
  // Each begin draws new bytes from the counting random source, so the two tags differ.
  ASSERT_NE(first, second);
  EXPECT_EQ(offer(link_for(first)), connect::IGNORED);  // an earlier connect's link
  // While a connect waits, a tag that no connect produced is ignored too, and the connect keeps
  // waiting.
  EXPECT_EQ(offer(link_for(std::string(22, 'Q'))), connect::IGNORED);
  EXPECT_EQ(take_state(), connect::TakeState::Waiting);

  EXPECT_EQ(offer(link_for(second)), connect::ACCEPTED);
  EXPECT_EQ(offer(link_for(second, std::string(43, 'Z'))), connect::IGNORED);  // replay with another code
  auto taken = connect::take(fake.services);
  // The code taken is the first accepted link's code, not the replay's.
  EXPECT_EQ(taken.code.view(), CODE);
  EXPECT_EQ(offer(link_for(second)), connect::STALE);  // after take a replay is only stale
}

TEST_F(Connect, CancelForgetsAStoredCode) {
  // cancel discards an accepted code that hasn't been taken yet.
  EXPECT_EQ(offer(link_for(begin_tag())), connect::ACCEPTED);
  connect::cancel();
  EXPECT_EQ(take_state(), connect::TakeState::None);
}

TEST_F(Connect, AFailedBeginLeavesTheWaitingConnect) {
  const std::string tag = begin_tag();
  // With the random source failing, begin fails with the no-random-bytes error.
  fake.random_works = false;
  auto no_random = connect::begin(fake.services);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), native::NativeError::make(native::ErrorCode::os_error, "no random bytes"));

  fake.random_works = true;
  // The random source works again but the key lookup fails, and begin still fails, with an
  // os_error.
  fake.items.fail_find = failed("the keyring broke");
  auto no_key = connect::begin(fake.services);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().code, native::ErrorCode::os_error);

  // The first connect survived both failed begins, so its link is still accepted.
  EXPECT_EQ(offer(link_for(tag)), connect::ACCEPTED);
}

TEST(ReturnLink, AcceptsOnlyTheTwoFormsWithTheExactFragment) {
  // The exact fragment: a 43-character code, then a 22-character tag, in that order and with
  // nothing else.
  const std::string tail = "#code=" + CODE + "&tag=" + std::string(22, 't');
  struct Case {
    std::string address;
    bool accepted;
  };
  // Scheme, host and port are compared after URL parsing, so the default port and upper-case
  // scheme or host pass. User info, a query, another port or host, a trailing host dot, a path
  // with a different case or an extra slash, and any fragment of the wrong shape are refused.
  const Case cases[] = {
      {"io.wexo.app:/app/return" + tail, true},
      {"https://wexo.example/app/return" + tail, true},
      {"https://wexo.example:443/app/return" + tail, true},  // the default port is dropped
      {"HTTPS://WEXO.EXAMPLE/app/return" + tail, true},      // the parser lowers scheme and host
      {"https://wexo.example:8443/app/return" + tail, false},
      {"https://chat.wexo.example/app/return" + tail, false},
      {"https://wexo.example./app/return" + tail, false},
      {"http://wexo.example/app/return" + tail, false},
      {"io.wexo.app://host/app/return" + tail, false},
      {"io.wexo.app:///app/return" + tail, false},  // an empty host is a host
      {"io.wexo.app:app/return" + tail, false},
      {"wexo:/app/return" + tail, false},
      {"https://user@wexo.example/app/return" + tail, false},
      {"https://:pw@wexo.example/app/return" + tail, false},
      {"https://wexo.example/app/return/" + tail, false},
      {"https://wexo.example/App/return" + tail, false},
      {"https://wexo.example/app/return?" + tail, false},
      {"https://wexo.example/app/return?x=1" + tail, false},
      {"https://wexo.example/app/return", false},
      {"https://wexo.example/app/return#", false},
      {"https://wexo.example/app/return#code=" + CODE.substr(1) + "&tag=" + std::string(22, 't'), false},
      {"https://wexo.example/app/return#code=" + CODE + "A&tag=" + std::string(22, 't'), false},
      {"https://wexo.example/app/return#code=" + CODE + "&tag=" + std::string(21, 't'), false},
      {"https://wexo.example/app/return#code=" + CODE + "&tag=" + std::string(23, 't'), false},
      {"https://wexo.example/app/return#code=" + CODE.substr(0, 42) + "=&tag=" + std::string(22, 't'), false},
      {"https://wexo.example/app/return#tag=" + std::string(22, 't') + "&code=" + CODE, false},
      {"https://wexo.example/app/return#code=" + CODE + "&tag=" + std::string(22, 't') + "&x", false},
      {"https://wexo.example/app/return#code=" + CODE + "&tag=" + std::string(21, 't') + "%", false},
      {"not a url" + tail, false},
      {"", false},
  };
  for (const auto& c : cases) {
    // For an accepted link the code comes back as secret text and the tag as plain text.
    auto link = connect::return_link(c.address);
    EXPECT_EQ(link.has_value(), c.accepted) << c.address;
    if (link) {
      EXPECT_EQ(link->code.view(), CODE);
      EXPECT_EQ(link->tag, std::string(22, 't'));
    }
  }
  // split_fragment cuts at the first &tag= only. Everything after it, a second &tag= included,
  // stays in the second part.
  auto split = connect::split_fragment("a&tag=b&tag=c");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "a");
  EXPECT_EQ(split->second, "b&tag=c");
  // Without the &tag= separator there is no split.
  EXPECT_FALSE(connect::split_fragment("a&tog=b"));
}

TEST(ConnectPage, IsComparedAsTextNeverParsed) {
  const std::string id(43, 'k');
  struct Case {
    std::string text;
    bool page;
  };
  // Matched as exact text: a different host case, an explicit default port, a missing, short or
  // padded id, a trailing slash or a query are all refused. Only the bare id, or the id followed
  // by /signup, passes.
  const Case cases[] = {
      {"https://chat.wexo.example/#/app-connect/" + id, true},
      {"https://chat.wexo.example/#/app-connect/" + id + "/signup", true},
      {"https://chat.wexo.example/#/app-connect/" + id + "/signup/", false},
      {"https://chat.wexo.example/#/app-connect/" + id + "/", false},
      {"https://chat.wexo.example/#/app-connect/" + id + "?x", false},
      {"https://chat.wexo.example/#/app-connect/" + id.substr(1), false},
      {"https://chat.wexo.example/#/app-connect/" + id.substr(1) + "=", false},
      {"https://CHAT.wexo.example/#/app-connect/" + id, false},
      {"https://chat.wexo.example:443/#/app-connect/" + id, false},
      {"https://chat.wexo.example/#/app-connect/", false},
      {"https://wexo.example/#/app-connect/" + id, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(connect::is_connect_page(c.text), c.page) << c.text;
}

// Links nobody should send: long, with NUL, invalid UTF-8, in great numbers. Ignored; nothing breaks.
TEST_F(Connect, BadLinksAreIgnored) {
  // A connect waits throughout, so ignored input can be told apart from stale input.
  begin();
  const std::string tail = "#code=" + CODE + "&tag=" + std::string(22, 't');
  // Each entry breaks one thing: a megabyte of text, a megabyte-long path, a megabyte-long code
  // with no tag, a NUL after the path or inside the fragment, and invalid UTF-8 in the code, the
  // host or the scheme.
  std::vector<std::string> bad = {
      std::string(1 << 20, 'a'),
      "https://wexo.example/app/return" + std::string(1 << 20, '/') + tail,
      "https://wexo.example/app/return#code=" + std::string(1 << 20, 'A'),
      std::string("io.wexo.app:/app/return\0", 24) + tail,
      "io.wexo.app:/app/return#code=" + CODE + std::string("\0", 1) + "&tag=" + std::string(22, 't'),
      "https://wexo.example/app/return#code=\xff\xfe" + CODE.substr(2) + "&tag=" + std::string(22, 't'),
      std::string("https://wexo.\xc0\xaf") + "example/app/return" + tail,
      "\xed\xa0\x80:/app/return" + tail,
  };
  // 500 more links of the custom-scheme form, each with a short numeric code and no tag.
  for (int i = 0; i < 500; ++i) bad.push_back("io.wexo.app:/app/return#code=" + std::to_string(i));
  for (const auto& address : bad) EXPECT_EQ(offer(address), connect::IGNORED);
  // None of these disturbed the waiting connect.
  EXPECT_EQ(take_state(), connect::TakeState::Waiting);
}

}  // namespace
}  // namespace wexo_test
