// The recording control with the scripted back end: limits, level windows, first sound, busy, stop and
// discard, the deferred close against a newer capture, thread starts that fail, and races.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "fake_capture.h"
#include "framework/window.h"
#include "native/src/mic/flac.h"
#include "support.h"

namespace mic_test {
namespace {

using wexo_desktop_native::ErrorCode;
using Samples = std::vector<std::int16_t>;

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<FakeCapture>();
    mic::use_capture(capture);
  }
  void TearDown() override {
    mic::cancel();
    mic::use_thread_starter(nullptr);
    Threads::run_kept();
    mic::use_capture(nullptr);
  }

  std::uint64_t start_ok() {
    auto started = mic::start(events.sink(), page);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return capture->current();
  }
  // Stops and decodes; the decoded samples, or a failure.
  flac_test::Decoded stop_and_decode() {
    auto file = mic::stop();
    EXPECT_TRUE(file);
    if (!file) return {};
    return flac_test::decode(file->bytes());
  }

  // Ends this page load and moves on to a new one, as a reload does.
  void release_page() { mic::release(page = framework::next_page_load()); }

  std::shared_ptr<FakeCapture> capture;
  Events events;
  std::uint64_t page = framework::next_page_load();  // the page load the starts belong to
};

Samples constant(std::size_t n, std::int16_t value) {
  return Samples(n, value);
}

