/*
 * Turns a free-text hint into one existing folder inside the home folder, then describes that
 * folder for display. resolve_start strips quotes and white space. It first tries keyword forms
 * such as "my documents folder" or "icloud drive", mapped through NamedFolders, which is read from
 * user-dirs.dirs. Otherwise it treats the hint as a path: either below home, or relative to home,
 * the named folders and iCloud Drive, tried in that order. Every candidate passes through
 * start_candidate, which respells it in on-disk case with match_case, makes it canonical and
 * requires it to stay within home and be accepted by risky. folders_start runs the caller check
 * and the length limit before any of this.
 */
#include "core/local_files/start.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/local_files/casing.h"
#include "core/local_files/text.h"
#include "framework/sys.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::fail;
using framework::utf8::trim_white_space;

// The set resolve_start trims off the hint, so hints typed with straight or curly quotes resolve
// the same.
bool quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

// Any control code point makes resolve_start refuse the hint outright.
bool has_control(std::string_view s) {
  for (const auto& cp : framework::utf8::code_points(s))
    if (framework::utf8::is_control(cp.value)) return true;
  return false;
}

// A path that is missing or cannot be stat'ed counts as not a folder.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Plain names only: no "..", no leading "/", no "." as the first piece.
bool plain_relative(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // The <= bound visits the empty piece after a trailing slash. Empty pieces from doubled slashes
  // leave `first` set, so a later "." still counts as the first piece.
  while (start <= rest.size()) {
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const auto piece = rest.substr(start, end - start);
    if (piece == "..") return false;
    // "." is refused only as the first non-empty piece; "a/./b" passes here, and join_relative
    // drops the "." later.
    if (first && piece == ".") return false;
    if (!piece.empty()) first = false;
    start = end + 1;
  }
  return true;
}

// Empty pieces and "." are dropped, so "a/./b" joined to "/h" gives "/h/a/b".
std::string join_relative(std::string_view base, std::string_view relative) {
  std::string out(base);
  for (auto part : components(relative))
    if (part != ".") out = join(out, part);
  return out;
}

// The value of one XDG_<NAME>_DIR line, with $HOME expanded; nullopt when unset or when it is the home
// folder itself (a disabled folder).
std::optional<std::string> user_dir(const std::string& file, std::string_view key, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  // Every line is read, so the last matching line wins, and a later line naming home clears an
  // earlier value. A missing file reads no lines and gives nullopt.
  while (std::getline(in, line)) {
    std::string_view l = trim_white_space(line);
    if (l.empty() || l.front() == '#' || !l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    l = trim_white_space(l);
    // Checking for '=' after the key also rejects longer keys that merely share the prefix, such
    // as the key followed by more letters.
    if (!l.starts_with('=')) continue;
    l = trim_white_space(l.substr(1));
    // The value must be wrapped in double quotes; nothing inside is unescaped.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    l = l.substr(1, l.size() - 2);
    std::string value;
    // Example: "$HOME/Docs" with home "/home/u" gives "/home/u/Docs". Values that start with
    // neither $HOME nor '/' are skipped.
    if (l.starts_with("$HOME")) {
      value = home + std::string(l.substr(5));
    } else if (l.starts_with('/')) {
      value = std::string(l);
    } else {
      continue;
    }
    // same_path compares components, so "$HOME/" also counts as the home folder and reads as
    // disabled.
    found = same_path(value, home) ? std::nullopt : std::optional<std::string>(value);
  }
  return found;
}

}  // namespace

const framework::reader::Record<StartRequest>& StartRequest::record() {
  static const framework::reader::Record<StartRequest> record{
      "StartRequest", {framework::reader::required("start", &StartRequest::start)}};
  return record;
}

