// The one internal failure value: a display text and, when a system facility failed, where its number
// comes from. Errors that go on the wire (a command's rejection object) are built from it at the command
// boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct _GError;  // GLib's GError; GLib types stay out of this header.

namespace framework {

// Sources of system error numbers.
inline constexpr std::string_view ERRNO_DOMAIN = "errno";      // code: the errno value
inline constexpr std::string_view GERROR_DOMAIN = "GError";    // code: the GError's code
inline constexpr std::string_view OPENSSL_DOMAIN = "OpenSSL";  // code: the packed error of ERR_get_error

// A system's own error number and the system it comes from.
struct OsError {
  std::string domain;
  std::int64_t code = 0;  // sign kept: a 32-bit status is widened

  bool operator==(const OsError&) const = default;
};

struct Error {
  std::string message;
  std::optional<OsError> os;

  Error() = default;
  explicit Error(std::string text, std::optional<OsError> os_error = std::nullopt)
      : message(std::move(text)), os(std::move(os_error)) {}

  // Builders for the system's error sources. With a non-empty context the message is the context, ": "
  // and the system's text; with an empty one it is the system's text alone.
  // An errno value, with strerror's text.
  static Error from_errno(std::string_view context, int error_number);
  // A GError (its code); a null error gives no os part and the context as message. Defined in the
  // framework_glib target.
  static Error from_gerror(std::string_view context, const _GError* error);
  // The calling thread's OpenSSL error queue (its earliest error), which is then cleared; an empty queue
  // gives no os part and the context as message.
  static Error from_openssl(std::string_view context);

  // The errno of a failed system call; 0 when the failure has another source.
  int errno_value() const { return os && os->domain == ERRNO_DOMAIN ? static_cast<int>(os->code) : 0; }

  bool operator==(const Error&) const = default;
};

}  // namespace framework
