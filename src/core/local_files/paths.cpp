#include "core/local_files/paths.h"

#include "native/src/constants.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>

#include "core/local_files/casing.h"
#include "core/local_files/error_kind.h"
#include "core/local_files/text.h"
#include "framework/sys.h"
#include "framework/utf8.h"

namespace wexo_desktop::core::local_files::paths {
namespace {

using framework::fail;

constexpr std::string_view kOutsideGrant = "that path isn't inside a folder Wexo can use";
constexpr std::string_view kThroughLink =
    "that path leads outside the folder Wexo can use (through a link), so it was refused";

ErrorReply invalid_path(std::string message) {
  return {"invalid_path", std::move(message)};
}
ErrorReply outside(std::string_view message) {
  return {"outside_grant", std::string(message)};
}

bool control_or_direction(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string parent_of(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return "/";
  parts.pop_back();
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// The canonical form of a root path joined with checked names. When no component is a link, the joined
// path is already canonical: one openat2 call proves that; otherwise realpath(3) does the work.
framework::Result<std::string> canonical_joined(std::string joined) {
  if (framework::sys::open_at(AT_FDCWD, joined, O_PATH, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS))
    return joined;
  return framework::sys::real_path(joined);
}

// A path that may not exist yet, split at its nearest existing ancestor (links followed), which is made
// canonical, and the names below it that do not exist, outermost first.
struct Split {
  std::string ancestor;
  std::deque<std::string> missing;
};
framework::Result<Split> split_existing(const std::string& path) {
  std::string current = path;
  std::deque<std::string> missing;
  struct stat st {};
  while (::stat(current.c_str(), &st) != 0) {
    const auto name = last_name(current);
    if (name.empty()) break;
    const auto parent = parent_of(current);
    if (parent == current) break;
    missing.emplace_front(name);
    current = parent;
  }
  auto canonical = TRY(framework::sys::real_path(current));
  return Split{std::move(canonical), std::move(missing)};
}

std::string joined(const Split& split) {
  std::string out = split.ancestor;
  for (const auto& name : split.missing) out = join(out, name);
  return out;
}

// The canonical form of a path that may not exist yet: its nearest existing ancestor (links followed)
// made canonical, with the missing names appended again. nullopt when even that cannot be done.
std::optional<std::string> canonical_location(const std::string& path) {
  auto split = split_existing(path);
  if (!split) return std::nullopt;
  return joined(*split);
}

}  // namespace

framework::Result<std::string> landing(std::string path) {
  for (int links = 0; links <= 40; ++links) {
    auto split = TRY(split_existing(path));
    if (split.missing.empty()) return split.ancestor;
    // Only the outermost missing name can be a link: nothing below it exists.
    const std::string first = join(split.ancestor, split.missing.front());
    struct stat st {};
    if (::lstat(first.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return joined(split);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(first.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
      return framework::fail(framework::Error::from_errno("", n < 0 ? errno : ENAMETOOLONG));
    const std::string to(target, static_cast<std::size_t>(n));
    path = to.starts_with('/') ? to : join(split.ancestor, to);
    split.missing.pop_front();
    for (const auto& name : split.missing) path = join(path, name);
  }
  return framework::fail(framework::Error::from_errno("", ELOOP));
}

namespace {

// Root and names for a path that a root holds as written; nullopt when none does.
std::optional<ReplyResult<Parsed>> held_by(Roots roots, std::string_view path) {
  const auto index = innermost_root(roots, path);
  if (index == roots.size()) return std::nullopt;
  Parsed parsed{index, {}};
  for (auto part : components_below(path, roots[index].path)) {
    auto name = to_text(part);
    if (auto ok = check_name(name); !ok) return ReplyResult<Parsed>(fail(std::move(ok).error()));
    parsed.names.push_back(std::move(name));
  }
  return ReplyResult<Parsed>(std::move(parsed));
}

// Refuses a place that the innermost root holding it shares read-only.
ReplyResult<void> writable_at(Roots roots, std::string_view path) {
  const auto index = innermost_root(roots, path);
  if (index < roots.size() && !roots[index].writable) return fail(read_only(roots[index]));
  return {};
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view access_text(Access access) {
  return access == Access::Read ? "read" : "suggest";
}

framework::Result<Access> read_member(const nlohmann::json& value, Access*) {
  auto index = framework::reader::read_variant(value, {"read", "suggest"});
  if (!index) return fail(std::move(index).error());
  return *index == 0 ? Access::Read : Access::Suggest;
}

ReplyResult<void> check_name(std::string_view name) {
  if (name == "." || name == "..") return fail(invalid_path("\"..\" and \".\" aren't allowed in a path"));
  if (name.empty()) return fail(invalid_path("a name is empty"));
  if (name.find('/') != std::string_view::npos) return fail(invalid_path("a name can't hold a slash"));
  if (name.size() > MAX_NAME_BYTES) return fail(invalid_path("a name is longer than 255 bytes"));
  for (const auto& cp : framework::utf8::code_points(name)) {
    if (control_or_direction(cp.value))
      return fail(invalid_path("a name holds a control or text-direction character"));
  }
  return {};
}

ReplyResult<Parsed> parse(Roots roots, std::string_view text) {
  if (text.empty()) return fail(invalid_path("the path is empty"));
  if (text.size() > MAX_PATH_BYTES) return fail(invalid_path("the path is longer than 1024 bytes"));
  if (text.find('\0') != std::string_view::npos) return fail(invalid_path("the path holds a NUL character"));
  if (roots.empty())
    return fail(ErrorReply{"not_granted", "no folder is shared with Wexo on " +
                                              std::string(wexo_desktop_native::THIS_COMPUTER)});

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    if (piece == "..") return fail(invalid_path("\"..\" isn't allowed in a path"));
    if (!piece.empty() && piece != ".") kept.push_back(piece);
    start = end + 1;
  }
  for (auto piece : kept) TRY(check_name(piece));

  if (text[0] == '/') {
    std::string absolute;
    for (auto piece : kept) absolute = join(absolute, piece);
    if (absolute.empty()) absolute = "/";
    return grant_of(roots, absolute);
  }
  if (text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return fail(invalid_path("no home folder"));
    std::string absolute = home;
    for (auto piece : components(text.substr(2)))
      if (piece != ".") absolute = join(absolute, piece);
    return grant_of(roots, absolute);
  }
  if (kept.empty()) return fail(invalid_path("the path is empty"));

  const auto first = kept.front();
  std::size_t chosen = roots.size();
  for (std::size_t i = 0; i < roots.size() && chosen == roots.size(); ++i)
    if (roots[i].name == first) chosen = i;
  if (chosen == roots.size()) {
    const auto wanted = full_lower(first);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (full_lower(roots[i].name) == wanted) {
        ++matches;
        chosen = i;
      }
    }
    if (matches != 1) return fail(not_a_grant_name(roots, first));
  }
  Parsed parsed{chosen, {}};
  for (std::size_t i = 1; i < kept.size(); ++i) parsed.names.emplace_back(kept[i]);
  return parsed;
}

std::size_t innermost_root(Roots roots, std::string_view path) {
  std::size_t best = roots.size();
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!is_within(path, roots[i].path)) continue;
    const auto depth = components(roots[i].path).size();
    if (best == roots.size() || depth > best_depth) {
      best = i;
      best_depth = depth;
    }
  }
  return best;
}

ReplyResult<Parsed> grant_of(Roots roots, const std::string& absolute) {
  if (auto held = held_by(roots, absolute)) return std::move(*held);
  auto located = canonical_location(absolute);
  if (!located) return fail(outside(kOutsideGrant));
  if (auto held = held_by(roots, *located)) return std::move(*held);
  return fail(outside(kOutsideGrant));
}

ReplyResult<Resolved> resolve_existing(Roots roots, std::string_view text) {
  auto parsed = TRY(parse(roots, text));
  const auto& base = roots[parsed.root].path;
  auto canonical = canonical_joined(join_all(base, parsed.names));
  if (!canonical) return fail(io_failure(canonical.error().errno_value(), "that path"));
  if (!is_within(*canonical, base)) return fail(outside(kThroughLink));
  return Resolved{std::move(*canonical), parsed.root};
}

ReplyResult<Resolved> resolve_item(Roots roots, std::string_view text) {
  auto parsed = TRY(parse(roots, text));
  if (parsed.names.empty())
    return fail(ErrorReply{
        "is_grant", "that's the shared folder itself, which Wexo doesn't move, rename or put in the Trash"});
  const auto& base = roots[parsed.root].path;
  const std::span<const std::string> names(parsed.names);
  auto folder = canonical_joined(join_all(base, names.first(names.size() - 1)));
  if (!folder) return fail(io_failure(folder.error().errno_value(), "its folder"));
  if (!is_within(*folder, base)) return fail(outside(kThroughLink));
  auto item = join(*folder, names.back());
  TRY(writable_at(roots, item));
  struct stat st {};
  if (::lstat(item.c_str(), &st) != 0) return fail(io_failure(errno, "that item"));
  if (S_ISLNK(st.st_mode))
    return fail(ErrorReply{"is_link", "that item is a link (alias); Wexo doesn't change links"});
  return Resolved{std::move(item), parsed.root};
}

ReplyResult<NewTarget> resolve_new(Roots roots, std::string_view text, Parents parents) {
  auto parsed = TRY(parse(roots, text));
  if (parsed.names.empty())
    return fail(ErrorReply{"is_grant", "that's the shared folder itself; name an item inside it"});
  const auto& root_path = roots[parsed.root].path;
  const std::span<const std::string> names(parsed.names);
  const std::size_t n = names.size();

  std::string base = root_path;
  std::size_t taken = 0;  // names that the base already holds
  if (n > 1 && parents == Parents::MayCreate) {
    for (std::size_t k = n - 1; k >= 1; --k) {
      auto candidate = join_all(root_path, names.first(k));
      if (exists_no_follow(candidate)) {
        base = std::move(candidate);
        taken = k;
        break;
      }
    }
  } else if (n > 1) {
    base = join_all(root_path, names.first(n - 1));
    taken = n - 1;
    if (!exists_no_follow(base)) {
      std::string shown;
      for (std::size_t i = 0; i + 1 < n; ++i) shown += (i ? "/" : "") + names[i];
      return fail(ErrorReply{"not_found", "the folder \"" + shorten(shown, 200) + "\" doesn't exist"});
    }
  }

  auto canonical = canonical_joined(base);
  if (!canonical) return fail(io_failure(canonical.error().errno_value(), "its folder"));
  if (!is_within(*canonical, root_path)) return fail(outside(kThroughLink));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorReply{"not_a_folder", "a part of that path is a file, not a folder"});

  NewTarget target{{}, {}, parsed.root};
  std::string current = std::move(*canonical);
  for (std::size_t i = taken; i + 1 < n; ++i) {
    current = join(current, names[i]);
    target.missing.push_back(current);
  }
  target.path = join(current, names.back());
  TRY(writable_at(roots, target.path));
  if (target.missing.empty() && exists_no_follow(target.path))
    return fail(ErrorReply{"exists", "something with that name is already there"});
  return target;
}

ErrorReply io_failure(int error, std::string_view label) {
  if (error == ENOENT) return {"not_found", std::string(label) + " doesn't exist"};
  if (error == EACCES || error == EPERM)
    return {"permission_denied",
            std::string(wexo_desktop_native::THE_SYSTEM) + " didn't let Wexo open " + std::string(label)};
  return {"os_error", std::string(label) + ": " + std::string(kind_description(error))};
}

std::string display_path(Roots roots, std::size_t root, std::string_view path) {
  if (root < roots.size() && is_within(path, roots[root].path)) {
    std::string out = roots[root].name;
    for (auto part : components_below(path, roots[root].path)) {
      out += '/';
      out += to_text(part);
    }
    return out;
  }
  return to_text(last_name(path));
}

std::string join_all(std::string_view base, std::span<const std::string> names) {
  std::string out(base);
  for (const auto& name : names) out = join(out, name);
  return out;
}

std::string shorten(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (auto it = framework::utf8::code_points(text).begin(); it != std::default_sentinel; ++it, ++count)
    if (count == limit) return std::string(text.substr(0, it.offset())) + "\xE2\x80\xA6";
  return std::string(text);
}

ErrorReply not_a_grant_name(Roots roots, std::string_view first) {
  std::string names;
  for (std::size_t i = 0; i < roots.size(); ++i) names += (i ? ", \"" : "\"") + roots[i].name + "\"";
  return outside("\"" + shorten(first, 80) +
                 "\" isn't one of the folders Wexo can use. Start the path with one of: " + names);
}

}  // namespace wexo_desktop::core::local_files::paths

namespace wexo_desktop::core::local_files {

ErrorReply read_only(const Root& root) {
  return {"read_only",
          "\"" + root.name +
              "\" is read only for Wexo: it can look in it but not change anything. Allow changes for "
              "it in Settings \xE2\x86\x92 Files on " +
              std::string(wexo_desktop_native::THIS_COMPUTER) + "."};
}

ReplyResult<void> require_writable(paths::Roots roots, std::string_view text) {
  auto parsed = TRY(paths::parse(roots, text));
  const auto written = paths::join_all(roots[parsed.root].path, parsed.names);
  TRY(paths::writable_at(roots, written));
  // Links, dangling ones included, may lead from a writable folder into a read-only one nested in it; a
  // place that cannot be told is refused.
  auto lands = paths::landing(written);
  if (!lands) return framework::fail(paths::io_failure(lands.error().errno_value(), "that path"));
  TRY(paths::writable_at(roots, *lands));
  return {};
}

}  // namespace wexo_desktop::core::local_files
