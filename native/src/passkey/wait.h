// Waiting for a ceremony's answer with the fixed limit: past it the shim is asked to cancel; a shim that
// stays silent for the grace period after that is abandoned (the guard freed, its late answer dropped).
// Worker thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "native/src/passkey/ceremony.h"

namespace wexo_desktop_native::passkey {

// The answer, nullopt when the slot closed without one, or cancelled `timed_out` past the limit.
template <class T>
NativeResult<std::optional<T>> wait_for_answer(ResultSlot<T>& slot, const std::weak_ptr<CeremonyGuard>& guard,
                                               void (*cancel)(void*), void* context,
                                               std::string_view timed_out) {
  using Clock = std::chrono::steady_clock;
  std::optional<T> answer;
  switch (slot.wait_until(Clock::now() + ceremony_limit(), answer)) {
    case ResultSlot<T>::Wait::Answered:
      return answer;
    case ResultSlot<T>::Wait::Closed:
      return std::optional<T>();
    case ResultSlot<T>::Wait::TimedOut:
      break;
  }
  // The context is alive while the slot is open: the callback frees it only after it has closed the slot.
  slot.while_open([&] { cancel(context); });
  if (slot.wait_until(Clock::now() + CANCEL_GRACE, answer) == ResultSlot<T>::Wait::TimedOut) {
    if (auto held = guard.lock()) held->release();  // abandoned: the next ceremony may start
  }
  return framework::fail(NativeError::make(ErrorCode::cancelled, timed_out));
}

}  // namespace wexo_desktop_native::passkey
