#include "native/src/error.h"

#include "framework/utf8.h"

#include <glib.h>
#include <openssl/err.h>

#include <array>
#include <cstring>
#include <string>

namespace wexo_desktop_native {
namespace {

constexpr std::array<std::string_view, 14> CODE_TEXTS = {
    "not_supported",  "origin_not_allowed",  "rp_mismatch",     "invalid_request",    "busy",
    "cancelled",      "credential_excluded", "prf_unsupported", "window_unavailable", "no_session",
    "no_credentials", "mic_blocked",         "mic_missing",     "os_error",
};

std::string with_context(std::string_view context, std::string_view text) {
  if (context.empty()) return std::string(text);
  std::string out(context);
  out += ": ";
  out += text;
  return out;
}

}  // namespace

std::string_view code_text(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < CODE_TEXTS.size() ? CODE_TEXTS[index] : CODE_TEXTS.back();
}

void to_json(nlohmann::json& j, ErrorCode code) {
  j = code_text(code);
}

nlohmann::json OsError::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = code;
  j["domain"] = framework::utf8::make_valid(domain);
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

NativeError NativeError::from_gerror(ErrorCode code, std::string_view context, const _GError* error) {
  if (!error) return make(code, context);
  const char* text = error->message ? error->message : "";
  return os_status_owned(code, with_context(context, text), GERROR_DOMAIN, error->code);
}

NativeError NativeError::from_errno(ErrorCode code, std::string_view context, int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return os_status_owned(code, with_context(context, text), ERRNO_DOMAIN, error_number);
}

NativeError NativeError::from_openssl(ErrorCode code, std::string_view context) {
  const unsigned long packed = ERR_get_error();
  ERR_clear_error();
  if (packed == 0) return make(code, context);
  char buffer[256];
  ERR_error_string_n(packed, buffer, sizeof buffer);
  return os_status_owned(code, with_context(context, buffer), OPENSSL_DOMAIN,
                         static_cast<std::int64_t>(packed));
}

nlohmann::json NativeError::serialize() const {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = code_text(code);
  j["message"] = framework::utf8::make_valid(message);
  if (os) j["os"] = os->serialize();
  return j;
}

nlohmann::json NativeError::code_to_value(ErrorCode code) {
  return nlohmann::json(code_text(code));
}

std::string NativeError::code_to_raw(ErrorCode code) {
  return nlohmann::json(code).dump();
}

}  // namespace wexo_desktop_native
