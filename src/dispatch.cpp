#include "dispatch.h"

#include <unordered_map>

#include "core/local_files/mod.h"
#include "core/updates.h"
#include "core/zoom.h"
#include "framework/wipe.h"

namespace wexo_desktop {
namespace {

using framework::fail;
using framework::Invoke;
using framework::Result;

const char* key_name(Key key) {
  switch (key) {
    case Key::Window:
      return "window";
    case Key::App:
      return "app";
    case Key::State:
      return "state";
    case Key::Pending:
      return "pending";
    case Key::Zoom:
      return "zoom";
    case Key::Request:
      return "request";
    case Key::Chat:
      return "chat";
    case Key::Kind:
      return "kind";
    case Key::OnEvent:
      return "onEvent";
    case Key::RawBody:
      return "body";
  }
  return "";
}

template <class T>
Result<std::shared_ptr<T>, std::string> managed(const Invoke& call, Key key) {
  auto state = call.app->state<T>();
  if (!state)
    return fail("state not managed for field `" + std::string(key_name(key)) + "` on command `" +
                call.command + "`. You must call `.manage()` before using this command");
  return state;
}

// Takes the row's arguments in order; the first failure is the call's rejection text.
Result<Args, std::string> take_args(const CommandSpec& row, Invoke& call) {
  Args args;
  args.command = call.command;
  auto payload_value = [&](Key key) -> nlohmann::json* {
    if (!call.payload.is_object()) return nullptr;
    auto it = call.payload.find(key_name(key));
    return it == call.payload.end() ? nullptr : &*it;
  };
  auto missing = [&](Key key) {
    return "command " + call.command + " missing required key " + key_name(key);
  };
  auto invalid = [&](Key key, const std::string& error) {
    return "invalid args `" + std::string(key_name(key)) + "` for command `" + call.command + "`: " + error;
  };

  for (Key key : row.keys) {
    switch (key) {
      case Key::Window:
        if (!call.window) return fail(std::string("the calling web view is not in a window"));
        args.window = call.window;
        break;
      case Key::App:
        args.app = call.app;
        break;
      case Key::State:
        args.state = TRY(managed<core::local_files::LocalFolders>(call, key));
        break;
      case Key::Pending:
        args.pending = TRY(managed<core::updates::PendingUpdate>(call, key));
        break;
      case Key::Zoom:
        args.zoom = TRY(managed<core::zoom::Zoom>(call, key));
        break;
      case Key::Request: {
        auto* v = payload_value(key);
        if (!v) return fail(missing(key));
        if (row.request_reader) {
          auto typed = row.request_reader(*v);
          if (!typed) return fail(invalid(key, typed.error()));
          args.typed_request = std::move(*typed);
        }
        args.request = std::move(*v);  // a copy would recurse once per level of nesting
        break;
      }
      case Key::Chat: {
        const auto* v = payload_value(key);
        if (!v || v->is_null()) break;
        auto chat = framework::reader::read_string(*v);
        if (!chat) return fail(invalid(key, chat.error().message));
        args.chat = std::move(*chat);
        break;
      }
      case Key::Kind: {
        const auto* v = payload_value(key);
        if (!v) return fail(missing(key));
        auto kind = framework::reader::read_string(*v);
        if (!kind) return fail(invalid(key, kind.error().message));
        args.kind = std::move(*kind);
        break;
      }
      case Key::OnEvent: {
        const auto* v = payload_value(key);
        if (!v) return fail(missing(key));
        auto channel = framework::Channel::read(*v, call.window);
        if (!channel) return fail(invalid(key, channel.error()));
        args.on_event = std::move(*channel);
        break;
      }
      case Key::RawBody:
        if (!call.is_raw) return fail(std::string("expected a raw request body"));
        args.body = call.raw_body;
        args.headers = call.headers;
        break;
    }
  }
  return args;
}

// Runs the row's entry and answers the call. A stray exception becomes a rejection, never a crash.
void run(const CommandSpec& row, Invoke& call) {
  try {
    auto args = take_args(row, call);
    if (!args) return call.responder.reject_text(args.error());
    auto outcome = row.entry(*args);
    if (row.secret_request) {
      framework::wipe_strings(args->request);
      framework::wipe_strings(call.payload);
    }
    if (outcome) {
      call.responder.resolve(std::move(*outcome));
    } else {
      call.responder.reject(outcome.error());
    }
  } catch (const std::exception& e) {
    call.responder.reject_text(std::string("the command failed: ") + e.what());
  } catch (...) {
    call.responder.reject_text("the command failed");
  }
}

}  // namespace

Dispatcher::Dispatcher(std::vector<std::span<const CommandSpec>> areas) {
  for (auto area : areas)
    for (const auto& row : area) rows_.emplace(row.name, &row);
}

bool invoke_handler(Invoke& call) {
  static const Dispatcher dispatcher(
      {window_commands(), update_commands(), folder_commands(), account_commands(), mic_commands()});
  return dispatcher(call);
}

bool Dispatcher::operator()(Invoke& call) const {
  if (call.command.size() < 8 || call.command.size() > 22) return false;
  auto it = rows_.find(call.command);
  if (it == rows_.end()) return false;
  const CommandSpec& row = *it->second;
  if (row.mode == Mode::Sync) {
    run(row, call);
  } else {
    call.app->runtime().spawn([&row, call = std::move(call)]() mutable { run(row, call); });
  }
  return true;
}

framework::Reply json_reply(const nlohmann::ordered_json& value) {
  return framework::Reply::json(value);
}
framework::Reply json_reply(const nlohmann::json& value) {
  return framework::Reply::json(value);
}

}  // namespace wexo_desktop
