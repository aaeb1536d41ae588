// Command rows of the shared-folders area.
#include "core/local_files/folders.h"
#include "commands.h"
#include "core/files.h"
#include "core/local_files/attention.h"
#include "core/local_files/command/command.h"
#include "core/local_files/command/undo.h"
#include "core/local_files/linux/trash.h"
#include "core/local_files/mod.h"
#include "core/local_files/ops.h"
#include "core/local_files/quick_look.h"
#include "core/local_files/read.h"
#include "core/local_files/run_op.h"
#include "core/local_files/start.h"

namespace wexo_desktop {

namespace {

namespace lf = core::local_files;
using framework::AppPtr;
using framework::WindowPtr;
using State = Managed<lf::LocalFolders, "state">;

template <class T>
ReplyResult<nlohmann::ordered_json> reply(ReplyResult<T> result) {
  if (!result) return framework::fail(std::move(result).error());
  return lf::to_json(*result);
}

ReplyResult<framework::Reply> folders_start(WindowPtr window, lf::StartRequest request) {
  auto folder = TRY(lf::folders_start(*window, lf::Places::of_user(), request.start));
  if (!folder) return framework::Reply::null();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = folder->name;
  j["shown"] = folder->shown;
  j["path"] = folder->path;
  return framework::Reply::json(j);
}

// "app" is taken last: it comes from the framework and cannot fail.
auto folders_add(WindowPtr window, State state, lf::AddRequest request, AppPtr app) {
  return reply(lf::folders_add(app, window, *state, request));
}

auto folders_confirm(WindowPtr window, State state, lf::ConfirmRequest request) {
  return reply(lf::folders_confirm(*window, *state, request));
}

auto folders_list(WindowPtr window, State state) {
  return reply(lf::folders_list(*window, *state));
}

auto folders_remove(WindowPtr window, State state, lf::RemoveRequest request) {
  return reply(lf::folders_remove(*window, *state, request));
}

auto folders_set_access(WindowPtr window, State state, lf::AccessRequest request) {
  return reply(lf::folders_set_access(*window, *state, request));
}

auto folders_forget_chat(WindowPtr window, State state, lf::ForgetRequest request) {
  return reply(lf::folders_forget_chat(*window, *state, request));
}

// The request is read by local_files itself: its reader texts and their order are its own.
auto local_files(WindowPtr window, State state, RawRequest request, Chat chat) {
  return lf::run_op(*window, *state, std::move(request.value), chat.id);
}

// "app" is taken last: it comes from the framework and cannot fail.
ReplyResult<nlohmann::ordered_json> local_command(WindowPtr window, State state,
                                                  lf::command::CommandRequest request, Chat chat,
                                                  AppPtr app) {
  return lf::command::to_json(TRY(lf::command::local_command(*app, *window, *state, request, chat.id)));
}

ReplyResult<nlohmann::ordered_json> local_command_undo(WindowPtr window, State state,
                                                       lf::command::UndoRequest request, Chat chat,
                                                       AppPtr app) {
  lf::linux::Trash trash;
  return lf::command::to_json(
      TRY(lf::command::local_command_undo(*app, *window, *state, request, chat.id, trash)));
}

ReplyResult<framework::Reply> local_file_read(WindowPtr window, State state, lf::ReadRequest request) {
  return framework::Reply::raw(TRY(lf::local_file_read(*window, *state, request)));
}

auto local_quick_look(WindowPtr window, State state, lf::QuickLookRequest request, Chat chat) {
  return lf::local_quick_look(*window, *state, request, chat.id);
}

auto local_attention(WindowPtr window, lf::AttentionRequest request, AppPtr app) {
  return lf::local_attention(*app, window, request);
}

// save_file takes the body whole: raw bytes, or the JSON value the page sent.
auto save_file(WindowPtr window, Body body, AppPtr app) {
  auto saved = core::files::save_file(app, window, std::move(body.value), body.cut,
                                      framework::find_header(body.headers, core::files::FILE_NAME_HEADER));
  if (!saved) return ReplyResult<nlohmann::ordered_json>(framework::fail(std::move(saved).error()));
  return ReplyResult<nlohmann::ordered_json>(saved->to_json());
}

// A write's content is at most MAX_WRITE_BYTES, and written as JSON each of its bytes may take six
// ("\u0001"); the path, the chat and the member names fit in the small bound beside it.
constexpr framework::BodyLimits LOCAL_FILES_BODY{.json =
                                                     6 * lf::ops::MAX_WRITE_BYTES + framework::kSmallBody};
// The file's bytes come raw, up to the largest file; the JSON array form is for small files.
constexpr framework::BodyLimits SAVE_FILE_BODY{.json = std::size_t{16} << 20,
                                               .raw = core::files::MAX_FILE_BYTES};

constexpr Command ROWS[] = {
    command<folders_start>("folders_start", Mode::Async),
    command<folders_add>("folders_add", Mode::Async),
    command<folders_confirm>("folders_confirm", Mode::Async),
    command<folders_list>("folders_list", Mode::Async),
    command<folders_remove>("folders_remove", Mode::Async),
    command<folders_set_access>("folders_set_access", Mode::Async),
    command<folders_forget_chat>("folders_forget_chat", Mode::Async),
    command<local_files>("local_files", Mode::Async, LOCAL_FILES_BODY),
    command<local_command>("local_command", Mode::Async),
    command<local_command_undo>("local_command_undo", Mode::Async),
    command<local_file_read>("local_file_read", Mode::Async),
    command<local_quick_look>("local_quick_look", Mode::Async),
    command<local_attention>("local_attention", Mode::Async),
    command<save_file>("save_file", Mode::Async, SAVE_FILE_BODY),
};

}  // namespace

std::span<const Command> folder_commands() {
  return ROWS;
}

}  // namespace wexo_desktop
