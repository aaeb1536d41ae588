// The microphone commands through the real dispatcher and access list (in process), with the scripted back
// end: the caller check, replies and rejections, channel messages, and the main window's release on a page
// load or its destruction, including the race with a recording the new page starts.
#include <gtest/gtest.h>

#include <cmath>

#include "core/bridge_mic.h"
#include "fake_capture.h"
#include "shell_app.h"
#include "support.h"

namespace mic_test {
namespace {

using nlohmann::json;
using wexo_desktop_native::ErrorCode;

const json ON_EVENT = {{"onEvent", "__CHANNEL__:7"}};
const json PAGE_GONE = {{"code", "cancelled"}, {"message", "the page that started the recording is gone"}};

json rejection_of(const NativeError& error) {
  return error.serialize();
}

TEST(MainWindowPage, ChecksTheCaller) {
  struct Case {
    const char* label;
    std::optional<std::string> url;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"main", "wexo://localhost/index.html", nullptr},
      {"main", "wexo://localhost/", nullptr},
      {"other", "wexo://localhost/index.html", "not the main window"},
      {"Main", "wexo://localhost/index.html", "not the main window"},
      {"main", std::nullopt, "no frame URL"},
      {"main", "https://chat.wexo.example/", "not the app's own page"},
      {"main", "wexo://user@localhost/", "frame URL has credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("(none)"));
    framework::testing::FakeWindow window(c.label, "", {}, {});
    window.set_url(c.url);
    auto page = wexo_desktop::core::bridge::main_window_page(window);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(page);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), NativeError::make(ErrorCode::origin_not_allowed, c.refusal));
    }
  }
}

class MicCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<FakeCapture>();
    mic::use_capture(capture);
    auto built = wexo_test::shell_app();
    ASSERT_TRUE(built) << built.error().message;
    app = std::move(*built);
    main = app->window("main");
  }
  void TearDown() override {
    mic::cancel();
    mic::use_thread_starter(nullptr);
    Threads::run_kept();
    mic::use_capture(nullptr);
  }

  // The messages channel 7 received, in order.
  std::vector<json> channel_messages() {
    std::vector<json> out;
    for (const auto& m : main->messages())
      if (m.value("kind", "") == "channel" && m.value("id", 0) == 7) out.push_back(m["message"]);
    return out;
  }
  void load_page() {
    app->on_main([&] { EXPECT_TRUE(main->navigate("wexo://localhost/index.html")); });
  }
  bool recording_held() { return app->call("mic_stop").ok; }
  bool released() {
    return eventually([&] { return mic::OPEN.load() == 0 && !capture->closed().empty(); });
  }

  std::shared_ptr<FakeCapture> capture;
  std::unique_ptr<framework::testing::TestApp> app;
  std::shared_ptr<framework::testing::FakeWindow> main;
};

TEST_F(MicCommands, RecordsThroughTheBridge) {
  auto started = app->call("mic_start", ON_EVENT);
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(started.text.starts_with(R"({"prepared":false,"openMs":)")) << started.text;

  std::vector<std::int16_t> samples(1000, 0);
  samples[10] = 1200;
  ASSERT_TRUE(capture->deliver(samples));
  const auto messages = channel_messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0]["kind"], "sound");
  const float x = 1200.0F / 32768.0F;
  const auto rms = static_cast<float>(std::sqrt(static_cast<double>(x * x) / 800));
  EXPECT_EQ(messages[1], json::parse(mic::to_json_text(mic::Level{rms, x})));

  auto busy = app->call("mic_start", ON_EVENT);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, R"({"code":"busy","message":"a recording is going on"})");

  auto stopped = app->call("mic_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.raw);
  EXPECT_TRUE(stopped.secret) << "the recording's bytes are wiped wherever the bridge copies them";
  const auto decoded = flac_test::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(stopped.text.data()), stopped.text.size()));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples.size(), 1000U);

  auto again = app->call("mic_stop");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, R"({"code":"invalid_request","message":"no recording is going on"})");
  auto cancelled = app->call("mic_cancel");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");
}

