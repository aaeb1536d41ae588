// The runtime's pools: bounded, queued beyond the bound, idle workers ending, refused threads and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/runtime.h"

namespace {

using framework::Runtime;
using namespace std::chrono_literals;

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A thread starter that refuses every thread after the first `allowed`.
struct Rationed {
  std::atomic<int> allowed;
  bool start(std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) return false;
    std::thread(std::move(body)).detach();
    return true;
  }
};

TEST(Runtime, WorkBeyondTheBoundWaitsAndAllOfItRuns) {
  struct Case {
    const char* name;
    bool blocking;
  };
  for (const Case c : {Case{"tasks", false}, Case{"blocking", true}}) {
    SCOPED_TRACE(c.name);
    Runtime runtime({.tasks = 3, .blocking = 3, .idle = 10s, .start_thread = {}});
    Gate gate;
    std::atomic<int> ran{0};
    std::vector<std::future<int>> results;
    for (int i = 0; i < 10; ++i) {
      auto job = [&, i] {
        gate.wait();
        ++ran;
        return i;
      };
      if (c.blocking) {
        results.push_back(runtime.spawn_blocking(job));
      } else {
        ASSERT_TRUE(runtime.spawn([job] { (void)job(); }));
      }
    }
    ASSERT_TRUE(gate.wait_for_waiters(3));
    EXPECT_EQ(runtime.workers(), 3u);
    EXPECT_EQ(runtime.queued(), 7u);
    gate.open();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), static_cast<int>(i));
    EXPECT_TRUE(eventually([&] { return ran == 10; }));
    EXPECT_EQ(runtime.workers(), 3u);
    runtime.shut_down(std::chrono::steady_clock::now() + 10s);
  }
}

// A task that waits for its blocking work holds a task thread, never the thread that work needs.
TEST(Runtime, TasksWaitingForBlockingWorkAtTheBoundsFinish) {
  Runtime runtime({.tasks = 2, .blocking = 1, .idle = 10s, .start_thread = {}});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      if (runtime.spawn_blocking([] { return 7; }).get() == 7) ++done;
    }));
  }
  EXPECT_TRUE(eventually([&] { return done == 8; }));
}

// Work the system has no thread for never runs, not even later on a thread that frees up.
TEST(Runtime, RefusedThreadDropsThatJobUnrun) {
  Rationed rationed{1};
  Runtime runtime({.tasks = 8, .blocking = 8, .idle = 10s, .start_thread = [&](std::function<void()> body) {
                     return rationed.start(std::move(body));
                   }});
  Gate gate;
  ASSERT_TRUE(runtime.spawn([&] { gate.wait(); }));
  ASSERT_TRUE(gate.wait_for_waiters(1));

  std::atomic<bool> task_ran{false}, blocking_ran{false};
  EXPECT_FALSE(runtime.spawn([&] { task_ran = true; }));
  auto refused = runtime.spawn_blocking([&] {
    blocking_ran = true;
    return 1;
  });
  EXPECT_THROW(refused.get(), std::future_error);
  EXPECT_EQ(runtime.workers(), 1u);
  EXPECT_EQ(runtime.queued(), 0u);

  gate.open();
  // The worker that is left takes the next job once idle (until then the starter refuses); the refused
  // ones are gone.
  std::atomic<bool> later{false};
  EXPECT_TRUE(eventually([&] { return runtime.spawn([&] { later = true; }); }));
  EXPECT_TRUE(eventually([&] { return later.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task_ran);
  EXPECT_FALSE(blocking_ran);
}

// Jobs that trickle in go to the worker idle the shortest time; the others end after their idle time.
TEST(Runtime, IdleWorkersEndWhileWorkTricklesIn) {
  Runtime runtime({.tasks = 8, .blocking = 8, .idle = 300ms, .start_thread = {}});
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(runtime.spawn([&] { gate.wait(); }));
  ASSERT_TRUE(gate.wait_for_waiters(6));
  EXPECT_EQ(runtime.workers(), 6u);
  gate.open();
  std::atomic<int> ran{0};
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(runtime.spawn([&] { ++ran; }));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_GT(ran.load(), 10);
  EXPECT_LE(runtime.workers(), 2u);
  EXPECT_TRUE(eventually([&] { return runtime.workers() == 0; }));
}

TEST(Runtime, ShutDownDropsQueuedWorkAndWaitsForRunningWork) {
  Runtime runtime({.tasks = 1, .blocking = 1, .idle = 10s, .start_thread = {}});
  Gate gate;
  std::atomic<bool> finished{false}, queued_ran{false};
  auto running = runtime.spawn_blocking([&] {
    gate.wait();
    finished = true;
    return 1;
  });
  ASSERT_TRUE(gate.wait_for_waiters(1));
  auto queued = runtime.spawn_blocking([&] {
    queued_ran = true;
    return 2;
  });
  EXPECT_EQ(runtime.queued(), 1u);

  // Still running at the deadline: not settled.
  EXPECT_FALSE(runtime.shut_down(std::chrono::steady_clock::now() + 100ms));
  EXPECT_THROW(queued.get(), std::future_error);
  EXPECT_FALSE(runtime.spawn([] {}));

  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  EXPECT_TRUE(runtime.shut_down(std::chrono::steady_clock::now() + 10s));
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(running.get(), 1);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(eventually([&] { return runtime.workers() == 0; }));
}

}  // namespace
