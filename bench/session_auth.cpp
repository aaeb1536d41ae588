// Request proofs: app_session_auth against the real Secret Service (keyring round trips included), and the
// raw ES256 signing rate on one core. scripts/bench.d/session.sh runs it inside its own private session bus
// and keyring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "framework/testing/app.h"
#include "native/src/bridge.h"
#include "native/src/session/ecdsa.h"
#include "native/src/session/mod.h"
#include "startup.h"

namespace {

namespace native = wexo_desktop_native;
using Clock = std::chrono::steady_clock;

// The caller as the dispatcher hands it over: the page's address, checked.
native::origin::FrameOrigin page() {
  return *native::origin::FrameOrigin::from_frame_url("wexo://localhost/index.html");
}

const std::string TOKEN(43, 'b');
const nlohmann::json REQUEST = {{"method", "POST"},
                                {"url", "https://chat.wexo.example/api/v1/messages?thread=42"},
                                {"bodyHash", "Iw2DWNyOiJC0xY3utikS7i8gNXrpKlzIYbmOaP4xrLU"}};

// A signed-in session in the keyring the benchmark runs against.
bool sign_in(benchmark::State& state) {
  if (!native::session::clear() || !native::session::device_key() || !native::session::store(TOKEN)) {
    state.SkipWithError("no usable Secret Service on the session bus");
    return false;
  }
  return true;
}

// Median and 99th percentile of the recorded latencies, as counters in milliseconds.
void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Times each call (the function returns an error text, or nullopt when the call succeeded) and reports the
// median and 99th percentile.
template <class Call>
void time_calls(benchmark::State& state, Call call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::optional<std::string> failed = call();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
  }
  report(state, ms);
}

// The app with its commands, called as a page calls it; nullptr (the benchmark skipped) when it cannot start.
std::unique_ptr<framework::testing::TestApp> make_app(benchmark::State& state) {
  auto context = wexo_desktop::generated_context();
  framework::Builder builder;
  wexo_desktop::configure(builder, context);
  auto app = framework::testing::TestApp::create(builder, std::move(context));
  if (!app) {
    state.SkipWithError(app.error().message.c_str());
    return nullptr;
  }
  return std::move(*app);
}

// A native call's failure text, or nullopt.
template <class Reply>
std::optional<std::string> native_failure(const Reply& reply) {
  return reply ? std::nullopt : std::optional<std::string>(reply.error().message);
}

// A command's failure text, or nullopt.
std::optional<std::string> command_failure(const framework::testing::CallResult& reply) {
  return reply.ok ? std::nullopt : std::optional<std::string>(reply.text);
}

// The native side of the command: origin check, request reader, token and key lookups, signing.
void BM_SessionAuthNative(benchmark::State& state) {
  if (!sign_in(state)) return;
  time_calls(state, [] {
    return native_failure(native::bridge::app_session_auth(page(), REQUEST));
  });
}
BENCHMARK(BM_SessionAuthNative)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// The whole command as a page calls it: access list, dispatcher, runtime task, reply.
void BM_SessionAuthCommand(benchmark::State& state) {
  if (!sign_in(state)) return;
  auto app = make_app(state);
  if (!app) return;
  const nlohmann::json payload = {{"request", REQUEST}};
  time_calls(state, [&] { return command_failure(app->call("app_session_auth", payload)); });
}
BENCHMARK(BM_SessionAuthCommand)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// app_connect_begin: random bytes, the device key's lookup in the keyring, challenge and tag; natively and as
// the whole command.
void BM_ConnectBeginNative(benchmark::State& state) {
  if (!sign_in(state)) return;
  time_calls(state,
             [] { return native_failure(native::bridge::app_connect_begin(page())); });
}
BENCHMARK(BM_ConnectBeginNative)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_ConnectBeginCommand(benchmark::State& state) {
  if (!sign_in(state)) return;
  auto app = make_app(state);
  if (!app) return;
  time_calls(state, [&] { return command_failure(app->call("app_connect_begin")); });
}
BENCHMARK(BM_ConnectBeginCommand)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// ES256 over a signing input of a typical proof's size, with the key in memory: DER signature and its
// conversion to the raw form.
void BM_Es256Sign(benchmark::State& state) {
  auto key = native::session::ecdsa::SigningKey::generate();
  if (!key) {
    state.SkipWithError("no key");
    return;
  }
  const std::string input(300, 'e');
  const std::span message(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  for (auto _ : state) {
    auto der = key->sign_der(message);
    auto raw = der ? native::session::der_to_raw(*der) : std::nullopt;
    benchmark::DoNotOptimize(raw);
  }
  state.counters["signatures_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Es256Sign)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
