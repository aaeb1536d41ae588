// Microphone recording against a private PulseAudio whose 48 kHz pipe source this program feeds in real time
// (10 ms writes, paced by the clock); the commands go through the in-process bridge. Prints:
//   - CPU time of this process per second of audio, the feeding thread left out, against `parec` (10 ms
//     fragments) piped into `sox` writing FLAC, both recording the same source in the same run;
//   - the delay from the first sound written into the source to the page's sound event;
//   - mic_stop of a 60 s recording;
//   - openMs of prepared mic_starts.
// Run by scripts/bench.d/mic.sh, which starts the daemon and sets PULSE_SERVER.
//   usage: mic_bench <daemon folder> [48 kHz float mono speech file] [cpu|sound|stop|open]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/testing/app.h"
#include "shell_app.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int RATE = 48000;
constexpr int CHUNK = RATE / 100;  // 10 ms

double cpu_ms(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_ms(usage);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of a running process in ms, all its threads, from the scheduler's own accounting; negative when
// it cannot be read.
double task_cpu_ms(pid_t pid) {
  if (pid <= 0) return -1;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) {
      total += ns / 1e6;
      any = true;
    }
  }
  return any ? total : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Writes audio into the source's FIFO on a thread of its own: in real time (one 10 ms chunk per 10 ms) or
// as fast as the source takes it. `next` fills each chunk and tells whether it holds sound; the time of the
// first such write is kept. So is the thread's own CPU time, to be left out of the process's.
class Feeder {
 public:
  using Fill = std::function<bool(std::vector<float>& chunk)>;

  Feeder(const std::string& fifo, Fill next, bool real_time) : next_(std::move(next)), real_time_(real_time) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  double cpu_ms() const { return cpu_ms_.load(); }
  // The time just before the first write of a chunk that holds sound.
  std::optional<Clock::time_point> sound_written() {
    std::lock_guard lock(mutex_);
    return sound_written_;
  }

 private:
  void run() {
    const double start_cpu = thread_cpu_ms();
    std::vector<float> chunk(CHUNK);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (running_ && fd_ >= 0) {
      const bool sound = next_(chunk);
      if (real_time_) {
        next.tv_nsec += 10'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
          next.tv_nsec -= 1'000'000'000;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      }
      if (sound) {
        std::lock_guard lock(mutex_);
        if (!sound_written_) sound_written_ = Clock::now();
      }
      const auto* bytes = reinterpret_cast<const char*>(chunk.data());
      std::size_t left = chunk.size() * sizeof(float);
      while (left > 0) {
        const ssize_t n = ::write(fd_, bytes, left);
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
      cpu_ms_ = thread_cpu_ms() - start_cpu;
    }
  }

  Fill next_;
  bool real_time_;
  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<double> cpu_ms_{0};
  std::mutex mutex_;
  std::optional<Clock::time_point> sound_written_;
  std::thread thread_;
};

// Loops over a recording, or a tone under noise when there is none.
Feeder::Fill speech(const std::vector<float>& audio) {
  return [&audio, at = std::size_t{0}, phase = 0.0, seed = 1u](std::vector<float>& chunk) mutable {
    for (float& x : chunk) {
      if (!audio.empty()) {
        x = audio[at++ % audio.size()];
      } else {
        seed = seed * 1664525u + 1013904223u;
        phase += 2 * M_PI * 220 / RATE;
        x = static_cast<float>(0.3 * std::sin(phase) +
                               0.01 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5));
      }
    }
    return true;
  };
}

class Session {
 public:
  Session() {
    auto built = wexo_test::shell_app();
    if (!built) {
      std::fprintf(stderr, "mic_bench: %s\n", built.error().message.c_str());
      std::exit(1);
    }
    app_ = std::move(*built);
    app_->window("main")->on_message([this](const std::string& text) {
      if (text.find(R"("kind":"sound")") != std::string::npos) {
        std::lock_guard lock(mutex_);
        if (!sound_at_) sound_at_ = Clock::now();
      }
      levels_ += text.find(R"("kind":"level")") != std::string::npos ? 1 : 0;
    });
  }

