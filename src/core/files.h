// Saving client downloads: save_file checks the calling page, makes the proposed name safe, asks before
// saving a file of a kind that can run, lets the person pick the place in the save panel and writes the
// file whole under its final name only once it is complete, flushed and marked as downloaded.
//
// The dialogs run on the main thread through the framework's dialogs; the write runs on the runtime's
// blocking pool. save_file is called from a command task, never the main thread; the other functions are
// pure or blocking and run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error_reply.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/new_file.h"
#include "framework/result.h"

namespace wexo_desktop::core::files {

inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 30;
inline constexpr std::string_view FALLBACK_NAME = "download";
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::string_view FILE_NAME_HEADER = "x-wexo-file-name";
// The extended attribute that marks a file as downloaded, and the end of its temporary files' names.
inline constexpr std::string_view MARK_ATTRIBUTE = "user.com.apple.quarantine";
inline constexpr std::string_view SAVING_SUFFIX = ".wexo-saving";

// The call's body as the page sent it: raw bytes, or a JSON value.
using Body = std::variant<framework::Bytes, nlohmann::json>;

struct SaveResult {
  bool saved = false;

  nlohmann::ordered_json to_json() const;
};

// The file's bytes: raw bytes as they are, or a JSON array of integers 0 to 255; anything else is
// invalid_request "the body must be the file's bytes"; more than 1 GiB (a cut body included) is too_large
// "the file is over 1 GiB".
// `cut`: raw bytes the bridge did not read whole, being over its limit.
ReplyResult<framework::Bytes> file_bytes(Body body, bool cut);

// A safe file name from the header's text, never empty: percent-decoded (any bad escape or non-UTF-8 result
// gives "download"), the part after the last slash or backslash, without invisible and format characters,
// with `"*:<>?|` and control characters as "_", trimmed of white space and final full stops, "download" when
// nothing is left, cut to 255 bytes at a character boundary.
std::string suggested_name(std::string_view header);

// Whether the name's last extension is one of the kinds of file that can run when opened.
bool is_runnable(std::string_view name);

// The name save_file proposes for the header's first value (absent, or holding anything but visible ASCII
// and tab: "download").
std::string proposed_name(const std::string* header);

// The mark's value at `seconds` since 1970: "0081;" + lowercase hex, at least 8 digits, + ";Wexo;".
std::string mark_value(std::uint64_t seconds);

// The hidden temporary name beside `name`: "." + name (as UTF-8, cut at a character boundary) + "." + pid +
// "-" + nanoseconds + ".wexo-saving", at most 255 bytes.
std::string temporary_name(std::string_view name, pid_t pid, std::uint64_t nanoseconds);

// Nanoseconds since 1970 now (0 before it): the clock of temporary names and of the mark.
std::uint64_t now_ns();
using Clock = std::uint64_t (*)();

// Writes `bytes` to the absolute path `target`: into a new file in its folder (framework::NewFile: unnamed
// where the file system allows, else under a hidden temporary name, created exclusively, never through a
// link, another name when one is taken), marked as downloaded, flushed to the disk, then put over the
// target in one step; the folder is flushed after. Temporaries of writers killed earlier in that folder
// are removed first. A file system without user extended attributes gets the file unmarked. On failure the
// new file goes and the target is left as it was; the error carries errno (EINVAL for a target without a
// folder and a name). Blocking; any thread. `clock` gives the time of each name tried and of the mark;
// `unnamed` is for tests.
framework::Result<void> write_marked(const std::string& target, std::span<const std::uint8_t> bytes,
                                     Clock clock = now_ns,
                                     framework::Unnamed unnamed = framework::Unnamed::when_possible);

// The command save_file. Fails with origin_not_allowed, the body's refusals, window_unavailable ("the app
// window is gone", "the dialog did not finish") or write_failed (the error kind's short description, or
// "the write did not finish").
// `name_header` is the first value of the "x-wexo-file-name" header, or nullptr.
ReplyResult<SaveResult> save_file(const framework::AppPtr& app, const framework::WindowPtr& window, Body body,
                                  bool cut, const std::string* name_header);

}  // namespace wexo_desktop::core::files