NamedFolders NamedFolders::of(const std::string& home, const std::string& config_dir) {
  const auto file = join(config_dir, "user-dirs.dirs");
  // Each folder falls back on its own, so one disabled or unset entry does not affect the other
  // two.
  return {user_dir(file, "XDG_DOCUMENTS_DIR", home).value_or(join(home, "Documents")),
          user_dir(file, "XDG_DESKTOP_DIR", home).value_or(join(home, "Desktop")),
          user_dir(file, "XDG_DOWNLOAD_DIR", home).value_or(join(home, "Downloads"))};
}

NamedFolders NamedFolders::of_user(const std::string& home) {
  const gchar* config = g_get_user_config_dir();
  return of(home, config ? config : "");
}

std::string icloud_drive(const std::string& home) {
  return join(join(join(home, "Library"), "Mobile Documents"), "com~apple~CloudDocs");
}

std::string match_case(const std::string& base, std::string_view relative) {
  std::string current = base;
  std::string out;
  for (auto part : components(relative)) {
    const std::string wanted = to_text(part);
    std::string chosen = wanted;
    // A component that cannot be opened keeps its given spelling; the following components then
    // cannot be opened either and keep theirs too.
    if (auto dir = framework::sys::open(current, O_RDONLY | O_DIRECTORY)) {
      // The name itself, else the first that differs from it in case only; read only as far as the name.
      std::optional<std::string> found;
      const std::string wanted_lower = full_lower(wanted);
      framework::sys::FolderReader reader(dir->get());
      // An exact match stops the scan at once; otherwise only the first case-insensitive match is
      // kept. Example: wanted "documents" with entries "DOCUMENTS" and then "Documents" gives
      // "DOCUMENTS".
      for (auto entry = reader.next(); entry && *entry; entry = reader.next()) {
        std::string text = to_text((*entry)->name);
        if (text == wanted) {
          found = std::move(text);
          break;
        }
        if (!found && full_lower(text) == wanted_lower) found = std::move(text);
      }
      if (found) chosen = std::move(*found);
    }
    current = join(current, chosen);
    // The result is relative with no leading slash; an empty relative path gives "".
    out = out.empty() ? chosen : out + "/" + chosen;
  }
  return out;
}

std::optional<std::string> start_candidate(const std::string& home, std::span<const std::string> app,
                                           const std::string& candidate) {
  // Names on disk differ from the hint in case only: respell before the path is made canonical.
  std::string spelled = candidate;
  // Only paths inside home are respelled before canonical; other candidates go to canonical as
  // given.
  if (is_within(candidate, home)) {
    spelled = join_relative(home, match_case(home, relative_below(candidate, home)));
  }
  auto found = canonical(spelled);
  // A candidate whose canonical form leaves home is refused.
  if (!found || !is_within(*found, home)) return std::nullopt;
  // The canonical path is respelled again, so the returned folder carries on-disk case.
  auto folder = join_relative(home, match_case(home, relative_below(*found, home)));
  if (!is_folder(folder) || same_path(folder, home) || !risky(folder, home, app)) return std::nullopt;
  return folder;
}

