// A scripted capture back end for the recording tests, and the helpers that drive it.
//
// Like the shim, the fake has one conversion queue (a mutex): deliveries and device events go through it,
// and close takes it, so after close returns nothing more arrives for the closed capture. close delivers
// the scripted tail first, as the shim's flush does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "native/src/mic/mod.h"

namespace mic_test {

namespace mic = wexo_desktop_native::mic;
using wexo_desktop_native::NativeError;
using wexo_desktop_native::NativeResult;

class FakeCapture final : public mic::Capture {
 public:
  NativeResult<bool> open(std::uint64_t id) override {
    {
      std::unique_lock lock(mutex_);
      opened_.push_back(id);
      released_.wait(lock, [&] { return !held_; });
    }
    if (open_delay.count() > 0) std::this_thread::sleep_for(open_delay);
    NativeResult<bool> answer = false;
    {
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (answer) {
      std::lock_guard queue(queue_);
      current_ = id;
      std::lock_guard lock(mutex_);
      started_.push_back(id);
    }
    return answer;
  }

  void close() override {
    std::lock_guard queue(queue_);
    const std::uint64_t id = std::exchange(current_, 0);
    if (id != 0 && !tail.empty()) mic::on_samples(id, tail);
    std::lock_guard lock(mutex_);
    closed_.push_back(id);
    close_threads_.push_back(std::this_thread::get_id());
    closed_changed_.notify_all();
  }

  // The next opens' answers, in order; an open with no answer left succeeds, not prepared.
  void answer(NativeResult<bool> next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(next));
  }
  // While held, open waits (as for a permission prompt).
  void hold_open(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    released_.notify_all();
  }

  // As the conversion queue: samples of the running capture (false when none runs).
  bool deliver(std::span<const std::int16_t> samples) {
    std::lock_guard queue(queue_);
    if (current_ == 0) return false;
    mic::on_samples(current_, samples);
    return true;
  }
  bool lose_device(mic::EndReason reason = mic::EndReason::deviceLost) {
    std::lock_guard queue(queue_);
    if (current_ == 0) return false;
    mic::on_device_event(current_, reason);
    return true;
  }
  std::uint64_t current() {
    std::lock_guard queue(queue_);
    return current_;
  }

  std::vector<std::uint64_t> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::uint64_t> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The capture each close found running (0: none), in order.
  std::vector<std::uint64_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::thread::id> close_threads() {
    std::lock_guard lock(mutex_);
    return close_threads_;
  }
  // Waits until `count` closes have happened; false after five seconds.
  bool wait_closes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return closed_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_.size() >= count; });
  }

  std::vector<std::int16_t> tail;  // delivered by close
  std::chrono::milliseconds open_delay{0};

 private:
  std::mutex queue_;  // the conversion queue
  std::uint64_t current_ = 0;
  std::mutex mutex_;
  std::condition_variable released_, closed_changed_;
  bool held_ = false;
  std::deque<NativeResult<bool>> answers_;
  std::vector<std::uint64_t> opened_, started_, closed_;
  std::vector<std::thread::id> close_threads_;
};

// Events a sink received, in order. Thread-safe.
class Events {
 public:
  mic::Sink sink() {
    return [this](const mic::MicEvent& event) {
      std::lock_guard lock(mutex_);
      list_.push_back(event);
    };
  }
  std::vector<mic::MicEvent> list() {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (const auto& event : list())
      if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<mic::MicEvent> list_;
};

// Thread starters for close_later and the background release: jobs kept for the test to run (Manual), or
// no thread at all (Failing). Installed for one test by the fixtures.
struct Threads {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::function<void()>>& jobs() {
    static std::vector<std::function<void()>> list;
    return list;
  }
  static bool manual(const std::function<void()>& job) {
    std::lock_guard lock(mutex());
    jobs().push_back(job);
    return true;
  }
  static bool failing(const std::function<void()>&) { return false; }
  // Runs the kept jobs, in order, on this thread.
  static void run_kept() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex());
      taken.swap(jobs());
    }
    for (auto& job : taken) job();
  }
  static std::size_t kept() {
    std::lock_guard lock(mutex());
    return jobs().size();
  }
};

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace mic_test
