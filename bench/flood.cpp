// A flood of calls in the real window: 2,000 slow calls (each holding a blocking thread for 50 ms) and
// 20,000 quick ones (a task each) made at once, and for comparison ordinary loads of each alone. Prints one
// JSON line: wall times, the process's threads before, at the peak (sampled every 2 ms) and 15 s after.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "commands.h"
#include "context.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "startup.h"
#include "window_figures.h"

namespace {

using namespace wexo_desktop;

framework::Result<framework::Reply> slow(framework::AppPtr app, RawRequest) {
  try {
    app->runtime().spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }).get();
  } catch (const std::exception&) {
    return framework::fail(framework::Error("the work did not run"));
  }
  return framework::Reply::null();
}
framework::Reply quick(framework::WindowPtr) {
  return framework::Reply::null();
}
constexpr Command kRows[] = {command<slow>("bench_slow", Mode::Async),
                             command<quick>("bench_quick", Mode::Async)};

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Page script: makes `slow` and `quick` calls at once and answers the milliseconds until all are answered
// and how many failed.
std::string calls(int slow, int quick) {
  return "const t0 = performance.now(), all = [];"
         " for (let i = 0; i < " +
         std::to_string(slow) +
         "; i++) all.push(window.__ipc.invoke('bench_slow', {request: null}));"
         " for (let i = 0; i < " +
         std::to_string(quick) +
         "; i++) all.push(window.__ipc.invoke('bench_quick', {}));"
         " const r = await Promise.allSettled(all);"
         " return {ms: Math.round(performance.now() - t0),"
         " failed: r.filter((x) => x.status !== 'fulfilled').length};";
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  static const Dispatcher dispatcher({std::span<const Command>(kRows)});
  auto context = context_on_own_thread();
  for (const auto& row : kRows) context.access.commands.emplace_back(row.name);
  framework::Builder builder;
  configure(builder, context);
  builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
  auto app = framework::gtk::build(builder, std::move(context));
  if (!app || !(*app)->start()) return 1;
  auto main = (*app)->window("main");
  bool loaded = framework::gtk::pump_until(
      [&] {
        auto r = framework::gtk::call_js(*main, window_figures::kShowsVersion);
        return r && *r == "true";
      },
      std::chrono::seconds(30));
  if (!loaded) return 1;
  framework::gtk::pump_until([] { return false; }, std::chrono::seconds(2));

  auto run = [&](int slow, int quick) {
    auto r = framework::gtk::call_js(*main, calls(slow, quick), std::chrono::seconds(600));
    return r ? *r : std::string("null");
  };
  const std::string ordinary_slow = run(20, 0);
  const std::string ordinary_quick = run(0, 200);

  const int before = threads();
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      const int now = threads();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string flood = run(2000, 20000);
  sampling = false;
  sampler.join();
  framework::gtk::pump_until([] { return false; }, std::chrono::seconds(15));
  std::printf(
      "{\"ordinary_20_slow\":%s,\"ordinary_200_quick\":%s,\"flood\":%s,\"threads_before\":%d,"
      "\"threads_peak\":%d,\"threads_15s_after\":%d}\n",
      ordinary_slow.c_str(), ordinary_quick.c_str(), flood.c_str(), before, peak.load(), threads());
  return 0;
}
