// Command rows of the shared-folders area.
#include "core/local_files/folders.h"
#include "commands.h"
#include "core/local_files/mod.h"
#include "core/local_files/start.h"

namespace wexo_desktop {

namespace {

namespace lf = core::local_files;

template <class T>
Outcome reply(lf::Local<T> result) {
  if (!result) return framework::fail(nlohmann::json(result.error().to_json()));
  return json_reply(lf::to_json(*result));
}

Outcome folders_start(Args& args) {
  auto folder = lf::folders_start(*args.window, lf::Places::of_user(), args.typed<lf::StartRequest>().start);
  if (!folder) return framework::fail(nlohmann::json(folder.error().to_json()));
  if (!*folder) return framework::Reply::null();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = (*folder)->name;
  j["shown"] = (*folder)->shown;
  j["path"] = (*folder)->path;
  return json_reply(j);
}

Outcome folders_add(Args& args) {
  return reply(lf::folders_add(args.app, args.window, *args.state, args.typed<lf::AddRequest>()));
}

Outcome folders_confirm(Args& args) {
  return reply(lf::folders_confirm(*args.window, *args.state, args.typed<lf::ConfirmRequest>()));
}

Outcome folders_list(Args& args) {
  return reply(lf::folders_list(*args.window, *args.state));
}

Outcome folders_remove(Args& args) {
  return reply(lf::folders_remove(*args.window, *args.state, args.typed<lf::RemoveRequest>()));
}

Outcome folders_set_access(Args& args) {
  return reply(lf::folders_set_access(*args.window, *args.state, args.typed<lf::AccessRequest>()));
}

Outcome folders_forget_chat(Args& args) {
  return reply(lf::folders_forget_chat(*args.window, *args.state, args.typed<lf::ForgetRequest>()));
}

}  // namespace

std::span<const CommandSpec> folder_commands() {
  using enum Key;
  static const std::vector<CommandSpec> rows = {
      {.name = "folders_start",
       .mode = Mode::Async,
       .keys = {Window, Request},
       .entry = folders_start,
       .request_reader = typed_request(lf::start_request_reader())},
      // "app" is taken last: it comes from the framework and cannot fail.
      {.name = "folders_add",
       .mode = Mode::Async,
       .keys = {Window, State, Request, App},
       .entry = folders_add,
       .request_reader = typed_request(lf::add_request_reader())},
      {.name = "folders_confirm",
       .mode = Mode::Async,
       .keys = {Window, State, Request},
       .entry = folders_confirm,
       .request_reader = typed_request(lf::confirm_request_reader())},
      {.name = "folders_list", .mode = Mode::Async, .keys = {Window, State}, .entry = folders_list},
      {.name = "folders_remove",
       .mode = Mode::Async,
       .keys = {Window, State, Request},
       .entry = folders_remove,
       .request_reader = typed_request(lf::remove_request_reader())},
      {.name = "folders_set_access",
       .mode = Mode::Async,
       .keys = {Window, State, Request},
       .entry = folders_set_access,
       .request_reader = typed_request(lf::access_request_reader())},
      {.name = "folders_forget_chat",
       .mode = Mode::Async,
       .keys = {Window, State, Request},
       .entry = folders_forget_chat,
       .request_reader = typed_request(lf::forget_request_reader())},
  };
  return rows;
}

}  // namespace wexo_desktop
