// The shell's real app in process, for tests and tools: the compiled-in context, the real start-up wiring,
// dispatcher and access list, on the in-process backend.
#pragma once

#include <functional>
#include <memory>

#include "framework/testing/app.h"

namespace wexo_test {

using ContextChange = std::function<void(framework::Context&)>;

// Builds and readies the app; `change` may adjust the context first (another bundle, more commands).
framework::Result<std::unique_ptr<framework::testing::TestApp>, framework::Error> shell_app(
    const ContextChange& change = {}, framework::testing::TestApp::RunEventHandler on_run_event = {});

}  // namespace wexo_test
