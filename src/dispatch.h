// The command dispatcher: finds a command by name, takes its arguments and answers the page's call.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "framework/ipc.h"

namespace wexo_desktop {

// Dispatches calls over a set of command rows. The app uses the rows of every area (invoke_handler);
// tests build one over rows of their own.
class Dispatcher {
 public:
  explicit Dispatcher(std::vector<std::span<const CommandSpec>> areas);
  // Handles one call; false when no row has the name. Main thread.
  bool operator()(framework::Invoke& call) const;

 private:
  std::unordered_map<std::string_view, const CommandSpec*> rows_;
};

// Handles one admitted call; false when no command has the name. Main thread.
bool invoke_handler(framework::Invoke& call);

}  // namespace wexo_desktop
