// The passkey requests as the page sends them: the Web Authentication options in their JSON form (byte
// strings as base64url text, kept as text until the checks decode them) and a PRF salt.
//
// Reader rules: keys match exactly and unknown keys are ignored; absent and null optional fields are both
// "not given"; a record may be an array of its fields in table order, ending before optional ones;
// enumerations are their strings or a one-key object {"<value>": null}; integers refuse fractions and
// exponents. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/reader.h"

namespace wexo_desktop_native::passkey {

using framework::reader::Record;

enum class CredentialType { PublicKey };
enum class AuthenticatorAttachment { Platform, CrossPlatform };
enum class Requirement { Discouraged, Preferred, Required };
enum class Attestation { None, Indirect, Direct, Enterprise };

struct RpEntity {
  std::string id;
  std::string name;
  static const Record<RpEntity>& record();
};

struct UserEntity {
  std::string id;  // base64url
  std::string name;
  std::string display_name;
  static const Record<UserEntity>& record();
};

struct PubKeyCredParam {
  CredentialType type = CredentialType::PublicKey;
  std::int64_t alg = 0;
  static const Record<PubKeyCredParam>& record();
};

struct CredentialDescriptor {
  std::string id;  // base64url
  CredentialType type = CredentialType::PublicKey;
  std::optional<std::vector<std::string>> transports;
  static const Record<CredentialDescriptor>& record();
};

struct AuthenticatorSelection {
  std::optional<AuthenticatorAttachment> authenticator_attachment;
  std::optional<Requirement> resident_key;
  std::optional<bool> require_resident_key;
  std::optional<Requirement> user_verification;
  static const Record<AuthenticatorSelection>& record();
};

struct CreationOptionsJson {
  std::string challenge;  // base64url
  RpEntity rp;
  UserEntity user;
  std::vector<PubKeyCredParam> pub_key_cred_params;
  std::optional<std::uint64_t> timeout;
  std::optional<std::vector<CredentialDescriptor>> exclude_credentials;
  std::optional<AuthenticatorSelection> authenticator_selection;
  std::optional<Attestation> attestation;
  static const Record<CreationOptionsJson>& record();
};

struct RequestOptionsJson {
  std::string challenge;  // base64url
  std::string rp_id;
  std::optional<std::uint64_t> timeout;
  std::optional<Requirement> user_verification;
  std::optional<std::vector<CredentialDescriptor>> allow_credentials;
  static const Record<RequestOptionsJson>& record();
};

// The request of passkey_create: prfSalt is required (null refused).
struct PasskeyCreateRequest {
  CreationOptionsJson options;
  std::string prf_salt;  // base64url
  static const Record<PasskeyCreateRequest>& record();
};

// The request of passkey_get.
struct PasskeyGetRequest {
  RequestOptionsJson options;
  std::optional<std::string> prf_salt;  // base64url
  static const Record<PasskeyGetRequest>& record();
};

// Members of these types inside records are read by their own rules.
framework::Result<CredentialType> read_member(const nlohmann::json& v, CredentialType*);
framework::Result<AuthenticatorAttachment> read_member(const nlohmann::json& v, AuthenticatorAttachment*);
framework::Result<Requirement> read_member(const nlohmann::json& v, Requirement*);
framework::Result<Attestation> read_member(const nlohmann::json& v, Attestation*);
template <class R>
requires requires {
  R::record();
}
framework::Result<R> read_member(const nlohmann::json& v, R*) {
  return R::record().read(v);
}

}  // namespace wexo_desktop_native::passkey
