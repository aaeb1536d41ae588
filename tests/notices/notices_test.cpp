// System notices: kinds and texts, the caller check, the 3-second throttle, and showing through the
// notification service (the fake server that scripts/test starts on the session bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "context.h"
#include "core/notices.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "startup.h"

namespace wexo_desktop::core::notices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::testing::TestApp;
using nlohmann::json;

const json kRefused = {{"code", "os_error"}, {"message", "the system refused the notice"}};

// Clears the process-wide LAST_NOTICE time under its lock, so the next admit acts as the first
// notice ever. Tests call it before and after, so one test's admitted notice never drops another
// test's notice.
void reset_throttle() {
  std::lock_guard lock(LAST_NOTICE.mutex);
  LAST_NOTICE.at.reset();
}

// kind_text matches only the exact lowercase names. Any change of case, any added space, the empty
// string and an unknown word all give an empty result.
TEST(Kinds, ExactNamesAndTexts) {
  struct Case {
    const char* kind;
    const char* text;  // nullptr: not a kind
  } cases[] = {
      {"done", "Your scheduled task finished"},
      {"finished", "A task finished"},
      {"waiting", "A task is waiting for you"},
      {"Done", nullptr},
      {"DONE", nullptr},
      {"done ", nullptr},
      {"", nullptr},
      {"attention", nullptr},
  };
  // A non-null text means kind_text must return exactly that string. A null text means it must
  // return nothing.
  for (const auto& c : cases) {
    auto text = kind_text(c.kind);
    if (c.text) {
      ASSERT_TRUE(text) << c.kind;
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text) << c.kind;
    }
  }
}

// The three seconds count from the last notice let through, not from the last one tried. 5999 ms
// is refused because it is 2.999 s after the admission at 3000 ms. 9500 ms is 3.5 s after the
// admission at 6000 ms, so it passes.
TEST(Throttle, OneNoticeInAnyThreeWholeSeconds) {
  // Every case's instant is an offset from one reading of the clock. The result therefore does not
  // depend on how fast the loop runs, and nothing sleeps.
  const auto t0 = Clock::now();
  struct Case {
    std::chrono::milliseconds at;  // after t0
    bool admitted;
  } cases[] = {
      {0ms, true},      // the first is always let through
      {1000ms, false},  // 1 s later
      {2990ms, false},  // 2.99 s: only 2 whole seconds
      {3000ms, true},   // 3 s after the last one let through
      {5999ms, false},  // 2.999 s after that
      {6000ms, true},  {9500ms, true},
  };
  // The reset afterwards also matters. The last admission is stored at t0 + 9500 ms, a time still
  // in the future, which would otherwise hold back the next tests' notices.
  reset_throttle();
  for (const auto& c : cases) EXPECT_EQ(admit(t0 + c.at), c.admitted) << c.at.count() << " ms";
  reset_throttle();
}

// ---- against the notification service ----

// Each test process reads only its own calls (the fake records the caller's process id).
class FakeServer : public ::testing::Test {
 protected:
  // SetUp skips when no fake server is running. Otherwise it names a refusal file for this process
  // and removes a stale one. It clears the throttle and then counts this process's calls already
  // logged, so that calls() returns only what this test caused. dir_ must be set before calls()
  // runs, because calls() reads from it.
  void SetUp() override {
    const char* dir = std::getenv("WEXO_FAKE_NOTIFICATIONS_DIR");
    if (dir == nullptr) GTEST_SKIP() << "the fake notification server is not running (run scripts/test)";
    dir_ = dir;
    refuse_ = dir_ / ("refuse-" + std::to_string(getpid()));
    fs::remove(refuse_);
    reset_throttle();
    skip_ = calls().size();
  }
  // dir_ stays empty when SetUp skipped. Removing the refusal file keeps a refusal set by one test
  // from leaking into the next test in this process.
  void TearDown() override {
    if (!dir_.empty()) fs::remove(refuse_);
    reset_throttle();
  }
  // This process's calls since the test began.
  std::vector<json> calls() const {
    std::vector<json> out;
    // The fake appends one JSON object per line to calls.jsonl.
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a broken or half-written line into a discarded value.
      // is_object rejects it, so the line is skipped instead of aborting the read.
      auto call = json::parse(line, nullptr, false);
      // A line without a pid reads as -1 and so never matches.
      if (call.is_object() && call.value("pid", -1) == getpid()) out.push_back(call);
    }
    // Drops the calls logged before the test began. Example: with skip_ = 4 and five calls of this
    // process, one remains. min keeps erase within the vector if the log is shorter than skip_.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, out.size())));
    return out;
  }
  // A call without a body yields an empty string.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.value("body", ""));
    return out;
  }
  // Turns refusal on by writing this process's flag file and off by deleting it. The pid in the
  // file name keeps one test process from refusing another's notices.
  void refuse(bool on) {
    if (on) {
      std::ofstream(refuse_).put('1');
    } else {
      fs::remove(refuse_);
    }
  }

  fs::path dir_, refuse_;
  std::size_t skip_ = 0;
};

