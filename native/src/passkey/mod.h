// Passkeys: the checks that bind a request to the calling page, the two ceremonies and the shaping of the
// system's answer, and the platform backend's seam (the native view a system sheet attaches to).
//
// The checks are pure. The ceremonies run on a runtime worker and wait there for the system's answer,
// which the shim hands over on the main thread; never call them on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"
#include "framework/window.h"
#include "native/src/error.h"
#include "native/src/origin.h"
#include "native/src/passkey/types.h"
#include "native/src/util.h"

namespace wexo_desktop_native::passkey {

using Bytes = std::vector<std::uint8_t>;

// ---- The platform seam ----

// A retained native view, held while a command needs it; released on the main thread when dropped.
class Parent {
 public:
  virtual ~Parent() = default;
  virtual void* view() const = 0;
};

class PasskeyBackend {
 public:
  virtual ~PasskeyBackend() = default;
  // The view of a native window handle. Another toolkit's handle: window_unavailable "not this system's
  // kind of window". Any thread.
  virtual NativeResult<std::unique_ptr<Parent>> parent_from(const framework::NativeHandle& handle) = 0;
  // Whether the platform runs passkey ceremonies. Any thread.
  virtual bool available() = 0;
};

// ---- Checks ----

struct CheckedCreateRequest {
  std::string rp_id;
  Bytes challenge;  // 16 to 64 bytes
  Bytes user_id;    // 1 to 64 bytes
  std::string user_name;
  std::string user_display_name;
  std::vector<Bytes> exclude_ids;  // up to 100 ids of 1 to 1023 bytes, in request order
  Bytes prf_salt;                  // 32 bytes
};

struct CheckedGetRequest {
  std::string rp_id;
  Bytes challenge;
  std::vector<Bytes> allow_ids;  // empty when allowCredentials was not given
  std::optional<Bytes> prf_salt;
};

// The relying party, ES256, the attachment, then each field by its rule, in that order; the first failure
// is the answer (invalid_request, rp_mismatch or not_supported).
NativeResult<CheckedCreateRequest> check_create(const origin::FrameOrigin& origin,
                                                const PasskeyCreateRequest& request);
NativeResult<CheckedGetRequest> check_get(const origin::FrameOrigin& origin,
                                          const PasskeyGetRequest& request);

// The rules the checks share. The byte rule: unpadded base64url of least to most bytes ("<name> is not
// unpadded base64url", "<name> must be <least> to <most> bytes").
NativeResult<Bytes> decode_sized(std::string_view name, std::string_view text, std::size_t least,
                                 std::size_t most);
enum class Empty { Refused, Allowed };
// The text rule: at most 256 Unicode scalar values, no NUL, empty only where allowed ("<name> must be 1 to
// 256 characters without NUL").
NativeResult<std::string> check_text(std::string_view name, std::string_view text, Empty empty);
// The ids of a descriptor list by the byte rule (1 to 1023 bytes), in order, duplicates kept.
NativeResult<std::vector<Bytes>> collect_descriptors(std::string_view list,
                                                     const std::vector<CredentialDescriptor>& descriptors);
// The whole list rule for excludeCredentials: absent is empty, more than 100 entries refused first.
NativeResult<std::vector<Bytes>> exclude_ids(const std::optional<std::vector<CredentialDescriptor>>& list);

// ---- The system's answers ----

enum class Attachment { Unknown, Platform, CrossPlatform };
enum class PrfSupport { No, Yes, Unknown };

struct RegistrationAnswer {
  Bytes credential_id;
  Bytes client_data;
  Bytes attestation_object;
  Attachment attachment = Attachment::Unknown;
  PrfSupport prf_supported = PrfSupport::Unknown;
  std::optional<util::SecretBytes> prf_first;  // exactly 32 bytes
};

struct AssertionAnswer {
  Bytes credential_id;
  Bytes client_data;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_id;
  Attachment attachment = Attachment::Unknown;
  std::optional<util::SecretBytes> prf_first;
};

// The reply parts of one credential, as base64url texts.
struct ShapedCredential {
  std::string id;
  std::string client_data_json;
  std::string attestation_object;  // registration
  std::string authenticator_data;  // assertion
  std::string signature;           // assertion
  std::optional<std::string> user_handle;
  Attachment attachment = Attachment::Unknown;
  bool registration = false;
  std::optional<util::SecretBytes> prf;
};

NativeResult<ShapedCredential> shape_registration(const CheckedCreateRequest& request,
                                                  RegistrationAnswer answer);
// The PRF output is kept only when the request had a salt; else it is wiped and dropped.
NativeResult<ShapedCredential> shape_assertion(const CheckedGetRequest& request, AssertionAnswer answer);
// The client data must be a JSON object with "type" `type`, "challenge" the base64url of `challenge` and a
// string "origin"; os_error "unexpected answer from the system: <detail>" otherwise.
NativeResult<void> check_client_data(std::span<const std::uint8_t> client_data, std::string_view type,
                                     std::span<const std::uint8_t> challenge);
// prf_unsupported "this passkey gives no PRF output, so it cannot unlock encrypted data".
NativeError no_prf();

// {"credentialId", "response": {id, rawId, type, authenticatorAttachment?, clientExtensionResults,
// response}, "prf"}, built in a buffer that wipes itself.
util::SecretText reply_json(const ShapedCredential& credential, const std::optional<util::SecretBytes>& prf);

// ---- Ceremonies ----

// passkey_get after the page's origin and request have been read: check, availability, the guard, the
// assertion, shaping. The reply is secret. Worker thread.
NativeResult<framework::Reply> get(const origin::FrameOrigin& origin, const Parent& parent,
                                   const PasskeyGetRequest& request);
// passkey_create likewise, with the unlock when the registration gives no PRF output. Worker thread.
NativeResult<framework::Reply> create(const origin::FrameOrigin& origin, const Parent& parent,
                                      const PasskeyCreateRequest& request);

// The backend in use (the platform's).
PasskeyBackend& backend();

}  // namespace wexo_desktop_native::passkey
