/*
 * Declares how the passkey request JSON maps onto its structs. Each struct's record() gives the
 * reader a static table of named fields, each required or optional, with unknown keys ignored, so
 * nested records such as CreationOptionsJson's rp and user are read through their own tables.
 * String enums are read by their position in a list of names.
 */
#include "native/src/passkey/types.h"

namespace wexo_desktop_native::passkey {

namespace reader = framework::reader;
using reader::optional;
using reader::required;
using reader::UnknownKeys;

namespace {

// The index from read_variant is cast straight to E, so each names list must follow its enum's
// declaration order; an error from read_variant is passed on unchanged.
template <class E>
framework::Result<E> read_enum(const nlohmann::json& v, const std::vector<std::string_view>& names) {
  auto index = reader::read_variant(v, names);
  if (!index) return framework::fail(std::move(index).error());
  return static_cast<E>(*index);
}

}  // namespace

// The only credential type is "public-key", at index 0.
framework::Result<CredentialType> read_member(const nlohmann::json& v, CredentialType*) {
  return read_enum<CredentialType>(v, {"public-key"});
}
framework::Result<AuthenticatorAttachment> read_member(const nlohmann::json& v, AuthenticatorAttachment*) {
  return read_enum<AuthenticatorAttachment>(v, {"platform", "cross-platform"});
}
// "preferred" is index 1 and becomes Requirement's second enumerator; a string outside the list
// fails in read_variant.
framework::Result<Requirement> read_member(const nlohmann::json& v, Requirement*) {
  return read_enum<Requirement>(v, {"discouraged", "preferred", "required"});
}
framework::Result<Attestation> read_member(const nlohmann::json& v, Attestation*) {
  return read_enum<Attestation>(v, {"none", "indirect", "direct", "enterprise"});
}

const Record<RpEntity>& RpEntity::record() {
  // Each record is a function-local static, built once on first use with thread-safe
  // initialization and then shared; RpEntity needs both id and name, and other keys are skipped.
  static const Record<RpEntity> r{
      "RpEntity", {required("id", &RpEntity::id), required("name", &RpEntity::name)}, UnknownKeys::Ignore};
  return r;
}

const Record<UserEntity>& UserEntity::record() {
  static const Record<UserEntity> r{"UserEntity",
                                    {required("id", &UserEntity::id), required("name", &UserEntity::name),
                                     required("displayName", &UserEntity::display_name)},
                                    UnknownKeys::Ignore};
  return r;
}

const Record<PubKeyCredParam>& PubKeyCredParam::record() {
  static const Record<PubKeyCredParam> r{
      "PubKeyCredParam",
      {required("type", &PubKeyCredParam::type), required("alg", &PubKeyCredParam::alg)},
      UnknownKeys::Ignore};
  return r;
}

const Record<CredentialDescriptor>& CredentialDescriptor::record() {
  static const Record<CredentialDescriptor> r{
      "CredentialDescriptor",
      {required("id", &CredentialDescriptor::id), required("type", &CredentialDescriptor::type),
       optional("transports", &CredentialDescriptor::transports)},
      UnknownKeys::Ignore};
  return r;
}

const Record<AuthenticatorSelection>& AuthenticatorSelection::record() {
  static const Record<AuthenticatorSelection> r{
      "AuthenticatorSelection",
      {optional("authenticatorAttachment", &AuthenticatorSelection::authenticator_attachment),
       optional("residentKey", &AuthenticatorSelection::resident_key),
       optional("requireResidentKey", &AuthenticatorSelection::require_resident_key),
       optional("userVerification", &AuthenticatorSelection::user_verification)},
      UnknownKeys::Ignore};
  return r;
}

const Record<CreationOptionsJson>& CreationOptionsJson::record() {
  // Only challenge, rp, user and pubKeyCredParams are required; the four others may be missing.
  static const Record<CreationOptionsJson> r{
      "CreationOptionsJson",
      {required("challenge", &CreationOptionsJson::challenge), required("rp", &CreationOptionsJson::rp),
       required("user", &CreationOptionsJson::user),
       required("pubKeyCredParams", &CreationOptionsJson::pub_key_cred_params),
       optional("timeout", &CreationOptionsJson::timeout),
       optional("excludeCredentials", &CreationOptionsJson::exclude_credentials),
       optional("authenticatorSelection", &CreationOptionsJson::authenticator_selection),
       optional("attestation", &CreationOptionsJson::attestation)},
      UnknownKeys::Ignore};
  return r;
}

const Record<RequestOptionsJson>& RequestOptionsJson::record() {
  // An assertion request must name its rpId; allowCredentials may be absent, which the checked
  // request holds as an empty list.
  static const Record<RequestOptionsJson> r{
      "RequestOptionsJson",
      {required("challenge", &RequestOptionsJson::challenge), required("rpId", &RequestOptionsJson::rp_id),
       optional("timeout", &RequestOptionsJson::timeout),
       optional("userVerification", &RequestOptionsJson::user_verification),
       optional("allowCredentials", &RequestOptionsJson::allow_credentials)},
      UnknownKeys::Ignore};
  return r;
}

const Record<PasskeyCreateRequest>& PasskeyCreateRequest::record() {
  // prfSalt is required to create a passkey but optional for getting one, matching the checked
  // requests, where the create salt is plain Bytes and the get salt is optional.
  static const Record<PasskeyCreateRequest> r{"PasskeyCreateRequest",
                                              {required("options", &PasskeyCreateRequest::options),
                                               required("prfSalt", &PasskeyCreateRequest::prf_salt)},
                                              UnknownKeys::Ignore};
  return r;
}

const Record<PasskeyGetRequest>& PasskeyGetRequest::record() {
  static const Record<PasskeyGetRequest> r{
      "PasskeyGetRequest",
      {required("options", &PasskeyGetRequest::options), optional("prfSalt", &PasskeyGetRequest::prf_salt)},
      UnknownKeys::Ignore};
  return r;
}

}  // namespace wexo_desktop_native::passkey
