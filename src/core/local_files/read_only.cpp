/*
 * Keeps folders shared read-only from being changed or taken away by comparing folder identities
 * from statx, never path texts. ReadOnlySet collects the read-only shares and writable roots of a
 * chat, as scope_for gives them. may_change walks up by ".." from the nearest existing item of a
 * place until it meets a share (refused), a writable root (allowed) or the top. may_take_away and
 * inside call find_read_only, which tries the recorded path, then the last-seen path, then the
 * tree itself, then optionally a bounded breadth-first search. A process-wide LastSeen cache under
 * a mutex only supplies hints, each checked again by identity.
 */
#include "core/local_files/read_only.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "core/local_files/bookmark.h"
#include "core/local_files/handles.h"
#include "core/local_files/text.h"
#include "framework/walk.h"

namespace wexo_desktop::core::local_files {
namespace {

using framework::fail;
using framework::sys::Fd;

// No path has more levels than this; a walk up stops there.
constexpr int kMaxLevels = 4096;
// Places remembered, newest first.
constexpr std::size_t kMaxSeen = 64;

// openat2 resolve flags that make opening fail on any symlink or magic link in the path, so the
// ".." walk in check_up starts from a path that holds no link.
constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The identity of `name` in the folder `dir` (links not followed), or of the handle itself for "".
framework::Result<FolderId> identity(int dir, std::string_view name = {}) {
  const std::string n(name);
  struct ::statx st {};
  // With "" and AT_EMPTY_PATH, statx describes `dir` itself; AT_SYMLINK_NOFOLLOW makes a link
  // named `name` report the link rather than its target.
  const int flags = AT_SYMLINK_NOFOLLOW | (n.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir, n.c_str(), flags, STATX_INO | STATX_BTIME, &st) != 0)
    return fail(framework::Error::from_errno("", errno));
  FolderId id;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  // The birth time is kept only when the file system reported it, so `born` stays empty elsewhere
  // and same() then compares only device and inode.
  if (st.stx_mask & STATX_BTIME) id.born = FolderId::Birth{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  return id;
}

// One folder: the same device and inode, and the same birth time when both know one.
bool same(const FolderId& a, const FolderId& b) {
  // Example: {dev 8, ino 12, born t1} matches {dev 8, ino 12, no born}, but not {dev 8, ino 12,
  // born t2}, which is a new folder that reuses the inode.
  return a.device == b.device && a.inode == b.inode && (!a.born || !b.born || *a.born == *b.born);
}

Root as_root(const ReadOnlyShare& share) {
  // The share becomes a read-only root with an empty id, so the read_only refusal can name it.
  return Root{"", share.name, share.path, false};
}

// The identity a root was located with, else that of the folder at its path now.
std::optional<FolderId> identity_of(const Root& root) {
  if (root.folder) return root.folder;
  auto fd = framework::sys::open(root.path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto id = identity(fd->get());
  if (!id) return std::nullopt;
  return *id;
}

// Where read-only folders were last found, by identity. Only a hint: every use checks the identity again.
class LastSeen {
 public:
  // Linear scan of at most kMaxSeen entries, taken under the lock.
  std::optional<std::string> of(const FolderId& id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, path] : places_)
      if (same(known, id)) return path;
    return std::nullopt;
  }
  void remember(const FolderId& id, std::string path) {
    std::lock_guard lock(mutex_);
    // Any earlier entry for the same folder is dropped, so each folder appears once; the newest
    // goes to the front and the oldest is evicted past 64.
    std::erase_if(places_, [&](const auto& place) { return same(place.first, id); });
    places_.emplace_front(id, std::move(path));
    if (places_.size() > kMaxSeen) places_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<FolderId, std::string>> places_;
};

LastSeen& last_seen() {
  // A function-local static, so one cache serves the whole process and every ReadOnlySet.
  static LastSeen seen;
  return seen;
}

// Whether the folder `tree` is the folder open at `start` or one above it.
bool holds(int start, const FolderId& tree) {
  auto here = framework::sys::open_at(start, ".", O_PATH | O_DIRECTORY, 0, 0);
  if (!here) return false;
  for (int level = 0; level < kMaxLevels; ++level) {
    auto id = identity(here->get());
    if (!id) return false;
    if (same(*id, tree)) return true;
    auto parent = framework::sys::open_at(here->get(), "..", O_PATH | O_DIRECTORY, 0, 0);
    if (!parent) return false;
    auto up = identity(parent->get());
    // At "/", ".." opens the same folder, so identical identities mark the top; a failed identity
    // read also ends the walk with false.
    if (!up || same(*up, *id)) return false;  // the top
    here = std::move(parent);
  }
  return false;
}

Whereabouts unknown() {
  return Whereabouts{Whereabouts::Kind::Unknown, {}, {}};
}

Whereabouts found(Fd folder, std::string path) {
  return Whereabouts{Whereabouts::Kind::Found, std::move(folder), std::move(path)};
}

// The share at `path`, when the folder there is the share.
std::optional<Fd> open_if_share(const ReadOnlyShare& share, const std::string& path) {
  auto fd = framework::sys::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto id = identity(fd->get());
  if (!id || !same(*id, share.id)) return std::nullopt;
  return std::move(*fd);
}

// Breadth-first search below `tree` on its own device, opening at most MAX_SEARCHED_FOLDERS folders.
Whereabouts search(const ReadOnlyShare& share, int tree, const FolderId& tree_id) {
  // Paths are relative to `tree`, and "" stands for `tree` itself. Popping from the front and
  // pushing to the back gives breadth-first order.
  std::deque<std::string> queue{""};
  std::size_t opened = 0;
  bool passed_other_device = false;
  while (!queue.empty()) {
    const std::string rel = std::move(queue.front());
    queue.pop_front();
    ++opened;
    auto folder = framework::sys::open_beneath(tree, rel, O_RDONLY | O_DIRECTORY);
    // A folder removed since it was queued is skipped. Any other failure makes the result Unknown,
    // because a share below it cannot be ruled out.
    if (!folder && folder.error().errno_value() == ENOENT) continue;  // removed meanwhile
    if (!folder) return unknown();
    auto listed = framework::sys::entries(folder->get());
    if (!listed) return unknown();
    for (const auto& entry : *listed) {
      const auto kind = framework::walk::kind_of(folder->get(), entry);
      if (!kind || *kind != framework::walk::Kind::Folder) continue;
      auto id = identity(folder->get(), entry.name);
      if (!id) continue;  // gone meanwhile
      const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
      // The match is reopened as an O_PATH handle and its canonical path is remembered, so the
      // next lookup finds it as a hint without searching.
      if (same(*id, share.id)) {
        auto fd = framework::sys::open_beneath(tree, child, O_PATH | O_DIRECTORY);
        auto path =
            fd ? framework::sys::path_of(fd->get()) : framework::Result<std::string>(fail(fd.error()));
        if (!path) return unknown();
        last_seen().remember(share.id, *path);
        return found(std::move(*fd), std::move(*path));
      }
      // Folders on another device are not entered; the flag records that one was passed over.
      if (id->device != tree_id.device) {
        passed_other_device = true;
        continue;
      }
      // Folders waiting count against the bound too, so the queue stays bounded as well.
      if (opened + queue.size() >= MAX_SEARCHED_FOLDERS) return unknown();
      queue.push_back(child);
    }
  }
  // A folder on another device than the tree may hold it below a volume the search did not enter.
  if (passed_other_device && share.id.device != tree_id.device) return unknown();
  // A default-constructed Whereabouts has kind Absent.
  return Whereabouts{};
}

}  // namespace

// Takes roots and shares under one with_list call. It indexes all.folders with the entry index i,
// so it relies on all.folders lining up with list.entries().
ReplyResult<ChatScope> scope_for(LocalFolders& state, const std::optional<std::string>& chat) {
  return state.with_list([&](FolderList& list) -> ReplyResult<ChatScope> {
    auto all = roots_and_folders(list.entries(), chat, list.fence());
    ChatScope scope{std::move(all.roots), {}};
    const auto& entries = list.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (entry.access != paths::Access::Read) continue;
      // Example: an entry whose chats list is empty serves every chat, and also the case with no
      // chat; chats {"a"} serves only chat "a".
      const bool serves = entry.chats.empty() || (chat && std::find(entry.chats.begin(), entry.chats.end(),
                                                                    *chat) != entry.chats.end());
      // A read grant whose bookmark yields no identity gets no share.
      const auto id = from_bookmark(entry.bookmark);
      if (serves && id) scope.shares.push_back({*id, all.folders[i].name, entry.path});
    }
    return scope;
  });
}

