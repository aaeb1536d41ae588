#include "framework/bridge.h"

#include <algorithm>

#include "framework/commands.h"
#include "framework/json_text.h"
#include "framework/url/url.h"
#include "framework/wipe.h"

namespace framework {
namespace {

constexpr std::string_view kIpcPrefix = "ipc://localhost/";

// The command named by the call's address, or nullopt when the address is not a command address.
std::optional<std::string> command_of(const std::string& url) {
  if (!url.starts_with(kIpcPrefix)) return std::nullopt;
  std::string_view rest(url);
  rest.remove_prefix(kIpcPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  // An empty name or a nested path such as "a/b" is not a command address.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return framework::url::percent_decode_strict(rest);
}

// Whether the page address lies at the app origin.
bool at_origin(const PageAddress* page, const std::string& origin) {
  // The page address must have parsed; an address that did not parse is never at the origin.
  return page && page->parsed && page->parsed->has_origin(origin);
}

SchemeResponse response(const App& app, int status, std::string_view type, Bytes body) {
  SchemeResponse r;
  r.status = status;
  // Every answer allows only the app origin to read it and forbids caching.
  r.headers = {{"content-type", std::string(type)},
               {"access-control-allow-origin", app.origin()},
               {"cache-control", "no-store"}};
  r.body = std::move(body);
  return r;
}

// Whether a Content-Type names JSON: its media type, parameters and surrounding white space left out, is
// application/json in any case.
bool names_json(std::string_view type) {
  // Example: "Application/JSON ; charset=utf-8" is cut to "Application/JSON ", trimmed, and
  // matches when lowercased; only spaces and tabs are trimmed.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  constexpr std::string_view json = "application/json";
  return type.size() == json.size() && std::equal(type.begin(), type.end(), json.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Bytes to_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Turns a responder outcome into the HTTP answer the page bridge reads: 200 resolves, 400 rejects.
std::function<void(bool, Reply)> http_sink(AppPtr app, std::function<void(SchemeResponse)> respond) {
  return [app = std::move(app), respond = std::move(respond)](bool ok, Reply reply) {
    // Raw replies go out as octet-stream bytes and text replies as JSON, with the same status rule
    // for both.
    auto answer = reply.is_raw()
                      ? response(*app, ok ? 200 : 400, "application/octet-stream", reply.take_bytes())
                      : response(*app, ok ? 200 : 400, "application/json", to_bytes(reply.text()));
    answer.secret = reply.is_secret();
    respond(std::move(answer));
  };
}

}  // namespace

BodySource body_of(Bytes bytes) {
  auto held = std::make_shared<Bytes>(std::move(bytes));
  // A read that fits moves the bytes out, so a second read sees none; a body over the limit is
  // wiped and its memory released before it is reported as too large.
  return [held](std::size_t limit) {
    BodyRead read;
    if (held->size() > limit) {
      read.too_large = true;
      wipe(*held);
      Bytes().swap(*held);
    } else {
      read.bytes = std::move(*held);
    }
    return read;
  };
}

// Example: "a*c" against "abcc": the star first takes nothing, "b" mismatches, so it backtracks to
// take "b", then "c" matches; a final "c" remains, so it backtracks again to take "bc" and
// matches. "*" matches any text, including empty text.
bool scope_matches(const std::string& pattern, const std::string& url) {
  // Iterative glob with "*" only.
  std::size_t p = 0, u = 0, star = std::string::npos, mark = 0;
  while (u < url.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == url[u]) {
      ++p;
      ++u;
    } else if (star != std::string::npos) {
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool label_matches(const std::string& pattern, const std::string& label) {
  return scope_matches(pattern, label);
}

// The checks run in order: allow-listed command, a calling window, a label pattern, then the
// Origin header and the page address, which must both equal the app origin. The result is the
// refusal text; nullopt allows the call.
std::optional<std::string> refuse_call(const App& app, const std::string& command, const IpcCall& call,
                                       const PageAddress* page) {
  const auto& access = app.context().access;
  const std::string& origin = app.origin();
  if (std::find(access.commands.begin(), access.commands.end(), command) == access.commands.end())
    return command + " not allowed. Command not found";
  if (!call.window) return command + " not allowed. The calling web view has no window";
  const auto& label = call.window->label();
  if (std::none_of(access.windows.begin(), access.windows.end(),
                   [&](const auto& p) { return label_matches(p, label); }))
    return command + " not allowed on window \"" + label + "\"";
  const std::string* frame_origin = find_header(call.headers, "origin");
  if (!frame_origin || *frame_origin != origin || !at_origin(page, origin))
    return command + " not allowed. The calling page is not a local page of the app";
  return std::nullopt;
}

void handle_ipc(const AppPtr& app, IpcCall call, std::function<void(SchemeResponse)> respond) {
  // Read first: a load that starts while the call is checked must not claim it.
  const std::uint64_t page_load = call.window ? call.window->page_load() : 0;
  // Preflights are answered with 204 before any check, since they carry no command body.
  if (call.method == "OPTIONS") {
    auto r = response(*app, 204, "text/plain", {});
    r.headers.push_back({"access-control-allow-methods", "POST"});
    r.headers.push_back({"access-control-allow-headers", "*"});
    respond(std::move(r));
    return;
  }
  Responder responder(http_sink(app, std::move(respond)));
  auto command = command_of(call.url);
  if (!command) return responder.reject_text("not a command address");
  if (call.method != "POST") return responder.reject_text("commands are called with POST");

  const auto page = call.window ? call.window->page() : nullptr;
  if (auto reason = refuse_call(*app, *command, call, page.get())) return responder.reject_text(*reason);

  const auto& limits_of = app->builder().body_limits_of;
  // Without a limits function, every command gets the defaults of BodyLimits.
  const BodyLimits limits = limits_of ? limits_of(*command) : BodyLimits{};
  const std::string* type = find_header(call.headers, "content-type");
  // A call without Content-Type is treated as JSON and gets the JSON limit.
  const bool json_body = !type || names_json(*type);
  // With no body source the read is empty, which a JSON call then rejects as an empty body.
  BodyRead body = call.body ? call.body(json_body ? limits.json : limits.raw) : BodyRead{};
  if (body.refusal) return responder.reject_text(*body.refusal);

  Invoke invoke{.command = *command,
                .payload = nlohmann::json::object(),
                .raw_body = {},
                .is_raw = false,
                .headers = std::move(call.headers),
                .window = call.window,
                .page_load = page_load,
                .app = app,
                .responder = responder};
  // An oversized raw body is not refused here; it is passed on with body_cut set, so the command
  // decides.
  if (body.too_large && json_body) return responder.reject_text("the call's body is too large");
  if (json_body) {
    if (body.bytes.empty()) return responder.reject_text("the call's body is empty, expected a JSON object");
    // Nesting is bounded here, before any command runs: copying, wiping and writing values recurse.
    auto parsed = json_text::parse(
        std::string_view(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size()));
    wipe(body.bytes);  // the payload may carry a secret; the parsed copy is wiped by its command
    if (!parsed && parsed.error() == json_text::Refusal::TooDeep)
      return responder.reject_text("the call's body is nested too deeply");
    if (!parsed) return responder.reject_text("the call's body is not valid JSON");
    // A body that is no object reaches only commands that take the body whole; the others refuse it.
    invoke.payload = std::move(*parsed);
  } else {
    invoke.payload = nullptr;
    invoke.is_raw = true;
    invoke.body_cut = body.too_large;
    invoke.raw_body = std::move(body.bytes);
  }

  try {
    // Framework commands are tried before the app's handler, so an app handler cannot take over a
    // framework command's name; a handler returning false counts as not found.
    if (run_framework_command(app, invoke)) return;
    const auto& handler = app->builder().invoke;
    if (!handler || !handler(invoke)) responder.reject_text("Command " + invoke.command + " not found");
  } catch (const std::exception& e) {
    responder.reject_text(std::string("the command failed: ") + e.what());
  } catch (...) {
    responder.reject_text("the command failed");
  }
}

}  // namespace framework
