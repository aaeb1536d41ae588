/*
 * Builds Errors from errno values and from the OpenSSL error queue. Each keeps the system's number
 * and domain in os, and prefixes the context to the system's text.
 */
#include "framework/error.h"

#include <openssl/err.h>

#include <cstring>

namespace framework {
namespace {

// An empty context gives the text alone; otherwise the result is "context: text".
std::string with_context(std::string_view context, std::string_view text) {
  if (context.empty()) return std::string(text);
  std::string out;
  out.reserve(context.size() + 2 + text.size());
  out += context;
  out += ": ";
  out += text;
  return out;
}

}  // namespace

Error Error::from_errno(std::string_view context, int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return Error{with_context(context, text), OsError{std::string(ERRNO_DOMAIN), error_number}};
}

Error Error::from_openssl(std::string_view context) {
  const unsigned long packed = ERR_get_error();
  // The rest of the queue is dropped so that a later failure does not report this one's errors.
  ERR_clear_error();
  // A zero code means the queue was empty.
  if (packed == 0) return Error{std::string(context), std::nullopt};
  char buffer[256];
  ERR_error_string_n(packed, buffer, sizeof buffer);
  return Error{with_context(context, buffer),
               OsError{std::string(OPENSSL_DOMAIN), static_cast<std::int64_t>(packed)}};
}

}  // namespace framework
