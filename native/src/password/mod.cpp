/*
 * Answers password_get on a worker thread. It checks that the shim supports saved passwords, takes
 * the ceremony guard and hands it to a context the shim carries, then asks the shim and waits for
 * the slot that the main-thread callback fills. The user name and password that come back are
 * trimmed and bounded, then written as a secret JSON reply.
 */
#include "native/src/password/mod.h"

#include "framework/json_writer.h"
#include "framework/utf8.h"
#include "native/src/passkey/shim.h"
#include "native/src/passkey/wait.h"
#include "native/src/password/linux.h"

namespace wexo_desktop_native::password {

using framework::fail;

namespace {

NativeError unexpected(std::string_view detail) {
  return NativeError::make(ErrorCode::os_error, "unexpected answer from the system: " + std::string(detail));
}

}  // namespace

util::SecretText SavedPassword::to_json() const {
  std::string out;
  out.reserve(32 + 6 * (username.size() + password.size()));  // room for every escape: never reallocated
  framework::json_writer::Writer(out)
      .begin_object()
      .key("username")
      .string(username.view())
      .key("password")
      .string(password.view())
      .end_object();
  return util::SecretText(std::move(out));
}

NativeResult<SavedPassword> shape(util::SecretText username, util::SecretText password) {
  const std::string_view name = framework::utf8::trim_white_space(username.view());
  std::size_t characters = 0;
  // Only UTF-8 lead bytes are counted, since continuation bytes match 10xxxxxx; "é" is two bytes
  // but one character toward the 256 limit.
  for (char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (name.empty() || characters > 256 || name.find('\0') != std::string_view::npos)
    return fail(unexpected("the saved username is empty or too long"));
  if (password.empty() || password.size() > 4096)
    return fail(unexpected("the saved password is empty or too long"));
  return SavedPassword{util::SecretText(name), std::move(password)};  // `username` is wiped on return
}

NativeResult<framework::Reply> get(const origin::FrameOrigin&, const passkey::Parent& parent) {
  if (!linux::available()) {
    return fail(NativeError::make(ErrorCode::not_supported,
                                  "saved passwords are not available on this platform yet"));
  }
  auto guard = TRY(passkey::Ceremony::start());
  // Only a weak reference stays here, so the context is the guard's owner; wait_for_answer locks
  // it just to release an abandoned ceremony.
  std::weak_ptr<passkey::CeremonyGuard> held = guard;
  auto [context, slot] = linux::start(std::move(guard));
  passkey::shim().password_get(parent.view(), context, linux::on_result);
  auto outcome = TRY(passkey::wait_for_answer(*slot, held, passkey::shim().password_cancel, context,
                                              "the saved-password request timed out"));
  // No outcome means the slot closed empty, as the context's destructor does when it goes without
  // a put.
  if (!outcome) return fail(linux::ended());
  if (auto* error = std::get_if<NativeError>(&*outcome)) return fail(std::move(*error));
  auto& pair = std::get<linux::Pair>(*outcome);
  auto saved = TRY(shape(std::move(pair.first), std::move(pair.second)));
  return framework::Reply::json_text(std::move(saved.to_json()).release()).secret();
}

}  // namespace wexo_desktop_native::password
