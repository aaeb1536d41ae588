// The Linux saved-password shim: no shared saved-password store.
#include "native/shim/password.h"

extern "C" int32_t wexo_passwords_supported(void) {
  return 0;
}
