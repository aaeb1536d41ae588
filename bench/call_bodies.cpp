// Peak memory of the UI process around one large call body, in the real window with the client page. Each
// case runs in a fresh process, as the peak (VmHWM) only grows. Prints one JSON line.
// Usage: call_bodies refused|over_limit|admitted [MiB, default 256]
//   refused     a fetch to ipc:// from the app page around the page bridge: refused before its body is read
//   over_limit  through the page bridge, raw bytes over the command's limit: never read, and the
//               command gets the body cut
//   admitted    through the page bridge to a command that takes the raw body: read once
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
#include "window_figures.h"

namespace {

using namespace wexo_desktop;

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

nlohmann::json body_size(RawBody body) {
  return body.bytes.size();
}
constexpr Command kRows[] = {
    command<body_size>("test_body_size", Mode::Async, {.raw = std::size_t{1} << 30})};

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "refused";
  const long mib = argc > 2 ? std::stol(argv[2]) : 256;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  static const Dispatcher dispatcher({std::span<const Command>(kRows)});
  auto context = context_on_own_thread();
  context.access.commands.emplace_back("test_body_size");
  framework::Builder builder;
  configure(builder, context);
  builder.invoke_handler([](framework::Invoke& call) { return dispatcher(call) || invoke_handler(call); });
  builder.body_limits([](std::string_view name) {
    return name == "test_body_size" ? dispatcher.body_limits(name) : body_limits(name);
  });
  auto app = framework::gtk::build(builder, std::move(context));
  if (!app || !(*app)->start()) return 1;
  auto main = (*app)->window("main");
  const bool loaded = framework::gtk::pump_until(
      [&] {
        auto r = framework::gtk::call_js(*main, window_figures::kShowsVersion);
        return r && *r == "true";
      },
      std::chrono::seconds(30));
  if (!loaded) return 1;
  const std::string make = "const body = new Uint8Array(" + std::to_string(mib) + " << 20).fill(7);";
  std::string call;
  if (which == "refused") {
    call = make +
           "const r = await fetch('ipc://localhost/window_zoom', {method: 'POST', body}); return r.status;";
  } else if (which == "over_limit") {
    call = make + "return await window.__ipc.invoke('window_zoom', body);";
  } else {
    call = make + "return await window.__ipc.invoke('test_body_size', body);";
  }
  const long before = peak_kib();
  auto answer = framework::gtk::call_js(*main, call, std::chrono::seconds(120));
  const long after = peak_kib();
  std::printf(
      "{\"case\":\"%s\",\"body_mib\":%ld,\"answer\":%s,\"peak_before_mib\":%.1f,\"peak_rise_mib\":%.1f}\n",
      which.c_str(), mib, answer ? answer->c_str() : "null", static_cast<double>(before) / 1024,
      static_cast<double>(after - before) / 1024);
  return answer ? 0 : 1;
}
