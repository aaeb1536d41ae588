// local_file_read of 25 MiB beside `cat` of the file, save_file of 100 MiB (dialogs scripted) beside
// `dd bs=1M conv=fsync` writing the same bytes into the same folder, local_quick_look against the fake
// previewer, and local_attention when no notice is due. Every call goes through the in-process bridge; the
// figure of each is the median of its warm runs. WEXO_BENCH_SCRATCH names the folder to work in (on the
// disk under test); the session bus must have the fake previewer (scripts/bench.d/read_save.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "core/local_files/attention.h"
#include "framework/testing/app.h"
#include "shell_app.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_BYTES = 25u << 20;
constexpr std::size_t SAVE_BYTES = 100u << 20;

fs::path scratch;

std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(7);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with its output thrown away; its wall time in seconds, or a negative number on failure.
double run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The app with home/Shared shared, made once.
framework::testing::TestApp& app() {
  static auto made = [] {
    auto app = wexo_test::shell_app();
    if (!app) {
      std::fprintf(stderr, "%s\n", app.error().message.c_str());
      std::exit(1);
    }
    const auto shared = (scratch / "home" / "Shared").string();
    (*app)->dialogs().folder = [shared](const framework::FolderPick&) { return shared; };
    (*app)->call("folders_add", {{"request", json::object()}});
    return std::move(*app);
  }();
  return *made;
}

// Times `once` per iteration and reports the median in ms, and MiB/s for `bytes` per run.
template <class F>
void timed(benchmark::State& state, std::size_t bytes, F once) {
  std::vector<double> seconds;
  for (auto _ : state) {
    const double s = once(state);
    if (s < 0) return;
    state.SetIterationTime(s);
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  state.counters["median_ms"] = median * 1000;
  if (bytes) state.counters["mib_per_s"] = static_cast<double>(bytes) / (1 << 20) / median;
}

void BM_FileRead25MiB(benchmark::State& state) {
  write_file(scratch / "home" / "Shared" / "read.bin", random_bytes(READ_BYTES));
  const json payload = {{"request", {{"path", "Shared/read.bin"}, {"maxBytes", READ_BYTES}}}};
  app().call("local_file_read", payload);  // warm
  timed(state, READ_BYTES, [&](benchmark::State& s) {
    const auto start = Clock::now();
    auto reply = app().call("local_file_read", payload);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply.ok || reply.text.size() != READ_BYTES) {
      s.SkipWithError(reply.text.substr(0, 200).c_str());
      return -1.0;
    }
    return elapsed;
  });
}
BENCHMARK(BM_FileRead25MiB)->UseManualTime()->Iterations(41)->Unit(benchmark::kMillisecond);

void BM_Cat25MiB(benchmark::State& state) {
  const auto path = (scratch / "home" / "Shared" / "read.bin").string();
  run({"cat", path});  // warm
  timed(state, READ_BYTES, [&](benchmark::State& s) {
    const double elapsed = run({"cat", path});
    if (elapsed < 0) s.SkipWithError("cat failed");
    return elapsed;
  });
}
BENCHMARK(BM_Cat25MiB)->UseManualTime()->Iterations(41)->Unit(benchmark::kMillisecond);

// save_file and dd take turns, each writing a new file into the same folder (as a download usually is;
// replacing a file adds freeing its blocks), so both meet the disk in the same state; the file is removed
// and the disk synced before every run, outside the time. The time is save_file's; dd's median and the ratio
// are counters.
void BM_SaveFile100MiBBesideDd(benchmark::State& state) {
  const auto bytes = random_bytes(SAVE_BYTES);
  const auto source = (scratch / "dd-source.bin").string();
  write_file(source, bytes);
  const auto saved = (scratch / "Downloads" / "saved.bin").string();
  const auto copied = (scratch / "Downloads" / "dd.bin").string();
  app().dialogs().save = [saved](const framework::SavePick&) { return saved; };
  framework::testing::CallOptions options;
  options.headers = {{"x-wexo-file-name", "saved.bin"}};
  std::vector<double> dd;
  auto run_dd = [&] {
    ::sync();
    const double elapsed = run({"dd", "if=" + source, "of=" + copied, "bs=1M", "conv=fsync"});
    fs::remove(copied);
    dd.push_back(elapsed);
    return elapsed >= 0;
  };
  bool dd_first = false;
  timed(state, SAVE_BYTES, [&](benchmark::State& s) {
    dd_first = !dd_first;
    if (dd_first && !run_dd()) {
      s.SkipWithError("dd failed");
      return -1.0;
    }
    framework::Bytes body(bytes.begin(), bytes.end());
    ::sync();
    const auto start = Clock::now();
    auto reply = app().call_raw("save_file", std::move(body), options);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(saved);
    if (!reply.ok) {
      s.SkipWithError(reply.text.c_str());
      return -1.0;
    }
    if (!dd_first && !run_dd()) {
      s.SkipWithError("dd failed");
      return -1.0;
    }
    return elapsed;
  });
  if (dd.empty()) return;
  std::sort(dd.begin(), dd.end());
  state.counters["dd_median_ms"] = dd[dd.size() / 2] * 1000;
}
BENCHMARK(BM_SaveFile100MiBBesideDd)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_QuickLook(benchmark::State& state) {
  write_file(scratch / "home" / "Shared" / "look.txt", "look");
  const json payload = {{"request", {{"paths", {"Shared/look.txt"}}}}};
  timed(state, 0, [&](benchmark::State& s) {
    const auto start = Clock::now();
    auto reply = app().call("local_quick_look", payload);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply.ok) {
      s.SkipWithError(reply.text.c_str());
      return -1.0;
    }
    return elapsed;
  });
}
BENCHMARK(BM_QuickLook)->UseManualTime()->Iterations(201)->Unit(benchmark::kMillisecond);

void BM_AttentionNoNotice(benchmark::State& state) {
  const json payload = {{"request", {{"waiting", true}}}};
  app().call("local_attention", payload);  // the waiting period's one notice
  timed(state, 0, [&](benchmark::State& s) {
    const auto start = Clock::now();
    auto reply = app().call("local_attention", payload);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!reply.ok) {
      s.SkipWithError(reply.text.c_str());
      return -1.0;
    }
    return elapsed;
  });
}
BENCHMARK(BM_AttentionNoNotice)->UseManualTime()->Iterations(201)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("WEXO_BENCH_SCRATCH");
  if (!dir) {
    std::fprintf(stderr, "read_save_bench: set WEXO_BENCH_SCRATCH to a folder to work in\n");
    return 2;
  }
  scratch = dir;
  for (const char* sub : {"home/Shared", "Downloads", "data", "config", "cache", "state"})
    fs::create_directories(scratch / sub);
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
