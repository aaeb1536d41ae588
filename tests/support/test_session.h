// Whether a suite runs in the test session of scripts/test.
#pragma once

#include <cstdlib>

namespace wexo_test {

// True under scripts/test, which installs every tool the suites use and starts their services (it sets
// WEXO_TEST_SCRATCH). A test that finds a tool missing there fails; run on its own, it skips.
inline bool in_test_session() {
  return std::getenv("WEXO_TEST_SCRATCH") != nullptr;
}

}  // namespace wexo_test
