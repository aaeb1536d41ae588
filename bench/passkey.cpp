// Passkey requests: reading and checking a typical and a maximal passkey_get request on one core, and a
// passkey_get round trip in process with the fake shim answering at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/bridge.h"
#include "fake_shim.h"
#include "native/src/passkey/mod.h"
#include "native/src/util.h"
#include "shell_app.h"

namespace {

namespace passkey = wexo_desktop_native::passkey;
using nlohmann::json;

// Built from fixed bytes once at load, so every iteration reads the same challenge and PRF salt.
const std::string CHALLENGE = wexo_desktop_native::util::b64url(std::string(32, 'c'));
const std::string SALT = wexo_desktop_native::util::b64url(std::string(32, 's'));

// Two allowed credentials with 32-byte ids and two transports each, plus a PRF salt: the request a
// page usually sends.
json typical() {
  json ids = json::array();
  for (int i = 0; i < 2; ++i)
    ids.push_back({{"id", wexo_desktop_native::util::b64url(std::string(32, static_cast<char>('a' + i)))},
                   {"type", "public-key"},
                   {"transports", {"internal", "hybrid"}}});
  return {{"options",
           {{"challenge", CHALLENGE},
            {"rpId", "wexo.example"},
            {"timeout", 60000u},
            {"userVerification", "required"},
            {"allowCredentials", ids}}},
          {"prfSalt", SALT}};
}

// Starts from the typical request and swaps in 100 credentials of 1023 bytes each; the byte value
// is the index, so no two ids match.
json maximal() {
  json request = typical();
  json ids = json::array();
  for (int i = 0; i < 100; ++i)
    ids.push_back({{"id", wexo_desktop_native::util::b64url(std::string(1023, static_cast<char>(i)))},
                   {"type", "public-key"}});
  request["options"]["allowCredentials"] = ids;
  return request;
}

void read_and_check(benchmark::State& state, const json& request) {
  // Parsed once, outside the timed loop, so only reading and checking the request are measured.
  const auto origin =
      MUST(wexo_desktop_native::origin::FrameOrigin::from_frame_url("wexo://localhost/index.html"));
  for (auto _ : state) {
    auto read = wexo_desktop::core::bridge::parse_request<passkey::PasskeyGetRequest>("passkey_get", request);
    auto checked = passkey::check_get(origin, *read);
    benchmark::DoNotOptimize(checked);
  }
  // kIsRate divides the iteration count by the elapsed time, giving requests per second.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadCheckTypical(benchmark::State& state) {
  read_and_check(state, typical());
}
BENCHMARK(BM_ReadCheckTypical)->MinTime(1.0);

void BM_ReadCheckMaximal(benchmark::State& state) {
  read_and_check(state, maximal());
}
BENCHMARK(BM_ReadCheckMaximal)->MinTime(1.0);

void BM_PasskeyGetRoundTrip(benchmark::State& state) {
  auto app = wexo_test::shell_app();
  if (!app) {
    state.SkipWithError(app.error().message.c_str());
    return;
  }
  auto shared = (*app)->app();
  // Jobs the fake shim schedules run on the app's main thread, as replies from a real platform
  // call would.
  wexo_test::FakeShim fake([shared](std::function<void()> job) { shared->run_on_main(std::move(job)); });
  const json answer = {{"credentialId", wexo_desktop_native::util::b64url(std::string(32, 'a'))},
                       {"clientData", R"({"type":"webauthn.get","challenge":"{challenge}","origin":"x"})"},
                       {"authenticatorData", "AAAA"},
                       {"signature", "BBBB"},
                       {"prfFirst", SALT}};
  const json payload = {{"request", typical()}};
  std::vector<double> ms;
  for (auto _ : state) {
    // One answer is queued per call with timing paused, so queueing it is not part of the round
    // trip.
    state.PauseTiming();
    fake.add(answer);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto reply = (*app)->call("passkey_get", payload);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reply.ok) {
      state.SkipWithError(reply.text.c_str());
      return;
    }
    // With UseManualTime the reported time is this steady_clock span of the call alone.
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // The upper middle sample: with 2000 iterations this is ms[1000].
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
// A fixed 2000 round trips, reported in milliseconds.
BENCHMARK(BM_PasskeyGetRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