Whereabouts find_read_only(const ReadOnlyShare& share, int tree, Search search_mode) {
  auto tree_id = identity(tree);
  if (!tree_id) return unknown();
  // The recorded path is tried first, then the last-seen one.
  std::vector<std::string> hints{share.path};
  if (auto seen = last_seen().of(share.id)) hints.push_back(std::move(*seen));
  for (const auto& hint : hints) {
    auto fd = open_if_share(share, hint);
    if (!fd) continue;
    auto path = framework::sys::path_of(fd->get());
    if (!path) continue;
    // Found away from its recorded path (for example after a move), so that place is remembered.
    if (*path != share.path) last_seen().remember(share.id, *path);
    // Found at a known place but not at or below the tree, so it is Absent without any search.
    if (!holds(fd->get(), *tree_id)) return Whereabouts{};
    return found(std::move(*fd), std::move(*path));
  }
  // The tree is the share itself.
  if (same(*tree_id, share.id)) {
    auto fd = framework::sys::open_at(tree, ".", O_PATH | O_DIRECTORY, 0, 0);
    auto path = fd ? framework::sys::path_of(fd->get()) : framework::Result<std::string>(fail(fd.error()));
    if (!path) return unknown();
    return found(std::move(*fd), std::move(*path));
  }
  // Search::No: a share found at neither known place counts as not in the tree.
  if (search_mode == Search::No) return Whereabouts{};
  return search(share, tree, *tree_id);
}

