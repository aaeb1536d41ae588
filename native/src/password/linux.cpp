#include "native/src/password/linux.h"

#include "framework/utf8.h"
#include "native/src/passkey/linux.h"
#include "native/src/passkey/shim.h"

namespace wexo_desktop_native::password::linux {

namespace {

struct Context {
  std::shared_ptr<Slot> slot;
  passkey::Guard guard;  // The answering side is done once the context goes, answered or not: the waiting command wakes, and
  // a slot closed without an outcome ends it with `ended`.
  ~Context() { slot->close(); }
};

// The bytes as text; nullopt when they are not UTF-8. The temporary copy is wiped.
std::optional<util::SecretText> text_of(const std::uint8_t* bytes, std::uint64_t length) {
  if (bytes == nullptr || length == 0) return util::SecretText();
  util::SecretBytes copy(bytes, length);
  if (!framework::utf8::is_valid(copy.as_text())) return std::nullopt;
  return util::SecretText(copy.as_text());
}

ErrorCode system_code(std::string_view domain, std::int64_t code, bool presented) {
  if (domain != passkey::linux::AUTHORIZATION_DOMAIN) return ErrorCode::os_error;
  if (code == 1001) return presented ? ErrorCode::cancelled : ErrorCode::no_credentials;
  if (code == 1003) return ErrorCode::no_credentials;
  return ErrorCode::os_error;
}

}  // namespace

bool available() {
  return passkey::shim().passwords_supported() != 0;
}

Outcome read_record(const wexo_password_result* record) {
  if (record == nullptr) return NativeError::make(ErrorCode::os_error, "no result from the system");
  switch (record->kind) {
    case WEXO_RESULT_OK: {
      auto user = text_of(record->user, record->user_length);
      auto password = text_of(record->password, record->password_length);
      if (!user || !password) {
        // What was valid is wiped as it goes.
        return NativeError::make(ErrorCode::os_error,
                                 "unexpected answer from the system: the saved credential is not text");
      }
      return Pair{std::move(*user), std::move(*password)};
    }
    default:
      return passkey::linux::record_failure(
          record->kind, record->domain, record->code, record->message,
          [&](std::string_view domain) { return system_code(domain, record->code, record->presented == 1); });
  }
}

std::pair<void*, std::shared_ptr<Slot>> start(passkey::Guard guard) {
  auto slot = std::make_shared<Slot>();
  return {new Context{slot, std::move(guard)}, slot};
}

void on_result(void* raw, const wexo_password_result* record) {
  std::unique_ptr<Context> context(static_cast<Context*>(raw));
  context->slot->put(read_record(record));
  context->guard.reset();
}

NativeError ended() {
  return NativeError::make(ErrorCode::os_error, "the system password request ended without a result");
}

}  // namespace wexo_desktop_native::password::linux
