/*
 * Carries a client download from the page's body to disk. The caller is checked, the body becomes
 * bytes within 1 GiB, the header's name is decoded and cleaned, a runnable kind is confirmed in an
 * alert, and the save panel picks the path. Both dialogs go through ask, which waits for the
 * answer from the main thread. The write then runs on the blocking pool, where write_marked
 * creates the new file, marks it and puts it over the target.
 */
#include "core/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "core/caller.h"
#include "core/local_files/error_kind.h"
#include "framework/new_file.h"
#include "framework/reader.h"
#include "framework/sys.h"
#include "framework/utf8.h"
#include "framework/wait_for_dialog.h"
#include "native/src/constants.h"

namespace wexo_desktop::core::files {

namespace {

using framework::fail;
namespace utf8 = framework::utf8;

// Characters that show nothing or steer how text is shown; dropped from proposed names.
constexpr std::array<std::pair<char32_t, char32_t>, 21> INVISIBLE = {{
    {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
}};

// Extensions of files that can run when they are opened.
constexpr std::array<std::string_view, 46> RUNNABLE = {
    "command", "terminal", "tool",    "app",     "pkg",      "mpkg",  "sh",          "zsh",
    "bash",    "csh",      "ksh",     "fish",    "scpt",     "scptd", "applescript", "workflow",
    "action",  "fileloc",  "inetloc", "webloc",  "exe",      "msi",   "msp",         "bat",
    "cmd",     "com",      "scr",     "pif",     "cpl",      "msc",   "ps1",         "psm1",
    "lnk",     "url",      "js",      "jse",     "vbs",      "vbe",   "wsf",         "wsh",
    "hta",     "reg",      "jar",     "desktop", "appimage", "run",
};

// True when c falls in any range of INVISIBLE with both ends counted, so {0x200b, 0x200f} covers
// five characters.
bool invisible(char32_t c) {
  return std::any_of(INVISIBLE.begin(), INVISIBLE.end(),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// The value of one base-16 digit in either case, or -1 so the caller can refuse the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two characters that read as an unsigned base-16 number (which "+" and one digit also do) give
// that byte. Any other "%" spoils the whole text: nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two more characters must follow the "%": for "ab%4", i is 2 and i + 2 equals the size, so
    // the whole text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = text[i + 1] == '+' ? 0 : hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // High digit first: "%2F" gives 2 * 16 + 15 = 47, the byte "/", and then i skips both digits.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string decimal(std::uint64_t value) {
  // 24 bytes hold any 64-bit value, whose longest decimal form is 20 digits; to_chars writes no
  // terminator, so the string ends at the returned pointer.
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cut_to(std::string text, std::size_t limit) {
  // Code points are walked from the start, and end keeps the end of the last one that fits whole:
  // for "aé" and a limit of 2 it stops at 1, since "é" spans bytes 1 and 2.
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  for (auto it = utf8::code_points(text).begin(); it != std::default_sentinel; ++it) {
    if (it.offset() + it->length > limit) break;
    end = it.offset() + it->length;
  }
  text.resize(end);
  return text;
}

// Shows one dialog on the main thread, attached to `window`, and waits for its answer.
template <class T, class Show>
ReplyResult<T> ask(const framework::AppPtr& app, const framework::WindowPtr& window, Show show) {
  // A closed window fails every question, focus included: the dialog would have nothing to attach to.
  auto answer = framework::wait_for_dialog<T>(
      app, [window] { return window->is_focused().has_value(); }, std::move(show));
  // NotShown is the only end reported as the window being gone; every other end of the wait is
  // "the dialog did not finish".
  if (answer) return std::move(*answer);
  if (answer.error() == framework::DialogEnd::NotShown)
    return fail(ErrorReply{"window_unavailable", "the app window is gone"});
  return fail(ErrorReply{"window_unavailable", "the dialog did not finish"});
}

}  // namespace

std::uint64_t now_ns() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapped into
  // a huge unsigned value.
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count());
}

nlohmann::ordered_json SaveResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["saved"] = saved;
  return j;
}

ReplyResult<framework::Bytes> file_bytes(Body body, bool cut) {
  const ErrorReply not_bytes{"invalid_request", "the body must be the file's bytes"};
  const ErrorReply too_large{"too_large", "the file is over 1 GiB"};
  if (auto* raw = std::get_if<framework::Bytes>(&body)) {
    if (cut || raw->size() > MAX_FILE_BYTES) return fail(too_large);
    // Raw bytes are moved out of the variant as the result.
    return std::move(*raw);
  }
  const auto& value = std::get<nlohmann::json>(body);
  if (!value.is_array()) return fail(not_bytes);
  framework::Bytes bytes;
  // One byte per element is reserved; a bad element stops the read at once with not_bytes.
  bytes.reserve(value.size());
  for (const auto& element : value) {
    auto byte = framework::reader::read_u8(element);
    if (!byte) return fail(not_bytes);
    bytes.push_back(*byte);
  }
  // The JSON form is checked for size only after every element has been read.
  if (bytes.size() > MAX_FILE_BYTES) return fail(too_large);
  return bytes;
}

std::string suggested_name(std::string_view header) {
  // A bad escape yields an empty string here, and so does text that decodes to invalid UTF-8; both
  // end as FALLBACK_NAME below.
  std::string decoded = percent_decode(header).value_or(std::string());
  if (!utf8::is_valid(decoded)) decoded.clear();
  // Only the last path part counts: "a/b\c.txt" keeps "c.txt", whichever separator comes last.
  const auto slash = decoded.find_last_of("/\\");
  const std::string_view last =
      slash == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(slash + 1);
  std::string kept;
  for (auto it = utf8::code_points(last).begin(); it != std::default_sentinel; ++it) {
    const char32_t c = it->value;
    if (invisible(c)) continue;
    // The reserved characters are ASCII, so only code points below 0x80 are looked up; each
    // reserved or control character becomes one "_", while invisible ones leave nothing.
    const bool reserved =
        c < 0x80 && std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string::npos;
    if (reserved || utf8::is_control(c)) {
      kept += '_';
      continue;
    }
    kept.append(last.substr(it.offset(), it->length));
  }
  // Trim, strip final full stops, then trim again: " report . " becomes "report .", then "report
  // ", then "report".
  std::string_view name = utf8::trim_white_space(kept);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  name = utf8::trim_white_space(name);
  if (name.empty()) return std::string(FALLBACK_NAME);
  // The cut comes last, so the 255-byte limit counts only the bytes actually kept.
  return cut_to(std::string(name), MAX_NAME_BYTES);
}

bool is_runnable(std::string_view name) {
  // Only the text after the last dot is looked at: "a.tar.gz" gives "gz", and a name with no dot
  // is never runnable.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(utf8::trim_white_space(name.substr(dot + 1)));
  // ASCII-only lowercasing, so "Setup.EXE " trims and folds to "exe" and matches.
  for (auto& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::find(RUNNABLE.begin(), RUNNABLE.end(), extension) != RUNNABLE.end();
}

std::string proposed_name(const std::string* header) {
  if (header == nullptr) return std::string(FALLBACK_NAME);
  // Anything outside printable ASCII and tab drops the whole header, so other characters reach
  // suggested_name only when percent-encoded.
  const bool visible = std::all_of(header->begin(), header->end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
  });
  return visible ? suggested_name(*header) : std::string(FALLBACK_NAME);
}

std::string mark_value(std::uint64_t seconds) {
  char digits[17];
  // Lowercase base-16 digits: any 64-bit value needs at most 16, so 17 bytes are enough. 255
  // seconds gives "ff", which is padded below to "000000ff".
  auto end = std::to_chars(digits, digits + sizeof digits, seconds, 16).ptr;
  std::string hex(digits, end);
  if (hex.size() < 8) hex.insert(0, 8 - hex.size(), '0');
  return "0081;" + hex + ";" + std::string(wexo_desktop_native::PRODUCT_NAME) + ";";
}

std::string temporary_name(std::string_view name, pid_t pid, std::uint64_t nanoseconds) {
  const std::string suffix = "." + decimal(static_cast<std::uint64_t>(pid)) + "-" + decimal(nanoseconds) +
                             std::string(SAVING_SUFFIX);
  // One byte is kept back for the leading ".". For pid 42 and 7 ns the suffix ".42-7.wexo-saving"
  // is 17 bytes, leaving 237 for the name. A suffix of 254 bytes or more leaves 0.
  const std::size_t room = suffix.size() < MAX_NAME_BYTES - 1 ? MAX_NAME_BYTES - 1 - suffix.size() : 0;
  // Invalid UTF-8 in the name is replaced before the cut, so cut_to walks well-formed text.
  return "." + cut_to(utf8::make_valid(name, utf8::Replace::each_subpart), room) + suffix;
}

framework::Result<void> write_marked(const std::string& target, std::span<const std::uint8_t> bytes,
                                     Clock clock, framework::Unnamed unnamed) {
  namespace sys = framework::sys;
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? std::string() : target.substr(slash + 1);
  // The target must be absolute and end in a real name: "/" leaves the name empty, "/a/.." is
  // refused, and a relative path lacks the leading "/".
  if (target.empty() || target.front() != '/' || name.empty() || name == "." || name == "..")
    return fail(framework::Error::from_errno("", EINVAL));
  // A slash at 0 means the file sits in the root, so the folder is "/" rather than the empty
  // prefix; the later steps act relative to this descriptor.
  auto folder = TRY(sys::open(slash == 0 ? std::string("/") : target.substr(0, slash), O_PATH | O_DIRECTORY));

  // A new file of our own, unnamed until it is whole where the file system allows: nothing planted at a
  // name is followed or written over, and a writer killed on the way leaves nothing the next one keeps.
  const auto names = [&name, clock] { return temporary_name(name, ::getpid(), clock()); };
  // names runs once for each name tried, each time with a fresh clock reading.
  auto file = TRY(framework::NewFile::create(folder.get(), names, SAVING_SUFFIX, 0666, unnamed));

  // The mark's time is read once, before the write, in whole seconds.
  const auto seconds = clock() / 1'000'000'000u;
  TRY(sys::write_all(file.fd(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // Without user attributes (FAT and exFAT sticks, some network mounts) the file is saved unmarked.
  auto marked = sys::set_attribute(file.fd(), MARK_ATTRIBUTE, mark_value(seconds));
  // Only EOPNOTSUPP is let through; any other attribute failure stops the save before the file is
  // placed.
  if (!marked && marked.error().errno_value() != EOPNOTSUPP) return fail(std::move(marked).error());
  // Until this step the target has not been touched.
  TRY(file.place(name, framework::Placing::replace));
  // The file is in place: flushing the folder makes it last, and a failure there cannot undo it.
  if (auto readable = sys::open_at(folder.get(), ".", O_RDONLY | O_DIRECTORY, 0, 0))
    static_cast<void>(sys::sync(readable->get()));
  return {};
}

ReplyResult<SaveResult> save_file(const framework::AppPtr& app, const framework::WindowPtr& window, Body body,
                                  bool cut, const std::string* name_header) {
  // Any window may call; a refusal comes back as core::check_caller's error reply.
  TRY(core::check_caller(*window, wexo_desktop_native::origin::CallerWindow::any));
  auto bytes = TRY(file_bytes(std::move(body), cut));
  const std::string name = proposed_name(name_header);

  // The confirmation comes before the save panel, so a refusal ends the command with saved false
  // and no panel.
  if (is_runnable(name)) {
    framework::Alert alert{
        "Save this file?",
        "\xE2\x80\x9C" + name +
            "\xE2\x80\x9D is a kind of file that can run on your computer when it is opened. "
            "Save it only if you asked for it and trust what is in it.",
        "Save", "Cancel"};
    const bool save = TRY(ask<bool>(app, window, [alert, window](framework::Dialogs& dialogs, auto done) {
      dialogs.confirm(alert, window, std::move(done));
    }));
    if (!save) return SaveResult{false};
  }

  framework::SavePick pick{"", name, std::nullopt};
  const auto path = TRY(
      ask<std::optional<std::string>>(app, window, [pick, window](framework::Dialogs& dialogs, auto done) {
        dialogs.pick_save_path(pick, window, std::move(done));
      }));
  // A cancelled panel gives no path: saved false, not an error.
  if (!path) return SaveResult{false};

  framework::Result<void> written;
  try {
    // The bytes move into the blocking job, and get() waits for its result; an exception from the
    // wait becomes write_failed.
    written = app->runtime()
                  .spawn_blocking(
                      [target = *path, bytes = std::move(bytes)] { return write_marked(target, bytes); })
                  .get();
  } catch (const std::exception&) {
    return fail(ErrorReply{"write_failed", "the write did not finish"});
  }
  // The errno of the failed step picks the description the page sees.
  if (!written)
    return fail(ErrorReply{"write_failed",
                           std::string(local_files::kind_description(written.error().errno_value()))});
  return SaveResult{true};
}

}  // namespace wexo_desktop::core::files
