// The real window under Xvfb against a PulseAudio daemon of the test's own: the page starts a recording
// and reloads in the same tick while the sound server is too slow to open the stream (the daemon is
// stopped). When the open completes for the gone page, its stream is closed at once: the server holds no
// recording stream, and the new page's mic_start is not busy.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/gtk/testing.h"
#include "harness.h"
#include "pulse.h"

namespace mic_test::pulse {
namespace {

using namespace std::chrono_literals;

// The daemon's recording streams, one line each.
std::size_t recording_streams(const OwnDaemon& daemon) {
  const std::string listed = pactl(daemon.folder(), "list short source-outputs");
  std::size_t lines = 0;
  for (char c : listed) lines += c == '\n' ? 1 : 0;
  return lines;
}

TEST(MicWindowPulse, AReloadWhileTheServerOpensLeavesNoStream) {
  OwnDaemon daemon(48000);
  if (!daemon.up()) {
    if (std::getenv("WEXO_PULSE") == nullptr) GTEST_SKIP() << "pulseaudio could not start here";
    FAIL() << "pulseaudio did not start:\n" << daemon.log();
  }
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  auto app = e2e::app();
  if (!app) GTEST_SKIP() << "no display for window tests";
  auto main = app->window("main");
  mic::use_capture(nullptr);
  auto js = [&](const std::string& body) {
    auto r = framework::gtk::call_js(*main, body, std::chrono::seconds(20));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? json::parse(*r) : json();
  };
  const std::string start_then_cancel =
      "const ch = new window.__ipc.Channel(() => {});"
      " const started = await window.__ipc.invoke('mic_start', {onEvent: ch});"
      " await window.__ipc.invoke('mic_cancel'); return started.prepared !== undefined;";
  // The connection is made once, so that each trial's open waits only for the stream.
  ASSERT_EQ(js(start_then_cancel), true);
  ASSERT_EQ(recording_streams(daemon), 0U);

  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
    js("window.oldPage = true; setTimeout(() => {"
       " window.__ipc.invoke('mic_start', {onEvent: new window.__ipc.Channel(() => {})}).catch(() => {});"
       " location.reload(); }, 0); return true;");
    const bool reloaded = framework::gtk::pump_until(
        [&] {
          auto r = framework::gtk::call_js(
              *main, "return !window.oldPage && document.readyState === 'complete' && !!window.__ipc;",
              std::chrono::seconds(5));
          return r && *r == "true";
        },
        std::chrono::seconds(30));
    framework::gtk::pump_until([] { return false; }, 100ms);
    ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
    ASSERT_TRUE(reloaded);

    // Waits for the old page's start to finish: nothing is held for the gone page.
    EXPECT_EQ(js("try { await window.__ipc.invoke('mic_stop'); return 'answered'; } catch (e) { return e; }"),
              json::parse(R"({"code":"invalid_request","message":"no recording is going on"})"));
    EXPECT_EQ(recording_streams(daemon), 0U) << pactl(daemon.folder(), "list source-outputs");
    EXPECT_EQ(js(start_then_cancel), true) << "the new page's start is not busy";
    EXPECT_EQ(recording_streams(daemon), 0U);
  }
}

}  // namespace
}  // namespace mic_test::pulse
