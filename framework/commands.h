// The framework's own commands (app version, events, opener, process restart, window queries).
#pragma once

#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/ipc.h"

namespace framework {

// Answers the call when it names a framework command; false otherwise. Main thread.
bool run_framework_command(const AppPtr& app, Invoke& call);

// The names of the framework's commands, in the order of its table. Any thread.
std::vector<std::string_view> framework_command_names();

}  // namespace framework
