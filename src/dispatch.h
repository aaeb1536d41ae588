// The command dispatcher: finds a command by name and hands it the call, at once or as a task.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "framework/ipc.h"

namespace wexo_desktop {

// The rows of every area, as the app dispatches them.
std::vector<std::span<const Command>> command_areas();

// Dispatches calls over a set of command rows. The app uses the rows of every area (invoke_handler);
// tests build one over rows of their own.
class Dispatcher {
 public:
  explicit Dispatcher(const std::vector<std::span<const Command>>& areas);
  // Handles one call; false when no row has the name. Main thread.
  bool operator()(framework::Invoke& call) const;
  // The body limits of the named command; the small ones for a name no row has. Any thread.
  framework::BodyLimits body_limits(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, const Command*> rows_;
};

// Handles one admitted call; false when no command has the name. Main thread.
bool invoke_handler(framework::Invoke& call);
// The body limits of the app's command of that name. Any thread.
framework::BodyLimits body_limits(std::string_view name);

}  // namespace wexo_desktop
