// The request checks: bind the request to the calling page and decode its byte strings.
#include "native/src/passkey/mod.h"

namespace wexo_desktop_native::passkey {

using framework::fail;

namespace {

// Checked before any entry is decoded, so a list of 101 entries fails without decoding one.
constexpr std::size_t MAX_IDS = 100;
constexpr std::size_t MAX_TEXT = 256;

NativeError invalid(std::string message) {
  return NativeError::make(ErrorCode::invalid_request, message);
}

// Fails with rp_mismatch, and the message names the id the page's origin expects.
NativeResult<void> same_rp(const origin::FrameOrigin& origin, std::string_view rp_id) {
  // Byte for byte: a different letter case, a trailing dot or a neighbouring domain is another party.
  if (rp_id != origin.rp_id)
    return fail(NativeError::make(ErrorCode::rp_mismatch, "the relying party must be " + origin.rp_id));
  return {};
}

NativeResult<std::vector<Bytes>> list_rule(
    std::string_view list, const std::optional<std::vector<CredentialDescriptor>>& descriptors) {
  // An absent list gives an empty vector, the same as an empty list.
  if (!descriptors) return std::vector<Bytes>();
  if (descriptors->size() > MAX_IDS)
    return fail(invalid(std::string(list) + " has more than " + std::to_string(MAX_IDS) + " entries"));
  return collect_descriptors(list, *descriptors);
}

}  // namespace

NativeResult<Bytes> decode_sized(std::string_view name, std::string_view text, std::size_t least,
                                 std::size_t most) {
  auto bytes = TRY(util::from_b64url(name, text));
  // Both bounds are inclusive: with 16 to 64, a 16-byte challenge passes and a 15-byte one fails.
  if (bytes.size() < least || bytes.size() > most) {
    return fail(invalid(std::string(name) + " must be " + std::to_string(least) + " to " +
                        std::to_string(most) + " bytes"));
  }
  return bytes;
}

NativeResult<std::string> check_text(std::string_view name, std::string_view text, Empty empty) {
  // Only Empty::Allowed returns early on empty text; with Empty::Refused the empty case reaches
  // the error below.
  if (text.empty() && empty == Empty::Allowed) return std::string();
  std::size_t characters = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so "é" (C3 A9) counts as one
  // character and 256 such letters take 512 bytes.
  for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (text.empty() || characters > MAX_TEXT || text.find('\0') != std::string_view::npos)
    return fail(invalid(std::string(name) + " must be 1 to 256 characters without NUL"));
  return std::string(text);
}

NativeResult<std::vector<Bytes>> collect_descriptors(std::string_view list,
                                                     const std::vector<CredentialDescriptor>& descriptors) {
  std::vector<Bytes> ids;
  ids.reserve(descriptors.size());
  // Each id must be 1 to 1023 bytes. The first bad one ends the loop, and its error names the
  // list, not the entry's position.
  for (const auto& descriptor : descriptors) ids.push_back(TRY(decode_sized(list, descriptor.id, 1, 1023)));
  return ids;
}

NativeResult<std::vector<Bytes>> exclude_ids(const std::optional<std::vector<CredentialDescriptor>>& list) {
  return list_rule("excludeCredentials", list);
}

NativeResult<CheckedCreateRequest> check_create(const origin::FrameOrigin& origin,
                                                const PasskeyCreateRequest& request) {
  const auto& options = request.options;
  TRY(same_rp(origin, options.rp.id));
  bool es256 = false;
  // One offer of -7 anywhere in the list is enough: [-257, -7] passes, [-257] fails.
  for (const auto& param : options.pub_key_cred_params) es256 = es256 || param.alg == -7;
  if (!es256) {
    return fail(NativeError::make(ErrorCode::not_supported,
                                  "pubKeyCredParams must offer ES256 (-7), the algorithm OS passkeys use"));
  }
  // Only an explicit cross-platform attachment is refused. No selection, or any other attachment,
  // passes.
  if (options.authenticator_selection &&
      options.authenticator_selection->authenticator_attachment == AuthenticatorAttachment::CrossPlatform)
    return fail(NativeError::make(ErrorCode::not_supported, "only platform passkeys are supported"));
  // The checks run in this order, and the first failure is the one reported.
  CheckedCreateRequest checked;
  // The origin's id is used, which same_rp has already shown to equal the request's.
  checked.rp_id = origin.rp_id;
  checked.challenge = TRY(decode_sized("challenge", options.challenge, 16, 64));
  checked.user_id = TRY(decode_sized("user.id", options.user.id, 1, 64));
  checked.user_name = TRY(check_text("user.name", options.user.name, Empty::Refused));
  checked.user_display_name = TRY(check_text("user.displayName", options.user.display_name, Empty::Allowed));
  checked.exclude_ids = TRY(exclude_ids(options.exclude_credentials));
  // Creation needs a salt of exactly 32 bytes, while for a get it is checked only when the request
  // carries one.
  checked.prf_salt = TRY(decode_sized("prfSalt", request.prf_salt, 32, 32));
  return checked;
}

NativeResult<CheckedGetRequest> check_get(const origin::FrameOrigin& origin,
                                          const PasskeyGetRequest& request) {
  const auto& options = request.options;
  TRY(same_rp(origin, options.rp_id));
  CheckedGetRequest checked;
  checked.rp_id = origin.rp_id;
  checked.challenge = TRY(decode_sized("challenge", options.challenge, 16, 64));
  checked.allow_ids = TRY(list_rule("allowCredentials", options.allow_credentials));
  if (request.prf_salt) checked.prf_salt = TRY(decode_sized("prfSalt", *request.prf_salt, 32, 32));
  return checked;
}

}  // namespace wexo_desktop_native::passkey
