// The shell's real app in process with folders shared through the faked folder panel, HOME in a scratch
// folder, and readers of what the fake bus services of scripts/test recorded for this process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/testing/app.h"
#include "scratch.h"
#include "shell_app.h"
#include "test_session.h"

namespace wexo_test {

class SharedApp : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    home_ = s_.dir("home");
    home_as_ = std::make_unique<HomeAs>(home_.c_str());
    fs::remove_all(xdg().data + "/io.wexo.mac");
    auto made = shell_app();
    ASSERT_TRUE(made) << made.error().message;
    app_ = std::move(*made);
  }
  void TearDown() override { app_.reset(); }

  // Shares home/<name> (made when missing) and answers its grant's entry.
  json share(const std::string& name, json request = json::object()) {
    const auto folder = s_.dir("home/" + name);
    app_->dialogs().folder = [folder](const framework::FolderPick&) { return folder; };
    auto r = app_->call("folders_add", {{"request", std::move(request)}});
    app_->dialogs().folder = nullptr;
    EXPECT_TRUE(r.ok) << r.text;
    return r.value()["added"];
  }
  framework::testing::CallResult call(const std::string& command, const json& payload) {
    return app_->call(command, payload);
  }

  Scratch s_;
  std::string home_;
  std::unique_ptr<HomeAs> home_as_;
  std::unique_ptr<framework::testing::TestApp> app_;
};

// The folder a fake bus service of scripts/test records into (its environment variable), or empty after
// failing the test under scripts/test or skipping it outside.
inline std::string service_dir(const char* variable) {
  const char* dir = std::getenv(variable);
  return dir ? std::string(dir) : std::string();
}

// The JSON lines of a file, those of this process only when `own` names the key holding a process id.
inline std::vector<nlohmann::json> json_lines(const std::string& path, const char* pid_key = nullptr) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) continue;
    if (pid_key && value.value(pid_key, -1) != ::getpid()) continue;
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace wexo_test

// Skips the test outside scripts/test when a fake service is not running; fails it inside.
#define NEED_SERVICE(dir, variable)                                                            \
  do {                                                                                         \
    dir = ::wexo_test::service_dir(variable);                                                  \
    if (dir.empty()) {                                                                         \
      if (::wexo_test::in_test_session()) FAIL() << variable << " is not set by scripts/test"; \
      GTEST_SKIP() << "needs the fake services of scripts/test (" << variable << ")";          \
    }                                                                                          \
  } while (false)