TEST_F(MicCommands, OpenFailuresReachThePage) {
  capture->answer(framework::fail(
      NativeError::os_status(ErrorCode::os_error, "the microphone couldn't start", "PulseAudio", 6)));
  auto failed = app->call("mic_start", ON_EVENT);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(
      failed.text,
      R"({"code":"os_error","message":"the microphone couldn't start","os":{"code":6,"domain":"PulseAudio"}})");
  EXPECT_FALSE(recording_held());

  auto no_channel = app->call("mic_start", json::object());
  EXPECT_FALSE(no_channel.ok);
  EXPECT_EQ(capture->opened().size(), 1U) << "a call without its channel opens nothing";
}

TEST_F(MicCommands, AnEndedRecordingSendsEndedAndKeepsItsAudio) {
  ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok);
  capture->deliver(std::vector<std::int16_t>(1600, 5));
  capture->lose_device();
  ASSERT_TRUE(released());
  EXPECT_EQ(channel_messages().back(), json::parse(R"({"kind":"ended","why":"deviceLost"})"));
  auto stopped = app->call("mic_stop");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(flac_test::decode(
                std::span(reinterpret_cast<const std::uint8_t*>(stopped.text.data()), stopped.text.size()))
                .total_samples,
            1600U);
}

// A page that starts loading, and the window's destruction, end the recording in the background.
TEST_F(MicCommands, PageLoadAndDestructionRelease) {
  struct Case {
    const char* name;
    std::function<void()> event;
  };
  const Case cases[] = {
      {"page load", [&] { load_page(); }},
      {"reload while the device opens",
       [&] {
         capture->hold_open(true);
         auto pending = app->call_async("mic_start", ON_EVENT);
         ASSERT_TRUE(eventually([&] { return capture->opened().size() == 1; }));
         load_page();
         capture->hold_open(false);
         EXPECT_EQ(pending.get().value(), PAGE_GONE);
       }},
      {"window destroyed", [&] { app->on_main([&] { main->destroy(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (std::string(c.name) != "reload while the device opens") {
      ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok);
    }
    c.event();
    ASSERT_TRUE(released());
    EXPECT_EQ(capture->closed().size(), 1U);
    EXPECT_FALSE(mic::stop()) << "the recording is gone";
  }
}

// A reload while the device opens, with the release's own thread not yet run: the open that completes for
// the gone page closes its stream at once and answers an error, so the new page's start is not busy, and the
// late release leaves the new page's recording alone.
TEST_F(MicCommands, AStartOpeningForAReloadedPageEndsAsItOpens) {
  mic::use_thread_starter(Threads::manual);
  capture->hold_open(true);
  auto pending = app->call_async("mic_start", ON_EVENT);
  ASSERT_TRUE(eventually([&] { return capture->opened().size() == 1; }));
  load_page();
  capture->hold_open(false);
  EXPECT_EQ(pending.get().value(), PAGE_GONE);
  EXPECT_EQ(capture->closed(), capture->started());
  EXPECT_EQ(capture->current(), 0U);
  EXPECT_EQ(mic::OPEN.load(), 0U);

  ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok) << "the new page is not busy";
  const std::uint64_t kept = capture->current();
  Threads::run_kept();  // the releases of the load's start and commit, late
  EXPECT_EQ(capture->current(), kept);
  EXPECT_TRUE(recording_held());
}

// A call that arrived before the load but reaches the recording only after it (its worker was late) belongs
// to the old page: it fails, and opens nothing.
TEST_F(MicCommands, ACallOfTheOldPageThatRunsLateOpensNothing) {
  const std::uint64_t arrived_at = main->page_load();
  load_page();
  auto channel = framework::Channel::read(ON_EVENT["onEvent"], main);
  ASSERT_TRUE(channel);
  auto started = wexo_desktop::core::bridge::mic_start(main, std::move(*channel), arrived_at);
  ASSERT_FALSE(started);
  EXPECT_EQ(rejection_of(started.error()), PAGE_GONE);
  EXPECT_TRUE(capture->opened().empty());
  EXPECT_TRUE(app->call("mic_start", ON_EVENT).ok);
}

// The release ends page loads before the new one: a recording that the new page starts before the release
// runs is kept; the old page's is not.
TEST_F(MicCommands, ReleaseAfterALoadKeepsTheNewPagesRecording) {
  mic::use_thread_starter(Threads::manual);
  ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok);
  const std::uint64_t old_page = capture->current();
  load_page();
  Threads::run_kept();
  EXPECT_EQ(capture->closed(), std::vector<std::uint64_t>{old_page});

  load_page();                                       // the release is late...
  ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok);  // ...and the new page records meanwhile
  Threads::run_kept();
  EXPECT_EQ(capture->closed().size(), 1U);
  EXPECT_TRUE(recording_held());
}

// With no thread to start, the release runs on the app's runtime; the process goes on.
TEST_F(MicCommands, ReleaseWithoutAThreadUsesTheRuntime) {
  mic::use_thread_starter(Threads::failing);
  ASSERT_TRUE(app->call("mic_start", ON_EVENT).ok);
  load_page();
  ASSERT_TRUE(released());
  EXPECT_FALSE(mic::stop());
}

}  // namespace
}  // namespace mic_test
