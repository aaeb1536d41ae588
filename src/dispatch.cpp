/*
 * Turns framework invoke calls into command runs. A Dispatcher indexes the rows of the given
 * command areas by name, and operator() looks up the called name and either runs the row's handler
 * at once or spawns it as a runtime task. The detail helpers pull typed arguments (request, chat,
 * kind, channel, raw or parsed body) out of a call, moving the bodies into their results.
 * reject_exception turns a thrown exception into a text rejection. The app-wide dispatcher is
 * built lazily on first use and is shared by invoke_handler and body_limits.
 */
#include "dispatch.h"

namespace wexo_desktop {

namespace {
using framework::Error;
using framework::fail;
using framework::Invoke;
using framework::Result;
}  // namespace

// Each error type has its own rejection payload: an ErrorReply becomes its ordered {code, message}
// object, a native error uses its own serialization, and a framework error gives only its message
// text.
nlohmann::json rejection(const ErrorReply& error) {
  return nlohmann::json(error.to_json());
}
nlohmann::json rejection(const wexo_desktop_native::NativeError& error) {
  return error.serialize();
}
nlohmann::json rejection(const Error& error) {
  return nlohmann::json(error.message);
}

namespace detail {

// A missing "request" fails with the framework's missing-argument error; a found value is moved
// into the result rather than copied.
Result<nlohmann::json> take_request(Invoke& call) {
  auto* value = framework::arguments::find(call, "request");
  if (value == nullptr) return fail(framework::arguments::missing(call, "request"));
  return std::move(*value);
}

// An absent or null "chat" gives an empty Chat, which makes the argument optional. Any other value
// must read as a string, or the call fails as an invalid "chat" carrying the reader's message.
Result<Chat> Arg<Chat>::take(Invoke& call) {
  const auto* value = framework::arguments::find(call, "chat");
  if (value == nullptr || value->is_null()) return Chat{};
  auto chat = framework::reader::read_string(*value);
  if (!chat) return fail(framework::arguments::invalid(call, "chat", chat.error().message));
  return Chat{std::move(*chat)};
}

Result<Kind> Arg<Kind>::take(Invoke& call) {
  // "kind" is required and must read as a string; TRY returns the reader's failure early.
  return Kind{TRY(framework::arguments::required(call, "kind", framework::reader::read_string))};
}

Result<framework::Channel> Arg<framework::Channel>::take(Invoke& call) {
  // The channel is read against the window that made the call.
  return framework::arguments::required(call, "onEvent", [&](const nlohmann::json& value) {
    return framework::Channel::read(value, call.window);
  });
}

Result<RawBody> Arg<RawBody>::take(Invoke& call) {
  // Only raw calls qualify, and a body that was cut is refused rather than handed on in part.
  if (!call.is_raw) return fail(Error("expected a raw request body"));
  if (call.body_cut) return fail(Error("the call's body is too large"));
  return RawBody{std::move(call.raw_body), call.headers};
}

Result<Body> Arg<Body>::take(Invoke& call) {
  using Value = decltype(Body::value);
  // Either form is accepted. Alternative 0 holds the raw bytes and passes the cut flag through;
  // alternative 1 holds the parsed payload, which is always reported as not cut.
  if (call.is_raw)
    return Body{Value(std::in_place_index<0>, std::move(call.raw_body)), call.body_cut, call.headers};
  return Body{Value(std::in_place_index<1>, std::move(call.payload)), false, call.headers};
}

// Rethrowing recovers the exception's type: a std::exception adds its what() text after "the
// command failed: ", and anything else gets the bare text.
void reject_exception(const framework::Responder& responder, std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    responder.reject_text(std::string("the command failed: ") + e.what());
  } catch (...) {
    responder.reject_text("the command failed");
  }
}

}  // namespace detail

std::vector<std::span<const Command>> command_areas() {
  return {window_commands(), update_commands(), folder_commands(), account_commands(), mic_commands()};
}

Dispatcher::Dispatcher(const std::vector<std::span<const Command>>& areas) {
  // emplace keeps the first row of a name, so when a name is duplicated the earlier area wins.
  // Keys are views of row.name and values point into the spans, so the rows must outlive the
  // dispatcher.
  for (auto area : areas)
    for (const auto& row : area) rows_.emplace(row.name, &row);
}

namespace {
const Dispatcher& app_dispatcher() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe.
  static const Dispatcher dispatcher(command_areas());
  return dispatcher;
}
}  // namespace

bool invoke_handler(Invoke& call) {
  return app_dispatcher()(call);
}

framework::BodyLimits body_limits(std::string_view name) {
  return app_dispatcher().body_limits(name);
}

framework::BodyLimits Dispatcher::body_limits(std::string_view name) const {
  auto it = rows_.find(name);
  // A name no row has gets default-constructed limits.
  return it == rows_.end() ? framework::BodyLimits{} : it->second->body;
}

bool Dispatcher::operator()(Invoke& call) const {
  // Names outside this length range are declined before the lookup, with the same false an unknown
  // name gets.
  if (call.command.size() < 8 || call.command.size() > 22) return false;
  auto it = rows_.find(call.command);
  if (it == rows_.end()) return false;
  const Command& row = *it->second;
  // A sync row runs on the calling thread, and its handler answers through the call itself.
  if (row.mode == Mode::Sync) {
    row.run(call);
  } else {
    // A task the runtime cannot take never runs, so the call is answered as refused.
    const auto responder = call.responder;
    auto& runtime = call.app->runtime();
    if (!runtime.spawn([run = row.run, call = std::move(call)]() mutable { run(call); }))
      responder.reject_text("the command " + std::string(row.name) + " could not start");
  }
  // Once a row matches, the result is true even when the spawn was refused, because that call has
  // already been rejected.
  return true;
}

}  // namespace wexo_desktop
