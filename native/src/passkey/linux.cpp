/*
 * Links the passkey ceremonies to the shim's C callbacks. start() allocates a Context that owns
 * the ceremony guard and shares the result slot with the waiting command. The shim carries that
 * Context as an opaque pointer. on_result() then takes it back, turns the C result record into a
 * RegistrationAnswer, AssertionAnswer or NativeError through read_record, and puts that into the
 * slot. LinuxParent keeps a GTK view retained through the shim while a command holds it. The
 * remaining helpers map a record's kind, domain and code to an ErrorCode and vet strings before
 * they cross as C strings.
 */
#include "native/src/passkey/linux.h"

#include "framework/utf8.h"
#include "native/src/passkey/shim.h"

namespace wexo_desktop_native::passkey::linux {

namespace {

// Owned through the raw pointer the shim carries, from start() until on_result() wraps it back in
// a unique_ptr; it keeps the guard alive for the whole ceremony, and `registration` tells
// read_record which answer type to build.
struct Context {
  std::shared_ptr<Slot> slot;
  Guard guard;
  bool registration;  // The answering side is done once the context goes, answered or not: the waiting command wakes, and
  // a slot closed without an outcome ends it with `ended`.
  ~Context() { slot->close(); }
};

// A null or zero-length field gives an empty Bytes, so a missing field reads the same as an empty
// one and callers test only empty().
Bytes copy(const wexo_bytes& field) {
  if (field.bytes == nullptr || field.length == 0) return {};
  return Bytes(field.bytes, field.bytes + field.length);
}

// 1 is Platform, 2 is CrossPlatform, and any other value, such as 0 or 3, is Unknown, which
// reply_json then leaves out.
Attachment attachment_of(std::int32_t value) {
  return value == 1 ? Attachment::Platform : value == 2 ? Attachment::CrossPlatform : Attachment::Unknown;
}

std::optional<util::SecretBytes> prf_of(const wexo_passkey_result& record) {
  // Only a 32-byte output counts; anything else is no output.
  if (record.prf_first.bytes == nullptr || record.prf_first.length != 32) return std::nullopt;
  return util::SecretBytes(record.prf_first.bytes, 32);
}

// A code counts only inside AUTHORIZATION_DOMAIN: 1001 from another domain is still os_error,
// while inside it 1001, 1006 and 1010 become cancelled, credential_excluded and not_supported, and
// any other code is os_error.
ErrorCode system_code(std::string_view domain, std::int64_t code) {
  if (domain != AUTHORIZATION_DOMAIN) return ErrorCode::os_error;
  switch (code) {
    case 1001:
      return ErrorCode::cancelled;
    case 1006:
      return ErrorCode::credential_excluded;
    case 1010:
      return ErrorCode::not_supported;
    default:
      return ErrorCode::os_error;
  }
}

}  // namespace

LinuxParent::LinuxParent(void* view) : view_(shim().view_retain(view)) {}

LinuxParent::~LinuxParent() {
  shim().view_release(view_);
}

NativeResult<std::unique_ptr<Parent>> Backend::parent_from(const framework::NativeHandle& handle) {
  // Only a handle of the GTK toolkit with a non-null object becomes a parent; that object is the
  // view that gets retained.
  if (handle.toolkit() != TOOLKIT || handle.object() == nullptr)
    return framework::fail(
        NativeError::make(ErrorCode::window_unavailable, "not this system's kind of window"));
  return std::unique_ptr<Parent>(std::make_unique<LinuxParent>(handle.object()));
}

bool Backend::available() {
  return shim().passkeys_supported() != 0;
}

Backend& backend() {
  static Backend instance;
  return instance;
}

std::string record_text(const char* text) {
  if (text == nullptr) return {};
  return framework::utf8::make_valid(text);
}

NativeError record_failure(std::int32_t kind, const char* domain, std::int64_t code, const char* message,
                           const std::function<ErrorCode(std::string_view domain)>& system) {
  switch (kind) {
    case WEXO_RESULT_SYSTEM_ERROR:
      if (domain != nullptr) {
        const std::string text = record_text(domain);
        return NativeError::os_status_owned(system(text), record_text(message), text, code);
      }
      return NativeError::make(ErrorCode::os_error, record_text(message));
    case WEXO_RESULT_NOT_SUPPORTED:
      return NativeError::make(ErrorCode::not_supported, record_text(message));
    case WEXO_RESULT_NO_WINDOW:
      return NativeError::make(ErrorCode::window_unavailable, record_text(message));
    default:
      return NativeError::make(ErrorCode::os_error, record_text(message));
  }
}

Outcome read_record(const wexo_passkey_result* record, bool registration) {
  if (record == nullptr) return NativeError::make(ErrorCode::os_error, "no result from the system");
  switch (record->kind) {
    case WEXO_RESULT_OK:
      if (registration) {
        // prf_supported 0 reads as No, 1 as Yes and any other number as Unknown; create() skips
        // the unlock only on No.
        return RegistrationAnswer{copy(record->credential_id),
                                  copy(record->client_data),
                                  copy(record->attestation_object),
                                  attachment_of(record->attachment),
                                  record->prf_supported == 0   ? PrfSupport::No
                                  : record->prf_supported == 1 ? PrfSupport::Yes
                                                               : PrfSupport::Unknown,
                                  prf_of(*record)};
      }
      return AssertionAnswer{copy(record->credential_id),
                             copy(record->client_data),
                             copy(record->authenticator_data),
                             copy(record->signature),
                             copy(record->user_id),
                             attachment_of(record->attachment),
                             prf_of(*record)};
    default:
      // The lambda captures the record by reference, which holds because record_failure calls it
      // before returning.
      return record_failure(record->kind, record->domain, record->code, record->message,
                            [&](std::string_view domain) { return system_code(domain, record->code); });
  }
}

std::pair<void*, std::shared_ptr<Slot>> start(Guard guard, bool registration) {
  auto slot = std::make_shared<Slot>();
  // The context owns the guard from here on and holds one reference to the slot; the other
  // reference goes back to the command that waits on it.
  auto* context = new Context{slot, std::move(guard), registration};
  return {context, std::move(slot)};
}

void on_result(void* raw, const wexo_passkey_result* record) {
  // Taking ownership frees the context when this returns; its destructor closes the slot only
  // after the guard has been dropped.
  std::unique_ptr<Context> context(static_cast<Context*>(raw));
  context->slot->put(read_record(record, context->registration));  // stores, closes and wakes the command
  context->guard.reset();                                          // then the ceremony ends
}

NativeResult<std::string> c_string(std::string_view name, std::string_view text) {
  // The text crosses to the shim as a C string, where an inner NUL would cut it short; an rpId
  // with a NUL after "ab" fails as "rpId contains NUL".
  if (text.find('\0') != std::string_view::npos)
    return framework::fail(
        NativeError::make(ErrorCode::invalid_request, std::string(name) + " contains NUL"));
  return std::string(text);
}

NativeError ended() {
  return NativeError::make(ErrorCode::os_error, "the system passkey request ended without a result");
}

}  // namespace wexo_desktop_native::passkey::linux
