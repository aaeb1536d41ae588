// Command rows of this area.
#include "commands.h"

namespace wexo_desktop {

std::span<const CommandSpec> window_commands() {
  static const std::vector<CommandSpec> rows = {};
  return rows;
}

}  // namespace wexo_desktop
