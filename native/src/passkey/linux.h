// The passkey backend over the shim's C entry points (native/shim/passkey.h, through passkey::shim()): views
// are the GTK toolkit's windows; each ceremony's context carries the result slot and the guard to the
// callback on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "native/shim/passkey.h"
#include "native/src/passkey/ceremony.h"
#include "native/src/passkey/mod.h"

namespace wexo_desktop_native::passkey::linux {

// The toolkit whose windows system sheets attach to.
inline constexpr std::string_view TOOLKIT = "gtk";

// One view retained with the shim's view_retain; dropping it calls view_release (main-thread release).
class LinuxParent final : public Parent {
 public:
  explicit LinuxParent(void* view);
  ~LinuxParent() override;
  LinuxParent(const LinuxParent&) = delete;
  LinuxParent& operator=(const LinuxParent&) = delete;
  void* view() const override { return view_; }

 private:
  void* view_;
};

class Backend final : public PasskeyBackend {
 public:
  NativeResult<std::unique_ptr<Parent>> parent_from(const framework::NativeHandle& handle) override;
  bool available() override;
};

Backend& backend();

using Outcome = std::variant<RegistrationAnswer, AssertionAnswer, NativeError>;
using Slot = ResultSlot<Outcome>;

// Makes the slot and the context the shim carries; the context takes over `guard`. The callback frees it.
std::pair<void*, std::shared_ptr<Slot>> start(Guard guard, bool registration);
// The shim's callback: reads the record, puts the outcome into the slot, drops the guard, frees the context.
// Main thread, once per context.
void on_result(void* context, const wexo_passkey_result* record);
// The outcome a record stands for (a null record: os_error "no result from the system").
Outcome read_record(const wexo_passkey_result* record, bool registration);
// A NUL-terminated copy for the shim, or invalid_request "<name> contains NUL".
NativeResult<std::string> c_string(std::string_view name, std::string_view text);
// os_error "the system passkey request ended without a result".
NativeError ended();

// The error of a kind-1 record with a domain; shared with the saved-password shim's reader.
inline constexpr std::string_view AUTHORIZATION_DOMAIN =
    "com.apple.AuthenticationServices.AuthorizationError";
// A record's text: NUL-terminated bytes, invalid UTF-8 replaced by U+FFFD; null gives "".
std::string record_text(const char* text);
// The error of a record whose kind is not WEXO_RESULT_OK: a system error with a domain keeps its domain and
// code, with the kind `system` gives for that domain; any other is os_error, not_supported or
// window_unavailable, with the record's message.
NativeError record_failure(std::int32_t kind, const char* domain, std::int64_t code, const char* message,
                           const std::function<ErrorCode(std::string_view domain)>& system);

}  // namespace wexo_desktop_native::passkey::linux
