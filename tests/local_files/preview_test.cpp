// local_quick_look against the fake previewer, and local_attention against the fake launcher and the fake
// notification server, all of scripts/test; the previewer's file URIs alone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/local_files/attention.h"
#include "core/local_files/linux/quick_look.h"
#include "core/notices.h"
#include "shared_app.h"

namespace wexo_desktop::core::local_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The table pins the rule: letters, digits, '.', '-' and '/' stay as they are, while space, '#',
// '?', '%' and each high byte here become uppercase %XX, one per byte, even the lone 0xFF that is
// not valid UTF-8. A relative path yields an empty string, not a URI.
TEST(FileUri, PercentEncodesEverythingButThePathCharacters) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/plain/name.txt", "file:///plain/name.txt"},
      {"/a b/c#d?e%f.txt", "file:///a%20b/c%23d%3Fe%25f.txt"},
      {"/\xC3\xBC/\xE2\x80\xAE.md", "file:///%C3%BC/%E2%80%AE.md"},
      {"/not utf-8 \xFF", "file:///not%20utf-8%20%FF"},
      {"relative/name", ""},
  };
  // Streaming c.path names the failing row, which the two compared strings alone would not.
  for (const auto& c : cases) EXPECT_EQ(linux::file_uri(c.path), c.uri) << c.path;
}

// The test reaches the fake previewer only through files in its directory that carry this
// process's pid: switch files that turn a behaviour on, and a JSON-lines log of the calls it
// received.
class Previewer : public wexo_test::SharedApp {
 protected:
  void SetUp() override {
    // TearDown checks dir_ for emptiness, so clear() never runs on a bare "/name" path when this
    // directory was never set.
    NEED_SERVICE(dir_, "WEXO_FAKE_PREVIEWER_DIR");
    SharedApp::SetUp();
    // The pid suffix keeps this process's switches and log apart from those of other test
    // processes that share the fake's directory.
    pid_ = std::to_string(::getpid());
    // Clearing first drops switches and calls left by an earlier test, so each test starts with
    // both services answering and an empty log.
    clear();
    share("Work");
    s_.file("home/Work/a b.txt");
    s_.file("home/Work/\xC3\xBC.md");
    s_.dir("home/Work/sub");
    // outside.txt sits in home but outside the shared Work folder, which gives the outside_grant
    // refusal below.
    s_.file("home/outside.txt");
  }
  void TearDown() override {
    if (!dir_.empty()) clear();
    SharedApp::TearDown();
  }
  void clear() {
    // Only the log carries the .jsonl extension. Switch files are the bare name plus the pid,
    // matching switch_on.
    for (const char* name : {"off-previewer-", "off-file-manager-", "slow-previewer-", "calls-"})
      fs::remove(dir_ + "/" + name + pid_ + (std::string(name) == "calls-" ? ".jsonl" : ""));
  }
  // Creating the file turns the behaviour on, and clear() deletes it again. The byte written only
  // makes the file exist.
  void switch_on(const std::string& name) { std::ofstream(dir_ + "/" + name + "-" + pid_).put('1'); }
  std::vector<json> calls() { return wexo_test::json_lines(dir_ + "/calls-" + pid_ + ".jsonl"); }
  // A chat of JSON null is accepted, as the passing calls show. A string that is not a chat id is
  // refused.
  framework::testing::CallResult look(const json& paths, const json& chat = nullptr) {
    return call("local_quick_look", {{"request", {{"paths", paths}}}, {"chat", chat}});
  }
  std::string uri(const std::string& rel) { return "file://" + s_.at("home/Work/" + rel); }

  std::string dir_, pid_;
};

// Only the first of the three paths reaches ShowFile, with its space sent as %20. The other two
// are never sent, and the args end with 0 and false. A text of "null" is a success with no value.
TEST_F(Previewer, ShowsTheFirstFileWithAnEncodedUri) {
  auto r = look({"Work/a b.txt", "Work/\xC3\xBC.md", "Work/sub"});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["service"], "previewer");
  EXPECT_EQ(seen[0]["method"], "ShowFile");
  EXPECT_EQ(seen[0]["args"], json::array({"file://" + s_.at("home/Work") + "/a%20b.txt", 0, false}));
}

