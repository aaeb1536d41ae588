// Command rows of the window area: zoom, notices and the title bar.
#include "core/window.h"
#include "commands.h"
#include "core/notices.h"
#include "core/zoom.h"

namespace wexo_desktop {

namespace {

using Zoom = Managed<core::zoom::Zoom, "zoom">;

nlohmann::ordered_json window_zoom(Zoom zoom) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["scale"] = zoom->get();
  return reply;
}

ReplyResult<void> title_bar_double_click(framework::WindowPtr window) {
  auto done = core::window::title_bar_double_click(*window);
  if (!done) return framework::fail(core::window::window_error(done.error()));
  return {};
}

// "app" is taken last: it comes from the framework and cannot fail.
auto show_notice(framework::WindowPtr window, Kind kind, framework::AppPtr app) {
  return core::notices::show_notice(*app, *window, kind.text);
}

constexpr Command ROWS[] = {
    command<title_bar_double_click>("title_bar_double_click", Mode::Sync),
    command<window_zoom>("window_zoom", Mode::Sync),
    command<show_notice>("show_notice", Mode::Async),
};

}  // namespace

std::span<const Command> window_commands() {
  return ROWS;
}

}  // namespace wexo_desktop