  json start() {
    {
      std::lock_guard lock(mutex_);
      sound_at_.reset();
    }
    levels_ = 0;
    auto r = app_->call("mic_start", json{{"onEvent", "__CHANNEL__:1"}});
    if (!r.ok) {
      std::fprintf(stderr, "mic_bench: mic_start: %s\n", r.text.c_str());
      std::exit(1);
    }
    return json::parse(r.text);
  }
  // The FLAC size, after timing the call.
  std::size_t stop(double& ms) {
    const auto t0 = Clock::now();
    auto r = app_->call("mic_stop");
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r.ok) {
      std::fprintf(stderr, "mic_bench: mic_stop: %s\n", r.text.c_str());
      std::exit(1);
    }
    app_->window("main")->clear_messages();
    return r.text.size();
  }
  void cancel() {
    app_->call("mic_cancel");
    app_->window("main")->clear_messages();
  }
  std::optional<Clock::time_point> sound_at() {
    std::lock_guard lock(mutex_);
    return sound_at_;
  }
  std::size_t levels() const { return levels_.load(); }

 private:
  std::unique_ptr<framework::testing::TestApp> app_;
  std::mutex mutex_;
  std::optional<Clock::time_point> sound_at_;
  std::atomic<std::size_t> levels_{0};
};

