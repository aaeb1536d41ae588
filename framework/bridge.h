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

// One read of a call's body, at most `limit` bytes.
struct BodyRead {
  Bytes bytes;
  bool too_large = false;              // the body is longer than the limit; `bytes` is empty
  std::optional<std::string> refusal;  // the body cannot be read safely: the call is refused with this text
};
// Reads the body of the call it belongs to; called at most once, on the main thread, before handle_ipc
// returns, and only for a call that the access list admitted.
using BodySource = std::function<BodyRead(std::size_t limit)>;

// A source that hands over bytes already in memory.
BodySource body_of(Bytes bytes);

struct IpcCall {
  std::string url;  // "ipc://localhost/<percent-encoded command>"
  std::string method;
  Headers headers;   // names in lower case; "origin" is the calling frame's origin
  BodySource body;   // none: the call has no body
  WindowPtr window;  // the window of the calling web view; nullptr when unknown
};

// Why the access list refuses a call, or nullopt when it admits it. `page` is the web view's current
// top-level address, nullptr when it cannot be read.
std::optional<std::string> refuse_call(const App& app, const std::string& command, const IpcCall& call,
                                       const PageAddress* page);

// Handles one call on the main thread: refuses it from its method, command, "origin" header and page alone,
// and only then reads the body, within the command's limits. `respond` is called exactly once, on any
// thread.
void handle_ipc(const AppPtr& app, IpcCall call, std::function<void(SchemeResponse)> respond);

// Whether a URL matches an open-URL scope pattern ("https://*": "*" matches any run of characters).
bool scope_matches(const std::string& pattern, const std::string& url);
// Whether a window label matches a pattern ("main", "*").
bool label_matches(const std::string& pattern, const std::string& label);

}  // namespace framework