// The absolute, share-relative and "~" forms all resolve into the same home/Work folder. ShowItems
// then gets every path as a URI, in request order, followed by an empty string.
TEST_F(Previewer, FallsBackToTheFileManagerWithEveryFile) {
  switch_on("off-previewer");
  auto r = look({s_.at("home/Work/\xC3\xBC.md"), "Work/sub", "~/Work/a b.txt"});
  ASSERT_TRUE(r.ok) << r.text;
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["answered"], false);
  EXPECT_EQ(seen[1]["service"], "file-manager");
  EXPECT_EQ(seen[1]["method"], "ShowItems");
  const auto work = "file://" + s_.at("home/Work");
  EXPECT_EQ(seen[1]["args"],
            json::array({json::array({work + "/%C3%BC.md", work + "/sub", work + "/a%20b.txt"}), ""}));
}

// The slow previewer must be given up on and treated like an absent one. The 8-second bound shows
// the wait was cut short, and the log still holds both attempts.
TEST_F(Previewer, AServiceThatDoesNotAnswerInTimeCountsAsAbsent) {
  switch_on("slow-previewer");
  const auto start = std::chrono::steady_clock::now();
  auto r = look({"Work/a b.txt"});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["service"], "file-manager");
}

// When both services are off the command fails with os_error, but only after trying each one,
// which the two logged calls show.
TEST_F(Previewer, NeitherAnswering) {
  switch_on("off-previewer");
  switch_on("off-file-manager");
  auto r = look({"Work/a b.txt"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), json({{"code", "os_error"}, {"message", "the previewer didn't open"}}));
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Previewer, RefusedRequestsShowNothing) {
  // Eleven copies of one path: the 1-to-10 limit counts the list as given, duplicates included.
  const json eleven = json(std::vector<std::string>(11, "Work/a b.txt"));
  const json count_error = {{"code", "invalid_request"}, {"message", "the previewer takes 1 to 10 files"}};
  struct Case {
    json paths, chat, rejection;
  } cases[] = {
      {json::array(), nullptr, count_error},
      {eleven, nullptr, count_error},
      {{"Work/a b.txt", s_.at("home/outside.txt")},
       nullptr,
       {{"code", "outside_grant"}, {"message", "that path isn't inside a folder Wexo can use"}}},
      {{"Work/a b.txt", "Work/missing.txt"},
       nullptr,
       {{"code", "not_found"}, {"message", "that path doesn't exist"}}},
      {{"Work/a b.txt"}, "not a chat", {{"code", "invalid_request"}, {"message", "not a chat id"}}},
  };
  for (const auto& c : cases) {
    auto r = look(c.paths, c.chat);
    EXPECT_FALSE(r.ok) << c.paths.dump();
    EXPECT_EQ(r.value(), c.rejection) << c.paths.dump();
  }
  // Ten is the most; the reader refuses other shapes before the command runs.
  EXPECT_TRUE(look(json(std::vector<std::string>(10, "Work/sub"))).ok);
  // Only the accepted ten-path request reached a service. None of the refused requests above
  // logged a call.
  EXPECT_EQ(calls().size(), 1u);
  // An extra field is refused by the argument reader, and its message names the unknown field and
  // the expected one.
  auto bad = call("local_quick_look", {{"request", {{"paths", {"Work/sub"}}, {"path", "x"}}}});
  EXPECT_EQ(bad.value(),
            "invalid args `request` for command `local_quick_look`: unknown field `path`, expected `paths`");
  bad = call("local_quick_look", {{"request", {{"paths", "Work/sub"}}}});
  EXPECT_EQ(bad.value(),
            "invalid args `request` for command `local_quick_look`: invalid type: string \"Work/sub\", "
            "expected a sequence");
  // The request may also be a positional array whose single slot holds the paths. A second element
  // makes it too long.
  EXPECT_TRUE(call("local_quick_look", {{"request", json::array({json::array({"Work/sub"})})}}).ok);
  bad = call("local_quick_look", {{"request", json::array({json::array({"Work/sub"}), nullptr})}});
  EXPECT_EQ(
      bad.value(),
      "invalid args `request` for command `local_quick_look`: invalid length 2, expected fewer elements in "
      "array");
}

