// The failure value of the native services and of the caller-origin check: a code, a short English message
// and, when a system call failed, that system's error domain and number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/error.h"
#include "framework/result.h"

namespace wexo_desktop_native {

// The 14 native codes; the order is the index.
enum class ErrorCode : std::uint8_t {
  not_supported,
  origin_not_allowed,
  rp_mismatch,
  invalid_request,
  busy,
  cancelled,
  credential_excluded,
  prf_unsupported,
  window_unavailable,
  no_session,
  no_credentials,
  mic_blocked,
  mic_missing,
  os_error,
};

// The code's text form ("not_supported", "origin_not_allowed", ...), as written into JSON.
std::string_view code_text(ErrorCode code);

// The generic JSON path for a code: its text form as a JSON string.
void to_json(nlohmann::json& j, ErrorCode code);

// Domains of the os part. "OSStatus" stays for status codes where the protocol names it; the others are
// the Linux sources of system errors (framework/error.h).
inline constexpr std::string_view OS_STATUS_DOMAIN = "OSStatus";
using framework::ERRNO_DOMAIN;
using framework::GERROR_DOMAIN;
using framework::OPENSSL_DOMAIN;

// The os part: {"code": code, "domain": domain}.
using framework::OsError;
nlohmann::json serialize(const OsError& os);

struct NativeError {
  ErrorCode code = ErrorCode::os_error;
  std::string message;  // lower case, no final full stop
  std::optional<OsError> os;

  // An error without os part.
  static NativeError make(ErrorCode code, std::string_view message);
  // An error with os part {domain, status}.
  static NativeError os_status(ErrorCode code, std::string_view message, std::string_view domain,
                               std::int64_t status);
  // As os_status, taking a message the caller has already composed.
  static NativeError os_status_owned(ErrorCode code, std::string&& message, std::string_view domain,
                                     std::int64_t status);

  // The internal error with a code: its message and os part as they are.
  static NativeError from(ErrorCode code, framework::Error error);
  // Builders for the Linux error sources, as framework::Error's (the context, ": " and the system's text).
  static NativeError from_gerror(ErrorCode code, std::string_view context, const _GError* error) {
    return from(code, framework::Error::from_gerror(context, error));
  }
  static NativeError from_errno(ErrorCode code, std::string_view context, int error_number) {
    return from(code, framework::Error::from_errno(context, error_number));
  }
  static NativeError from_openssl(ErrorCode code, std::string_view context) {
    return from(code, framework::Error::from_openssl(context));
  }

  // The rejection value: {"code", "message"} and "os" only when present, keys in sorted order. A message
  // that is not valid UTF-8 is written with U+FFFD in place of the bad bytes, so writing it cannot fail.
  nlohmann::json serialize() const;
  // The code as a JSON string value.
  static nlohmann::json code_to_value(ErrorCode code);
  // The code written through the generic JSON path, as JSON text ("\"busy\"").
  static std::string code_to_raw(ErrorCode code);

  bool operator==(const NativeError&) const = default;
};

template <class T>
using NativeResult = framework::Result<T, NativeError>;

}  // namespace wexo_desktop_native
