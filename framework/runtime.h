// The async runtime: command tasks and blocking work on worker threads that grow on demand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace framework {

// A pool that starts a new worker whenever every worker is busy, so two slow jobs never wait for each
// other; idle workers end after a while. Thread-safe. Jobs still queued at destruction are dropped.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a command task; its handle is not kept.
  void spawn(std::function<void()> job);

  // Runs blocking work and gives its result as a future, to be awaited by the caller.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(f));
    auto future = task->get_future();
    spawn([task] { (*task)(); });
    return future;
  }

  std::size_t workers() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace framework
