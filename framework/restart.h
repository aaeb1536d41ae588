// The process-restart component's relaunch: the program starts again from the path it was started from,
// resolved once at start-up. After an update has exchanged the install folder, that path holds the new
// program, while /proc/self/exe still names the old one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/error.h"

namespace framework::restart {

// The running program's path, resolved on the first call (at start-up); empty when it cannot be read.
// Any thread.
const std::string& executable();

// Replaces the process with a new run of executable(), with the same arguments. Returns only on failure,
// with the reason.
Error relaunch(char** argv);

// Ends every child process of this one and reaps it, so that a new run started in this process inherits
// none: SIGTERM first, SIGKILL to those still there after `grace`. Only for a process about to exec or
// exit: it reaps children whatever else was waiting for them.
void end_all_children(std::chrono::milliseconds grace);

// The children of a process, as /proc lists them.
std::vector<pid_t> children_of(pid_t parent);
// The same, as listed in the open folder `proc` (laid out as /proc is) from its current position. An entry
// that cannot be read, as that of a process ended meanwhile, is passed over.
std::vector<pid_t> children_of(pid_t parent, int proc);

}  // namespace framework::restart
