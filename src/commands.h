// The command table: one row per command with its argument keys, its mode and its entry function.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/channel.h"
#include "framework/ipc.h"
#include "framework/reader.h"

namespace wexo_desktop::core::local_files {
class LocalFolders;
}
namespace wexo_desktop::core::updates {
class PendingUpdate;
}
namespace wexo_desktop::core::zoom {
class Zoom;
}

namespace wexo_desktop {

enum class Mode { Sync, Async };

// Where each argument comes from: the framework (window, app, states) or the call's payload.
enum class Key { Window, App, State, Pending, Zoom, Request, Chat, Kind, OnEvent, RawBody };

// The arguments of one call, filled in the order of the row's keys.
struct Args {
  std::string command;
  framework::WindowPtr window;
  framework::AppPtr app;
  std::shared_ptr<core::local_files::LocalFolders> state;
  std::shared_ptr<core::updates::PendingUpdate> pending;
  std::shared_ptr<core::zoom::Zoom> zoom;
  nlohmann::json request;               // "request" as sent
  std::shared_ptr<void> typed_request;  // "request" as read by the row's reader, when it has one
  std::optional<std::string> chat;
  std::string kind;
  std::optional<framework::Channel> on_event;
  framework::Bytes body;  // save_file's raw body
  framework::Headers headers;

  template <class T>
  T& typed() {
    return *static_cast<T*>(typed_request.get());
  }
};

// A command's outcome: the reply, or the rejection value (an error object, or a text as a JSON string).
using Outcome = framework::Result<framework::Reply, nlohmann::json>;

// Reads "request" into a typed value; the error is the reader's message.
using RequestReader =
    std::function<framework::Result<std::shared_ptr<void>, std::string>(const nlohmann::json&)>;

template <class T>
RequestReader typed_request(const framework::reader::Record<T>& record) {
  return [&record](const nlohmann::json& value) -> framework::Result<std::shared_ptr<void>, std::string> {
    auto r = record.read(value);
    if (!r) return framework::fail(std::move(r).error().message);
    return std::shared_ptr<void>(std::make_shared<T>(std::move(*r)));
  };
}

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<Key> keys;
  Outcome (*entry)(Args& args);
  RequestReader request_reader = {};  // empty: "request" is taken as any JSON value
  bool secret_request = false;        // the request carries a secret: its texts are wiped after the call
};

// The rows of each area; the dispatcher joins them.
std::span<const CommandSpec> window_commands();   // title_bar_double_click, window_zoom, show_notice
std::span<const CommandSpec> update_commands();   // update_check, update_install
std::span<const CommandSpec> folder_commands();   // folders_*, local_*, save_file
std::span<const CommandSpec> account_commands();  // app_session_*, app_connect_*, passkey_*, password_get,
                                                  // native_capabilities
std::span<const CommandSpec> mic_commands();      // mic_start, mic_stop, mic_cancel

// Helpers for entry functions.
framework::Reply json_reply(const nlohmann::ordered_json& value);
framework::Reply json_reply(const nlohmann::json& value);

}  // namespace wexo_desktop
