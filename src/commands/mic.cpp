// Command rows of the microphone area.
#include "commands.h"
#include "core/bridge_mic.h"

namespace wexo_desktop {

namespace {

namespace bridge = core::bridge;
using framework::WindowPtr;

// The page load is read as the call arrived and is passed on with the "onEvent" channel, so later
// microphone events are tied to the page that started the recording.
auto mic_start(WindowPtr window, framework::Channel on_event, CallerPage page) {
  return bridge::mic_start(std::move(window), std::move(on_event), page.load);
}
auto mic_stop(WindowPtr window) {
  return bridge::mic_stop(std::move(window));
}
auto mic_cancel(WindowPtr window) {
  return bridge::mic_cancel(std::move(window));
}

// All three rows are Async, so a stop or cancel is answered by a runtime task, not on the main
// thread.
constexpr Command ROWS[] = {
    command<mic_start>("mic_start", Mode::Async),
    command<mic_stop>("mic_stop", Mode::Async),
    command<mic_cancel>("mic_cancel", Mode::Async),
};

}  // namespace

std::span<const Command> mic_commands() {
  return ROWS;
}

}  // namespace wexo_desktop
