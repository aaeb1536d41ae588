#include "native/src/error.h"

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

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1fU;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0fU;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07U;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3fU);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return len;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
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
  j["domain"] = valid_utf8(domain);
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
  j["message"] = valid_utf8(message);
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
