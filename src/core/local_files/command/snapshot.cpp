/*
 * Records what a sandboxed command changed and keeps undo copies, each with a JSON manifest. diff
 * walks the before and after trees side by side, merging each folder's sorted listings and
 * descending only where both sides hold a folder, up to a cap on the number of changes. recorded
 * turns that list into manifest entries with text paths. write_manifest replaces the record
 * atomically, and read_manifest streams the changes array while parsing the rest. prune removes
 * abandoned pending copies, then the oldest copies beyond KEPT_COPIES that no run holds.
 */
#include "core/local_files/command/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <utility>

#include "core/local_files/command/in_use.h"
#include "core/local_files/command/tree.h"
#include "core/local_files/error_kind.h"
#include "core/local_files/text.h"
#include "framework/json_text.h"
#include "framework/sys.h"
#include "framework/utf8.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files::command {
namespace {

namespace reader = framework::reader;
namespace walk = framework::walk;
using framework::fail;
using nlohmann::ordered_json;

// These tables are indexed by the Item and Change enumerators, so their order must match the enum
// values and the read_variant lists below.
constexpr std::string_view ITEM_NAMES[] = {"file", "folder", "link", "other"};
constexpr std::string_view CHANGE_NAMES[] = {"added", "changed", "removed"};

}  // namespace

// The position of "changes" in a record written as an array of its fields.
constexpr std::size_t CHANGES_POSITION = 9;

// read_manifest returns this reply for any record it cannot open, read, parse or match to the
// version, not only for a copy that was removed.
ErrorReply not_kept() {
  return {"not_found", "That command's undo copy is no longer kept (Wexo keeps the last 30)."};
}