// A call from a window labelled other than "main" is refused before any service is asked, so the
// log stays empty.
TEST_F(Previewer, OnlyTheMainWindowsOwnPage) {
  framework::testing::CallOptions other;
  other.label = "second";
  auto r = app_->call("local_quick_look", {{"request", {{"paths", {"Work/sub"}}}}}, other);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(calls().empty());
}

// ---- local_attention ----

class Attention : public wexo_test::SharedApp {
 protected:
  // NOTIFIED and the notice throttle are global, so they are reset here and again in TearDown. The
  // counts of log lines already written let badges() and notice_bodies() see only this test's
  // entries. The window starts unfocused because a focused one gets no badge.
  void SetUp() override {
    NEED_SERVICE(launcher_, "WEXO_FAKE_LAUNCHER_DIR");
    NEED_SERVICE(notices_, "WEXO_FAKE_NOTIFICATIONS_DIR");
    SharedApp::SetUp();
    NOTIFIED.store(false);
    allow_notice();
    signals_before_ = signals().size();
    notices_before_ = notices().size();
    background();
  }
  void TearDown() override {
    NOTIFIED.store(false);
    allow_notice();
    SharedApp::TearDown();
  }
  // Clearing LAST_NOTICE.at under its mutex lifts the throttle, so the next waiting period can
  // post a notice without waiting out the real interval.
  static void allow_notice() {
    std::lock_guard lock(notices::LAST_NOTICE.mutex);
    notices::LAST_NOTICE.at.reset();
  }
  // The whole window state is read, changed and written back, so changing one field keeps all the
  // others.
  void set(const std::function<void(framework::testing::FakeWindow::State&)>& change) {
    auto window = app_->window("main");
    auto state = window->state();
    change(state);
    window->set_state(state);
  }
  void background() {
    set([](auto& s) { s.focused = false; });
  }
  framework::testing::CallResult attend(bool waiting) {
    return call("local_attention", {{"request", {{"waiting", waiting}}}});
  }
  std::vector<json> signals() {
    auto all = wexo_test::json_lines(launcher_ + "/signals.jsonl", "pid");
    return all;
  }
  // The badge signals sent since the test began: the count, or null for none.
  std::vector<json> badges() {
    // Signals are queued on the bus: give the listener a moment to write the last ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<json> out;
    auto all = signals();
    for (std::size_t i = signals_before_; i < all.size(); ++i) {
      const auto& p = all[i]["properties"];
      EXPECT_EQ(all[i]["uri"], "application://io.wexo.mac.desktop");
      // A signal that hides the count maps to null. The sequence then reads like the badge itself:
      // a number while waiting, null once cleared.
      out.push_back(p["count-visible"] == true ? p["count"] : json(nullptr));
    }
    return out;
  }
  std::vector<json> notices() { return wexo_test::json_lines(notices_ + "/calls.jsonl", "pid"); }
  std::vector<std::string> notice_bodies() {
    std::vector<std::string> out;
    auto all = notices();
    for (std::size_t i = notices_before_; i < all.size(); ++i) out.push_back(all[i]["body"]);
    return out;
  }
  std::optional<std::int64_t> badge() { return app_->window("main")->state().badge; }

  std::string launcher_, notices_;
  std::size_t signals_before_ = 0, notices_before_ = 0;
};

const std::string kNotice = "A card in Wexo is waiting for your answer";

// The first true sets badge 1 and posts a notice. The second sends badge 1 again but posts
// nothing, because NOTIFIED is already set. The false sends null and drops the flag. With the
// throttle lifted, the last true posts again. The result is badges {1, 1, null, 1} and two
// notices.
TEST_F(Attention, OneNoticePerWaitingPeriodAndTheBadgeFollows) {
  ASSERT_TRUE(attend(true).ok);
  EXPECT_EQ(badge(), 1);
  EXPECT_TRUE(NOTIFIED.load());
  ASSERT_TRUE(attend(true).ok);  // the same wait: the badge stays, no second notice
  EXPECT_EQ(badge(), 1);
  ASSERT_TRUE(attend(false).ok);
  EXPECT_EQ(badge(), std::nullopt);
  EXPECT_FALSE(NOTIFIED.load());
  allow_notice();  // past the 3-second throttle
  ASSERT_TRUE(attend(true).ok);
  EXPECT_EQ(badges(), (std::vector<json>{1, 1, nullptr, 1}));
  EXPECT_EQ(notice_bodies(), (std::vector<std::string>{kNotice, kNotice}));
}

