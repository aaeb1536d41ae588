#include "framework/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace framework {

namespace {

using Job = std::function<void()>;

// A worker waiting for work: the one who wakes it hands the job over here.
struct Idle {
  std::condition_variable wake;
  Job job;  // empty when woken to end
  bool woken = false;
};

struct Pool {
  std::size_t bound = 1;
  std::size_t workers = 0;  // threads alive
  std::size_t busy = 0;     // workers running a job or about to
  std::deque<Job> queue;
  std::vector<Idle*> idle;  // most recently idle last
};

bool start_std_thread(Job body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

struct Runtime::Shared {
  explicit Shared(Limits l) : limits(std::move(l)) {
    tasks.bound = std::max<std::size_t>(limits.tasks, 1);
    blocking.bound = std::max<std::size_t>(limits.blocking, 1);
    if (!limits.start_thread) limits.start_thread = start_std_thread;
  }

  Limits limits;
  mutable std::mutex mutex;
  std::condition_variable settled;  // a pool's busy count fell
  Pool tasks;
  Pool blocking;
  bool stopping = false;

  // Stops taking work: queued jobs move to `dropped` (to be let go of outside the lock), idle workers end.
  void stop(std::deque<Job>& dropped) {
    stopping = true;
    for (Pool* pool : {&tasks, &blocking}) {
      for (auto& job : pool->queue) dropped.push_back(std::move(job));
      pool->queue.clear();
      for (Idle* idle : pool->idle) {
        idle->woken = true;
        idle->wake.notify_one();
      }
      pool->idle.clear();
    }
  }
};

namespace {

// A worker's life: its first job, then queued jobs, then idle until handed another job or its time is up.
void work(const std::shared_ptr<Runtime::Shared>& shared, Pool& pool, Job job);

}  // namespace

Runtime::Runtime() : Runtime(Limits{}) {}

Runtime::Runtime(Limits limits) : shared_(std::make_shared<Shared>(std::move(limits))) {}

Runtime::~Runtime() {
  std::deque<Job> dropped;
  std::lock_guard lock(shared_->mutex);
  shared_->stop(dropped);
  // `dropped` goes after the lock (declared first, destroyed last).
}

namespace {

bool submit(const std::shared_ptr<Runtime::Shared>& shared, Pool& pool, Job job) {
  std::unique_lock lock(shared->mutex);
  if (shared->stopping) return false;
  if (!pool.idle.empty()) {
    Idle* idle = pool.idle.back();
    pool.idle.pop_back();
    idle->job = std::move(job);
    idle->woken = true;
    ++pool.busy;
    idle->wake.notify_one();
    return true;
  }
  if (pool.workers >= pool.bound) {
    pool.queue.push_back(std::move(job));
    return true;
  }
  ++pool.workers;
  ++pool.busy;
  lock.unlock();
  const bool started = shared->limits.start_thread(
      [shared, &pool, job = std::move(job)]() mutable { work(shared, pool, std::move(job)); });
  if (started) return true;
  lock.lock();
  --pool.workers;
  --pool.busy;
  shared->settled.notify_all();
  return false;
}

void work(const std::shared_ptr<Runtime::Shared>& shared, Pool& pool, Job job) {
  std::unique_lock lock(shared->mutex, std::defer_lock);
  for (;;) {
    try {
      job();
    } catch (...) {
      // A job's exception must not end the worker; jobs report their own failures.
    }
    job = nullptr;
    lock.lock();
    if (!shared->stopping && !pool.queue.empty()) {
      job = std::move(pool.queue.front());
      pool.queue.pop_front();
      lock.unlock();
      continue;
    }
    --pool.busy;
    shared->settled.notify_all();
    if (shared->stopping) {
      --pool.workers;
      return;
    }
    Idle me;
    pool.idle.push_back(&me);
    const bool woken = me.wake.wait_for(lock, shared->limits.idle, [&] { return me.woken; });
    if (!woken) std::erase(pool.idle, &me);
    if (!woken || !me.job) {
      --pool.workers;
      return;
    }
    job = std::move(me.job);
    lock.unlock();
  }
}

}  // namespace

bool Runtime::spawn(std::function<void()> job) {
  return submit(shared_, shared_->tasks, std::move(job));
}

bool Runtime::submit_blocking(std::function<void()> job) {
  return submit(shared_, shared_->blocking, std::move(job));
}

std::size_t Runtime::workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.workers + shared_->blocking.workers;
}

std::size_t Runtime::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.queue.size() + shared_->blocking.queue.size();
}

void Runtime::stop() {
  std::deque<Job> dropped;
  std::lock_guard lock(shared_->mutex);
  shared_->stop(dropped);
}

bool Runtime::settle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->settled.wait_until(lock, deadline,
                                     [&] { return shared_->tasks.busy == 0 && shared_->blocking.busy == 0; });
}

bool Runtime::shut_down(std::chrono::steady_clock::time_point deadline) {
  stop();
  return settle(deadline);
}

}  // namespace framework
