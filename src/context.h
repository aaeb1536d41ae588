// The compiled-in application context.
#pragma once

#include "framework/config.h"

namespace wexo_desktop {

// Builds the whole application context. Called once, on the start-up thread.
framework::Context generated_context();

// The 35 own commands and the framework commands pages may call.
extern const char* const OWN_COMMANDS[35];
extern const char* const FRAMEWORK_COMMANDS[8];

}  // namespace wexo_desktop