// The given text goes in the body and the title is fixed. The app id is sent both as app_name and
// as the desktop-entry hint. The call has no actions, and a replaces_id of 0 asks for a new
// notification rather than an update.
TEST_F(FakeServer, ShowSendsTitleBodyAndTheAppId) {
  auto shown = show("io.wexo.mac", "A task finished");
  ASSERT_TRUE(shown) << shown.error().message;
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["summary"], "Wexo");
  EXPECT_EQ(seen[0]["body"], "A task finished");
  EXPECT_EQ(seen[0]["app_name"], "io.wexo.mac");
  EXPECT_EQ(seen[0]["hints"]["desktop-entry"], "io.wexo.mac");
  EXPECT_EQ(seen[0]["actions"], json::array());
  EXPECT_EQ(seen[0]["replaces_id"], 0);
}

TEST_F(FakeServer, ARefusedNoticeIsAnError) {
  refuse(true);
  auto shown = show("io.wexo.mac", "A task finished");
  ASSERT_FALSE(shown);
  EXPECT_EQ(json(shown.error().to_json()), kRefused);
}

// The times are given to post_at explicitly. Only 0 ms and 3000 ms fall outside a window, so only
// those two texts reach the server.
TEST_F(FakeServer, PostThrottlesAndShowsOnTheBlockingPool) {
  framework::Runtime runtime;
  const auto t0 = Clock::now();
  struct Case {
    std::chrono::milliseconds at;
    const char* text;
  } cases[] = {{0ms, "first"}, {1000ms, "one second"}, {2990ms, "almost three"}, {3000ms, "three seconds"}};
  for (const auto& c : cases) {
    auto posted = post_at(runtime, "io.wexo.mac", c.text, t0 + c.at);
    EXPECT_TRUE(posted) << c.text;  // a dropped notice is no failure
  }
  EXPECT_EQ(bodies(), (std::vector<std::string>{"first", "three seconds"}));
}

// A refused show still counts as the last admission, so the notice 2 s later is dropped even
// though the service now accepts. "refused" appears in bodies because the fake logs a call even
// when it refuses it.
TEST_F(FakeServer, AFailedNoticeStillHoldsBackTheNextOnes) {
  framework::Runtime runtime;
  const auto t0 = Clock::now();
  refuse(true);
  auto first = post_at(runtime, "io.wexo.mac", "refused", t0);
  ASSERT_FALSE(first);
  EXPECT_EQ(json(first.error().to_json()), kRefused);
  refuse(false);
  EXPECT_TRUE(post_at(runtime, "io.wexo.mac", "held back", t0 + 2s));
  EXPECT_TRUE(post_at(runtime, "io.wexo.mac", "shown", t0 + 3s));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"refused", "shown"}));
}

// A private message bus of our own on which nobody owns the notification name.
class PrivateBus {
 public:
  // Starts a dbus-daemon whose --print-address=1 writes the bus address to standard output. The
  // constructor reads one byte at a time up to the first newline, so it waits only for that line
  // while the daemon keeps running. If the spawn fails, pid_ stays 0 and address_ stays empty. The
  // test checks the empty address, and the destructor then does nothing.
  PrivateBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      return;
    }
    // The read also stops at end of file or on error. A daemon that exits early leaves whatever
    // partial line came, possibly nothing.
    std::string line;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
  }
  // Sends SIGTERM and then waits for the daemon, so no stray daemon or zombie outlives the test.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// The connection is opened as a message-bus connection to the private daemon, where no one owns