namespace {

const reader::Record<Stamp>& stamp_record() {
  // The function-local static builds the field table once, on first use; modifiedNs and link may
  // be absent.
  static const reader::Record<Stamp> record{
      "Stamp",
      {reader::required("kind", &Stamp::kind), reader::required("size", &Stamp::size),
       reader::optional("modifiedNs", &Stamp::modified_ns), reader::optional("link", &Stamp::link)}};
  return record;
}

const reader::Record<Recorded>& recorded_record() {
  static const reader::Record<Recorded> record{
      "Recorded",
      {reader::required("path", &Recorded::path), reader::required("kind", &Recorded::kind),
       reader::optional("after", &Recorded::after)}};
  return record;
}

ordered_json to_json(const Stamp& stamp) {
  ordered_json j = ordered_json::object();
  j["kind"] = item_text(stamp.kind);
  j["size"] = stamp.size;
  // A missing time or link target is written as JSON null rather than left out.
  j["modifiedNs"] = stamp.modified_ns ? ordered_json(*stamp.modified_ns) : ordered_json(nullptr);
  j["link"] = stamp.link ? ordered_json(to_text(*stamp.link)) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const Recorded& change) {
  ordered_json j = ordered_json::object();
  j["path"] = change.path;
  j["kind"] = change_text(change.kind);
  j["after"] = change.after ? to_json(*change.after) : ordered_json(nullptr);
  return j;
}

std::optional<std::uint64_t> nanoseconds(const struct timespec& t) {
  // Times before the epoch have no value.
  if (t.tv_sec < 0) return std::nullopt;
  std::uint64_t ns;
  // Example: tv_sec 2 and tv_nsec 500 give 2000000500. If either the multiplication or the
  // addition overflows, the result is no value rather than a wrapped number.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(t.tv_sec), std::uint64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::uint64_t>(t.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

// Files by size and time, links by target, other kinds by kind alone.
bool differ(const Stamp& a, const Stamp& b) {
  if (a.kind != b.kind) return true;
  // Only files compare size and time. A folder's own time is never a change, because diff compares
  // folders entry by entry.
  if (a.kind == Item::File) return a.size != b.size || a.modified_ns != b.modified_ns;
  if (a.kind == Item::Link) return a.link != b.link;
  return false;
}

}  // namespace

std::string_view item_text(Item item) {
  // There is no range check, so the value must be one of the table's indices.
  return ITEM_NAMES[static_cast<std::size_t>(item)];
}
std::string_view change_text(Change change) {
  return CHANGE_NAMES[static_cast<std::size_t>(change)];
}

framework::Result<Item> read_member(const nlohmann::json& value, Item*) {
  // The index from read_variant is cast straight to the enum, which relies on this list following
  // the enumerator order.
  return static_cast<Item>(
      TRY(reader::read_variant(value, {ITEM_NAMES[0], ITEM_NAMES[1], ITEM_NAMES[2], ITEM_NAMES[3]})));
}
framework::Result<Change> read_member(const nlohmann::json& value, Change*) {
  return static_cast<Change>(
      TRY(reader::read_variant(value, {CHANGE_NAMES[0], CHANGE_NAMES[1], CHANGE_NAMES[2]})));
}
framework::Result<Stamp> read_member(const nlohmann::json& value, Stamp*) {
  return stamp_record().read(value);
}
framework::Result<Recorded> read_member(const nlohmann::json& value, Recorded*) {
  return recorded_record().read(value);
}

const reader::Record<Manifest>& Manifest::record() {
  static const reader::Record<Manifest> record{
      "Manifest",
      {reader::required("version", &Manifest::version), reader::required("id", &Manifest::id),
       reader::required("created", &Manifest::created), reader::required("cwd", &Manifest::cwd),
       reader::required("root", &Manifest::root), reader::optional("chat", &Manifest::chat),
       reader::required("finished", &Manifest::finished),
       reader::defaulted("incomplete", &Manifest::incomplete), reader::required("undone", &Manifest::undone),
       reader::required("changes", &Manifest::changes)}};
  return record;
}

ReplyResult<std::string> snapshots_dir(const Places& places) {
  // A missing data folder and an empty one are both refused before any path is built.
  if (!places.data || places.data->empty()) return fail(ErrorReply{"os_error", "no app data folder"});
  return (std::filesystem::path(*places.data) / SNAPSHOTS_FOLDER).string();
}

ReplyResult<RunSetting> run_setting(const framework::Window& window, LocalFolders& state,
                                    const std::optional<std::string>& chat) {
  // The window is checked first, then the chat id, then the scope, so a wrong window is reported
  // before anything else.
  TRY(main_window_page(window));
  if (chat) TRY(check_chat(*chat));
  auto scope = TRY(scope_for(state, chat));
  auto snapshots = TRY(snapshots_dir(state.places()));
  return RunSetting{std::move(scope), std::move(snapshots)};
}

ReplyResult<void> check_id(std::string_view id) {
  // The id must be exactly 32 lowercase hexadecimal characters; uppercase letters or any other
  // length are refused.
  const bool ok = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return fail(ErrorReply{"invalid_request", "not an undo copy's id"});
  return {};
}

bool is_snapshot_name(std::string_view name) {
  // The folder entry name is converted to text first, and any failed check means the entry is not
  // a copy.
  return static_cast<bool>(check_id(to_text(name)));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock reading before the epoch gives 0 rather than a wrapped value. Example: 1500000000 ns
  // gives 1500 ms, since the division truncates.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1000000;
}

framework::Result<std::string> manifest_text(const Manifest& manifest) {
  // Building or dumping the JSON can throw, for instance on a string that is not valid UTF-8, and
  // any exception becomes an "encode" error.
  try {
    ordered_json j = ordered_json::object();
    j["version"] = manifest.version;
    j["id"] = manifest.id;
    j["created"] = manifest.created;
    j["cwd"] = manifest.cwd;
    j["root"] = manifest.root;
    // Keys are written in the order Manifest::record lists them, which puts "changes" at position
    // 9, where read_manifest looks in a record written as an array.
    j["chat"] = manifest.chat ? ordered_json(*manifest.chat) : ordered_json(nullptr);
    j["finished"] = manifest.finished;
    j["incomplete"] = manifest.incomplete;
    j["undone"] = manifest.undone;
    ordered_json changes = ordered_json::array();
    for (const auto& change : manifest.changes) changes.push_back(to_json(change));
    j["changes"] = std::move(changes);
    return j.dump(2);
  } catch (const std::exception&) {
    return fail(framework::Error("encode"));
  }
}

ReplyResult<void> write_manifest(const std::string& copy_folder, const Manifest& manifest) {
  auto text = manifest_text(manifest);
  // The encoder's error is replaced by a plain "encode" reply.
  if (!text) return fail(ErrorReply{"os_error", "encode"});
  const auto path = copy_folder + "/" + std::string(MANIFEST_FILE);
  const auto temporary = copy_folder + "/" + std::string(MANIFEST_TEMPORARY);
  // Flushed before the rename: after a crash the record is the old one or the new one, never empty.
  auto written = framework::sys::replace_file(path, temporary, *text, 0666, framework::sys::Flush::Yes);
  if (!written)
    return fail(ErrorReply{"os_error", "the undo copy's record: " +
                                           std::string(kind_description(written.error().errno_value()))});
  return {};
}

ReplyResult<Manifest> read_manifest(const std::string& copy_folder) {
  // O_NOFOLLOW refuses a manifest that is a symbolic link, and any failure to open or read reports
  // the copy as no longer kept.
  auto file = framework::sys::open(copy_folder + "/" + std::string(MANIFEST_FILE), O_RDONLY | O_NOFOLLOW);
  if (!file) return fail(not_kept());
  auto text = framework::sys::read_all(file->get(), MAX_MANIFEST_BYTES);
  if (!text) return fail(not_kept());
  // In one pass: each change is read as soon as it is complete, and only the rest is kept as a value.
  std::vector<Recorded> changes;
  auto value = framework::json_text::parse_split(
      *text, framework::json_text::Keys::Unique,
      [](const framework::json_text::TopPlace& place) {
        // The parser splits off the "changes" member when the record is an object, or the element
        // at CHANGES_POSITION when it is an array, so either form streams its changes.
        return place.in_object ? place.key == "changes" : place.index == CHANGES_POSITION;
      },
      [&](nlohmann::json&& element) {
        auto change = recorded_record().read(element);
        // A change that does not match its record returns false to the parser and is not kept.
        if (!change) return false;
        changes.push_back(std::move(*change));
        return true;
      });
  if (!value) return fail(not_kept());
  auto manifest = Manifest::record().read(*value);
  // The version must equal MANIFEST_VERSION exactly; any other version reads as no longer kept.
  if (!manifest || manifest->version != MANIFEST_VERSION) return fail(not_kept());
  // The streamed list replaces whatever the parsed value held in its place.
  manifest->changes = std::move(changes);
  return std::move(*manifest);
}

std::optional<Stamp> stamp_at(int folder, std::string_view name) {
  auto st = status_of(folder, name);
  if (!st) return std::nullopt;
  Stamp s;
  switch (walk::kind_of(st->st_mode)) {
    case walk::Kind::File:
      s.kind = Item::File;
      // Only files carry a size; other kinds keep the Stamp default.
      s.size = static_cast<std::uint64_t>(st->st_size);
      break;
    case walk::Kind::Folder:
      s.kind = Item::Folder;
      break;
    case walk::Kind::Link:
      s.kind = Item::Link;
      // A link whose target cannot be read has no target, so differ treats two such links as
      // equal.
      if (auto target = framework::sys::read_link_at(folder, name)) s.link = std::move(*target);
      break;
    case walk::Kind::Other:
      break;
  }
  // The time is recorded for every kind, but differ compares it for files only.
  s.modified_ns = nanoseconds(st->st_mtim);
  return s;
}

std::optional<Stamp> stamp(const std::string& path) {
  // AT_FDCWD resolves a relative path from the current directory.
  return stamp_at(AT_FDCWD, path);
}

Stamp as_recorded(Stamp stamp) {
  // A link's raw target bytes are converted to text for the record.
  if (stamp.link) stamp.link = to_text(*stamp.link);
  return stamp;
}

namespace {

// The items a walker has just entered (the current folder's, taken from it) by name, in byte order, with
// their stamps, leaving out those that cannot be examined and those of kind "other"; none when the folder
// cannot be reached again.
std::optional<std::vector<std::pair<std::string, Stamp>>> listed(walk::Walker& walker) {
  // The items are taken from the walker first; each name is then examined relative to the current
  // folder's handle.
  auto items = walker.take_items();
  auto folder = walker.folder();
  if (!folder) return std::nullopt;
  std::vector<std::pair<std::string, Stamp>> out;
  out.reserve(items.size());
  for (auto& item : items) {
    auto s = stamp_at(*folder, item.name);
    // Items that vanish between listing and stamping, and items of kind Other, are dropped, so
    // they never appear as changes.
    if (!s || s->kind == Item::Other) continue;
    out.emplace_back(std::move(item.name), std::move(*s));
  }
  // Sorting by std::string comparison gives byte order, which the merge in diff relies on.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Leaves the folder a walker is in once its items were taken.
void leave(walk::Walker& walker) {
  (void)walker.take_items();
  (void)walker.next();
}

}  // namespace

// The two trees are given as open folder handles. diff appends Removed entries, Added entries with
// the new stamp, and Changed entries, with paths joined by "/". It stops at max_changes, and it
// marks the list incomplete when it stops there or when a folder cannot be entered.
void diff(int before, int after, ChangeList& changes, std::size_t max_changes) {
  walk::Walker b(before);
  walk::Walker a(after);
  // Views into the level's own lists, which stay where they are while the level lives.
  struct Name {
    // This view points into the level's before and after lists; their buffers stay in place even
    // when the Level is moved into the stack.
    std::string_view name;
    // A null pointer here means the name exists only on the other side.
    const Stamp* before = nullptr;
    const Stamp* after = nullptr;
  };
  struct Level {
    std::string prefix;
    std::vector<std::pair<std::string, Stamp>> before, after;
    std::vector<Name> names;  // the union, in byte order
    // This is the index into `names` of the next name to handle.
    std::size_t next = 0;
  };
  // There is one Level per folder entered on both walkers, so the stack depth matches how deep
  // both walkers are.
  std::vector<Level> stack;
  // Enters the folder `name` on both sides (the tops for an empty name) and lists both; false, with
  // neither side entered, when a side cannot be entered or listed.
  auto enter = [&](const std::string& name, std::string prefix) {
    if (!b.enter(name)) return false;
    if (!a.enter(name)) {
      // b is left again so both walkers stay at the same depth.
      leave(b);
      return false;
    }
    auto listed_before = listed(b);
    auto listed_after = listed(a);
    if (!listed_before || !listed_after) {
      leave(b);
      leave(a);
      return false;
    }
    Level level;
    level.prefix = std::move(prefix);
    level.before = std::move(*listed_before);
    level.after = std::move(*listed_after);
    auto i = level.before.begin();
    auto j = level.after.begin();
    // The two sorted lists are merged. Example: before {a, c} and after {b, c} give a with only a
    // before stamp, b with only an after stamp, and c with both.
    while (i != level.before.end() || j != level.after.end()) {
      if (j == level.after.end() || (i != level.before.end() && i->first < j->first)) {
        level.names.push_back({i->first, &i->second, nullptr});
        ++i;
      } else if (i == level.before.end() || j->first < i->first) {
        level.names.push_back({j->first, nullptr, &j->second});
        ++j;
      } else {
        level.names.push_back({i->first, &i->second, &j->second});
        ++i;
        ++j;
      }
    }
    stack.push_back(std::move(level));
    return true;
  };
  // The empty name enters the two top folders themselves.
  if (!enter("", "")) {
    changes.incomplete = true;
    return;
  }
  while (!stack.empty()) {
    auto& top = stack.back();
    // A finished level leaves both walkers once, matching the enter that pushed it.
    if (top.next == top.names.size()) {
      stack.pop_back();
      leave(b);
      leave(a);
      continue;
    }
    // The cap is checked before each name, so the list never holds more than max_changes entries;
    // with max_changes 0, any tree that has a name is incomplete.
    if (changes.entries.size() >= max_changes) {
      changes.incomplete = true;
      return;
    }
    const Name& name = top.names[top.next++];
    // The path is built before enter may grow the stack.
    std::string path =
        top.prefix.empty() ? std::string(name.name) : top.prefix + "/" + std::string(name.name);
    if (!name.after) {
      // A Removed entry has no after stamp. An added folder is reported only at its own path; its
      // contents are not listed.
      changes.entries.push_back({std::move(path), Change::Removed, std::nullopt});
    } else if (!name.before) {
      changes.entries.push_back({std::move(path), Change::Added, *name.after});
    } else if (name.before->kind == Item::Folder && name.after->kind == Item::Folder) {
      // A folder that cannot be entered marks the list incomplete, and the walk goes on with its
      // siblings.
      if (!enter(std::string(name.name), std::move(path))) changes.incomplete = true;  // may move `top`
    } else if (differ(*name.before, *name.after)) {
      changes.entries.push_back({std::move(path), Change::Changed, *name.after});
    }
  }
}

std::vector<Recorded> recorded(ChangeList& changes) {
  std::vector<Recorded> out;
  out.reserve(changes.entries.size());
  for (const auto& entry : changes.entries) {
    // A path that is not valid UTF-8 is still recorded through to_text, but the list is marked
    // incomplete.
    if (!framework::utf8::is_valid(entry.path)) changes.incomplete = true;
    std::optional<Stamp> after;
    // Removed entries never carry an after stamp.
    if (entry.change != Change::Removed && entry.after) after = as_recorded(*entry.after);
    out.push_back({to_text(entry.path), entry.change, std::move(after)});
  }
  return out;
}

void prune(const std::string& snapshots) {
  // This sweep removes only pending copies; named copies are handled by count below.
  remove_abandoned(snapshots, is_snapshot_name, Sweep::Pending);
  auto folder = framework::sys::open(snapshots, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return;
  auto entries = framework::sys::entries(folder->get());
  if (!entries) return;
  std::vector<std::pair<std::uint64_t, std::string>> copies;
  for (auto& entry : *entries)
    if (is_snapshot_name(entry.name)) copies.emplace_back(0, std::move(entry.name));
  // The records are read only when some copy is to go.
  if (copies.size() <= KEPT_COPIES) return;
  for (auto& [created, name] : copies) {
    auto manifest = read_manifest(snapshots + "/" + name);
    if (manifest) created = manifest->created;
  }
  // Newest first; equal times by name, the larger first.
  std::sort(copies.begin(), copies.end(), [](const auto& x, const auto& y) { return x > y; });
  // After the sort, indexes from KEPT_COPIES on are the oldest copies; for instance, with 3 kept
  // out of 5, indexes 3 and 4 are tried.
  for (std::size_t i = KEPT_COPIES; i < copies.size(); ++i) {
    // A copy in use (its run or its undo still going, here or in another process) stays.
    auto held = take_free_folder(folder->get(), copies[i].second);
    // A copy whose lock is held, or that belongs to another user, stays. The lock in `held` lasts
    // through the removal.
    if (held) remove_tree(Place{folder->get(), copies[i].second});
  }
}

}  // namespace wexo_desktop::core::local_files::command
