// The microphone suites against a real PulseAudio: the daemon scripts/test starts (tests/services/
// pulse_daemon.sh), daemons of a test's own, feeding a daemon's FIFO with sox, and a recording made through
// the in-process bridge with its channel messages.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_capture.h"
#include "shell_app.h"
#include "support.h"
#include "temp_dir.h"

extern char** environ;

namespace mic_test::pulse {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a shell command; true when it exits with 0.
inline bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A shell command's standard output.
inline std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes sox's synthesised audio (`effects`, such as "synth 1 sine 440 vol 0.5") into a daemon's FIFO, as
// 32-bit float mono at `rate`. Returns once sox has written all of it.
inline bool feed(const fs::path& folder, const std::string& effects, int rate = 48000,
                 const std::string& fifo = "mic.fifo") {
  return run("sox -n -r " + std::to_string(rate) + " -c 1 -e floating-point -b 32 -t raw " +
             quoted((folder / fifo).string()) + " " + effects);
}

// sox writing synthesised audio into a daemon's FIFO in the background. When dropped, sox is stopped and
// what it left in the FIFO is read out: the pipe source reads nothing while no stream records from it, so
// the audio would otherwise reach the next recording.
class Feeder {
 public:
  Feeder(const fs::path& folder, const std::vector<std::string>& effects, int rate = 48000)
      : fifo_((folder / "mic.fifo").string()) {
    std::vector<std::string> args = {
        "sox", "-n",  "-r", std::to_string(rate), "-c", "1", "-e", "floating-point", "-b", "32",
        "-t",  "raw", fifo_};
    args.insert(args.end(), effects.begin(), effects.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "sox", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Feeder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  std::string fifo_;
  pid_t pid_ = -1;
};

inline std::string pactl(const fs::path& folder, const std::string& arguments) {
  return output("PULSE_SERVER=" + quoted("unix:" + (folder / "native").string()) + " pactl " + arguments +
                " 2>&1");
}

// The test session's daemon: its folder. Skips outside scripts/test; fails when scripts/test could not
// start it. Test processes take turns with it (a lock held while the object lives).
class SessionDaemon {
 public:
  SessionDaemon() {
    const char* up = std::getenv("WEXO_PULSE");
    if (up == nullptr) {
      skip_ = true;
      return;
    }
    up_ = std::string(up) == "1";
    const char* dir = std::getenv("WEXO_PULSE_DIR");
    if (!up_ || dir == nullptr) return;
    folder_ = dir;
    lock_ = ::open((folder_ / "tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
  }
  ~SessionDaemon() {
    if (lock_ >= 0) ::close(lock_);
  }
  SessionDaemon(const SessionDaemon&) = delete;
  SessionDaemon& operator=(const SessionDaemon&) = delete;

  bool skip() const { return skip_; }
  bool up() const { return up_ && lock_ >= 0; }
  const fs::path& folder() const { return folder_; }

 private:
  bool skip_ = false;
  bool up_ = false;
  fs::path folder_;
  int lock_ = -1;
};

// A daemon of the test's own, in a scratch folder, stopped (or killed) by the test or when dropped.
class OwnDaemon {
 public:
  explicit OwnDaemon(int rate) {
    const std::string script = WEXO_SOURCE_DIR "/tests/services/pulse_daemon.sh";
    const std::string folder = dir_.path().string();
    const std::string rate_text = std::to_string(rate);
    const char* argv[] = {"bash", script.c_str(), folder.c_str(), rate_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "bash", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    for (int i = 0; i < 100 && !up_; ++i) {
      up_ = fs::exists(dir_.path() / "mic.fifo") &&
            run("PULSE_SERVER=" + quoted(server()) + " pactl info >/dev/null 2>&1");
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~OwnDaemon() { kill(SIGTERM); }
  OwnDaemon(const OwnDaemon&) = delete;
  OwnDaemon& operator=(const OwnDaemon&) = delete;

  bool up() const { return up_; }
  // The daemon's own log, for failure messages.
  std::string log() const { return wexo_test::read_text(dir_.path() / "log"); }
  std::string server() const { return "unix:" + (dir_.path() / "native").string(); }
  const fs::path& folder() const { return dir_.path(); }
  // The daemon's process (the script execs it), for signals that pause it.
  pid_t pid() const { return pid_; }
  // Ends the daemon with this signal and waits for it.
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  wexo_test::TempDir dir_{"wexo-pulse"};
  pid_t pid_ = -1;
  bool up_ = false;
};

// One recording through the in-process bridge: the app, its calls and the messages of channel 7, collected
// as the window receives them.
class Recorder {
 public:
  Recorder() {
    auto built = wexo_test::shell_app();
    if (!built) ADD_FAILURE() << built.error().message;
    if (!built) return;
    app_ = std::move(*built);
    app_->window("main")->on_message([this](const std::string& text) {
      auto m = json::parse(text);
      if (m.value("kind", "") != "channel" || m.value("id", 0) != 7) return;
      std::lock_guard lock(mutex_);
      ++counts_[m["message"].value("kind", "")];
      messages_.push_back(std::move(m["message"]));
    });
  }
  ~Recorder() {
    if (!app_) return;
    app_->call("mic_cancel");
    app_->window("main")->on_message(nullptr);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  framework::testing::CallResult start() {
    return app_->call("mic_start", json{{"onEvent", "__CHANNEL__:7"}});
  }
  framework::testing::CallResult call(const std::string& command) { return app_->call(command); }
  // The FLAC file of mic_stop, decoded; an error text in `error` when the call or the decoding failed.
  flac_test::Decoded stop() {
    auto stopped = app_->call("mic_stop");
    if (!stopped.ok || !stopped.raw) {
      flac_test::Decoded failed;
      failed.error = "mic_stop: " + stopped.text;
      return failed;
    }
    return flac_test::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(stopped.text.data()), stopped.text.size()));
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }
  std::vector<json> of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& m : messages_)
      if (m["kind"] == kind) out.push_back(m);
    return out;
  }
  // Waits for at least `levels` level events, then until no message has come for 150 ms. False when the
  // levels did not come within `limit`.
  bool settle(std::size_t levels, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (!eventually([&] { return count("level") >= levels; }, limit)) return false;
    std::size_t seen = count();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::size_t now = count();
      if (now == seen) return true;
      seen = now;
    }
  }
  // Waits for the recording's end event.
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return eventually([&] { return count("ended") > 0; }, limit);
  }

 private:
  std::unique_ptr<framework::testing::TestApp> app_;
  std::mutex mutex_;
  std::vector<json> messages_;
  std::map<std::string, std::size_t> counts_;
};

// Sign changes per second over the middle of the samples: twice the frequency of a pure tone.
inline double tone_frequency(const std::vector<std::int32_t>& samples, double rate) {
  const std::size_t from = samples.size() / 8, to = samples.size() - samples.size() / 8;
  std::size_t changes = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++changes;
  return static_cast<double>(changes) / 2 / (static_cast<double>(to - from - 1) / rate);
}

}  // namespace mic_test::pulse
