// The folder panel through the real GtkFileChooserNative, answered by the fake file-chooser portal that
// scripts/test starts (WEXO_FAKE_PORTAL_DIR), under Xvfb: the dialogs alone, then folders_add end to end
// from the page of the real WebKitGTK app.
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context.h"
#include "framework/gtk/dialogs.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "scratch.h"
#include "startup.h"

namespace {

using nlohmann::json;
using wexo_test::HomeAs;
using wexo_test::Scratch;

class Portal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("GTK_USE_PORTAL", "1", 1);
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
  void TearDown() override {
    std::filesystem::remove(answer_);
    std::filesystem::remove(calls_);
  }
  void answer(const std::string& text) { wexo_test::write_text(answer_, text); }
  json last_call() {
    const auto text = wexo_test::read_text(calls_);
    const auto start = text.rfind('\n', text.size() - 2);
    return json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
  }
  template <class T>
  std::optional<T> wait(const std::optional<std::optional<T>>& slot) {
    EXPECT_TRUE(framework::gtk::pump_until([&] { return slot.has_value(); }, std::chrono::seconds(20)));
    return slot.value_or(std::nullopt);
  }

  static inline bool ready_ = false;
  std::string answer_, calls_;
  Scratch s_;
};

TEST_F(Portal, FolderAndSavePanelsAnswerWhatThePersonChose) {
  framework::gtk::GtkDialogs dialogs;
  const auto chosen = s_.dir("Shared Work");
  const auto start = s_.dir("start");
  answer(chosen);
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

TEST_F(Portal, FoldersAddFromThePageOfTheRealApp) {
  const auto home = s_.dir("home");
  HomeAs home_as(home.c_str());
  std::filesystem::remove_all(wexo_test::xdg().data + "/io.wexo.mac");
  auto context = wexo_desktop::generated_context();
  framework::Builder builder;
  wexo_desktop::configure(builder, context);
  auto app = framework::gtk::build(builder, std::move(context));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE((*app)->start());
  auto main = (*app)->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(framework::gtk::pump_until(
      [&] {
        auto r = framework::gtk::call_js(
            *main, "return document.readyState === 'complete' && !!window.__ipc;", std::chrono::seconds(5));
        return r && *r == "true";
      },
      std::chrono::seconds(30)));

  const auto projects = s_.dir("home/Documents/Projects");
  s_.file("home/Documents/Projects/plan.md");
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
  EXPECT_TRUE(call["parent_window"].get<std::string>().starts_with("x11:")) << call.dump();

  answer("cancel");
  reply = framework::gtk::call_js(*main, "return await window.__ipc.invoke('folders_add', {request: {}});");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::parse(*reply)["added"], nullptr);
  EXPECT_EQ(json::parse(*reply)["folders"].size(), 1u);
}

}  // namespace
