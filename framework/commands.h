// The framework's own commands (app version, events, opener, process restart, window queries).
#pragma once

#include "framework/app.h"
#include "framework/ipc.h"

namespace framework {

// Answers the call when it names a framework command; false otherwise. Main thread.
bool run_framework_command(const AppPtr& app, Invoke& call);

}  // namespace framework
