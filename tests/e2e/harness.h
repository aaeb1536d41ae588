// The window-test harness, one library for every window suite: one real app per test process on the
// WebKitGTK backend, showing the test page (tests/e2e/page) with a few test commands, and the fixture the
// suites share. Main thread only, like GTK.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace e2e {

std::shared_ptr<const framework::Assets> page_bundle();

// Whether GTK could open the display; it tries once per process.
bool display();

// Builds and starts the app once (window "main" showing the bundle given, or the test page); the page is
// loaded when this returns. nullptr when no display can be opened.
framework::AppPtr app(std::shared_ptr<const framework::Assets> bundle = nullptr);

// The test command that answers `size` bytes of a fixed pattern as a raw reply.
framework::Bytes pattern(std::size_t size);

// A test on the app's window "main"; skipped when there is no display.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs an async JavaScript function body in the page and returns its result; a script that fails fails
  // the test and gives null.
  nlohmann::json js(const std::string& body);

  framework::AppPtr app;
  framework::WindowPtr main;
};

}  // namespace e2e
