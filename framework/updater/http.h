// HTTPS GET with libcurl, for the update feed and its downloads: TLS checked against the system's trust
// store (plus an extra CA file when one is given), proxies from the standard variables (ALL_PROXY,
// HTTPS_PROXY, NO_PROXY, either case), the body kept in memory up to a limit, and a transfer that stays
// idle too long given up. libcurl never reads an address text: it is given the parts of what our URL
// parser read, and a redirect's target is read by our parser too. Blocking; any thread (each call has its
// own connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/ipc.h"
#include "framework/result.h"
#include "framework/url/url.h"

namespace framework::updater {

// How requests are made. An app may adjust these for its checks and downloads.
struct ClientSettings {
  // At most 10, each to an https address as our parser reads the Location header against the address
  // that answered; a redirect not followed is answered as a failure.
  bool follow_redirects = true;
  std::optional<std::chrono::seconds> connect_timeout;  // none: the library's own (300 s)
  std::chrono::seconds idle_timeout{60};                // no byte for this long ends the transfer
  std::optional<std::string> extra_ca_file;             // trusted besides the system store
  std::vector<std::string> headers;                     // "Name: value"
};

// What a transfer reports while it runs; any member may be empty.
struct Progress {
  // Once, before the first bytes of the body: the Content-Length header, or none.
  std::function<void(std::optional<std::uint64_t> total)> on_start;
  // For each piece of the body as it arrives.
  std::function<void(std::span<const std::uint8_t> piece)> on_data;
};

struct Limit {
  std::uint64_t bytes;
  std::string message;        // the failure's text once the body goes past `bytes`
  std::uint64_t reserve = 0;  // memory taken up front for the body
};

// Fetches `url` and gives its body. Fails with a display text on an address that is not https with a
// host, a network or TLS failure, an answer outside 2xx ("the server answered 404"), a redirect that
// cannot be followed, a body past the limit, or an idle transfer.
Result<Bytes> get(const url::Url& url, const ClientSettings& settings, const Limit& limit,
                  const Progress& progress = {});

}  // namespace framework::updater
