// The previewer: shows files to the person and never runs them. Over the session bus it asks
// org.gnome.NautilusPreviewer to show the first file, and when that does not answer, asks
// org.freedesktop.FileManager1 to show them all. Nothing is opened with a program chosen by the file's type.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <span>
#include <string>

#include "error_reply.h"

namespace wexo_desktop::core::local_files::linux {

// How long each service has to answer.
inline constexpr std::chrono::milliseconds PREVIEWER_TIMEOUT{2000};

// The percent-encoded file URI of an absolute path ("file:///a%20b.txt"); empty when the path is not
// absolute.
std::string file_uri(const std::string& path);

// Shows the files (absolute paths, at least one) on `bus`: NautilusPreviewer ShowFile(uri, 0, false) with
// the first, else FileManager1 ShowItems(uris, "") with all. Blocks for at most two timeouts; any thread but
// the main thread. Fails with os_error "the previewer didn't open" when neither answers.
ReplyResult<void> quick_look_on(GDBusConnection* bus, std::span<const std::string> paths);
// quick_look_on the session bus.
ReplyResult<void> quick_look(std::span<const std::string> paths);

}  // namespace wexo_desktop::core::local_files::linux
