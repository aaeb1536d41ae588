// URL parsing speed on one core: short URLs of the kinds the shell meets, parsed one after another.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "framework/url/url.h"

namespace {

// Sixteen inputs mixing schemes, user info, ports, IPv4 and IPv6 hosts, dot segments, queries,
// fragments and opaque paths, so that each timed pass exercises many branches of the parser.
constexpr std::array<std::string_view, 16> SHORT_URLS = {
    "https://example.com/",
    "https://chat.wexo.example/c/42",
    "wexo://localhost/index.html",
    "wexo://localhost/assets/app.js?v=3",
    "wexo-python://localhost/",
    "http://a.b.c/d/e/f?g=1#h",
    "https://user:pw@host.example:8443/p",
    "https://download.wexo.example/mac/latest.json",
    "http://192.168.0.1:8080/admin",
    "http://[::1]/x",
    "about:blank",
    "data:text/plain,hi",
    "https://EXAMPLE.org/a/../b/./c",
    "file:///home/user/notes.txt",
    "ws://localhost:9000/socket",
    "mailto:someone@wexo.example",
};

void BM_ParseShortUrls(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : SHORT_URLS) {
      auto url = framework::url::parse(input);
      // DoNotOptimize keeps the parse result observable, so the compiler cannot drop the call as
      // dead code.
      benchmark::DoNotOptimize(url);
    }
  }
  // Each iteration parses all sixteen URLs, so the items count is URLs: 1000 iterations report
  // 16000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(SHORT_URLS.size()));
}
BENCHMARK(BM_ParseShortUrls);

void BM_ParseRelativeUrls(benchmark::State& state) {
  // The base is parsed once, outside the timed loop, so only resolution against it is measured.
  const auto base = framework::url::parse("wexo://localhost/app/index.html");
  constexpr std::array<std::string_view, 4> relative = {"main.js", "../img/logo.png", "?x=1", "#top"};
  for (auto _ : state) {
    for (std::string_view input : relative) {
      auto url = framework::url::parse(input, &*base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(relative.size()));
}
BENCHMARK(BM_ParseRelativeUrls);

void BM_ParseAndSerialise(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view input : SHORT_URLS) {
      // Serialising back to href is timed together with the parse, so the gap to BM_ParseShortUrls
      // is the serialisation cost.
      auto href = framework::url::parse(input)->href();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(SHORT_URLS.size()));
}
BENCHMARK(BM_ParseAndSerialise);

void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    auto url = framework::url::parse("https://b\xC3\xBC\x63her.example/");
    benchmark::DoNotOptimize(url);
  }
  // One URL per iteration, so the items equal the iterations.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseInternationalHost);

}  // namespace

BENCHMARK_MAIN();
