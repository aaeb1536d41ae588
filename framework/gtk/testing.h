// Driving the real WebKitGTK app from window tests and benchmarks, without entering g_application_run:
// build it (framework::gtk::build), start it (App::start), then pump the loop with these. Everything here
// runs on the main thread (the thread that built the app).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "framework/app.h"

namespace framework::gtk {

// Runs the GTK main loop until `done` holds; false when the timeout passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs an async JavaScript function body in the page's main world and waits for its result, given as JSON
// text. A thrown exception or rejected promise is an error with its message.
Result<std::string, Error> call_js(const Window& window, const std::string& body,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Writes a PNG of the window's web view (for looking at what a person sees).
Result<void, Error> snapshot(const Window& window, const std::string& png_path);

}  // namespace framework::gtk