// Roots whose identity cannot be read are skipped. Writable roots keep their identity for check_up
// and their path for search_for.
ReadOnlySet::ReadOnlySet(paths::Roots roots, std::span<const ReadOnlyShare> more) : roots_(roots) {
  for (const auto& root : roots) {
    const auto id = identity_of(root);
    if (!id) continue;
    if (root.writable) {
      writable_.push_back(*id);
      writable_paths_.push_back(root.path);
    } else {
      shares_.push_back({*id, root.name, root.path});
    }
  }
  // Shares from `more` are added only when no root already has the same identity, so each folder
  // is checked once.
  for (const auto& share : more) {
    const bool known = std::any_of(shares_.begin(), shares_.end(),
                                   [&](const ReadOnlyShare& s) { return same(s.id, share.id); });
    if (!known) shares_.push_back(share);
  }
}

// With no shares, or when the text does not parse or has no landing place, the check passes and
// the operation's own refusals apply.
ReplyResult<void> ReadOnlySet::may_change(std::string_view text) const {
  if (shares_.empty()) return {};
  auto parsed = paths::parse(roots_, text);
  if (!parsed) return {};
  auto place = paths::landing(paths::join_all(roots_[parsed->root].path, parsed->names));
  if (!place) return {};
  return check_up(*place);
}

