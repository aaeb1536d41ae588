// The update helper as the suites build it: the same body as wexo-update-helper, with the suites' key
// built in.
#include "framework/updater/helper.h"
#include "test_key.h"

int main(int argc, char** argv) {
  const framework::updater::HelperSettings settings{UPDATER_TEST_PUBKEY, "wexo-desktop", "bin/wexo-desktop",
                                                    "libexec/wexo-update-helper"};
  return framework::updater::helper_main(argc, argv, settings);
}
