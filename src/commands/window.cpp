// Command rows of the window area: zoom, notices and the title bar.
#include "core/window.h"
#include "commands.h"
#include "core/notices.h"
#include "core/zoom.h"

namespace wexo_desktop {

namespace {

Outcome window_zoom(Args& args) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["scale"] = args.zoom->get();
  return json_reply(reply);
}

Outcome title_bar_double_click(Args& args) {
  auto done = core::window::title_bar_double_click(*args.window);
  if (!done) return framework::fail(nlohmann::json(done.error().to_reply().to_json()));
  return framework::Reply::null();
}

Outcome show_notice(Args& args) {
  auto shown = core::notices::show_notice(*args.app, *args.window, args.kind);
  if (!shown) return framework::fail(nlohmann::json(shown.error().to_json()));
  return framework::Reply::null();
}

}  // namespace

std::span<const CommandSpec> window_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "title_bar_double_click",
       .mode = Mode::Sync,
       .keys = {Key::Window},
       .entry = title_bar_double_click},
      {.name = "window_zoom", .mode = Mode::Sync, .keys = {Key::Zoom}, .entry = window_zoom},
      // "app" is taken last: it comes from the framework and cannot fail.
      {.name = "show_notice",
       .mode = Mode::Async,
       .keys = {Key::Window, Key::Kind, Key::App},
       .entry = show_notice},
  };
  return rows;
}

}  // namespace wexo_desktop
