// Sign-in through the browser: the one connect that waits for the website's return link, the return-link
// and connect-page rules, and the operations behind app_connect_begin, _take, _cancel and the links the
// system opens with the app.
//
// The state lives in memory for the life of the process, under one lock. take, cancel and returned run on
// the main thread (inside the dispatcher, in the run-event handler), so nothing slow ever runs under the
// lock: begin finds or makes the device key before it takes it. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/reader.h"
#include "native/src/error.h"
#include "native/src/session/mod.h"
#include "native/src/util.h"

namespace wexo_desktop_native::session::connect {

// A connect expires when more than this has passed since it began (exactly 900.000 s is still valid).
inline constexpr std::chrono::seconds LIFETIME{900};
inline constexpr std::string_view RETURN_PATH = "/app/return";
inline constexpr std::string_view RETURN_SCHEME = "io.wexo.app";

// An instant on the boot clock (CLOCK_BOOTTIME), which keeps counting while the computer sleeps.
using Instant = std::chrono::nanoseconds;

struct Connect {
  util::SecretText verifier;             // unpadded base64url of 32 random bytes (43 characters)
  std::string tag;                       // binds return links to this connect (22 characters)
  std::optional<util::SecretText> code;  // from the accepted return link (43 characters)
  Instant started{};

  bool expired(Instant now) const { return now - started > LIFETIME; }
  // Not expired and no code yet. The state's fresh() has already removed an expired connect.
  bool is_waiting(Instant now) const { return !expired(now) && !code; }
};

struct State {
  std::optional<Connect> pending;
  bool stale = false;  // a return link came while nothing fresh was waiting

  // The pending connect, or nullptr; an expired one is removed (its secrets wiped) and gives nullptr.
  Connect* fresh(Instant now);
};

// The state with its lock held for as long as this lives.
class Locked {
 public:
  State* operator->() const { return &state_; }
  State& operator*() const { return state_; }

 private:
  friend Locked state();
  Locked(std::mutex& mutex, State& state) : lock_(mutex), state_(state) {}
  std::unique_lock<std::mutex> lock_;
  State& state_;
};

// Takes the lock and gives access to the state (app_connect_open looks whether a connect waits).
Locked state();

// The current instant of the services' boot clock.
Instant now(const Services& with = services());

struct Begun {
  std::string device_key;  // 87 characters
  KeyStore key_store = KeyStore::Keychain;
  std::string challenge;  // 43 characters
};

// Starts a connect in place of any pending one. The random bytes and the device key come first, outside
// the lock; on their failure the state is unchanged. Fails with os_error "no random bytes" or the device
// key's error.
NativeResult<Begun> begin(const Services& with = services());

enum class TakeState { None, Waiting, Returned, Stale };
std::string_view take_state_text(TakeState state);

struct Taken {
  TakeState state = TakeState::None;
  util::SecretText code;      // only for Returned
  util::SecretText verifier;  // only for Returned

  // {"state":…} and, for "returned", "code" and "codeVerifier"; built in a buffer that wipes itself.
  util::SecretText to_json() const;
};
// The state of the connect; "returned" hands out the code and the verifier once and forgets the connect.
Taken take(const Services& with = services());

// Forgets the pending connect and the stale mark.
void cancel();

enum Offered : int {
  ACCEPTED = 0,  // the code was stored
  STALE = 1,     // a return link, but nothing fresh was waiting
  IGNORED = 2,   // not a return link, or not for the waiting connect
};
// Offers one address that the system opened with the app.
Offered returned(std::string_view address, const Services& with = services());

struct ReturnLink {
  util::SecretText code;  // 43 characters of the base64url alphabet
  std::string tag;        // 22 characters of the base64url alphabet
};
// The code and tag of a return link: io.wexo.app with no host, or https on the service's web domain with no
// port; the path exactly "/app/return"; no query, user name or password; the fragment "code=<43>&tag=<22>".
std::optional<ReturnLink> return_link(std::string_view address);

// What follows "code=" in a fragment, split at the first "&tag=": (code, tag); nullopt without "&tag=".
std::optional<std::pair<std::string_view, std::string_view>> split_fragment(std::string_view rest);

// The first 22 characters of base64url(SHA-256("wexo-app-connect-tag-v1:" + challenge)).
std::string connect_tag(std::string_view challenge);

// The request of app_connect_open: {url} or [url]; other keys are refused.
struct ConnectOpenRequest {
  std::string url;
  static const framework::reader::Record<ConnectOpenRequest>& record();
};

// Exactly the chat origin, "/#/app-connect/", 43 base64url characters and optionally "/signup"; compared
// as text, never parsed.
bool is_connect_page(std::string_view text);

}  // namespace wexo_desktop_native::session::connect
