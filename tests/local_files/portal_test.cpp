// The folder panel through the real GtkFileChooserNative, answered by the fake file-chooser portal that
// scripts/test starts (WEXO_FAKE_PORTAL_DIR), under Xvfb: the dialogs alone, then folders_add end to end
// from the page of the real WebKitGTK app.
#include <gtk/gtk.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context.h"
#include "framework/gtk/dialogs.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "framework/gtk/window.h"
#include "scratch.h"
#include "startup.h"
#include "test_session.h"

namespace {

using nlohmann::json;
using wexo_test::HomeAs;
using wexo_test::Scratch;

// The whole suite shares one GTK initialisation. Each test talks to the fake portal through two
// files named after this process: an answer it writes and a log of calls it reads.
class Portal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("GTK_USE_PORTAL", "1", 1);
    // The && chain short-circuits, so GTK is only initialised when a display and the fake portal
    // directory both exist.
    ready_ =
        std::getenv("DISPLAY") && std::getenv("WEXO_FAKE_PORTAL_DIR") && gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs DISPLAY and the fake portal of scripts/test (WEXO_FAKE_PORTAL_DIR)";
    const std::string dir = std::getenv("WEXO_FAKE_PORTAL_DIR");
    // The portal keeps the answers and calls of each calling process apart.
    answer_ = dir + "/answer-" + std::to_string(::getpid());
    calls_ = dir + "/calls-" + std::to_string(::getpid()) + ".jsonl";
    std::filesystem::remove(calls_);
  }
  // Removing the answer keeps it from being given to a later test's dialog.
  void TearDown() override {
    std::filesystem::remove(answer_);
    std::filesystem::remove(calls_);
  }
  // The text is either a path for the portal to return or "cancel".
  void answer(const std::string& text) { wexo_test::write_text(answer_, text); }
  // Reads the last JSON line. Searching from size()-2 skips the trailing newline: for "A\nB\n"
  // rfind gives 1 and the substring is "B\n". With a single line, npos means the whole text is
  // parsed.
  json last_call() {
    const auto text = wexo_test::read_text(calls_);
    const auto start = text.rfind('\n', text.size() - 2);
    return json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
  }
  // The outer optional is set when the callback runs, and the inner one holds the choice or
  // nullopt for a cancel. The loop pumps up to 20 seconds, and an unanswered slot gives nullopt
  // after a failed expectation.
  template <class T>
  std::optional<T> wait(const std::optional<std::optional<T>>& slot) {
    EXPECT_TRUE(framework::gtk::pump_until([&] { return slot.has_value(); }, std::chrono::seconds(20)));
    return slot.value_or(std::nullopt);
  }

  static inline bool ready_ = false;
  std::string answer_, calls_;
  Scratch s_;
};

// A folder pick is sent as OpenFile with directory on, multiple off and the start folder; a save
// is sent as SaveFile with the suggested name.
TEST_F(Portal, FolderAndSavePanelsAnswerWhatThePersonChose) {
  framework::gtk::GtkDialogs dialogs;
  const auto chosen = s_.dir("Shared Work");
  const auto start = s_.dir("start");
  answer(chosen);
  // Reset before each dialog so wait can tell a fresh answer from the previous one.
  std::optional<std::optional<std::string>> got;
  dialogs.pick_folder({"Choose the folder to share with Wexo", start}, nullptr,
                      [&](std::optional<std::string> path) { got = std::move(path); });
  EXPECT_EQ(wait(got), chosen);
  auto call = last_call();
  EXPECT_EQ(call["method"], "OpenFile");
  EXPECT_EQ(call["title"], "Choose the folder to share with Wexo");
  EXPECT_EQ(call["options"]["directory"], true);
  EXPECT_EQ(call["options"]["multiple"], false);
  EXPECT_EQ(call["options"]["current_folder"], start);

  answer("cancel");
  got.reset();
  dialogs.pick_folder({"Pick", std::nullopt}, nullptr,
                      [&](std::optional<std::string> path) { got = std::move(path); });
  EXPECT_EQ(wait(got), std::nullopt);

  answer(s_.at("report.pdf"));
  got.reset();
  dialogs.pick_save_path({"Save", "report.pdf", start}, nullptr,
                         [&](std::optional<std::string> path) { got = std::move(path); });
  EXPECT_EQ(wait(got), s_.at("report.pdf"));
  call = last_call();
  EXPECT_EQ(call["method"], "SaveFile");
  EXPECT_EQ(call["options"]["current_name"], "report.pdf");
}