// the notification name. show_on's call therefore fails, and the test expects that failure to map
// to kRefused. The last check expects a null connection to give an error result rather than a
// notice.
TEST(NoServer, AnAbsentServiceRefuses) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  auto shown = show_on(connection, "io.wexo.mac", "A task finished");
  ASSERT_FALSE(shown);
  EXPECT_EQ(json(shown.error().to_json()), kRefused);
  // The connection is closed explicitly, while the daemon is still alive.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);

  EXPECT_FALSE(show_on(nullptr, "io.wexo.mac", "x"));
}

// ---- show_notice in process: the real dispatcher and caller check ----

class ShowNotice : public FakeServer {
 protected:
  // FakeServer::SetUp runs first. When it has skipped, the shell app is not built.
  void SetUp() override {
    FakeServer::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function. This check stops the derived
    // SetUp from going on.
    if (IsSkipped()) return;
    auto made = wexo_test::shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
  }
  std::unique_ptr<TestApp> app_;
};

// The cases run in order and share one throttle. The three rejected calls do not use up the
// window, since "waiting" after them is still shown. The "done" right after is dropped, yet it
// replies with null success.
TEST_F(ShowNotice, KindsRepliesAndTheThrottle) {
  struct Case {
    json payload;
    json reply;  // null for success
    bool ok;
  } cases[] = {
      {{{"kind", "Done"}}, {{"code", "invalid_request"}, {"message", "not a kind of notice"}}, false},
      {json::object(), "command show_notice missing required key kind", false},
      {{{"kind", 1}},
       "invalid args `kind` for command `show_notice`: invalid type: integer `1`, expected a string",
       false},
      {{{"kind", "waiting"}}, nullptr, true},  // shown
      {{{"kind", "done"}}, nullptr, true},     // within 3 s of it: dropped, and still null
  };
  for (const auto& c : cases) {
    // The call goes through the app's command dispatch, so argument parsing and its error texts
    // are part of what is checked.
    auto result = app_->call("show_notice", c.payload);
    EXPECT_EQ(result.ok, c.ok) << c.payload;
    EXPECT_EQ(result.value(), c.reply) << c.payload;
  }
  EXPECT_EQ(bodies(), std::vector<std::string>{"A task is waiting for you"});
}

// The allowed-command list already keeps other pages out; the command checks its caller again itself.
TEST_F(ShowNotice, TheCommandChecksTheCallingPage) {
  struct Case {
    std::optional<std::string> page;  // nullopt: the address cannot be read
    const char* kind;
    const char* message;
  } cases[] = {
      {"https://chat.wexo.example/", "nope", "not the app's own page"},  // the page decides before the kind
      {"wexo-python://localhost/", "done", "not the app's own page"},
      {"wexo://localhost:80/", "done", "not the app's own page"},
      {"", "done", "not the app's own page"},
      {"wexo://localhost/ ", "done", "not the app's own page"},
      {std::nullopt, "done", "no frame URL"},
  };
  // Each window starts on the app's own page, and set_url then swaps in the case's address.
  // show_notice is called directly, bypassing the allowed-command list, so only the command's own
  // check is exercised. The page is refused whatever kind follows.
  for (const auto& c : cases) {
    framework::testing::FakeWindow window("main", "wexo://localhost/index.html", {}, nullptr);
    window.set_url(c.page);
    auto shown = show_notice(*app_->app(), window, c.kind);
    ASSERT_FALSE(shown) << c.page.value_or("(unreadable)");
    // Every readable but foreign address, including the empty one, gets the same message.
    EXPECT_EQ(json(shown.error().to_json()), json({{"code", "origin_not_allowed"}, {"message", c.message}}));
  }
  // Path, query and fragment do not affect the check.
  framework::testing::FakeWindow own("main", "wexo://localhost/chat?x=1#y", {}, nullptr);
  auto shown = show_notice(*app_->app(), own, "finished");
  EXPECT_TRUE(shown);
  // None of the refused callers reached the server; only the allowed call did.
  EXPECT_EQ(bodies(), std::vector<std::string>{"A task finished"});
}

// Through the command, the service's refusal becomes a failed call whose value is kRefused.
TEST_F(ShowNotice, ARefusedNoticeRejects) {
  refuse(true);
  auto result = app_->call("show_notice", {{"kind", "finished"}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.value(), kRefused);
}

}  // namespace
}  // namespace wexo_desktop::core::notices
