// System notices: a short notification titled "Wexo", at most one in any 3-second span.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "error_reply.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/window.h"

namespace framework {
class App;
}

namespace wexo_desktop::core::notices {

using Clock = std::chrono::steady_clock;

// When the last notice was let through; empty at start. Shared by every caller of post.
struct LastNotice {
  std::mutex mutex;
  std::optional<Clock::time_point> at;
};
extern LastNotice LAST_NOTICE;

// The throttle: true when a notice at `now` goes through (then `now` is stored), false when fewer than
// 3 whole seconds have passed since the last one. Any thread.
bool admit(Clock::time_point now);

// The text of a show_notice kind ("done", "finished", "waiting"; exact case), or nullopt.
std::optional<std::string_view> kind_text(std::string_view kind);

// Shows one notice through org.freedesktop.Notifications on `bus`: summary "Wexo", body `text`, sent as
// the application `identifier`. Blocking. Fails with os_error "the system refused the notice" when the
// call fails or no service answers.
framework::Result<void, ErrorReply> show_on(GDBusConnection* bus, const std::string& identifier,
                                            const std::string& text);
// show_on the session bus.
framework::Result<void, ErrorReply> show(const std::string& identifier, const std::string& text);

// Applies the throttle at `now`, then runs show on the runtime's blocking pool and waits for it. A dropped
// notice is a success. Fails with show's error, or os_error "the notice did not finish" when the blocking
// job ended without an answer. Any thread but the main thread.
framework::Result<void, ErrorReply> post_at(framework::Runtime& runtime, const std::string& identifier,
                                            const std::string& text, Clock::time_point now);
// post_at with the app's runtime and identifier, now.
framework::Result<void, ErrorReply> post(framework::App& app, const std::string& text);

// The command show_notice: checks that the calling page has the app origin, looks the kind up and posts
// its text. Runs as a command task.
framework::Result<void, ErrorReply> show_notice(framework::App& app, framework::Window& window,
                                                const std::string& kind);

}  // namespace wexo_desktop::core::notices
