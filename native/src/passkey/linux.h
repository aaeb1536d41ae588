// The Linux passkey backend over the shim of native/shim/passkey.h: views are the GTK toolkit's windows.
#pragma once

#include "native/src/passkey/mod.h"

namespace wexo_desktop_native::passkey::linux {

// The toolkit whose windows system sheets attach to.
inline constexpr std::string_view TOOLKIT = "gtk";

// One view retained with wexo_view_retain; dropping it calls wexo_view_release.
class LinuxParent final : public Parent {
 public:
  explicit LinuxParent(void* view);
  ~LinuxParent() override;
  LinuxParent(const LinuxParent&) = delete;
  LinuxParent& operator=(const LinuxParent&) = delete;
  void* view() const override { return view_; }

 private:
  void* view_;
};

class Backend final : public PasskeyBackend {
 public:
  NativeResult<std::unique_ptr<Parent>> parent_from(const framework::NativeHandle& handle) override;
  bool available() override;
};

Backend& backend();

}  // namespace wexo_desktop_native::passkey::linux
