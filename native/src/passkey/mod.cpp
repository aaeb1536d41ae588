// The two passkey ceremonies: the guard, the shim call, the wait for the answer, and its shaping.
#include "native/src/passkey/mod.h"

#include <nlohmann/json.hpp>

#include "framework/sys.h"
#include "framework/json_writer.h"
#include "native/src/passkey/linux.h"
#include "native/src/passkey/shim.h"
#include "native/src/passkey/wait.h"

namespace wexo_desktop_native::passkey {

using framework::fail;

namespace {

NativeError unexpected(std::string_view detail) {
  return NativeError::make(ErrorCode::os_error, "unexpected answer from the system: " + std::string(detail));
}

NativeResult<void> check_id(const Bytes& id) {
  // An id from the system must be 1 to 1023 bytes, the bound the request's id lists keep; a
  // 1024-byte id fails as "unexpected answer from the system: credential id length".
  if (id.empty() || id.size() > 1023) return fail(unexpected("credential id length"));
  return {};
}

std::vector<wexo_bytes> pairs_of(const std::vector<Bytes>& ids) {
  std::vector<wexo_bytes> pairs;
  pairs.reserve(ids.size());
  // Each pair points into an id's own buffer, so `ids` must outlive the returned vector; here the
  // request lives across the whole shim call.
  for (const auto& id : ids) pairs.push_back({id.data(), id.size()});
  return pairs;
}

NativeError not_available() {
  return NativeError::make(ErrorCode::not_supported, "passkeys are not supported on this platform yet");
}

constexpr std::string_view TIMED_OUT = "the passkey request timed out";

// Runs one assertion with the guard given (it moves into the ceremony's context) and waits for its answer.
NativeResult<AssertionAnswer> assert_once(const Parent& parent, const CheckedGetRequest& request,
                                          Guard guard) {
  // The C strings and pair lists are built before start(), so a NUL in rpId fails before any
  // context exists or any shim call is made.
  const auto rp_id = TRY(linux::c_string("rpId", request.rp_id));
  const auto allowed = pairs_of(request.allow_ids);
  // The waiter gets only a weak reference, so after the move the context's copy is what keeps the
  // ceremony guard alive.
  std::weak_ptr<CeremonyGuard> held = guard;
  auto [context, slot] = linux::start(std::move(guard), false);
  // Without a salt the shim gets a null pointer and length 0.
  const Bytes* salt = request.prf_salt ? &*request.prf_salt : nullptr;
  shim().passkey_assert(parent.view(), rp_id.c_str(), request.challenge.data(), request.challenge.size(),
                        allowed.data(), allowed.size(), salt ? salt->data() : nullptr,
                        salt ? salt->size() : 0, context, linux::on_result);
  auto outcome = TRY(wait_for_answer(*slot, held, shim().passkey_cancel, context, TIMED_OUT));
  // An empty outcome means the slot closed with no value in it, reported as ended().
  if (!outcome) return fail(linux::ended());
  if (auto* error = std::get_if<NativeError>(&*outcome)) return fail(std::move(*error));
  if (auto* answer = std::get_if<AssertionAnswer>(&*outcome)) return std::move(*answer);
  // An answer of the registration kind here also ends as ended().
  return fail(linux::ended());
}

NativeResult<RegistrationAnswer> register_once(const Parent& parent, const CheckedCreateRequest& request,
                                               Guard guard) {
  const auto rp_id = TRY(linux::c_string("rp.id", request.rp_id));
  const auto name = TRY(linux::c_string("user.name", request.user_name));
  const auto display_name = TRY(linux::c_string("user.displayName", request.user_display_name));
  const auto excluded = pairs_of(request.exclude_ids);
  std::weak_ptr<CeremonyGuard> held = guard;
  auto [context, slot] = linux::start(std::move(guard), true);
  // The create salt is always present (32 bytes once checked), so it is passed directly, unlike
  // the optional salt of an assertion.
  shim().passkey_register(parent.view(), rp_id.c_str(), request.challenge.data(), request.challenge.size(),
                          request.user_id.data(), request.user_id.size(), name.c_str(), display_name.c_str(),
                          excluded.data(), excluded.size(), request.prf_salt.data(), request.prf_salt.size(),
                          context, linux::on_result);
  auto outcome = TRY(wait_for_answer(*slot, held, shim().passkey_cancel, context, TIMED_OUT));
  if (!outcome) return fail(linux::ended());
  if (auto* error = std::get_if<NativeError>(&*outcome)) return fail(std::move(*error));
  if (auto* answer = std::get_if<RegistrationAnswer>(&*outcome)) return std::move(*answer);
  return fail(linux::ended());
}

std::string_view attachment_text(Attachment attachment) {
  // Only Platform reads as "platform"; reply_json never calls this for Unknown.
  return attachment == Attachment::Platform ? "platform" : "cross-platform";
}

}  // namespace

NativeError no_prf() {
  return NativeError::make(ErrorCode::prf_unsupported,
                           "this passkey gives no PRF output, so it cannot unlock encrypted data");
}

NativeResult<void> check_client_data(std::span<const std::uint8_t> client_data, std::string_view type,
                                     std::span<const std::uint8_t> challenge) {
  // Parsed without exceptions: the nullptr callback and false turn bad JSON into a discarded value
  // instead of a throw.
  const auto parsed = nlohmann::json::parse(client_data.begin(), client_data.end(), nullptr, false);
  if (parsed.is_discarded()) return fail(unexpected("client data is not JSON"));
  // Yields a key's value only when the root is an object and the value is a string, so a numeric
  // "type" counts as missing.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!parsed.is_object()) return nullptr;
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* found_type = member("type");
  if (found_type == nullptr || *found_type != type) return fail(unexpected("client data has the wrong type"));
  const auto* found_challenge = member("challenge");
  if (found_challenge == nullptr || *found_challenge != util::b64url(challenge))
    return fail(unexpected("client data has the wrong challenge"));
  // The origin only has to be a string; its value is not compared here.
  if (member("origin") == nullptr) return fail(unexpected("client data has no origin"));
  return {};
}

NativeResult<ShapedCredential> shape_registration(const CheckedCreateRequest& request,
                                                  RegistrationAnswer answer) {
  // The checks run in order (id length, client data, a non-empty attestation object), and the
  // first failure is the answer.
  TRY(check_id(answer.credential_id));
  TRY(check_client_data(answer.client_data, "webauthn.create", request.challenge));
  if (answer.attestation_object.empty()) return fail(unexpected("no attestation object"));
  ShapedCredential shaped;
  shaped.registration = true;
  shaped.id = util::b64url(answer.credential_id);
  shaped.client_data_json = util::b64url(answer.client_data);
  shaped.attestation_object = util::b64url(answer.attestation_object);
  shaped.attachment = answer.attachment;
  shaped.prf = std::move(answer.prf_first);
  return shaped;
}

NativeResult<ShapedCredential> shape_assertion(const CheckedGetRequest& request, AssertionAnswer answer) {
  TRY(check_id(answer.credential_id));
  // With allowCredentials given, the id used must equal one of them byte for byte; an empty list
  // accepts any id.
  if (!request.allow_ids.empty()) {
    bool allowed = false;
    for (const auto& id : request.allow_ids) allowed = allowed || id == answer.credential_id;
    if (!allowed) return fail(unexpected("a passkey outside allowCredentials was used"));
  }
  TRY(check_client_data(answer.client_data, "webauthn.get", request.challenge));
  if (answer.authenticator_data.empty() || answer.signature.empty())
    return fail(unexpected("no authenticator data or signature"));
  ShapedCredential shaped;
  shaped.id = util::b64url(answer.credential_id);
  shaped.client_data_json = util::b64url(answer.client_data);
  shaped.authenticator_data = util::b64url(answer.authenticator_data);
  shaped.signature = util::b64url(answer.signature);
  // An empty user id leaves userHandle out of the reply.
  if (!answer.user_id.empty()) shaped.user_handle = util::b64url(answer.user_id);
  shaped.attachment = answer.attachment;
  // An output nobody asked for is wiped as it goes.
  if (request.prf_salt) shaped.prf = std::move(answer.prf_first);
  return shaped;
}

util::SecretText reply_json(const ShapedCredential& c, const std::optional<util::SecretBytes>& prf) {
  // Every value is base64url text or a fixed word, which needs no escape: the reserve holds the whole text.
  std::string out;
  // The id is counted three times because it is written as credentialId, id and rawId; the 256
  // covers keys, fixed words and the PRF text.
  out.reserve(256 + 3 * c.id.size() + c.client_data_json.size() + c.attestation_object.size() +
              c.authenticator_data.size() + c.signature.size() + (c.user_handle ? c.user_handle->size() : 0));
  framework::json_writer::Writer w(out);
  w.begin_object().key("credentialId").string(c.id);
  w.key("response").begin_object();
  w.key("id").string(c.id).key("rawId").string(c.id).key("type").string("public-key");
  if (c.attachment != Attachment::Unknown)
    w.key("authenticatorAttachment").string(attachment_text(c.attachment));
  // clientExtensionResults is always an empty object, and on registration transports is always an
  // empty array.
  w.key("clientExtensionResults").begin_object().end_object();
  w.key("response").begin_object().key("clientDataJSON").string(c.client_data_json);
  if (c.registration) {
    w.key("attestationObject").string(c.attestation_object).key("transports").begin_array().end_array();
  } else {
    w.key("authenticatorData").string(c.authenticator_data).key("signature").string(c.signature);
    if (c.user_handle) w.key("userHandle").string(*c.user_handle);
  }
  // Closes the inner response, then the outer one, then writes "prf" at the top level beside
  // credentialId.
  w.end_object().end_object().key("prf");
  if (prf)
    w.string(util::SecretText(util::b64url(prf->span())).view());
  else
    w.null();
  w.end_object();
  return util::SecretText(std::move(out));
}

NativeResult<framework::Reply> get(const origin::FrameOrigin& origin, const Parent& parent,
                                   const PasskeyGetRequest& request) {
  // The request checks come before the availability test, so a bad request fails on its own error
  // even where passkeys are unsupported.
  auto checked = TRY(check_get(origin, request));
  if (!backend().available()) return fail(not_available());
  auto guard = TRY(Ceremony::start());
  auto answer = TRY(assert_once(parent, checked, std::move(guard)));
  auto shaped = TRY(shape_assertion(checked, std::move(answer)));
  // Asking with a salt and getting no output is an error, not a reply with a null prf.
  if (checked.prf_salt && !shaped.prf) return fail(no_prf());
  return framework::Reply::json_text(std::move(reply_json(shaped, shaped.prf)).release()).secret();
}

NativeResult<framework::Reply> create(const origin::FrameOrigin& origin, const Parent& parent,
                                      const PasskeyCreateRequest& request) {
  auto checked = TRY(check_create(origin, request));
  if (!backend().available()) return fail(not_available());
  Guard own = TRY(Ceremony::start());  // held across the registration and the unlock
  // `own` is passed by copy, so it still holds the guard for the unlock below.
  auto registration = TRY(register_once(parent, checked, own));
  const PrfSupport support = registration.prf_supported;
  auto shaped = TRY(shape_registration(checked, std::move(registration)));
  // The registration itself gave output, so no unlock is needed.
  if (shaped.prf)
    return framework::Reply::json_text(std::move(reply_json(shaped, shaped.prf)).release()).secret();
  // The unlock runs only for Yes or Unknown; a definite No fails at once.
  if (support == PrfSupport::No) return fail(no_prf());

  // The unlock: an assertion with the new passkey alone, to get its PRF output.
  Bytes challenge(32);
  // The page sent no challenge for this assertion, so a fresh 32-byte one is drawn from system
  // randomness.
  if (!framework::sys::random_bytes(challenge))
    return fail(NativeError::make(ErrorCode::os_error, "no system randomness"));
  CheckedGetRequest unlock;
  unlock.rp_id = checked.rp_id;
  unlock.challenge = std::move(challenge);
  // The id is decoded back from the shaped base64url, so the unlock allows only the credential
  // just made.
  unlock.allow_ids.push_back(TRY(util::from_b64url("credential id", shaped.id)));
  // The create salt asks the unlock for PRF output, and shape_assertion keeps that output because
  // this salt is set.
  unlock.prf_salt = checked.prf_salt;
  // The guard moves in here, so the ceremony ends with the unlock's callback.
  auto answer = assert_once(parent, unlock, std::move(own));
  if (!answer) {
    // The person cancelled the system's sheet (a time-out has no os part).
    if (answer.error().code == ErrorCode::cancelled && answer.error().os) {
      return fail(NativeError::make(
          ErrorCode::cancelled, "the passkey was created, but unlocking was cancelled, so it was not added"));
    }
    return fail(std::move(answer).error());
  }
  auto unlocked = TRY(shape_assertion(unlock, std::move(*answer)));
  if (!unlocked.prf) return fail(no_prf());
  // The reply keeps the registration's fields but takes its PRF output from the unlock.
  return framework::Reply::json_text(std::move(reply_json(shaped, unlocked.prf)).release()).secret();
}

PasskeyBackend& backend() {
  return linux::backend();
}

}  // namespace wexo_desktop_native::passkey
