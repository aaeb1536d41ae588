// Command rows of the account area.
#include "commands.h"
#include "core/bridge.h"

namespace wexo_desktop {

namespace {

namespace bridge = core::bridge;

Outcome outcome(bridge::NativeResult<framework::Reply> result) {
  if (!result) return framework::fail(nlohmann::json(result.error().serialize()));
  return std::move(*result);
}

Outcome app_session_status(Args& args) {
  return outcome(bridge::app_session_status(std::move(args.window)));
}
Outcome app_session_begin(Args& args) {
  return outcome(bridge::app_session_begin(std::move(args.window)));
}
Outcome app_session_store(Args& args) {
  return outcome(bridge::app_session_store(std::move(args.window), args.request));
}
Outcome app_session_auth(Args& args) {
  return outcome(bridge::app_session_auth(std::move(args.window), args.request));
}
Outcome app_session_clear(Args& args) {
  return outcome(bridge::app_session_clear(std::move(args.window)));
}

}  // namespace

std::span<const CommandSpec> account_commands() {
  static const std::vector<CommandSpec> rows = {
      {"app_session_status", Mode::Async, {Key::Window}, app_session_status},
      {"app_session_begin", Mode::Async, {Key::Window}, app_session_begin},
      {"app_session_store", Mode::Async, {Key::Window, Key::Request}, app_session_store, {}, true},
      {"app_session_auth", Mode::Async, {Key::Window, Key::Request}, app_session_auth},
      {"app_session_clear", Mode::Async, {Key::Window}, app_session_clear},
  };
  return rows;
}

}  // namespace wexo_desktop
