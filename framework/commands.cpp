#include "framework/commands.h"

#include <algorithm>
#include <string_view>

#include "framework/bridge.h"
#include "framework/reader.h"

namespace framework {
namespace {

using Answer = Result<Reply, std::string>;

// Reads a required payload argument with the framework's texts for a missing or malformed one.
template <class T>
Result<T, std::string> argument(const Invoke& call, const char* key,
                                reader::Read<T> (*read)(const nlohmann::json&)) {
  auto it = call.payload.find(key);
  if (it == call.payload.end()) return fail("command " + call.command + " missing required key " + key);
  auto value = read(*it);
  if (!value) {
    return fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                "`: " + value.error().message);
  }
  return std::move(*value);
}

Answer window_result(Result<void, Error> r) {
  if (!r) return fail(r.error().message);
  return Reply::null();
}

Answer version(const AppPtr& app, Invoke&) {
  return Reply::json(nlohmann::json(app->context().version.text()));
}

Answer listen(const AppPtr& app, Invoke& call) {
  auto event = TRY(argument(call, "event", reader::read_string));
  auto handler = TRY(argument(call, "handler", reader::read_u64));
  return Reply::json(nlohmann::json(app->listen(event, call.window->label(), handler)));
}

Answer unlisten(const AppPtr& app, Invoke& call) {
  auto event = TRY(argument(call, "event", reader::read_string));
  auto id = TRY(argument(call, "eventId", reader::read_u64));
  app->unlisten(event, id);
  return Reply::null();
}

Answer open_url(const AppPtr& app, Invoke& call) {
  auto url = TRY(argument(call, "url", reader::read_string));
  const auto& allow = app->context().access.open_url_allow;
  if (std::none_of(allow.begin(), allow.end(), [&](const auto& p) { return scope_matches(p, url); }))
    return fail("Not allowed to open url " + url);
  return window_result(app->open_url(url));
}

Answer restart(const AppPtr& app, Invoke& call) {
  call.responder.resolve(Reply::null());  // answered before the loop ends
  app->restart();
  return Reply::null();
}

Answer is_fullscreen(const AppPtr&, Invoke& call) {
  auto r = call.window->is_fullscreen();
  if (!r) return fail(r.error().message);
  return Reply::json(nlohmann::json(*r));
}

Answer set_theme(const AppPtr&, Invoke& call) {
  std::optional<Theme> theme;
  if (auto it = call.payload.find("value"); it != call.payload.end() && !it->is_null()) {
    auto chosen = TRY(argument(
        call, "value", +[](const nlohmann::json& v) {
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

bool run_framework_command(const AppPtr& app, Invoke& call) {
  for (const auto& command : kCommands) {
    if (command.name != call.command) continue;
    auto answer = command.run(app, call);
    if (answer) {
      call.responder.resolve(std::move(*answer));
    } else {
      call.responder.reject_text(answer.error());
    }
    return true;
  }
  return false;
}

}  // namespace framework
