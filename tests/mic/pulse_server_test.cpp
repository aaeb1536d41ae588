// The capture when the sound server is missing, never answers, or dies during a recording. Each test points
// PULSE_SERVER at a server of its own and leaves no live connection behind, so the cases can share a
// process in any order.
#include <sys/socket.h>
#include <sys/un.h>

#include "pulse.h"

namespace mic_test::pulse {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const json REFUSED = json::parse(
    R"({"code":"os_error","message":"the microphone couldn't start","os":{"code":6,"domain":"PulseAudio"}})");
const json TIMED_OUT = json::parse(
    R"({"code":"os_error","message":"the microphone couldn't start","os":{"code":8,"domain":"PulseAudio"}})");

// A failed start holds nothing: no recording, and the next start is not refused as busy.
void expect_nothing_held(Recorder& recorder, const json& start_error) {
  EXPECT_EQ(recorder.call("mic_stop").text,
            R"({"code":"invalid_request","message":"no recording is going on"})");
  EXPECT_EQ(mic::OPEN.load(), 0U);
  EXPECT_EQ(json::parse(recorder.start().text), start_error);
}

// No server: the start fails at once and no server is started.
TEST(PulseServer, NoServer) {
  wexo_test::TempDir dir("wexo-pulse-none");
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "native").string()).c_str(), 1);
  Recorder recorder;
  const auto started_at = Clock::now();
  const auto started = recorder.start();
  EXPECT_LT(seconds_since(started_at), 2.0);
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(json::parse(started.text), REFUSED);
  EXPECT_FALSE(fs::exists(dir.path() / "native")) << "no server was started";
  expect_nothing_held(recorder, REFUSED);
}

// A socket that accepts connections and never answers: the start gives up after 10 s and closes its end.
TEST(PulseServer, SocketThatNeverAnswers) {
  wexo_test::TempDir dir("wexo-pulse-mute");
  const fs::path path = dir.path() / "native";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);

  Recorder recorder;
  const auto started_at = Clock::now();
  const auto started = recorder.start();
  const double took = seconds_since(started_at);
  EXPECT_GE(took, 9.9);
  EXPECT_LT(took, 12.0);
  EXPECT_EQ(json::parse(started.text), TIMED_OUT);

  // The connection the shim made is closed: its peer reads the end of the stream.
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(peer, 0);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(peer, buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the shim's end of the connection is still open";
  close(peer);
  close(listener);
  EXPECT_EQ(recorder.call("mic_stop").text,
            R"({"code":"invalid_request","message":"no recording is going on"})");
}

// A server that takes the connection and then drops it without ever answering: the open ends as the
// connection goes, long before its time limit, and holds nothing.
TEST(PulseServer, AServerThatHangsUpEndsTheOpenAtOnce) {
  wexo_test::TempDir dir("wexo-pulse-hangup");
  const fs::path path = dir.path() / "native";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("PULSE_SERVER", ("unix:" + path.string()).c_str(), 1);
  std::thread server([listener] {
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the client waits for an answer
    close(peer);
  });

  Recorder recorder;
  const auto started_at = Clock::now();
  const auto started = recorder.start();
  const double took = seconds_since(started_at);
  server.join();
  close(listener);
  EXPECT_LT(took, 3.0) << "the open waited past the hang-up";
  const json answer = json::parse(started.text);
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(answer["code"], "os_error");
  EXPECT_NE(answer, TIMED_OUT);
  EXPECT_EQ(recorder.call("mic_stop").text,
            R"({"code":"invalid_request","message":"no recording is going on"})");
  EXPECT_EQ(mic::OPEN.load(), 0U);
}

// The server dies during a recording: deviceLost, and mic_stop answers the audio until then; the next start
// fails at once.
TEST(PulseServer, KilledDaemon) {
  OwnDaemon daemon(44100);
  if (!daemon.up()) {
    if (std::getenv("WEXO_PULSE") == nullptr) GTEST_SKIP() << "pulseaudio could not start here";
    FAIL() << "pulseaudio did not start:\n" << daemon.log();
  }
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  Recorder recorder;
  ASSERT_TRUE(recorder.start().ok);
  ASSERT_TRUE(feed(daemon.folder(), "synth 0.5 sine 1000 vol 0.5", 44100));
  ASSERT_TRUE(recorder.settle(9));
  daemon.kill(SIGKILL);
  ASSERT_TRUE(recorder.wait_ended());
  EXPECT_EQ(recorder.of("ended"), std::vector<json>{json::parse(R"({"kind":"ended","why":"deviceLost"})")});
  const auto decoded = recorder.stop();
  ASSERT_EQ(decoded.error, "");
  EXPECT_GE(decoded.samples.size(), 7200U);
  EXPECT_LE(decoded.samples.size(), 8000U);
  EXPECT_NEAR(tone_frequency(decoded.samples, 16000), 1000, 4);
  const auto started_at = Clock::now();
  EXPECT_EQ(json::parse(recorder.start().text), REFUSED);
  EXPECT_LT(seconds_since(started_at), 2.0);
}

}  // namespace
}  // namespace mic_test::pulse
