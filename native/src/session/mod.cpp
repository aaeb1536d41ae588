// The services in use and the session operations of status, store and clear.
#include "native/src/session/mod.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "framework/sys.h"
#include "native/src/session/linux.h"
#include "native/src/storage/linux.h"

namespace wexo_desktop_native::session {

using framework::fail;

namespace {

// Only success matters; the returned value is discarded.
bool system_random(std::span<std::uint8_t> out) {
  return framework::sys::random_bytes(out).has_value();
}

std::chrono::nanoseconds system_since_boot() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended. Seconds and nanoseconds are
  // combined into one nanoseconds count.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// nullptr means the system services are in use.
std::atomic<const Services*> INSTALLED{nullptr};

}  // namespace

const Services& system_services() {
  // Built once, on the first call. The clock lambda reads the wall clock on every call.
  static const Services instance{&storage::linux::backend(), &linux::backend(),
                                 [] { return std::chrono::system_clock::now(); }, system_random,
                                 system_since_boot};
  return instance;
}

const Services& services() {
  // The acquire load pairs with the release store in use_services, so a replacement's fields
  // written before it was installed are visible here.
  const Services* installed = INSTALLED.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : system_services();
}

void use_services(const Services* replacement) {
  INSTALLED.store(replacement, std::memory_order_release);
}

NativeError no_session() {
  return NativeError::make(ErrorCode::no_session, "nobody is signed in on this device");
}

bool status(const Services& with) {
  OsTokens tokens(*with.secrets);
  auto token = tokens.get();
  // A store error or a missing token both read as no session.
  if (!token || !*token) return false;
  token->reset();  // the text is wiped here
  auto key = with.keys->public_key(Create::Never);
  // A failed key lookup is also false, keeping status from ever failing.
  return key && key->has_value();
}

NativeResult<void> store(std::string_view token, const Services& with) {
  // The key is checked first, so a token is never stored without a device key, and Never ensures
  // none is created here.
  auto key = TRY(with.keys->public_key(Create::Never));
  if (!key) return fail(no_session());
  OsTokens tokens(*with.secrets);
  return tokens.set(token);
}

NativeResult<void> clear(const Services& with) {
  // Both removals are attempted. The token's error is returned first, and the keys' result is
  // returned only when the token went.
  auto token = with.secrets->remove(storage::SERVICE, storage::TOKEN_ACCOUNT);
  // The keys go even when the token could not.
  auto keys = with.keys->remove();
  if (!token) return fail(std::move(token).error());
  return keys;
}

}  // namespace wexo_desktop_native::session