ReplyResult<void> ReadOnlySet::check_up(const std::string& place) const {
  // The nearest existing item of the place: the canonical part of it holds no link.
  std::string at = place;
  // Opens the place itself; on ENOENT, the last name is cut and opening is retried. Example:
  // "/h/docs/new/a.txt" becomes "/h/docs/new", then "/h/docs". When the cut is at position 0, the
  // path becomes "/". Any other error ends the loop.
  auto item = framework::sys::open_at(AT_FDCWD, at, O_PATH | O_NOFOLLOW, 0, kNoLinks);
  while (!item && item.error().errno_value() == ENOENT && at != "/") {
    const auto cut = at.rfind('/');
    at = cut == 0 ? "/" : at.substr(0, cut);
    item = framework::sys::open_at(AT_FDCWD, at, O_PATH | O_NOFOLLOW, 0, kNoLinks);
  }
  if (!item) return {};
  // Returns a decision, or nullopt to keep climbing. Shares are tested before writable roots, so a
  // folder that is both is refused.
  auto check = [&](int fd) -> std::optional<ReplyResult<void>> {
    auto id = identity(fd);
    if (!id) return ReplyResult<void>(fail(paths::io_failure(id.error().errno_value(), "that path")));
    for (const auto& share : shares_)
      if (same(share.id, *id)) return ReplyResult<void>(fail(read_only(as_root(share))));
    for (const auto& root : writable_)
      if (same(root, *id)) return ReplyResult<void>();
    return std::nullopt;
  };
  // The item itself is checked first, since the place may be a share folder itself.
  if (auto decided = check(item->get())) return std::move(*decided);
  // Up from the item's folder, by "..", to the innermost writable root or the top.
  const auto cut = at.rfind('/');
  // Continues from the folder holding the item, opened again with links refused.
  auto here = framework::sys::open_at(AT_FDCWD, cut == 0 ? std::string("/") : at.substr(0, cut),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kNoLinks);
  if (!here) return fail(paths::io_failure(here.error().errno_value(), "its folder"));
  for (int level = 0; level < kMaxLevels; ++level) {
    if (auto decided = check(here->get())) return std::move(*decided);
    auto parent = framework::sys::open_at(here->get(), "..", O_PATH | O_DIRECTORY, 0, 0);
    if (!parent) return fail(paths::io_failure(parent.error().errno_value(), "its folder"));
    auto now = identity(here->get());
    auto up = identity(parent->get());
    // Reaching the top with no share and no writable root met lets the change pass.
    if (!now || !up || same(*now, *up)) return {};  // the top
    here = std::move(parent);
  }
  return {};
}

// Example: writable root /h/proj, share /h/proj/ref and tree /h/proj/a give Below; a tree outside
// every root that also holds the share gives No.
Search ReadOnlySet::search_for(const ReadOnlyShare& share, const std::string& tree) const {
  // Nothing the app lets change can carry a read-only folder out of the writable roots it lay in, nor into
  // a root it did not lie in.
  for (const auto& root : writable_paths_)
    if (is_within(share.path, root) && is_within(tree, root)) return Search::Below;
  return Search::No;
}

ReplyResult<void> ReadOnlySet::may_take_away(std::string_view text) const {
  if (shares_.empty()) return {};
  auto item = paths::resolve_item(roots_, text);
  if (!item) return {};
  // O_NOFOLLOW makes a link named by the text show up as a link, not a folder, so it passes the
  // folder test below.
  auto fd = handles::open_in(roots_[item->root], item->path, O_PATH | O_NOFOLLOW);
  if (!fd) return {};
  auto st = framework::sys::status(fd->get());
  if (!st || !S_ISDIR(st->st_mode)) return {};
  for (const auto& share : shares_)
    if (find_read_only(share, fd->get(), search_for(share, item->path)).kind != Whereabouts::Kind::Absent)
      return fail(read_only(as_root(share)));
  return {};
}

// For each share, Unknown fails the whole command, and Found is returned with its handle and path.
ReplyResult<std::vector<Whereabouts>> ReadOnlySet::inside(int folder) const {
  std::vector<Whereabouts> out;
  if (shares_.empty()) return out;
  // The folder's current path lets search_for decide whether a search is warranted.
  auto path = framework::sys::path_of(folder);
  if (!path) return fail(paths::io_failure(path.error().errno_value(), "that path"));
  for (const auto& share : shares_) {
    auto where = find_read_only(share, folder, search_for(share, *path));
    if (where.kind == Whereabouts::Kind::Unknown)
      return fail(ErrorReply{"os_error", "Wexo couldn't tell where the read-only folder \"" + share.name +
                                             "\" is now, so the command didn't run"});
    if (where.kind == Whereabouts::Kind::Found) out.push_back(std::move(where));
  }
  return out;
}

}  // namespace wexo_desktop::core::local_files
