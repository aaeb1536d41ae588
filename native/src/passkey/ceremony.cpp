/*
 * A process-wide flag lets only one ceremony run: start claims it by compare-and-swap from 0 to 1,
 * and its guard clears it again; the time limit is an atomic millisecond count.
 */
#include "native/src/passkey/ceremony.h"

namespace wexo_desktop_native::passkey {
namespace {

std::atomic<std::uint8_t> FLAG{0};
std::atomic<std::int64_t> LIMIT_MS{CEREMONY_LIMIT.count()};

}  // namespace

void CeremonyGuard::release() {
  // The exchange makes a second release of the same guard do nothing, so it cannot clear a flag
  // that a later start has since claimed.
  if (!released_.exchange(true, std::memory_order_seq_cst)) FLAG.store(0, std::memory_order_seq_cst);
}

NativeResult<Guard> Ceremony::start() {
  std::uint8_t expected = 0;
  if (!FLAG.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    return framework::fail(
        NativeError::make(ErrorCode::busy, "another passkey or saved-password request is in progress"));
  }
  return std::make_shared<CeremonyGuard>();
}

bool Ceremony::running() {
  return FLAG.load() != 0;
}

std::chrono::milliseconds ceremony_limit() {
  return std::chrono::milliseconds(LIMIT_MS.load());
}

void set_ceremony_limit(std::chrono::milliseconds limit) {
  LIMIT_MS.store(limit.count());
}

}  // namespace wexo_desktop_native::passkey
