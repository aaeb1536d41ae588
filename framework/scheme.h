// Custom URL schemes served by the app (host localhost).
#pragma once

#include <functional>
#include <string>

#include "framework/ipc.h"

namespace framework {

struct SchemeRequest {
  std::string url;
  std::string method;        // upper case
  Headers headers;           // the body is never read: none of the app's schemes takes one
  std::string window_label;  // of the web view that asked
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;
  bool secret = false;  // the body is wiped once it has been handed over
};

// Answers one request of a custom scheme. Main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace framework
