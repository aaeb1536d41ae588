// The process: start-up, the setup hook and the run-event handler.
#pragma once

#include "context.h"
#include "framework/app.h"

namespace wexo_desktop {

// Adds the app's components, states, menu, scheme, dispatcher and setup hook to a builder, in start-up
// order. Shared by the real start-up and the in-process test app.
void configure(framework::Builder& builder, const framework::Context& context);

// The setup hook: builds window "main", removes temporary files that killed saves left, restores the zoom,
// adjusts the menu. Main thread.
framework::Result<void, framework::Error> setup(framework::App& app);

// The handler of run-loop events: offers opened links to the sign-in hand-off. Main thread.
void on_run_event(framework::App& app, const framework::RunEvent& event);

// Builds the application context on a one-off thread with an 8 MiB stack and waits for it. Ends the process
// with status 101 when the thread cannot be made or the builder fails.
framework::Context context_on_own_thread(framework::Context (*build)() = generated_context);

// Prints a start-up failure and ends the process with status 101.
[[noreturn]] void stop(const std::string& message);

// The whole start-up (in main.cpp, with the GTK backend): does not return.
[[noreturn]] void run();

}  // namespace wexo_desktop
