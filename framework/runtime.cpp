#include "framework/runtime.h"

#include <chrono>
#include <thread>

namespace framework {

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(30);
}

struct Runtime::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

Runtime::Runtime() : shared_(std::make_shared<Shared>()) {}

Runtime::~Runtime() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->queue.clear();
  shared_->wake.notify_all();
}

void Runtime::spawn(std::function<void()> job) {
  auto shared = shared_;
  std::unique_lock lock(shared->mutex);
  shared->queue.push_back(std::move(job));
  if (shared->idle > shared->queue.size() - 1) {
    shared->wake.notify_one();
    return;
  }
  // Every worker is busy: start another one. Workers hold the shared block, so they outlive the runtime.
  ++shared->workers;
  std::thread([shared] {
    std::unique_lock held(shared->mutex);
    for (;;) {
      while (shared->queue.empty() && !shared->stopping) {
        ++shared->idle;
        bool woke = shared->wake.wait_for(held, kIdleTimeout,
                                          [&] { return !shared->queue.empty() || shared->stopping; });
        --shared->idle;
        if (!woke) {
          --shared->workers;
          return;
        }
      }
      if (shared->stopping) {
        --shared->workers;
        return;
      }
      auto next = std::move(shared->queue.front());
      shared->queue.pop_front();
      held.unlock();
      try {
        next();
      } catch (...) {
        // A job's exception must not end the worker; jobs report their own failures.
      }
      next = nullptr;
      held.lock();
    }
  }).detach();
}

std::size_t Runtime::workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

}  // namespace framework
