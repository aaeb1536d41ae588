// Building and running an app on the WebKitGTK backend.
#pragma once

#include <functional>

#include "framework/app.h"

namespace framework::gtk {

using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// Builds the app: the GTK application, web context, schemes and menu model. Main thread.
Result<AppPtr, Error> build(Builder& builder, Context context);

// What run does once its loop has ended: work sent to the main thread, queued or sent later, is dropped
// unrun, so that a wait for it ends (App::run_on_main_sync with std::future_error, broken_promise).
void end_main_work(App& app);

// Runs the event loop with a run-event handler; does not return. When the loop ends the process exits with
// the loop's status, or starts itself again when a restart was asked for.
[[noreturn]] void run(const AppPtr& app, RunEventHandler on_run_event, int argc, char** argv);

}  // namespace framework::gtk
