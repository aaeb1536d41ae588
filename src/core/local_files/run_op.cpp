/*
 * Runs one local_files request. It checks the calling window and chat id, parses the Op, and takes
 * the chat's roots and read-only shares under one lock through scope_for. Checks then run in a
 * fixed order: require_writable by path for each changed path, may_change by identity for the same
 * paths, then may_take_away for items being moved or trashed. The first failure returns through
 * TRY, and nothing runs. Only then is the matching ops function called, and its record is turned
 * into JSON.
 */
#include "core/local_files/run_op.h"

#include <cstdlib>
#include <type_traits>

#include "core/local_files/linux/trash.h"
#include "core/local_files/op.h"
#include "core/local_files/read_only.h"
#include "core/local_files/search.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::fail;

// The request paths that the operation changes, in the order they are checked.
std::vector<std::string_view> changed_paths(const Op& op) {
  // Write, CreateFolder and Trash change their own path, and Move changes both ends. Restore
  // changes only its destination, since the trashed item lies outside the roots. List, Stat and
  // Search change nothing.
  return std::visit(
      [](const auto& o) -> std::vector<std::string_view> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Op::CreateFolder> || std::is_same_v<T, Op::Write> ||
                      std::is_same_v<T, Op::Trash>)
          return {o.path};
        else if constexpr (std::is_same_v<T, Op::Move>)
          return {o.from, o.to};
        else if constexpr (std::is_same_v<T, Op::Restore>)
          return {o.to};
        else
          return {};
      },
      op.value);
}

// The request paths of the items that the operation takes away from where they are.
std::vector<std::string_view> taken_paths(const Op& op) {
  // Only a Move source and a Trash path are taken away, and each could carry a folder holding a
  // read-only share.
  if (const auto* move = std::get_if<Op::Move>(&op.value)) return {move->from};
  if (const auto* trash = std::get_if<Op::Trash>(&op.value)) return {trash->path};
  return {};
}

template <class T>
ReplyResult<nlohmann::json> as_json(ReplyResult<T> result) {
  // Errors pass through unchanged; only success values are converted.
  if (!result) return fail(std::move(result).error());
  return ops::to_json(*result);
}

ReplyResult<nlohmann::json> dispatch(paths::Roots roots, Op& op, const std::string& home,
                                     ops::Trasher& trasher) {
  // The last branch takes whatever alternative is left, which includes Op::Restore, and it is the
  // only one that receives `home`.
  return std::visit(
      [&](auto& o) -> ReplyResult<nlohmann::json> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Op::List>)
          return as_json(ops::list(roots, o.path, o.hidden));
        else if constexpr (std::is_same_v<T, Op::Stat>)
          return as_json(ops::stat(roots, o.path));
        else if constexpr (std::is_same_v<T, Op::Search>)
          return as_json(ops::search(roots, o.path, o.name, o.content, o.limit.value_or(ops::DEFAULT_HITS)));
        else if constexpr (std::is_same_v<T, Op::CreateFolder>)
          return as_json(ops::create_folder(roots, o.path));
        else if constexpr (std::is_same_v<T, Op::Move>)
          return as_json(ops::move_item(roots, o.from, o.to, o.create_folders));
        else if constexpr (std::is_same_v<T, Op::Write>)
          return as_json(ops::write(roots, o.path, o.content, o.replace, trasher));
        else if constexpr (std::is_same_v<T, Op::Trash>)
          return as_json(ops::trash(roots, o.path, o.if_empty, trasher));
        else
          return as_json(ops::restore(roots, o.trashed, o.to, home));
      },
      op.value);
}

}  // namespace

ReplyResult<nlohmann::json> run_op(const framework::Window& window, LocalFolders& state,
                                   nlohmann::json request, const std::optional<std::string>& chat,
                                   ops::Trasher& trasher) {
  TRY(main_window_page(window));
  if (chat) TRY(check_chat(*chat));
  auto op = Op::read(std::move(request));
  // The reader's message is cut to MAX_REASON_CHARS characters before being returned as
  // invalid_request.
  if (!op) return fail(ErrorReply{"invalid_request", paths::shorten(op.error().message, MAX_REASON_CHARS)});
  const auto scope = TRY(scope_for(state, chat));
  const auto& roots = scope.roots;
  // An unset HOME is passed on as an empty string.
  const char* home = std::getenv("HOME");
  for (auto path : changed_paths(*op)) TRY(require_writable(roots, path));
  // The same by identity: a read-only folder moved along with a writable one around it stays read-only.
  const ReadOnlySet read_only_set(roots, scope.shares);
  for (auto path : changed_paths(*op)) TRY(read_only_set.may_change(path));
  for (auto path : taken_paths(*op)) TRY(read_only_set.may_take_away(path));
  return dispatch(roots, *op, home ? home : "", trasher);
}

// Makes a linux::Trash that lives only for this call.
ReplyResult<nlohmann::json> run_op(const framework::Window& window, LocalFolders& state,
                                   nlohmann::json request, const std::optional<std::string>& chat) {
  linux::Trash trash;
  return run_op(window, state, std::move(request), chat, trash);
}

}  // namespace wexo_desktop::core::local_files
