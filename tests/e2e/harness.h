// One real app per test process, on the WebKitGTK backend, with a test page and a few test commands.
#pragma once

#include <memory>

#include "framework/app.h"

namespace e2e {

std::shared_ptr<const framework::Assets> page_bundle();

// Builds and starts the app once (window "main" showing the bundle given, or the test page); the page is
// loaded when this returns. nullptr when no display can be opened.
framework::AppPtr app(std::shared_ptr<const framework::Assets> bundle = nullptr);

// The test command that answers `size` bytes of a fixed pattern as a raw reply.
framework::Bytes pattern(std::size_t size);

}  // namespace e2e
