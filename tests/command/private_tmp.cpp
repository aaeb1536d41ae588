// The command suites run with a system temporary folder of their own: the first run of a process removes
// the temporary folders of runs whose app is gone, and it is to find only those of these suites.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "scratch.h"

namespace {

class PrivateTemporaryFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    // A child that a test starts runs with the temporary folder that the test gave it.
    if (::getenv("WEXO_COMMAND_CHILD")) return;
    folder_ = wexo_test::make_temp_dir("wexo-command-tests");
    ASSERT_FALSE(folder_.empty());
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::string folder_;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateTemporaryFolder);

}  // namespace
