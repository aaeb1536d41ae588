// Scratch folders for tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace wexo_test {

// A file's whole content; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a file whole, making its folders first.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder under the system temporary folder, removed with everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "wexo-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives the test process a configuration folder of its own before GLib reads (and caches)
// XDG_CONFIG_HOME. Register it with ::testing::AddGlobalTestEnvironment.
class ConfigHome : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>("wexo-config");
    setenv("XDG_CONFIG_HOME", folder_->path().c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }
  const std::filesystem::path& path() const { return folder_->path(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

}  // namespace wexo_test
