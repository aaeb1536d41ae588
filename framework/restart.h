// The process-restart component's relaunch: the program starts again from the path it was started from,
// resolved once at start-up. After an update has exchanged the install folder, that path holds the new
// program, while /proc/self/exe still names the old one.
#pragma once

#include <string>

#include "framework/error.h"

namespace framework::restart {

// The running program's path, resolved on the first call (at start-up); empty when it cannot be read.
// Any thread.
const std::string& executable();

// Replaces the process with a new run of executable(), with the same arguments. Returns only on failure,
// with the reason.
Error relaunch(char** argv);

}  // namespace framework::restart
