// Command rows of this area.
#include "commands.h"

namespace wexo_desktop {

std::span<const Command> mic_commands() {
  return {};
}

}  // namespace wexo_desktop
