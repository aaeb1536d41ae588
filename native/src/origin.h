// The caller-origin check: whether the calling page has the app origin.
#pragma once

#include <string>
#include <string_view>

#include "framework/result.h"
#include "native/src/error.h"

namespace wexo_desktop_native::origin {

// The verified origin of a calling page and the passkey relying-party id that belongs to it. Only
// from_frame_url makes one, so holding a FrameOrigin means the check passed.
class FrameOrigin {
 public:
  // Checks the full address of the caller's current page. Fails with origin_not_allowed and one of the
  // messages "no frame URL", "frame URL has whitespace or control characters", "frame URL does not parse",
  // "frame URL has credentials", "frame URL has no host", "not the app's own page". Pure; any thread.
  static NativeResult<FrameOrigin> from_frame_url(std::string_view frame_url);

  std::string origin;  // always the app origin
  std::string rp_id;   // the service's web domain

 private:
  FrameOrigin(std::string origin_text, std::string rp)
      : origin(std::move(origin_text)), rp_id(std::move(rp)) {}
};

}  // namespace wexo_desktop_native::origin
