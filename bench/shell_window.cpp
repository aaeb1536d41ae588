// Window figures: cold start to the client page loaded, small-call round trips from the page, a 25 MiB raw
// reply, and the memory of the UI process (and of it with WebKit's processes) when idle. Prints one JSON
// line. Usage: shell_window [startup-only]
//
// The program execs itself once, so the start figure can also be taken from the exec: the first image
// notes the clock in SHELL_WINDOW_EXEC_NS just before it. "startup_ms" is from the process's own start
// (static initialisation), as earlier figures were; "exec_ms" is from the exec.
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "commands.h"
#include "context.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "startup.h"

namespace {

using namespace wexo_desktop;
using Clock = std::chrono::steady_clock;

const auto kStart = Clock::now();

framework::Result<framework::Reply> raw_reply(framework::WindowPtr, RawRequest request) {
  if (!request.value.is_number_unsigned()) return framework::fail(framework::Error("size expected"));
  return framework::Reply::raw(framework::Bytes(request.value.get<std::size_t>(), 0x5a));
}
constexpr Command kRows[] = {command<raw_reply>("test_raw_reply", Mode::Async)};

constexpr const char* kExecStamp = "SHELL_WINDOW_EXEC_NS";

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

// Resident and proportional set sizes of one process.
Memory memory_of(const std::string& pid) {
  Memory m;
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Rss:")) m.rss_kib = std::stol(line.substr(4));
    if (line.starts_with("Pss:")) m.pss_kib = std::stol(line.substr(4));
  }
  return m;
}

// This process and its children (WebKit's web and network processes), added up.
Memory memory_with_children() {
  Memory total = memory_of("self");
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  while (proc) {
    dirent* entry = readdir(proc);
    if (!entry) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string state, parent;
    std::istringstream fields(text.substr(close + 1));
    fields >> state >> parent;
    if (parent != self) continue;
    const Memory child = memory_of(pid);
    total.rss_kib += child.rss_kib;
    total.pss_kib += child.pss_kib;
  }
  if (proc) closedir(proc);
  return total;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kExecStamp)) {
    setenv(kExecStamp, std::to_string(now_ns()).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("exec");
    return 1;
  }
  const long long exec_ns = std::atoll(std::getenv(kExecStamp));
  const bool startup_only = argc > 1 && std::string(argv[1]) == "startup-only";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  static const Dispatcher dispatcher({std::span<const Command>(kRows)});
  auto context = context_on_own_thread();
  context.access.commands.emplace_back("test_raw_reply");
  framework::Builder builder;
  configure(builder, context);
  builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
  auto app = framework::gtk::build(builder, std::move(context));
  if (!app || !(*app)->start()) return 1;
  auto main = (*app)->window("main");
  // Loaded: the stand-in client has shown the version it asked the shell for.
  bool loaded = framework::gtk::pump_until(
      [&] {
        auto r = framework::gtk::call_js(*main,
                                         "const v = document.getElementById('version');"
                                         " return !!v && v.textContent.includes('0.2.7');");
        return r && *r == "true";
      },
      std::chrono::seconds(30));
  const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
  const double exec_ms = static_cast<double>(now_ns() - exec_ns) / 1e6;
  if (!loaded) return 1;
  framework::gtk::pump_until([] { return false; }, std::chrono::seconds(2));
  const Memory ui = memory_of("self");
  const Memory all = memory_with_children();
  char memory[200];
  std::snprintf(
      memory, sizeof memory,
      "\"idle_rss_mib\":%.1f,\"idle_pss_mib\":%.1f,\"idle_all_rss_mib\":%.1f,\"idle_all_pss_mib\":%.1f",
      mib(ui.rss_kib), mib(ui.pss_kib), mib(all.rss_kib), mib(all.pss_kib));
  if (startup_only) {
    std::printf("{\"startup_ms\":%.1f,\"exec_ms\":%.1f,%s}\n", startup_ms, exec_ms, memory);
    return 0;
  }

  auto round_trips = framework::gtk::call_js(*main, R"(
    // The page's clock is coarse (1 ms), so time batches of 20 calls and take each batch's mean.
    const times = [];
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      for (let k = 0; k < 20; k++) await window.__ipc.invoke('window_zoom');
      times.push((performance.now() - t) / 20);
    }
    times.sort((a, b) => a - b);
    return {median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)]};
  )",
                                             std::chrono::seconds(120));
  auto raw = framework::gtk::call_js(*main, R"(
    const size = 25 * 1024 * 1024, rates = [];
    for (let i = 0; i < 7; i++) {
      const t = performance.now();
      const buf = await window.__ipc.invoke('test_raw_reply', {request: size});
      const ms = performance.now() - t;
      if (buf.byteLength !== size) throw new Error('short reply');
      rates.push(size / 1048576 / (ms / 1000));
    }
    rates.sort((a, b) => a - b);
    return rates[rates.length >> 1];
  )",
                                     std::chrono::seconds(120));
  std::printf("{\"startup_ms\":%.1f,\"exec_ms\":%.1f,%s,\"round_trip_ms\":%s,\"raw_mib_per_s\":%s}\n",
              startup_ms, exec_ms, memory, round_trips ? round_trips->c_str() : "null",
              raw ? raw->c_str() : "null");
  return 0;
}
