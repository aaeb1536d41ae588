// wexo-update-helper: installs an update with administrator rights, run by pkexec from the app. It takes no
// argument, installs only into the install folder that holds it, and checks the update's signature with
// the key built into it.
#include "core/updates.h"
#include "framework/updater/helper.h"
#include "native/src/constants.h"

int main(int argc, char** argv) {
  namespace native = wexo_desktop_native;
  const framework::updater::HelperSettings settings{
      std::string(native::UPDATE_PUBKEY), std::string(native::PACKAGE_NAME),
      "bin/" + std::string(native::PACKAGE_NAME), std::string(wexo_desktop::core::updates::UPDATE_HELPER)};
  return framework::updater::helper_main(argc, argv, settings);
}
