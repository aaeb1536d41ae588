// The caller-origin check: whether the calling page has the app origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.h"
#include "framework/window.h"
#include "native/src/error.h"

namespace wexo_desktop_native::origin {

// The verified origin of a calling page and the passkey relying-party id that belongs to it. Only
// from_frame_url and from_page make one, so holding a FrameOrigin means the check passed.
class FrameOrigin {
 public:
  // Checks the full address of the caller's current page. Fails with origin_not_allowed and one of the
  // messages "no frame URL", "frame URL has whitespace or control characters", "frame URL does not parse",
  // "frame URL has credentials", "frame URL has no host", "not the app's own page". Pure; any thread.
  static NativeResult<FrameOrigin> from_frame_url(std::string_view frame_url);
  // The same checks of a web view's page address, using the parse it already holds.
  static NativeResult<FrameOrigin> from_page(const framework::PageAddress& page);
  // The checks of an address already parsed, as from_frame_url makes them of its serialisation (which has
  // no white space or control character and parses to the same address).
  static NativeResult<FrameOrigin> from_url(const framework::url::Url& url);

  std::string origin;  // always the app origin
  std::string rp_id;   // the service's web domain

 private:
  FrameOrigin(std::string origin_text, std::string rp)
      : origin(std::move(origin_text)), rp_id(std::move(rp)) {}
};

// Which windows a command takes calls from.
enum class CallerWindow : std::uint8_t { any, main };

// The caller check of the commands that act for the calling page, in order: the window labelled "main"
// when `which` asks for it ("not the main window"); an address for the page its web view shows now ("no
// frame URL"); that address passing FrameOrigin::from_page ("not the app's own page", whatever the
// test's own message). Code origin_not_allowed. Any thread.
framework::Result<void, NativeError> check_caller(const framework::Window& window, CallerWindow which);

}  // namespace wexo_desktop_native::origin