// Once the window has focus, each further true counts as not waiting: it sends a null badge and
// drops the flag. The second null comes from the third call, which is also focused and posts
// nothing.
TEST_F(Attention, AFocusedWindowGetsNoBadgeAndClearsTheFlag) {
  ASSERT_TRUE(attend(true).ok);
  set([](auto& s) { s.focused = true; });
  ASSERT_TRUE(attend(true).ok);
  EXPECT_EQ(badge(), std::nullopt);
  EXPECT_FALSE(NOTIFIED.load());
  ASSERT_TRUE(attend(true).ok);
  EXPECT_EQ(badges(), (std::vector<json>{1, nullptr, nullptr}));
  EXPECT_EQ(notice_bodies(), std::vector<std::string>{kNotice});
}

// The flag is set again for the new wait even though the throttle dropped its notice. NOTIFIED
// marks the waiting period, not a posted notice.
TEST_F(Attention, TheThrottleMayDropTheNoticeOfANewWait) {
  ASSERT_TRUE(attend(true).ok);
  ASSERT_TRUE(attend(false).ok);
  ASSERT_TRUE(attend(true).ok);  // within 3 seconds of the first notice
  EXPECT_EQ(notice_bodies(), std::vector<std::string>{kNotice});
  EXPECT_TRUE(NOTIFIED.load());
}

TEST_F(Attention, FailuresOfTheWindow) {
  // The badge fails: the flag keeps its new value and no notice is posted.
  set([](auto& s) { s.badge_refused = true; });
  auto r = attend(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), json({{"code", "os_error"}, {"message", "the app badge couldn't be set"}}));
  EXPECT_TRUE(NOTIFIED.load());
  // Every window call fails: the focus question counts as not waiting, the flag clears, the badge fails.
  set([](auto& s) {
    s.badge_refused = false;
    s.fail_with = "window not found";
  });
  r = attend(true);
  EXPECT_EQ(r.value(), json({{"code", "os_error"}, {"message", "the app badge couldn't be set"}}));
  EXPECT_FALSE(NOTIFIED.load());
  EXPECT_TRUE(notice_bodies().empty());
  // Neither failure sent a badge signal or a notice, so both logs are as SetUp found them.
  EXPECT_TRUE(badges().empty());
}

TEST_F(Attention, RequestAndCallerAreCheckedFirst) {
  struct Case {
    json payload;
    json rejection;
  } cases[] = {
      {{{"request", {{"waiting", 1}}}},
       "invalid args `request` for command `local_attention`: invalid type: integer `1`, expected a boolean"},
      {{{"request", {{"waiting", true}, {"chat", "c"}}}},
       "invalid args `request` for command `local_attention`: unknown field `chat`, expected `waiting`"},
      {{{"request", json::array({true})}}, nullptr},
      {json::object(), "command local_attention missing required key request"},
  };
  for (const auto& c : cases) {
    auto r = call("local_attention", c.payload);
    // A null rejection marks the one case expected to pass: the positional array form, whose badge
    // signal is counted at the end.
    if (c.rejection.is_null()) {
      EXPECT_TRUE(r.ok) << r.text;
    } else {
      EXPECT_EQ(r.value(), c.rejection);
    }
  }
  framework::testing::CallOptions other;
  other.label = "second";
  // The second window is refused before the badge is touched, so it adds no signal.
  EXPECT_FALSE(app_->call("local_attention", {{"request", {{"waiting", true}}}}, other).ok);
  EXPECT_EQ(badges(), std::vector<json>{1});  // the array form's call alone
}

}  // namespace
}  // namespace wexo_desktop::core::local_files
