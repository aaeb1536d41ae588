// Passkeys: the platform backend's seam (the native view a system sheet attaches to, and whether the
// platform runs passkey ceremonies at all).
#pragma once

#include <memory>

#include "framework/window.h"
#include "native/src/error.h"

namespace wexo_desktop_native::passkey {

// A retained native view, held while a command needs it; released on the main thread when dropped.
class Parent {
 public:
  virtual ~Parent() = default;
  virtual void* view() const = 0;
};

class PasskeyBackend {
 public:
  virtual ~PasskeyBackend() = default;
  // The view of a native window handle. Another toolkit's handle: window_unavailable "not this system's
  // kind of window". Any thread.
  virtual NativeResult<std::unique_ptr<Parent>> parent_from(const framework::NativeHandle& handle) = 0;
  // Whether the platform runs passkey ceremonies. Any thread.
  virtual bool available() = 0;
};

}  // namespace wexo_desktop_native::passkey
