// The main window's decisions: navigation guard, media permission, title-bar double click, start-up.
#include <gtest/gtest.h>

#include <future>

#include "context.h"
#include "core/window.h"
#include "core/zoom.h"
#include "framework/testing/app.h"
#include "shell_app.h"
#include "startup.h"

namespace wexo_desktop::core::window {
namespace {

using framework::MediaKind;
using framework::testing::FakeWindow;
using framework::testing::TestApp;

TEST(NavigationGuard, Table) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The about: scheme passes only for blank and srcdoc, with a query allowed. The app scheme is
  // matched case-insensitively but its host exactly, with no port and no non-empty user part. The
  // second scheme passes only as its bare root.
  const Case cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:config", false},
      {"about:blank?x", true},
      {"blob:wexo://localhost/1234", false},
      {"wexo://localhost", true},
      {"wexo://localhost/index.html?a=1#top", true},
      {"WEXO://localhost/settings", true},
      {"wexo://LOCALHOST/", false},
      {"wexo://localhost:80/", false},
      {"wexo://user@localhost/", false},
      {"wexo://:@localhost/", true},
      {"wexo-python://localhost/", true},
      {"wexo-python://localhost/?x", false},
      {"wexo-python://localhost/page", false},
      {"https://chat.wexo.example/", false},
      {"http://localhost/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.url), c.allowed) << c.url;
}

// outside_app_page returns true for a refusal: only the microphone on the app scheme's page
// passes, and a window with no url is refused.
TEST(MediaPermission, OnlyTheMicrophoneForTheAppPage) {
  struct Case {
    std::optional<std::string> page;
    MediaKind kind;
    bool refused;
  };
  const Case cases[] = {
      {"wexo://localhost/index.html", MediaKind::Microphone, false},
      {"wexo://localhost/index.html", MediaKind::Camera, true},
      {"wexo://localhost/index.html", MediaKind::Other, true},
      {"https://chat.wexo.example/", MediaKind::Microphone, true},
      {"wexo-python://localhost/", MediaKind::Microphone, true},
      {std::nullopt, MediaKind::Microphone, true},
  };
  for (const auto& c : cases) {
    FakeWindow w("main", "", {}, nullptr);
    w.set_url(c.page);
    EXPECT_EQ(outside_app_page(w, c.kind), c.refused) << c.page.value_or("(none)");
  }
  // New windows and downloads are refused whatever the url, even on the app's own origin.
  EXPECT_TRUE(refuse_new_window("https://x.example/"));
  EXPECT_TRUE(refuse_download("wexo://localhost/file.bin"));
}

// An unset preference acts as Maximize, and a maximized window is restored. A window that cannot
// be resized or maximized is left unchanged.
TEST(TitleBarDoubleClick, FollowsThePreference) {
  struct Case {
    std::optional<std::string> preference;
    FakeWindow::State before;
    bool maximized_after, minimized_after;
  };
  // Each of these states differs from the default in one flag.
  FakeWindow::State normal, maximized, fixed, no_zoom;
  maximized.maximized = true;
  fixed.resizable = false;
  no_zoom.maximizable = false;
  const Case cases[] = {
      {std::nullopt, normal, true, false},   {std::nullopt, maximized, false, false},
      {"Maximize", normal, true, false},     {"Minimize", normal, false, true},
      {"None", normal, false, false},        {std::nullopt, fixed, false, false},
      {std::nullopt, no_zoom, false, false},
  };
  for (const auto& c : cases) {
    // The preference source is set through a free function rather than on the window, so it is
    // cleared at the end to keep later tests from calling a lambda into this test's cases.
    set_double_click_preference_source([&] { return c.preference; });
    FakeWindow w("main", "wexo://localhost/", {}, nullptr);
    w.set_state(c.before);
    ASSERT_TRUE(title_bar_double_click(w));
    EXPECT_EQ(w.state().maximized, c.maximized_after) << c.preference.value_or("(unset)");
    EXPECT_EQ(w.state().minimized, c.minimized_after) << c.preference.value_or("(unset)");
  }
  FakeWindow broken("main", "wexo://localhost/", {}, nullptr);
  auto state = broken.state();
  // fail_with makes the fake's window operations fail with that message, which reaches the caller
  // as an error with code window.
  state.fail_with = "the window is gone";
  broken.set_state(state);
  set_double_click_preference_source([] { return std::nullopt; });
  auto r = title_bar_double_click(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(core::window::window_error(r.error()).to_json().dump(),
            R"({"code":"window","message":"the window is gone"})");
  set_double_click_preference_source(nullptr);
}

// Work a worker waits for on the main thread: it runs when the main thread runs it, and a wait for work the
// main thread drops unrun (its loop has ended) ends instead of waiting for ever.
TEST(MainThreadWork, AWaitForDroppedWorkEnds) {
  auto made = wexo_test::shell_app();
  ASSERT_TRUE(made) << made.error().message;
  auto app = (*made)->app();
  // A worker thread asks the main thread to run work and blocks until it returns its value.
  auto answered = std::async(std::launch::async, [app] { return app->run_on_main_sync([] { return 7; }); });
  EXPECT_EQ(answered.get(), 7);

  (*made)->drop_main_work(true);
  // Once main-thread work is dropped unrun, the waiting call throws std::future_error with
  // broken_promise instead of blocking; any other outcome gives a different string, so the check
  // fails.
  auto dropped = std::async(std::launch::async, [app] {
    try {
      app->run_on_main_sync([] { return 7; });
      return std::string("answered");
    } catch (const std::future_error& e) {
      return std::string(e.code() == std::future_errc::broken_promise ? "broken promise" : "other");
    }
  });
  EXPECT_EQ(dropped.get(), "broken promise");
}

TEST(Startup, BuildsWindowMainWithItsGuards) {
  auto app = wexo_test::shell_app();
  ASSERT_TRUE(app) << app.error().message;
  auto main = (*app)->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url().value(), "wexo://localhost/index.html");
  std::optional<bool> navigated;
  (*app)->on_main([&] { navigated = main->navigate("https://chat.wexo.example/"); });
  // navigated stays nullopt unless on_main ran the lambda, so comparing with false checks both
  // that it ran and that the guard refused.
  EXPECT_EQ(navigated, false);
  EXPECT_EQ(main->url().value(), "wexo://localhost/index.html") << "the page stays";
  EXPECT_FALSE(main->new_window_allowed("wexo://localhost/other.html"));
  EXPECT_FALSE(main->download_allowed("wexo://localhost/file.zip"));
  // Startup registers the zoom state.
  EXPECT_NE((*app)->app()->state<core::zoom::Zoom>(), nullptr);

  set_double_click_preference_source([] { return std::nullopt; });
  // With no preference set, the command maximizes the window and answers null.
  auto r = (*app)->call("title_bar_double_click");
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(main->state().maximized);
  set_double_click_preference_source(nullptr);
}

TEST(Startup, WithoutWindowMainSetupFails) {
  // Relabelling the first configured window leaves none called main, so setup fails with the
  // message below.
  auto app = wexo_test::shell_app([](framework::Context& context) { context.windows[0].label = "other"; });
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message, "Failed to setup app: the configuration has no window labelled \"main\"");
}

TEST(Startup, AFailingContextBuilderEndsTheProcessWith101) {
  // The threadsafe style re-runs the test binary for the death test instead of forking a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A throwing context builder makes the process exit with code 101 after writing exactly that one
  // line to stderr; with the default builder the call returns normally.
  EXPECT_EXIT(context_on_own_thread([]() -> framework::Context { throw std::runtime_error("no context"); }),
              ::testing::ExitedWithCode(101), "^building the application context failed\n$");
  EXPECT_EQ(context_on_own_thread().product_name, "Wexo");
}

}  // namespace
}  // namespace wexo_desktop::core::window
