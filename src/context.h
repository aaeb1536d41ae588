// The compiled-in application context.
#pragma once

#include <vector>

#include "framework/config.h"

namespace wexo_desktop {

// Builds the whole application context. Called once, on the start-up thread.
framework::Context generated_context();

// The own commands pages may call: the name of every row of the command table, in byte order. The framework's
// commands are allowed as well.
extern const std::vector<const char*> OWN_COMMANDS;

}  // namespace wexo_desktop
