// One passkey or saved-password ceremony at a time, and the hand-over of the system's answer from the main
// thread (where the shim calls back) to the command that waits for it on a runtime worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "native/src/error.h"

namespace wexo_desktop_native::passkey {

// The hold on the one ceremony that may run. The flag is set while the guard has holders; it goes back to
// 0 once when the last holder lets go or when the ceremony is abandoned, whichever comes first, so a late
// holder of an abandoned ceremony never ends a later one.
class CeremonyGuard {
 public:
  CeremonyGuard() = default;
  CeremonyGuard(const CeremonyGuard&) = delete;
  CeremonyGuard& operator=(const CeremonyGuard&) = delete;
  ~CeremonyGuard() { release(); }
  // Lets the next ceremony start, whoever still holds this one.
  void release();

 private:
  std::atomic<bool> released_{false};
};
using Guard = std::shared_ptr<CeremonyGuard>;

class Ceremony {
 public:
  // The guard; busy "another passkey or saved-password request is in progress" while another one runs.
  // Any thread.
  static NativeResult<Guard> start();
  // Whether a ceremony holds the flag now (tests).
  static bool running();
};

// How long a ceremony may take before the shim is asked to cancel it, and how long the shim then has to
// answer before the ceremony is abandoned.
inline constexpr std::chrono::milliseconds CEREMONY_LIMIT = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds CANCEL_GRACE = std::chrono::seconds(5);
// The limit in use: CEREMONY_LIMIT unless a test seam (wexo-call --ceremony-limit-ms) set another.
std::chrono::milliseconds ceremony_limit();
void set_ceremony_limit(std::chrono::milliseconds limit);

// A one-answer slot shared by the waiting command and the ceremony context. Thread-safe; the answering
// side runs on the main thread, the waiting side on a worker (never the main thread).
template <class T>
class ResultSlot {
 public:
  // Stores the outcome (dropping one stored before), then closes.
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    close();
  }
  // The answering side is done; wakes the waiter.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }

  enum class Wait { Answered, Closed, TimedOut };
  // Waits until the slot closes or the deadline passes; takes the stored outcome out into `out`.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, deadline, [&] { return closed_; })) return Wait::TimedOut;
    if (!value_) return Wait::Closed;
    out = std::move(value_);
    value_.reset();
    return Wait::Answered;
  }
  // Runs `action` only while no answer has come, with the slot locked: the answering side cannot finish,
  // and free its context, in between.
  template <class F>
  bool while_open(F&& action) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    action();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace wexo_desktop_native::passkey
