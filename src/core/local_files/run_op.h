// The local_files command: one operation request on the folders a chat may use.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/local_files/mod.h"
#include "core/local_files/ops.h"
#include "error_reply.h"
#include "framework/window.h"

namespace wexo_desktop::core::local_files {

// Reasons longer than this many characters are cut.
inline constexpr std::size_t MAX_REASON_CHARS = 200;

// Checks the caller and the chat id, reads the request (invalid_request with the reader's text), takes the
// chat's roots, refuses changes in folders shared read-only, runs the operation and answers with its
// record as a JSON value with sorted keys. Runs to the end on the calling thread (the command's task); the
// folder list is locked only while the roots are taken. Items go to `trasher` when trashed or replaced.
ReplyResult<nlohmann::json> run_op(const framework::Window& window, LocalFolders& state,
                                   nlohmann::json request, const std::optional<std::string>& chat,
                                   ops::Trasher& trasher);
// As above, with our own Trash.
ReplyResult<nlohmann::json> run_op(const framework::Window& window, LocalFolders& state,
                                   nlohmann::json request, const std::optional<std::string>& chat);

}  // namespace wexo_desktop::core::local_files
