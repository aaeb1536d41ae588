// Resident memory across many calls that read the Secret Service: each keyring-reading command runs 6,000
// times (or as many as the first argument says) against the real keyring, natively and as the whole command, and the growth of the resident size
// over the calls is printed (goal: within 2 MB). scripts/bench.d/keyring_memory.sh runs it inside its own
// private session bus and keyring.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include "context.h"
#include "framework/testing/app.h"
#include "native/src/bridge.h"
#include "native/src/session/mod.h"
#include "startup.h"

namespace {

namespace native = wexo_desktop_native;

int CALLS = 6000;  // keyring_memory [calls]
int WARM_UP = 300;
const std::string PAGE = "wexo://localhost/index.html";

// The caller as the dispatcher hands it over: the page's address, checked.
native::origin::FrameOrigin page() { return *native::origin::FrameOrigin::from_frame_url(PAGE); }
const std::string TOKEN(43, 'b');
const nlohmann::json REQUEST = {{"method", "POST"},
                                {"url", "https://chat.wexo.example/api/v1/messages?thread=42"},
                                {"bodyHash", "Iw2DWNyOiJC0xY3utikS7i8gNXrpKlzIYbmOaP4xrLU"}};

// The resident size in KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Case {
  std::string name;
  std::function<bool()> call;  // false: the call failed
};

// Warms up, then makes the calls; prints the growth. False when a call failed.
bool measure(const Case& c) {
  for (int i = 0; i < WARM_UP; ++i)
    if (!c.call()) return false;
  malloc_trim(0);
  const long before = resident_kib();
  for (int i = 0; i < CALLS; ++i) {
    if (!c.call()) {
      std::printf("%s: call %d failed\n", c.name.c_str(), i);
      std::fflush(stdout);
      return false;
    }
  }
  malloc_trim(0);
  const long after = resident_kib();
  std::printf("%s: resident size %+.2f MB over %d calls (%+.0f bytes a call; goal: within 2 MB)\n",
              c.name.c_str(), static_cast<double>(after - before) / 1024, CALLS,
              static_cast<double>(after - before) * 1024 / CALLS);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    CALLS = std::max(1, std::atoi(argv[1]));
    WARM_UP = std::max(1, CALLS / 20);
  }
  if (!native::session::clear() || !native::session::device_key() || !native::session::store(TOKEN)) {
    std::printf("no usable Secret Service on the session bus\n");
    return 1;
  }
  auto context = wexo_desktop::generated_context();
  framework::Builder builder;
  wexo_desktop::configure(builder, context);
  auto made = framework::testing::TestApp::create(builder, std::move(context));
  if (!made) {
    std::printf("the app did not start: %s\n", made.error().message.c_str());
    return 1;
  }
  auto& app = **made;
  auto command = [&app](const char* name, nlohmann::json payload = nlohmann::json::object()) {
    return [&app, name, payload] { return app.call(name, payload).ok; };
  };
  const std::vector<Case> cases = {
      {"app_session_status, native", [] { return !!native::bridge::app_session_status(page()); }},
      {"app_session_auth, native", [] { return !!native::bridge::app_session_auth(page(), REQUEST); }},
      {"app_session_begin, native", [] { return !!native::bridge::app_session_begin(page()); }},
      {"app_connect_begin, native", [] { return !!native::bridge::app_connect_begin(page()); }},
      {"app_session_status, command", command("app_session_status")},
      {"app_session_auth, command", command("app_session_auth", {{"request", REQUEST}})},
      {"app_session_begin, command", command("app_session_begin")},
      {"app_connect_begin, command", command("app_connect_begin")},
  };
  bool ok = true;
  for (const auto& c : cases) ok = measure(c) && ok;
  return ok ? 0 : 1;
}
