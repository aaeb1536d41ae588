// Command rows of the update area: check the feed, install what it found.
#include "core/updates.h"
#include "commands.h"

namespace wexo_desktop {

namespace {

using Pending = Managed<core::updates::PendingUpdate, "pending">;

ReplyResult<nlohmann::ordered_json> update_check(framework::AppPtr app, Pending pending) {
  return core::updates::check(*app, *pending);
}

ReplyResult<void> update_install(framework::AppPtr app, Pending pending) {
  return core::updates::install(*app, *pending);
}

constexpr Command ROWS[] = {
    command<update_check>("update_check", Mode::Async),
    command<update_install>("update_install", Mode::Async),
};

}  // namespace

std::span<const Command> update_commands() {
  return ROWS;
}

}  // namespace wexo_desktop
