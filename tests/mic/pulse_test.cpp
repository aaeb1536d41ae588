// Recording from the private PulseAudio of scripts/test through the in-process bridge: a 48 kHz pipe source
// fed with sox, converted to 16 kHz and encoded; decoded with libFLAC.
#include "pulse.h"

namespace mic_test::pulse {
namespace {

class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (daemon.skip()) GTEST_SKIP() << "no test PulseAudio: run through scripts/test";
    ASSERT_TRUE(daemon.up()) << "scripts/test-services.d/pulse.sh could not start PulseAudio";
    folder = daemon.folder();
  }

  SessionDaemon daemon;
  fs::path folder;
};

// A tone decodes at its length and pitch, with one sound event and one level event per 800 samples.
TEST_F(Pulse, ToneDecodesAtItsLengthAndPitch) {
  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  ASSERT_TRUE(feed(folder, "synth 1 sine 440 vol 0.5"));
  ASSERT_TRUE(recorder.settle(19));
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples.size(), 16000U);
  EXPECT_EQ(decoded.total_samples, 16000U);
  EXPECT_NEAR(tone_frequency(decoded.samples, 16000), 440, 2);
  const auto peak = *std::max_element(decoded.samples.begin(), decoded.samples.end());
  EXPECT_NEAR(peak, 16384, 200);

  EXPECT_EQ(recorder.of("sound").size(), 1U);
  const auto levels = recorder.of("level");
  ASSERT_EQ(levels.size(), 16000U / 800);
  EXPECT_NEAR(levels[10]["rms"].get<double>(), 0.5 / std::sqrt(2.0), 0.005);
  EXPECT_NEAR(levels[10]["peak"].get<double>(), 0.5, 0.005);
}

// Digital silence stays silent through the converter (no dither): levels at 0, no sound event.
TEST_F(Pulse, SilenceStaysAtZero) {
  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  ASSERT_TRUE(feed(folder, "trim 0 0.5"));
  ASSERT_TRUE(recorder.settle(9));
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples.size(), 8000U);
  EXPECT_TRUE(std::all_of(decoded.samples.begin(), decoded.samples.end(), [](auto s) { return s == 0; }));
  EXPECT_TRUE(recorder.of("sound").empty());
  const auto levels = recorder.of("level");
  EXPECT_EQ(levels.size(), 10U);
  for (const auto& level : levels) EXPECT_EQ(level, json::parse(R"({"kind":"level","rms":0.0,"peak":0.0})"));
}

// The connection and converter are kept: a second start on the same source answers prepared; another
// default source is opened afresh and recorded from.
TEST_F(Pulse, SecondStartIsPreparedUnlessTheDefaultChanged) {
  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  EXPECT_EQ(recorder.call("mic_cancel").text, "null");
  const auto again = recorder.start();
  ASSERT_TRUE(again.ok);
  const auto reply = json::parse(again.text);
  EXPECT_EQ(reply["prepared"], true);
  EXPECT_LT(reply["openMs"].get<int>(), 1000);
  EXPECT_EQ(recorder.call("mic_cancel").text, "null");

  const std::string module = pactl(
      folder, "load-module module-pipe-source source_name=wexo_mic2 file=" + (folder / "mic2.fifo").string() +
                  " format=float32le rate=44100 channels=1");
  struct Restore {
    const fs::path& folder;
    std::string module;
    ~Restore() {
      pactl(folder, "set-default-source wexo_mic");
      pactl(folder, "unload-module " + module);
    }
  } restore{folder, module.substr(0, module.find_last_not_of("\n") + 1)};
  pactl(folder, "set-default-source wexo_mic2");
  const auto other = recorder.start();
  ASSERT_TRUE(other.ok) << other.text;
  EXPECT_EQ(json::parse(other.text)["prepared"], false);
  ASSERT_TRUE(feed(folder, "synth 0.5 sine 600 vol 0.5", 44100, "mic2.fifo"));
  ASSERT_TRUE(recorder.settle(9));
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.samples.size(), 8000U);
  EXPECT_NEAR(tone_frequency(decoded.samples, 16000), 600, 3);
}

// A source that goes away ends the recording with deviceLost; mic_stop answers the audio until then.
TEST_F(Pulse, UnloadedSourceEndsTheRecording) {
  std::string module;
  std::string arguments;
  std::istringstream modules(pactl(folder, "list short modules"));
  for (std::string line; std::getline(modules, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (name == "module-pipe-source") {
      module = index;
      std::getline(fields >> std::ws, arguments);
    }
  }
  ASSERT_FALSE(module.empty());
  struct Restore {
    const fs::path& folder;
    std::string arguments;
    ~Restore() {
      pactl(folder, "load-module module-pipe-source " + arguments);
      pactl(folder, "set-default-source wexo_mic");
    }
  } restore{folder, arguments};

  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  ASSERT_TRUE(feed(folder, "synth 0.5 sine 440 vol 0.5"));
  ASSERT_TRUE(recorder.settle(9));
  pactl(folder, "unload-module " + module);
  ASSERT_TRUE(recorder.wait_ended());
  EXPECT_EQ(recorder.of("ended"), std::vector<json>{json::parse(R"({"kind":"ended","why":"deviceLost"})")});
  EXPECT_EQ(json::parse(recorder.start().text)["code"], "busy") << "held until mic_stop";
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_GE(decoded.samples.size(), 7200U);
  EXPECT_LE(decoded.samples.size(), 8000U);
}

// A default source that monitors an output would record what the computer plays: no microphone.
TEST_F(Pulse, MonitorDefaultIsNoMicrophone) {
  struct Restore {
    const fs::path& folder;
    ~Restore() { pactl(folder, "set-default-source wexo_mic"); }
  } restore{folder};
  pactl(folder, "set-default-source wexo_speaker.monitor");
  Recorder recorder;
  const auto started = recorder.start();
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.text, R"({"code":"mic_missing","message":"no microphone was found"})");
  EXPECT_EQ(recorder.call("mic_stop").text,
            R"({"code":"invalid_request","message":"no recording is going on"})");
}

// Audio written as fast as the source takes it, until the recording ends: it holds exactly 305 s and ends
// with "limit". (A server whose client falls behind drops data, so the writer goes on until the end event.)
TEST_F(Pulse, SampleLimitFedFasterThanRealTime) {
  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  Feeder feeder(folder, {"synth", "3000", "sine", "300", "vol", "0.3"});
  ASSERT_TRUE(feeder.started());
  ASSERT_TRUE(recorder.wait_ended(std::chrono::seconds(60))) << recorder.count("level") << " level events";
  EXPECT_EQ(recorder.of("ended"), std::vector<json>{json::parse(R"({"kind":"ended","why":"limit"})")});
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.total_samples, 4'880'000U);
  EXPECT_EQ(decoded.samples.size(), 4'880'000U);
  EXPECT_EQ(recorder.of("level").size(), 4'880'000U / 800);
  EXPECT_EQ(recorder.of("sound").size(), 1U);
}

}  // namespace
}  // namespace mic_test::pulse
