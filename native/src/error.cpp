/*
 * Maps native error codes to their JSON text and builds and serializes NativeError values.
 * CODE_TEXTS is indexed by the enum's numeric value, so the enum and the array must list the same
 * 14 names in the same order. Each serializer passes free text (message, os domain) through
 * make_valid, so invalid UTF-8 cannot make writing the JSON fail.
 */
#include "native/src/error.h"

#include "framework/utf8.h"

#include <array>
#include <string>

namespace wexo_desktop_native {
namespace {

constexpr std::array<std::string_view, 14> CODE_TEXTS = {
    "not_supported",  "origin_not_allowed",  "rp_mismatch",     "invalid_request",    "busy",
    "cancelled",      "credential_excluded", "prf_unsupported", "window_unavailable", "no_session",
    "no_credentials", "mic_blocked",         "mic_missing",     "os_error",
};

}  // namespace

std::string_view code_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value past the table, which only a cast can produce, falls back to the last text:
  // static_cast<ErrorCode>(20) gives "os_error".
  return index < CODE_TEXTS.size() ? CODE_TEXTS[index] : CODE_TEXTS.back();
}

void to_json(nlohmann::json& j, ErrorCode code) {
  j = code_text(code);
}

nlohmann::json serialize(const OsError& os) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = os.code;
  j["domain"] = framework::utf8::make_valid(os.domain);
  return j;
}

NativeError NativeError::make(ErrorCode code, std::string_view message) {
  return NativeError{code, std::string(message), std::nullopt};
}

NativeError NativeError::os_status(ErrorCode code, std::string_view message, std::string_view domain,
                                   std::int64_t status) {
  return NativeError{code, std::string(message), OsError{std::string(domain), status}};
}

NativeError NativeError::os_status_owned(ErrorCode code, std::string&& message, std::string_view domain,
                                         std::int64_t status) {
  return NativeError{code, std::move(message), OsError{std::string(domain), status}};
}

NativeError NativeError::from(ErrorCode code, framework::Error error) {
  // The framework error is taken by value so its message and os part can be moved out rather than
  // copied.
  return NativeError{code, std::move(error.message), std::move(error.os)};
}

nlohmann::json NativeError::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = code_text(code);
  j["message"] = framework::utf8::make_valid(message);
  // The "os" key is added only when os holds a value; nlohmann::json's default object keeps keys
  // sorted, giving code, message, os.
  if (os) j["os"] = wexo_desktop_native::serialize(*os);
  return j;
}

nlohmann::json NativeError::code_to_value(ErrorCode code) {
  return nlohmann::json(code_text(code));
}

std::string NativeError::code_to_raw(ErrorCode code) {
  // nlohmann::json(code) finds the to_json overload above, producing the string "busy" for
  // ErrorCode::busy, and dump adds the quotes.
  return nlohmann::json(code).dump();
}

}  // namespace wexo_desktop_native
