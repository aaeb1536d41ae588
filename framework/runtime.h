// The async runtime: command tasks and blocking work, each on a bounded pool of worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace framework {

// Two pools of worker threads: one for command tasks, one for the blocking work those tasks wait for (kept
// apart, so that a task waiting for its blocking work never holds the thread that work needs). A pool starts
// a worker when none is idle, up to its bound; work beyond the bound waits in the pool's queue. The most
// recently idle worker takes new work, so the others stay idle and end after `idle`. When the system
// refuses a thread, the work is dropped unrun and its caller told. Thread-safe.
class Runtime {
 public:
  struct Limits {
    std::size_t tasks = 128;
    std::size_t blocking = 64;
    std::chrono::milliseconds idle = std::chrono::seconds(10);
    // Starts a detached thread running `body`; false when the system refuses it. Empty: std::thread.
    std::function<bool(std::function<void()> body)> start_thread;
  };

  Runtime();
  explicit Runtime(Limits limits);
  // Refuses new work and drops queued work; running work goes on on its detached thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a command task; its handle is not kept. False when it will never run: the system refused a thread
  // or the runtime is shutting down. The job is then dropped here, unrun.
  [[nodiscard]] bool spawn(std::function<void()> job);

  // Runs blocking work and gives its result as a future, to be awaited by the caller. When the work will
  // never run (see spawn), the future's get() throws std::future_error (broken promise).
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto future = task->get_future();
    (void)submit_blocking([task] { (*task)(); });
    return future;
  }

  // Threads alive in both pools, and jobs waiting for one.
  std::size_t workers() const;
  std::size_t queued() const;

  // From now on refuses new work and drops queued work (its callers see it refused). Any thread.
  void stop();
  // Waits until no work runs or the deadline passes: true when none is left running. Not on a worker.
  bool settle(std::chrono::steady_clock::time_point deadline);
  // stop, then settle.
  bool shut_down(std::chrono::steady_clock::time_point deadline);

  // The pools' state, shared with the workers, which may outlive the runtime.
  struct Shared;

 private:
  bool submit_blocking(std::function<void()> job);
  std::shared_ptr<Shared> shared_;
};

}  // namespace framework
