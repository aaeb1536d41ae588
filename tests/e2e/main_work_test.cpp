// Work sent to the main thread of the real WebKitGTK app once its loop has ended: run does not run it, so
// it is dropped unrun and whoever waits for it ends, whether it was still queued or sent later. Ending the
// loop's work is for good, so this suite has its own process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "framework/gtk/run.h"
#include "framework/gtk/testing.h"
#include "framework/wait_for_dialog.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

// How a worker's wait for main-thread work ended.
std::string how_it_ended(std::future<int>& answer) {
  // A guard against hanging the suite: a wait that never ends fails here.
  if (answer.wait_for(20s) != std::future_status::ready) return "still waiting";
  try {
    return "answered " + std::to_string(answer.get());
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise ? "broken promise" : "other";
  }
}

// Sends work from a worker as run_on_main_sync does; the future is handed back once the work is sent, while
// the main thread is not in the loop.
std::future<int> send_from_worker(const framework::AppPtr& app, std::shared_ptr<std::atomic<bool>> ran) {
  return std::async(std::launch::async,
                    [app, ran] {
                      // 7 when it runs on the main thread, -1 elsewhere.
                      auto task = std::make_shared<std::packaged_task<int()>>([app, ran] {
                        ran->store(true);
                        return app->on_main_thread() ? 7 : -1;
                      });
                      auto future = task->get_future();
                      app->run_on_main([task] { (*task)(); });
                      return future;
                    })
      .get();
}

TEST(MainWork, AfterTheLoopEndsQueuedAndLaterWorkIsDroppedAndItsWaitersEnd) {
  if (!e2e::display()) GTEST_SKIP() << "run through scripts/test (Xvfb)";
  auto app = e2e::app();
  ASSERT_TRUE(app);

  // While the loop runs, work sent from a worker runs there, on the main thread.
  auto live_ran = std::make_shared<std::atomic<bool>>(false);
  auto live = send_from_worker(app, live_ran);
  ASSERT_TRUE(
      framework::gtk::pump_until([&] { return live.wait_for(0s) == std::future_status::ready; }, 20s));
  EXPECT_EQ(how_it_ended(live), "answered 7");

  // Sent while the loop ran, still queued when it ends.
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  auto queued = send_from_worker(app, queued_ran);

  framework::gtk::end_main_work(*app);

  // Sent once it has ended, waited for as the commands wait.
  auto later_ran = std::make_shared<std::atomic<bool>>(false);
  auto later = send_from_worker(app, later_ran);
  auto sync = std::async(std::launch::async, [app] {
    try {
      return "answered " + std::to_string(app->run_on_main_sync([] { return 7; }));
    } catch (const std::future_error& e) {
      return std::string(e.code() == std::future_errc::broken_promise ? "broken promise" : "other");
    }
  });
  auto dialog = std::async(std::launch::async, [app] {
    auto shown = framework::wait_for_dialog<int>(
        app, [] { return true; }, [](framework::Dialogs&, auto done) { done(7); });
    if (shown) return "answered " + std::to_string(*shown);
    return std::string(shown.error() == framework::DialogEnd::NotShown ? "not shown" : "unanswered");
  });

  // The loop is pumped as the wind-down does: none of it runs there.
  framework::gtk::pump_until([] { return false; }, 200ms);

  EXPECT_EQ(how_it_ended(queued), "broken promise");
  EXPECT_EQ(how_it_ended(later), "broken promise");
  ASSERT_EQ(sync.wait_for(20s), std::future_status::ready) << "run_on_main_sync still waits";
  EXPECT_EQ(sync.get(), "broken promise");
  ASSERT_EQ(dialog.wait_for(20s), std::future_status::ready) << "wait_for_dialog still waits";
  EXPECT_EQ(dialog.get(), "not shown");
  framework::gtk::pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(queued_ran->load());
  EXPECT_FALSE(later_ran->load());
}

}  // namespace
