// Window figures: cold start to the client page loaded, small-call round trips from the page, a 25 MiB raw
// reply, and the memory of the UI process (and of it with WebKit's processes) when idle. Prints one JSON
// line. Usage: shell_window [startup-only]
//
// "startup_ms" is from the process's own start (static initialisation), as earlier figures were; "exec_ms"
// is from the exec (window_figures.h).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "commands.h"
#include "context.h"
#include "dispatch.h"
#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "startup.h"
#include "window_figures.h"

namespace {

using namespace wexo_desktop;
using window_figures::Clock;

const auto kStart = Clock::now();

framework::Result<framework::Reply> raw_reply(framework::WindowPtr, RawRequest request) {
  if (!request.value.is_number_unsigned()) return framework::fail(framework::Error("size expected"));
  return framework::Reply::raw(framework::Bytes(request.value.get<std::size_t>(), 0x5a));
}
constexpr Command kRows[] = {command<raw_reply>("test_raw_reply", Mode::Async)};

}  // namespace

int main(int argc, char** argv) {
  const long long exec_ns = window_figures::exec_stamp(argv);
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
        auto r = framework::gtk::call_js(*main, window_figures::kShowsVersion);
        return r && *r == "true";
      },
      std::chrono::seconds(30));
  const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
  const double exec_ms = window_figures::ms_since(exec_ns);
  if (!loaded) return 1;
  framework::gtk::pump_until([] { return false; }, std::chrono::seconds(2));
  const std::string memory = window_figures::memory_json();
  if (startup_only) {
    std::printf("{\"startup_ms\":%.1f,\"exec_ms\":%.1f,%s}\n", startup_ms, exec_ms, memory.c_str());
    return 0;
  }

  auto round_trips = framework::gtk::call_js(*main, window_figures::kRoundTrips, std::chrono::seconds(120));
  auto raw = framework::gtk::call_js(*main, window_figures::kRawReply, std::chrono::seconds(120));
  std::printf("{\"startup_ms\":%.1f,\"exec_ms\":%.1f,%s,\"round_trip_ms\":%s,\"raw_mib_per_s\":%s}\n",
              startup_ms, exec_ms, memory.c_str(), round_trips ? round_trips->c_str() : "null",
              raw ? raw->c_str() : "null");
  return 0;
}
