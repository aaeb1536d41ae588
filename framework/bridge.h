// The command bridge: one page call over "ipc://localhost/<command>", checked against the access list and
// answered by a framework command or the app's invoke handler. Backend-independent.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/scheme.h"

namespace framework {

// Bodies above these sizes are not read whole: a JSON body is refused, a raw one reaches the command as cut
// (Invoke::body_cut), which refuses it by its own rule. 1 GiB of raw bytes is the largest file a page saves.
inline constexpr std::size_t kMaxJsonBody = 16u << 20;
inline constexpr std::size_t kMaxRawBody = 1u << 30;

struct IpcCall {
  std::string url;  // "ipc://localhost/<percent-encoded command>"
  std::string method;
  Headers headers;  // names in lower case; "origin" is the calling frame's origin
  Bytes body;
  bool body_too_large = false;
  WindowPtr window;  // the window of the calling web view; nullptr when unknown
};

// Why the access list refuses a call, or nullopt when it admits it. `page` is the web view's current
// top-level address, nullptr when it cannot be read.
std::optional<std::string> refuse_call(const App& app, const std::string& command, const IpcCall& call,
                                       const PageAddress* page);

// Handles one call on the main thread. `respond` is called exactly once, on any thread.
void handle_ipc(const AppPtr& app, IpcCall call, std::function<void(SchemeResponse)> respond);

// Whether a URL matches an open-URL scope pattern ("https://*": "*" matches any run of characters).
bool scope_matches(const std::string& pattern, const std::string& url);
// Whether a window label matches a pattern ("main", "*").
bool label_matches(const std::string& pattern, const std::string& label);

}  // namespace framework
