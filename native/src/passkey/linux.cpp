#include "native/src/passkey/linux.h"

#include "native/shim/passkey.h"

namespace wexo_desktop_native::passkey::linux {

LinuxParent::LinuxParent(void* view) : view_(wexo_view_retain(view)) {}

LinuxParent::~LinuxParent() {
  wexo_view_release(view_);
}

NativeResult<std::unique_ptr<Parent>> Backend::parent_from(const framework::NativeHandle& handle) {
  if (handle.toolkit() != TOOLKIT || handle.object() == nullptr)
    return framework::fail(
        NativeError::make(ErrorCode::window_unavailable, "not this system's kind of window"));
  return std::unique_ptr<Parent>(std::make_unique<LinuxParent>(handle.object()));
}

bool Backend::available() {
  return wexo_passkeys_supported() != 0;
}

Backend& backend() {
  static Backend instance;
  return instance;
}

}  // namespace wexo_desktop_native::passkey::linux