// parec (10 ms fragments) | sox writing FLAC at 16 kHz, recording the same source; CPU of both once ended.
// Also a second parec alone, writing nowhere: what the sound server's client library costs at that
// fragment size, whoever records.
class Reference {
 public:
  explicit Reference(const std::string& out) {
    const char* bare[] = {
        "parec",        "-d",    "wexo_mic", "--latency-msec=10", "--format=float32le", "--rate=48000",
        "--channels=1", "--raw", nullptr};
    posix_spawn_file_actions_t none;
    posix_spawn_file_actions_init(&none);
    posix_spawn_file_actions_addopen(&none, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&bare_, "parec", &none, nullptr, const_cast<char**>(bare), environ);
    posix_spawn_file_actions_destroy(&none);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const char* parec[] = {
        "parec",        "-d",    "wexo_mic", "--latency-msec=10", "--format=float32le", "--rate=48000",
        "--channels=1", "--raw", nullptr};
    const char* sox[] = {"sox", "-D", "-t", "raw",       "-r",   "48000", "-e",    "floating-point",
                         "-b",  "32", "-c", "1",         "-",    "-r",    "16000", "-b",
                         "16",  "-c", "1",  out.c_str(), nullptr};
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, pipe_fds[1], 1);
    posix_spawnp(&parec_, "parec", &a, nullptr, const_cast<char**>(parec), environ);
    posix_spawn_file_actions_destroy(&a);
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, pipe_fds[0], 0);
    posix_spawnp(&sox_, "sox", &a, nullptr, const_cast<char**>(sox), environ);
    posix_spawn_file_actions_destroy(&a);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
  // CPU time so far in ms of parec | sox, and of parec alone in `bare_ms`; negative when unreadable.
  double cpu_ms(double& bare_ms) const {
    bare_ms = task_cpu_ms(bare_);
    const double a = task_cpu_ms(parec_), b = task_cpu_ms(sox_);
    return a < 0 || b < 0 ? -1 : a + b;
  }
  // Ends the programs; sox finishes its file.
  void finish() {
    for (pid_t pid : {bare_, parec_}) {
      if (pid > 0) ::kill(pid, SIGINT);
    }
    for (pid_t pid : {bare_, parec_, sox_}) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  }

 private:
  pid_t parec_ = -1, sox_ = -1, bare_ = -1;
};

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mic_bench <daemon folder> [speech file] [cpu|sound|stop|open]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string fifo = folder + "/mic.fifo";
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* section) { return only.empty() || only == section; };
  std::vector<float> audio;
  if (argc > 2 && argv[2][0] != '\0') {
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    audio.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(audio.data()),
            static_cast<std::streamsize>(audio.size() * sizeof(float)));
  }
  Session session;
  session.start();  // the first start builds the connection; the figures are of later ones
  session.cancel();

  if (wanted("cpu")) {
    // CPU per second of audio in the steady state (a window that starts 1 s after the start and ends before
    // the stop), in real time, against parec | sox and parec alone over the same window of the same runs.
    constexpr int RUNS = 5;
    constexpr double SECONDS = 10;
    std::vector<double> ours, reference, bare, whole;
    for (int run = 0; run < RUNS; ++run) {
      Reference other(folder + "/reference.flac");
      const double start_cpu = process_cpu_ms();
      const auto started = Clock::now();
      session.start();
      Feeder feeder(fifo, speech(audio), true);
      sleep_ms(1000);
      const double ours0 = process_cpu_ms() - feeder.cpu_ms();
      double bare0 = 0;
      const double other0 = other.cpu_ms(bare0);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(SECONDS));
      const double ours1 = process_cpu_ms() - feeder.cpu_ms();
      double bare1 = 0;
      const double other1 = other.cpu_ms(bare1);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      feeder.stop();
      sleep_ms(20);
      double stop_ms = 0;
      session.stop(stop_ms);
      const double all_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      whole.push_back((process_cpu_ms() - start_cpu - feeder.cpu_ms()) / all_seconds);
      other.finish();
      ours.push_back((ours1 - ours0) / seconds);
      if (other0 >= 0 && other1 >= 0) reference.push_back((other1 - other0) / seconds);
      if (bare0 >= 0 && bare1 >= 0) bare.push_back((bare1 - bare0) / seconds);
    }
    std::printf(
        "CPU per second of audio (48 kHz source fed in real time, steady state, %d runs of %.0f s, medians): "
        "ours"
        " %.2f ms (goal <= 5 ms), parec | sox writing FLAC %.2f ms; ratio ours/theirs %.2f (goal <= 1); parec"
        " alone writing nowhere %.2f ms; ours with mic_start and mic_stop counted %.2f ms\n",
        RUNS, SECONDS, median(ours), median(reference),
        median(reference) > 0 ? median(ours) / median(reference) : 0.0, median(bare), median(whole));
  }

  if (wanted("sound")) {
    // From the first sound written into the source to the sound event.
    std::vector<double> delays;
    for (int trial = 0; trial < 40; ++trial) {
      std::atomic<bool> loud{false};
      double phase = 0;
      session.start();
      Feeder feeder(
          fifo,
          [&](std::vector<float>& chunk) {
            const bool sound = loud;
            for (float& x : chunk) {
              phase += 2 * M_PI * 440 / RATE;
              x = sound ? static_cast<float>(0.3 * std::sin(phase)) : 0.0F;
            }
            return sound;
          },
          true);
      sleep_ms(300);
      loud = true;
      for (int i = 0; i < 100 && !session.sound_at(); ++i) sleep_ms(5);
      const auto written = feeder.sound_written();
      const auto heard = session.sound_at();
      feeder.stop();
      sleep_ms(50);  // the source takes what is left in the FIFO while the recording still reads it
      session.cancel();
      if (written && heard)
        delays.push_back(std::chrono::duration<double, std::milli>(*heard - *written).count());
    }
    std::printf(
        "sound event after the sound enters the source (%zu trials): median %.1f ms (goal <= 40), p95 %.1f ms"
        " (goal <= 60)\n",
        delays.size(), median(delays), percentile(delays, 0.95));
  }

  if (wanted("stop")) {
    // mic_stop of a 60 s recording: 58 s written at once, then 2 s in real time.
    std::vector<double> stops;
    std::size_t bytes = 0;
    for (int run = 0; run < 5; ++run) {
      session.start();
      {
        Feeder fast(fifo, speech(audio), false);
        while (session.levels() < 58 * 20) sleep_ms(5);
      }
      Feeder feeder(fifo, speech(audio), true);
      while (session.levels() < 60 * 20) sleep_ms(5);
      double ms = 0;
      bytes = session.stop(ms);
      feeder.stop();
      session.start();  // takes what the writer left in the FIFO
      sleep_ms(50);
      session.cancel();
      stops.push_back(ms);
    }
    std::printf(
        "mic_stop of a 60 s recording (%zu bytes of FLAC, 5 runs): median %.2f ms, max %.2f ms (goal <= "
        "15)\n",
        bytes, median(stops), *std::max_element(stops.begin(), stops.end()));
  }

  if (wanted("open")) {
    // openMs of prepared starts.
    std::vector<double> opens;
    int prepared = 0;
    for (int i = 0; i < 21; ++i) {
      const auto reply = session.start();
      prepared += reply["prepared"] == true ? 1 : 0;
      opens.push_back(reply["openMs"].get<double>());
      session.cancel();
    }
    std::printf("prepared mic_start openMs (%d of 21 prepared): median %.0f ms, max %.0f ms (goal <= 15)\n",
                prepared, median(opens), *std::max_element(opens.begin(), opens.end()));
  }

  return 0;
}
