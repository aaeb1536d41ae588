// libFuzzer target for the URL parser. Checks: no crash or sanitizer report; a URL that parses serialises
// to printable ASCII, and that serialisation parses back to the same URL.
//
// The first byte picks the mode: even parses the rest as an absolute URL, odd parses it against one of a
// few fixed bases, so relative resolution is reached without the fuzzer having to build a base.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "framework/url/url.h"
#include "tests/url/round_trip.h"

namespace {

constexpr std::array<std::string_view, 10> BASES = {
    "http://example.org/foo/bar",
    "https://user:pass@example.org:8443/a/b?q#f",
    "sc://ho/pa",
    "sc:sd",
    "sc:/pa/pa",
    "file:///C:/dir/file",
    "file://host/share/file",
    "wexo://localhost/app/index.html",
    "about:blank",
    "sc:/..//p",
};

[[noreturn]] void fault(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "URL fault: %.*s\ninput: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void check(std::string_view input, const framework::url::Url* base) {
  const auto url = framework::url::parse(input, base);
  if (!url) return;
  const std::string href = url->href();
  for (char c : href)
    if (c < 0x20 || c > 0x7e) fault("serialisation is not printable ASCII: " + href, input);
  if (const std::string error = url_testing::round_trip_error(input, base); !error.empty())
    fault(error, input);
  // Every getter runs under the sanitizers too.
  const std::string parts = url->origin() + url->protocol() + url->username() + url->password() +
                            url->host() + url->hostname() + url->port() + url->pathname() + url->search() +
                            url->hash();
  if (url->protocol() != std::string(url->scheme()) + ":") fault("protocol differs from the scheme", input);
  if (!url->hash().empty() && !href.ends_with(url->hash())) fault("hash is not the end of href", input);
  static volatile std::size_t sink = 0;
  sink = sink + parts.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    check(input, nullptr);
    return 0;
  }
  static const auto bases = [] {
    std::array<std::optional<framework::url::Url>, BASES.size()> parsed;
    for (std::size_t i = 0; i < BASES.size(); ++i) parsed[i] = framework::url::parse(BASES[i]);
    return parsed;
  }();
  const auto& base = bases[(data[0] >> 1) % bases.size()];
  check(input, &*base);
  return 0;
}
