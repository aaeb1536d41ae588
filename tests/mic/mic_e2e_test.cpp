// The real window under Xvfb: a recording started by the page ends when the page reloads, and the page that
// loads next starts with no recording held. The back end is the scripted one, so no sound server is needed.
#include <gtest/gtest.h>

#include "fake_capture.h"
#include "framework/gtk/testing.h"
#include "harness.h"

namespace mic_test {
namespace {

using nlohmann::json;

TEST(MicWindow, ReloadDuringARecordingReleasesIt) {
  auto app = e2e::app();
  if (!app) GTEST_SKIP() << "no display for window tests";
  auto main = app->window("main");
  auto capture = std::make_shared<FakeCapture>();
  mic::use_capture(capture);
  auto js = [&](const std::string& body) {
    auto r = framework::gtk::call_js(*main, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(*r) : json();
  };

  const auto started =
      js("window.heard = []; const ch = new window.__ipc.Channel((m) => window.heard.push(m));"
         " return await window.__ipc.invoke('mic_start', {onEvent: ch});");
  ASSERT_EQ(started["prepared"], false);
  ASSERT_NE(capture->current(), 0U);
  EXPECT_TRUE(capture->deliver(std::vector<std::int16_t>(800, 4096)));
  ASSERT_TRUE(framework::gtk::pump_until([&] { return js("return window.heard.length;") == 2; },
                                         std::chrono::seconds(5)));
  EXPECT_EQ(js("return window.heard[0].kind;"), "sound");
  EXPECT_EQ(js("return window.heard[1];"), json::parse(R"({"kind":"level","rms":0.125,"peak":0.125})"));

  js("window.oldPage = true; setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(
      framework::gtk::pump_until([&] { return !capture->closed().empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(framework::gtk::pump_until(
      [&] {
        auto r = framework::gtk::call_js(
            *main, "return !window.oldPage && document.readyState === 'complete' && !!window.__ipc;",
            std::chrono::seconds(5));
        return r && *r == "true";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(js("try { await window.__ipc.invoke('mic_stop'); return 'answered'; } catch (e) { return e; }"),
            json::parse(R"({"code":"invalid_request","message":"no recording is going on"})"));
  EXPECT_EQ(capture->closed(), capture->started());
  mic::use_capture(nullptr);
}

}  // namespace
}  // namespace mic_test
