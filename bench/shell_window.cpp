// Window figures: cold start to the client page loaded, small-call round trips from the page, a 25 MiB raw
// reply, and the UI process's resident memory when idle. Prints one JSON line.
// Usage: shell_window [startup-only]
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (!loaded) return 1;
  framework::gtk::pump_until([] { return false; }, std::chrono::seconds(2));
  const double idle_rss = static_cast<double>(rss_kib()) / 1024.0;
  if (startup_only) {
    std::printf("{\"startup_ms\":%.1f,\"idle_rss_mib\":%.1f}\n", startup_ms, idle_rss);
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
  std::printf("{\"startup_ms\":%.1f,\"idle_rss_mib\":%.1f,\"round_trip_ms\":%s,\"raw_mib_per_s\":%s}\n",
              startup_ms, idle_rss, round_trips ? round_trips->c_str() : "null", raw ? raw->c_str() : "null");
  return 0;
}