std::optional<std::string> resolve_start(std::string_view text, const std::string& home,
                                         std::span<const std::string> app, const NamedFolders& named) {
  // White space, then quotes, then white space again, so a quoted hint with spaces inside the
  // quotes reduces to its bare words.
  std::string_view t = trim_white_space(framework::utf8::trim(trim_white_space(text), quote));
  if (t.empty() || t.size() > MAX_START_BYTES || has_control(t)) return std::nullopt;

  // `k` is a lower-cased copy used only for keyword matching; `t` keeps its case for the path
  // routes.
  std::string k = full_lower(t);
  auto cut = [&k](std::size_t from, std::size_t count) {
    k = std::string(trim_white_space(std::string_view(k).substr(from, count)));
  };
  // Example: "My Documents Folder" lowers to "my documents folder", then becomes "documents
  // folder", then "documents", which matches.
  if (k.size() > 2 && k.starts_with("my ")) cut(3, std::string::npos);
  if (k.size() > 3 && k.starts_with("the ")) cut(4, std::string::npos);
  if (k.size() > 6 && k.ends_with(" folder")) cut(0, k.size() - 7);
  const std::array<std::pair<std::string_view, const std::string*>, 6> keywords = {{
      {"docs", &named.documents},
      {"document", &named.documents},
      {"documents", &named.documents},
      {"desktop", &named.desktop},
      {"download", &named.downloads},
      {"downloads", &named.downloads},
  }};
  // A keyword returns start_candidate's answer directly; if that is refused, the word is not
  // retried as a folder name.
  for (const auto& [word, folder] : keywords)
    if (k == word) return start_candidate(home, app, *folder);
  if (k == "icloud" || k == "icloud drive") return start_candidate(home, app, icloud_drive(home));

  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  std::vector<std::string> bases;
  std::string_view rest;
  if (t.starts_with("~/")) {
    bases = {home};
    rest = t.substr(2);
  } else if (t.starts_with('/')) {
    // Absolute hints must begin with home plus "/" byte for byte; home itself is refused.
    if (!framework::utf8::is_valid(home)) return std::nullopt;
    const std::string prefix = home.ends_with('/') ? home : home + "/";
    if (!t.starts_with(prefix) || t.size() == prefix.size()) return std::nullopt;
    bases = {home};
    rest = t.substr(prefix.size());
  } else if (t.starts_with('~')) {
    return std::nullopt;
  } else {
    // A bare relative hint is tried below each base in this order, and the first acceptable folder
    // wins. Example: "site" tries ~/site before Documents/site.
    bases = {home, named.documents, named.desktop, named.downloads, icloud_drive(home)};
    rest = t;
  }
  if (!plain_relative(rest)) return std::nullopt;
  for (const auto& base : bases)
    if (auto folder = start_candidate(home, app, join_relative(base, rest))) return folder;
  return std::nullopt;
}

StartFolder start_folder(const std::string& folder, const std::string& home) {
  const auto built = icloud_drive(home);
  // Canonical form, so it compares with canonical folders; the built path is used if canonical
  // fails.
  const auto icloud = canonical(built).value_or(built);
  StartFolder out;
  const bool is_icloud = same_path(folder, icloud);
  if (is_icloud) {
    out.shown = "iCloud Drive";
  } else if (is_within(folder, icloud)) {
    // Example: folder ".../com~apple~CloudDocs/notes" with an on-disk "Notes" is shown as "iCloud
    // Drive/Notes".
    out.shown = "iCloud Drive/" + match_case(icloud, relative_below(folder, icloud));
  } else if (is_within(folder, home)) {
    const auto below = match_case(home, relative_below(folder, home));
    out.shown = below.empty() ? "~" : "~/" + below;
  } else {
    out.shown = to_text(folder);
  }
  // The name is the last component of the shown form, e.g. "Notes"; home shown as "~" gives "~".
  out.name = is_icloud ? "iCloud Drive" : std::string(last_name(out.shown));
  out.path = to_text(folder);
  return out;
}

ReplyResult<std::optional<StartFolder>> folders_start(const framework::Window& window, const Places& places,
                                                      std::string_view start) {
  // The caller check runs first, so a refused caller never reaches the length check or the file
  // system.
  TRY(main_window_page(window));
  // Here the raw, untrimmed bytes are checked; resolve_start checks the length again after
  // trimming.
  if (start.size() > MAX_START_BYTES)
    return fail(ErrorReply{"invalid_request", "the folder's name is too long"});
  const auto home = home_dir();
  // No home folder gives no folder rather than an error.
  if (!home) return std::optional<StartFolder>();
  const auto app = app_folders(places);
  const auto folder = resolve_start(start, *home, app, NamedFolders::of_user(*home));
  if (!folder) return std::optional<StartFolder>();
  return std::optional<StartFolder>(start_folder(*folder, *home));
}

}  // namespace wexo_desktop::core::local_files