TEST(MicEvents, JsonTexts) {
  struct Case {
    mic::MicEvent event;
    const char* text;
  };
  const Case cases[] = {
      {mic::Sound{0}, R"({"kind":"sound","ms":0})"},
      {mic::Sound{4294967295U}, R"({"kind":"sound","ms":4294967295})"},
      {mic::Level{0, 0}, R"({"kind":"level","rms":0.0,"peak":0.0})"},
      {mic::Level{0.1F, 1}, R"({"kind":"level","rms":0.1,"peak":1.0})"},
      {mic::Level{0.088388346F, 0.25F}, R"({"kind":"level","rms":0.088388346,"peak":0.25})"},
      {mic::Level{3.0517578e-05F, NAN}, R"({"kind":"level","rms":3.0517578e-05,"peak":null})"},
      {mic::Ended{mic::EndReason::limit}, R"({"kind":"ended","why":"limit"})"},
      {mic::Ended{mic::EndReason::deviceLost}, R"({"kind":"ended","why":"deviceLost"})"},
      {mic::Ended{mic::EndReason::interrupted}, R"({"kind":"ended","why":"interrupted"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mic::to_json_text(c.event), c.text);
  EXPECT_EQ(mic::to_json(mic::MicStartReply{true, 12}).dump(), R"({"prepared":true,"openMs":12})");
}

// Samples up to 4,880,000 are kept; the buffer that crosses is cut and ends the recording with "limit",
// closes the device on another thread, and later buffers are ignored.
TEST_F(Control, SampleLimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> buffers;
    std::uint64_t kept;
    bool ended;
  };
  const Case cases[] = {
      {"fills the room exactly", {4'000'000, 880'000}, 4'880'000, false},
      {"one more after the room is full", {4'880'000, 1}, 4'880'000, true},
      {"a buffer that crosses is cut", {4'879'000, 2'000}, 4'880'000, true},
      {"one buffer beyond the limit", {4'880'001}, 4'880'000, true},
      {"later buffers are ignored", {4'880'001, 5'000, 5'000}, 4'880'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture = std::make_shared<FakeCapture>();
    mic::use_capture(capture);
    events.clear();
    start_ok();
    for (std::size_t n : c.buffers) capture->deliver(constant(n, 3));
    const auto ended = events.of<mic::Ended>();
    if (c.ended) {
      EXPECT_EQ(ended, std::vector<mic::Ended>{{mic::EndReason::limit}});
      ASSERT_TRUE(capture->wait_closes(1));
      EXPECT_NE(capture->close_threads()[0], std::this_thread::get_id());
      EXPECT_EQ(mic::OPEN.load(), 0U);
      EXPECT_EQ(mic::start(events.sink(), page).error().code, ErrorCode::busy) << "held until stop";
    } else {
      EXPECT_TRUE(ended.empty());
    }
    EXPECT_EQ(events.of<mic::Level>().size(), c.kept / mic::LEVEL_WINDOW);
    const auto decoded = stop_and_decode();
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.total_samples, c.kept);
    EXPECT_EQ(decoded.samples.size(), c.kept);
    EXPECT_EQ(capture->closed().size(), 1U) << "closed once, by the deferred close or by stop";
  }
}

// The recording ends once the FLAC output reaches 7.5 MiB; the buffer that crosses is still encoded.
TEST_F(Control, OutputLimit) {
  start_ok();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> any(-32768, 32767);
  Samples noise(160'000);
  std::size_t delivered = 0;
  while (events.of<mic::Ended>().empty() && delivered < mic::SAMPLE_LIMIT) {
    for (auto& s : noise) s = static_cast<std::int16_t>(any(random));
    capture->deliver(noise);
    delivered += noise.size();
  }
  EXPECT_EQ(events.of<mic::Ended>(), std::vector<mic::Ended>{{mic::EndReason::limit}});
  EXPECT_LT(delivered, mic::SAMPLE_LIMIT);
  capture->deliver(noise);  // ignored
  auto file = mic::stop();
  ASSERT_TRUE(file);
  EXPECT_GE(file->size(), mic::OUTPUT_LIMIT);
  EXPECT_EQ(flac_test::decode(file->bytes()).total_samples, delivered);
}

// One level event per 800 samples, across buffers; rms and peak of the window.
TEST_F(Control, LevelWindows) {
  struct Case {
    const char* name;
    std::vector<Samples> buffers;
    std::vector<mic::Level> levels;
  };
  const Case cases[] = {
      {"799 samples: none yet", {constant(799, 16384)}, {}},
      {"800 at half scale", {constant(800, 16384)}, {{0.5F, 0.5F}}},
      {"400 and 400", {constant(400, -16384), constant(400, -16384)}, {{0.5F, 0.5F}}},
      {"700 then 1000: two, 100 left over",
       {constant(700, 0), constant(1000, 8192)},
       {{static_cast<float>(std::sqrt(100 * 0.0625 / 800)), 0.25F}, {0.25F, 0.25F}}},
      {"full scale", {constant(1600, -32768)}, {{1.0F, 1.0F}, {1.0F, 1.0F}}},
      {"silence", {constant(2000, 0)}, {{0, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    start_ok();
    for (const auto& b : c.buffers) capture->deliver(b);
    EXPECT_EQ(events.of<mic::Level>(), c.levels);
    mic::cancel();
  }
}

// The first non-zero sample among those kept gives one sound event, before that buffer's level events;
// its time counts from before the device was opened.
TEST_F(Control, FirstSound) {
  capture->open_delay = std::chrono::milliseconds(30);
  start_ok();
  Samples quiet_then_loud = constant(1000, 0);
  quiet_then_loud[900] = 5;
  capture->deliver(constant(600, 0));
  capture->deliver(quiet_then_loud);
  capture->deliver(constant(1000, 700));
  const auto list = events.list();
  ASSERT_EQ(events.of<mic::Sound>().size(), 1U);
  EXPECT_GE(events.of<mic::Sound>()[0].ms, 30U);
  ASSERT_EQ(list.size(), 4U);
  EXPECT_TRUE(std::holds_alternative<mic::Sound>(list[0])) << "sound comes before that buffer's level";
  EXPECT_TRUE(std::holds_alternative<mic::Level>(list[1]));
}

// Samples refused at the limit are not searched for the first sound.
TEST_F(Control, RefusedSamplesAreNotHeard) {
  struct Case {
    const char* name;
    std::vector<Samples> buffers;
  };
  Samples crossing = constant(2000, 0);
  crossing[1500] = 9;  // beyond the limit after 4,879,000
  const Case cases[] = {
      {"in a buffer after the room is full", {constant(4'880'000, 0), constant(10, 9)}},
      {"in the refused part of a crossing buffer", {constant(4'879'000, 0), crossing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    start_ok();
    for (const auto& b : c.buffers) capture->deliver(b);
    EXPECT_TRUE(events.of<mic::Sound>().empty());
    EXPECT_EQ(events.of<mic::Ended>().size(), 1U);
    mic::cancel();
  }
}

TEST_F(Control, BusyWhileARecordingIsHeld) {
  start_ok();
  EXPECT_EQ(mic::start(events.sink(), page).error(), NativeError::make(ErrorCode::busy, "a recording is going on"));
  capture->lose_device();
  EXPECT_EQ(events.of<mic::Ended>(), std::vector<mic::Ended>{{mic::EndReason::deviceLost}});
  EXPECT_EQ(mic::start(events.sink(), page).error().code, ErrorCode::busy) << "an ended recording waits for stop";
  EXPECT_TRUE(mic::stop());
  EXPECT_TRUE(mic::start(events.sink(), page));
  EXPECT_EQ(capture->opened().size(), 2U) << "a busy start opens nothing";
}

// A failed open keeps nothing; its id is not reused.
TEST_F(Control, FailedOpen) {
  const auto blocked = NativeError::make(ErrorCode::mic_blocked, "the microphone is turned off for the app");
  capture->answer(framework::fail(blocked));
  const std::uint64_t before = mic::NEXT_ID.load();
  EXPECT_EQ(mic::start(events.sink(), page).error(), blocked);
  EXPECT_EQ(mic::OPEN.load(), 0U);
  EXPECT_EQ(mic::stop().error(), NativeError::make(ErrorCode::invalid_request, "no recording is going on"));
  capture->answer(true);
  auto again = mic::start(events.sink(), page);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->prepared);
  EXPECT_EQ(capture->started(), std::vector<std::uint64_t>{before + 1});
}

TEST_F(Control, StopAnswersTheFileOnce) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::vector<unsigned> blocks;
  };
  const Case cases[] = {
      {"nothing: the head alone", 0, {}},
      {"fewer than a block: one short frame", 1000, {1000}},
      {"a block and a bit", 4200, {4096, 104}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_ok();
    if (c.samples > 0) capture->deliver(constant(c.samples, 11));
    auto file = mic::stop();
    ASSERT_TRUE(file);
    if (c.samples == 0) {
      EXPECT_EQ(file->size(), wexo_desktop_native::mic::flac::HEAD_SIZE);
    }
    const auto decoded = flac_test::decode(file->bytes());
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.total_samples, c.samples);
    EXPECT_EQ(decoded.block_sizes, c.blocks);
    EXPECT_EQ(mic::stop().error().code, ErrorCode::invalid_request);
  }
}

// The close's last samples are part of the file; nothing arrives after it.
TEST_F(Control, StopKeepsTheSamplesOfTheClose) {
  capture->tail = constant(300, 2);
  start_ok();
  capture->deliver(constant(500, 1));
  const auto decoded = stop_and_decode();
  ASSERT_EQ(decoded.samples.size(), 800U);
  EXPECT_EQ(decoded.samples.back(), 2);
  EXPECT_FALSE(capture->deliver(constant(10, 1)));
}

TEST_F(Control, CancelAndReleaseThrowTheRecordingAway) {
  mic::cancel();  // nothing held: nothing happens
  EXPECT_TRUE(capture->closed().empty());

  start_ok();
  capture->deliver(constant(900, 4));
  mic::cancel();
  EXPECT_EQ(capture->closed().size(), 1U);
  EXPECT_EQ(mic::stop().error().code, ErrorCode::invalid_request);

  const std::uint64_t id = start_ok();
  mic::release(page);  // only loads before this recording's page: it stays
  EXPECT_EQ(capture->current(), id);
  release_page();
  EXPECT_EQ(capture->current(), 0U);
  EXPECT_EQ(mic::stop().error().code, ErrorCode::invalid_request);
}

// A deferred close that runs after a newer capture opened leaves the newer one alone.
TEST_F(Control, DeferredCloseAgainstANewerCapture) {
  mic::use_thread_starter(Threads::manual);
  const std::uint64_t first = start_ok();
  capture->lose_device();
  ASSERT_EQ(Threads::kept(), 1U);
  EXPECT_TRUE(mic::stop());  // closes the first capture itself
  const std::uint64_t second = start_ok();
  Threads::run_kept();  // the first capture's deferred close, late
  EXPECT_EQ(capture->closed(), std::vector<std::uint64_t>{first});
  EXPECT_EQ(capture->current(), second);
  EXPECT_EQ(mic::OPEN.load(), second);
}

// When no thread can be started for the deferred close, the device stays open until the next stop, cancel
// or release closes it; the process goes on.
TEST_F(Control, DeferredCloseWithoutAThread) {
  mic::use_thread_starter(Threads::failing);
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"stop", [] { EXPECT_TRUE(mic::stop()); }},
      {"cancel", [] { mic::cancel(); }},
      {"release", [this] { release_page(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture = std::make_shared<FakeCapture>();
    mic::use_capture(capture);
    const std::uint64_t id = start_ok();
    capture->deliver(constant(mic::SAMPLE_LIMIT + 1, 0));
    EXPECT_EQ(events.of<mic::Ended>().size(), 1U);
    EXPECT_EQ(mic::OPEN.load(), id);
    EXPECT_TRUE(capture->closed().empty());
    c.end();
    EXPECT_EQ(capture->closed(), std::vector<std::uint64_t>{id});
    EXPECT_EQ(mic::OPEN.load(), 0U);
    events.clear();
  }
}

// Stop, cancel and release racing with samples and device loss on the conversion thread: every capture
// that opened is closed exactly once, every answered file decodes, nothing is left held.
TEST_F(Control, RacesWithSamplesAndDeviceLoss) {
  std::atomic<bool> running{true};
  const Samples whole_limit = constant(mic::SAMPLE_LIMIT, 1);
  std::thread queue([&] {
    std::mt19937 random(1);
    Samples buffer(160);
    while (running) {
      for (auto& s : buffer) s = static_cast<std::int16_t>(random() % 2000);
      bool running_capture = false;
      if (random() % 50 == 0) {
        running_capture =
            capture->lose_device(random() % 2 ? mic::EndReason::deviceLost : mic::EndReason::interrupted);
      } else if (random() % 400 == 0) {
        running_capture = capture->deliver(whole_limit);
      } else {
        running_capture = capture->deliver(buffer);
      }
      if (!running_capture) std::this_thread::yield();
    }
  });
  std::mt19937 random(2);
  for (int round = 0; round < 300; ++round) {
    (void)mic::start(events.sink(), page);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    switch (random() % 3) {
      case 0:
        if (auto file = mic::stop()) {
          const auto decoded = flac_test::decode(file->bytes());
          EXPECT_EQ(decoded.error, "");
          EXPECT_EQ(decoded.samples.size(), decoded.total_samples);
        }
        break;
      case 1:
        mic::cancel();
        break;
      default:
        release_page();
        break;
    }
  }
  running = false;
  queue.join();
  mic::cancel();
  const auto started = capture->started();
  ASSERT_TRUE(capture->wait_closes(started.size()));
  auto closed = capture->closed();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, started);
  EXPECT_EQ(mic::OPEN.load(), 0U);
  EXPECT_EQ(mic::stop().error().code, ErrorCode::invalid_request);
}

}  // namespace
}  // namespace mic_test
