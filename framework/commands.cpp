/*
 * A fixed table maps exact command names to handler functions. run_framework_command finds the
 * matching entry and refuses non-object payloads unless the call is raw. It then runs the handler
 * and turns its Result into one resolve or reject on the call's responder. Handlers read arguments
 * through arguments::required with reader functions, and an Error's message becomes the rejection
 * text. framework_command_names lists the same table.
 */
#include "framework/commands.h"

#include <algorithm>
#include <string_view>

#include "framework/arguments.h"
#include "framework/bridge.h"
#include "framework/reader.h"

namespace framework {
namespace {

using Answer = Result<Reply>;

// Turns a window operation that returns nothing into a command answer: success is a JSON null
// reply, and a failure passes its error through.
Answer window_result(Result<void> r) {
  if (!r) return fail(std::move(r).error());
  return Reply::null();
}

Answer version(const AppPtr& app, Invoke&) {
  return Reply::json(nlohmann::json(app->context().version.text()));
}

Answer listen(const AppPtr& app, Invoke& call) {
  auto event = TRY(arguments::required(call, "event", reader::read_string));
  auto handler = TRY(arguments::required(call, "handler", reader::read_u64));
  // The listener is registered under the calling window's label, along with the page's handler
  // number.
  return Reply::json(nlohmann::json(app->listen(event, call.window->label(), handler)));
}

Answer unlisten(const AppPtr& app, Invoke& call) {
  auto event = TRY(arguments::required(call, "event", reader::read_string));
  auto id = TRY(arguments::required(call, "eventId", reader::read_u64));
  app->unlisten(event, id);
  return Reply::null();
}

Answer open_url(const AppPtr& app, Invoke& call) {
  auto url = TRY(arguments::required(call, "url", reader::read_string));
  const auto& allow = app->context().access.open_url_allow;
  // The url must match at least one open_url_allow pattern, so an empty allow list refuses every
  // url.
  if (std::none_of(allow.begin(), allow.end(), [&](const auto& p) { return scope_matches(p, url); }))
    return fail(Error("Not allowed to open url " + url));
  return window_result(app->open_url(url));
}

Answer restart(const AppPtr& app, Invoke& call) {
  call.responder.resolve(Reply::null());  // answered before the loop ends
  app->restart();
  return Reply::null();
}

Answer is_fullscreen(const AppPtr&, Invoke& call) {
  return Reply::json(nlohmann::json(TRY(call.window->is_fullscreen())));
}

Answer set_theme(const AppPtr&, Invoke& call) {
  std::optional<Theme> theme;
  // A missing or null "value" leaves theme empty, and nullopt is passed to set_theme. Otherwise
  // "light" reads as index 0 (Light) and "dark" as index 1 (Dark).
  if (auto it = call.payload.find("value"); it != call.payload.end() && !it->is_null()) {
    auto chosen = TRY(arguments::required(call, "value", [](const nlohmann::json& v) {
      return reader::read_variant(v, {"light", "dark"});
    }));
    theme = chosen == 0 ? Theme::Light : Theme::Dark;
  }
  return window_result(call.window->set_theme(theme));
}

Answer start_dragging(const AppPtr&, Invoke& call) {
  return window_result(call.window->start_dragging());
}

struct Command {
  std::string_view name;
  Answer (*run)(const AppPtr&, Invoke&);
};

constexpr Command kCommands[] = {
    {"plugin:app|version", version},        {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},    {"plugin:opener|open_url", open_url},
    {"plugin:process|restart", restart},    {"plugin:window|is_fullscreen", is_fullscreen},
    {"plugin:window|set_theme", set_theme}, {"plugin:window|start_dragging", start_dragging},
};

}  // namespace

std::vector<std::string_view> framework_command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

bool run_framework_command(const AppPtr& app, Invoke& call) {
  for (const auto& command : kCommands) {
    if (command.name != call.command) continue;
    // Raw calls skip the object check; every other call must carry a JSON object payload.
    if (!call.is_raw && !call.payload.is_object()) {
      call.responder.reject_text(arguments::not_an_object().message);
      return true;
    }
    auto answer = command.run(app, call);
    if (answer) {
      call.responder.resolve(std::move(*answer));
    } else {
      call.responder.reject_text(answer.error().message);
    }
    return true;
  }
  // No entry matched, so the call is left unanswered here.
  return false;
}

}  // namespace framework
