/*
 * Keeps the launcher badge and a single notice in step with a card waiting in the client.
 * local_attention checks the caller, asks the main thread whether the window is focused, and
 * records in NOTIFIED whether it now wants the badge. It then sets or clears the badge on the main
 * thread and posts the notice only when NOTIFIED rises from false.
 */
#include "core/local_files/attention.h"

#include <functional>
#include <future>
#include <memory>

#include "core/local_files/mod.h"
#include "core/notices.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::local_files {

std::atomic<bool> NOTIFIED{false};

namespace {

namespace reader = framework::reader;

// Runs a window call on the main thread and waits for it; an error when the main loop drops it unrun.
template <class T>
framework::Result<T> on_main(framework::App& app, std::function<framework::Result<T>()> job) {
  // The promise is shared by the job and this thread; if the main loop drops the job unrun, the
  // promise dies unset and get throws.
  auto answer = std::make_shared<std::promise<framework::Result<T>>>();
  auto future = answer->get_future();
  app.run_on_main([answer, job = std::move(job)] { answer->set_value(job()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return framework::fail(framework::Error("the main loop is gone"));
  }
}

}  // namespace

const reader::Record<AttentionRequest>& AttentionRequest::record() {
  static const reader::Record<AttentionRequest> record{
      "AttentionRequest", {reader::required("waiting", &AttentionRequest::waiting)}};
  return record;
}

ReplyResult<void> local_attention(framework::App& app, const framework::WindowPtr& window,
                                  const AttentionRequest& request) {
  TRY(main_window_page(*window));
  const auto focused = on_main<bool>(app, [window] { return window->is_focused(); });
  // A failed focus question counts as not waiting, so the badge is cleared.
  const bool want = request.waiting && focused && !*focused;
  // Only a rise announces: another waiting call while already notified posts nothing.
  const bool announce = want && !NOTIFIED.load(std::memory_order_acquire);
  NOTIFIED.store(want, std::memory_order_release);
  const auto count = want ? std::optional<std::int64_t>(BADGE_COUNT) : std::nullopt;
  const auto badge = on_main<void>(app, [window, count] { return window->set_badge(count); });
  if (!badge)
    return framework::fail(
        ErrorReply{"os_error", std::string(wexo_desktop_native::APP_BADGE) + " couldn't be set"});
  if (announce) static_cast<void>(notices::post(app, std::string(ATTENTION_NOTICE)));
  return {};
}

}  // namespace wexo_desktop::core::local_files
