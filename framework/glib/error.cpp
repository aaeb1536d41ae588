// The GError builder of framework::Error, in its own target so that the framework itself needs no GLib.
#include <glib.h>

#include "framework/error.h"

namespace framework {

Error Error::from_gerror(std::string_view context, const _GError* error) {
  if (error == nullptr) return Error{std::string(context), std::nullopt};
  const char* text = error->message != nullptr ? error->message : "";
  return Error{context.empty() ? std::string(text) : std::string(context) + ": " + text,
               OsError{std::string(GERROR_DOMAIN), error->code}};
}

}  // namespace framework