// The real WebKitGTK app, built and started once for this process (GTK makes one app per process), with
// its page loaded; nullptr when that failed.
framework::AppPtr real_app() {
  // A function-local static initialised once. A failed build or start caches nullptr, so every
  // later test fails at ASSERT_TRUE(app) without retrying.
  static const framework::AppPtr app = []() -> framework::AppPtr {
    auto context = wexo_desktop::generated_context();
    framework::Builder builder;
    wexo_desktop::configure(builder, context);
    auto built = framework::gtk::build(builder, std::move(context));
    if (!built || !(*built)->start()) return nullptr;
    auto main = (*built)->window("main");
    // Waits up to 30 seconds, checking with 5-second script calls that the page has fully loaded
    // and window.__ipc exists before any test invokes it.
    if (!main || !framework::gtk::pump_until(
                     [&] {
                       auto r = framework::gtk::call_js(
                           *main, "return document.readyState === 'complete' && !!window.__ipc;",
                           std::chrono::seconds(5));
                       return r && *r == "true";
                     },
                     std::chrono::seconds(30)))
      return nullptr;
    return *built;
  }();
  return app;
}

TEST_F(Portal, FoldersAddFromThePageOfTheRealApp) {
  const auto home = s_.dir("home");
  HomeAs home_as(home.c_str());
  // Clears stored folders from earlier runs, since the cancel below expects exactly one folder.
  std::filesystem::remove_all(wexo_test::xdg().data + "/io.wexo.mac");
  auto app = real_app();
  ASSERT_TRUE(app);
  auto main = app->window("main");
  ASSERT_TRUE(main);

  const auto projects = s_.dir("home/Documents/Projects");
  s_.file("home/Documents/Projects/plan.md");
  // start 'projects' opens the chooser at home/Documents/Projects with a title quoting that name.
  // The chosen folder is added with chat c1.
  answer(projects);
  auto reply = framework::gtk::call_js(
      *main, "return await window.__ipc.invoke('folders_add', {request: {start: 'projects', chat: 'c1'}});");
  ASSERT_TRUE(reply) << reply.error().message;
  const auto value = json::parse(*reply);
  EXPECT_EQ(value["added"]["path"], projects) << *reply;
  EXPECT_EQ(value["added"]["chats"], json::array({"c1"}));
  const auto call = last_call();
  EXPECT_EQ(call["title"],
            "Click Open to share \xE2\x80\x9CProjects\xE2\x80\x9D with Wexo, or go to a different folder.");
  EXPECT_EQ(call["options"]["current_folder"], projects);
  // An "x11:" parent window shows that the dialog was attached to the real window rather than
  // opened on its own.
  EXPECT_TRUE(call["parent_window"].get<std::string>().starts_with("x11:")) << call.dump();

  answer("cancel");
  // A cancelled pick adds nothing and returns the folder list, still one entry long.
  reply = framework::gtk::call_js(*main, "return await window.__ipc.invoke('folders_add', {request: {}});");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::parse(*reply)["added"], nullptr);
  EXPECT_EQ(json::parse(*reply)["folders"].size(), 1u);
}

