// No system sign-in sheet on this platform.
#include "native/src/auth_session/mod.h"

namespace wexo_desktop_native::auth_session {

NativeResult<bool> start(const passkey::Parent&, std::string_view, std::string_view, std::string_view) {
  return framework::fail(
      NativeError::make(ErrorCode::not_supported, "the sign-in sheet is not available on this platform"));
}

}  // namespace wexo_desktop_native::auth_session