TEST_F(Portal, SaveFileFromThePageOfTheRealApp) {
  auto app = real_app();
  ASSERT_TRUE(app);
  auto main = app->window("main");
  ASSERT_TRUE(main);
  const auto chosen = s_.at("report final.bin");
  answer(chosen);
  // The bytes "hi", a NUL and 0xFF check that the file is written as exact binary. The
  // percent-encoded name header is decoded to "report final.bin" before it is suggested.
  auto reply = framework::gtk::call_js(*main, R"(
    const bytes = new Uint8Array([104, 105, 0, 255]);
    return await window.__ipc.invoke('save_file', bytes, {headers: {'x-wexo-file-name': 'report%20final.bin'}});)");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::parse(*reply), json({{"saved", true}}));
  EXPECT_EQ(wexo_test::read_text(chosen), std::string("hi\0\xff", 4));
  // Reading at most sizeof-1 bytes into a zeroed buffer keeps a terminating zero for
  // std::string(mark).
  char mark[64] = {};
  // The saved file carries the quarantine extended attribute, whose value starts with "0081;".
  EXPECT_GT(::getxattr(chosen.c_str(), "user.com.apple.quarantine", mark, sizeof mark - 1), 0);
  EXPECT_TRUE(std::string(mark).starts_with("0081;")) << mark;
  const auto call = last_call();
  EXPECT_EQ(call["method"], "SaveFile");
  EXPECT_EQ(call["options"]["current_name"], "report final.bin");
  EXPECT_TRUE(call["parent_window"].get<std::string>().starts_with("x11:")) << call.dump();

  answer("cancel");
  // Without the name header the suggested name is "download", and a cancel reports saved false
  // without error.
  reply = framework::gtk::call_js(
      *main, "return await window.__ipc.invoke('save_file', new Uint8Array([1]), {headers: {}});");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::parse(*reply), json({{"saved", false}}));
  EXPECT_EQ(last_call()["options"]["current_name"], "download");
}

// The badge of the real window: the launcher signal (recorded by the fake launcher of scripts/test) and
// the urgency hint, set and cleared directly and through local_attention from the page.
TEST_F(Portal, TheBadgeOfTheRealWindow) {
  const char* launcher = std::getenv("WEXO_FAKE_LAUNCHER_DIR");
  // Inside the test session a missing launcher directory is a failure; elsewhere the test is
  // skipped.
  if (!launcher && wexo_test::in_test_session())
    FAIL() << "WEXO_FAKE_LAUNCHER_DIR is not set by scripts/test";
  if (!launcher) GTEST_SKIP() << "needs the fake launcher of scripts/test (WEXO_FAKE_LAUNCHER_DIR)";
  auto app = real_app();
  ASSERT_TRUE(app);
  auto main = app->window("main");
  ASSERT_TRUE(main);
  GtkWindow* native = framework::gtk::native_window(*main);
  ASSERT_TRUE(native);
  const std::string signals = std::string(launcher) + "/signals.jsonl";
  // Parses each line without exceptions so a partial or foreign line is skipped, and keeps only
  // the properties sent by this process.
  auto mine = [&] {
    std::vector<json> out;
    std::istringstream lines(wexo_test::read_text(signals));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line, nullptr, false);
      if (value.is_object() && value["pid"] == ::getpid()) out.push_back(value["properties"]);
    }
    return out;
  };
  // Signals sent before this test are ignored by counting from here.
  const auto before = mine().size();
  // A badge of 1 sets the urgency hint and no badge clears it; each call also sends a launcher
  // signal.
  ASSERT_TRUE(main->set_badge(1));
  EXPECT_TRUE(gtk_window_get_urgency_hint(native));
  ASSERT_TRUE(main->set_badge(std::nullopt));
  EXPECT_FALSE(gtk_window_get_urgency_hint(native));

  const auto focused = main->is_focused();
  ASSERT_TRUE(focused);
  auto reply = framework::gtk::call_js(
      *main, "return await window.__ipc.invoke('local_attention', {request: {waiting: true}});");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, "null");
  // waiting: true only raises the urgency hint when the window isn't focused.
  EXPECT_EQ(gtk_window_get_urgency_hint(native) != FALSE, !*focused);
  reply = framework::gtk::call_js(
      *main, "return await window.__ipc.invoke('local_attention', {request: {waiting: false}});");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(gtk_window_get_urgency_hint(native));

  const json shown = {{"count", 1}, {"count-visible", true}}, hidden = {{"count-visible", false}};
  // Four new signals are expected: shown and hidden from set_badge, then waiting true (shown
  // unless focused, otherwise hidden), then waiting false (hidden).
  ASSERT_TRUE(
      framework::gtk::pump_until([&] { return mine().size() >= before + 4; }, std::chrono::seconds(5)));
  const auto seen = mine();
  EXPECT_EQ(std::vector<json>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
            (std::vector<json>{shown, hidden, *focused ? hidden : shown, hidden}));
}

}  // namespace
