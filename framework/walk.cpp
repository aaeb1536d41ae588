#include "framework/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace framework::walk {
namespace {

bool gone(const Error& e) {
  return e.errno_value() == ENOENT;
}

// Opens the folder `name` of `parent` for reading, first giving its owner the rights to list and empty it
// when asked.
Result<sys::Fd> open_folder(int parent, std::string_view name, Rights rights) {
  if (rights == Rights::AsTheyAre) return sys::open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
  auto path = TRY(sys::open_beneath(parent, name, O_PATH | O_DIRECTORY));
  const auto st = TRY(sys::status(path.get()));
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    // chmod through the handle's /proc entry: the folder itself, never a link put in its place.
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return fail(Error::from_errno(name, errno));
  }
  return sys::open_beneath(path.get(), "", O_RDONLY | O_DIRECTORY);
}

// The kind that a listing's type gives; none for DT_UNKNOWN.
inline std::optional<Kind> listed_kind(unsigned char type) {
  switch (type) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    case DT_UNKNOWN: return std::nullopt;
    default: return Kind::Other;
  }
}

}  // namespace

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

Result<Kind> kind_of(int dir, const sys::FolderEntry& entry) {
  if (const auto kind = listed_kind(entry.type)) return *kind;
  const auto st = TRY(sys::stat_at(dir, entry.name, AT_SYMLINK_NOFOLLOW));
  return kind_of(st.st_mode);
}

Walker::Walker(int top, Options options) : top_(top), options_(options) {
  if (options_.open_folders == 0) options_.open_folders = 1;
}

Result<void> Walker::enter(std::string_view name) {
  const int parent = TRY(folder());
  Level level{std::string(name), 0, 0, TRY(open_folder(parent, name, options_.rights)), {}, 0, {}, nullptr};
  if (options_.listing == Listing::InBatches && options_.order == Order::AsListed) {
    level.reader = std::make_unique<sys::FolderReader>(level.fd.get());
  } else {
    level.entries = TRY(sys::entries(level.fd.get()));
    if (options_.order == Order::ByName)
      std::sort(level.entries.begin(), level.entries.end(),
                [](const sys::FolderEntry& a, const sys::FolderEntry& b) { return a.name < b.name; });
  }
  levels_.push_back(std::move(level));
  close_shallowest();
  return {};
}

// The next entry of the level's listing, in place; none once every one was taken.
inline sys::FolderEntry* Walker::next_entry(Level& level) {
  if (!level.reader) return level.next == level.entries.size() ? nullptr : &level.entries[level.next++];
  return read_entry(level);
}

// The next entry of a listing read in batches; none once it ended.
sys::FolderEntry* Walker::read_entry(Level& level) {
  auto entry = level.reader->next();
  if (entry && *entry) return *entry;
  level.reader.reset();
  return nullptr;
}

Result<Step> Walker::next() {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    sys::FolderEntry* entry = next_entry(level);
    const bool reported = entry == nullptr;
    if (reported && !level.deferred.empty()) {
      if (!level.entries.empty()) {
        // The listing is done with: no need to hold it while what is below is walked.
        level.entries = std::vector<sys::FolderEntry>();
        level.next = 0;
      }
      const std::string name = std::move(level.deferred.back());
      level.deferred.pop_back();
      (void)enter(name);  // one that cannot be entered is passed over
      continue;
    }
    if (reported) {
      left_ = std::move(level.name);
      levels_.pop_back();
      return Step{Step::What::Left, left_, Kind::Folder};
    }
    ++listed_;
    if (const auto kind = listed_kind(entry->type)) return Step{Step::What::Item, entry->name, *kind};
    auto kind = kind_of(TRY(folder()), *entry);
    if (!kind && gone(kind.error())) continue;
    if (!kind) return fail(std::move(kind).error());
    return Step{Step::What::Item, entry->name, *kind};
  }
  return Step{};
}

void Walker::defer(std::string_view name) {
  if (!levels_.empty()) levels_.back().deferred.emplace_back(name);
}

const std::string& Walker::name() const {
  static const std::string none;
  return levels_.empty() ? none : levels_.back().name;
}

Result<int> Walker::folder() {
  return handle_of(levels_.size());
}

// The handle of the folder entered at `depth` (`top` for 0), opened again along the way down from the
// nearest open folder when it was closed.
Result<int> Walker::handle_of(std::size_t depth) {
  if (depth == 0) return top_;
  std::size_t open = depth;
  while (open > 0 && !levels_[open - 1].fd.valid()) --open;
  for (; open < depth; ++open) {
    const int above = open == 0 ? top_ : levels_[open - 1].fd.get();
    Level& level = levels_[open];
    level.fd = TRY(sys::open_beneath(above, level.name, O_RDONLY | O_DIRECTORY));
    const auto st = TRY(sys::status(level.fd.get()));
    if (st.st_dev != level.device || st.st_ino != level.inode)
      return fail(Error("the folder " + level.name + " was replaced while it was walked"));
    close_shallowest();
  }
  return levels_[depth - 1].fd.get();
}

// Keeps at most options_.open_folders handles, the deepest ones.
void Walker::close_shallowest() {
  std::size_t open = 0;
  for (const auto& level : levels_)
    if (level.fd.valid()) ++open;
  for (auto& level : levels_) {
    if (open <= options_.open_folders) return;
    if (level.fd.valid() && !level.reader) {  // a listing in batches reads through its handle
      // Known by its identity from now on; one whose status cannot be read is never the same again.
      if (level.inode == 0) {
        if (const auto st = sys::status(level.fd.get())) {
          level.device = st->st_dev;
          level.inode = st->st_ino;
        }
      }
      level.fd = sys::Fd();
      --open;
    }
  }
}

std::vector<sys::FolderEntry> Walker::take_items() {
  if (levels_.empty()) return {};
  Level& level = levels_.back();
  std::vector<sys::FolderEntry> items;
  while (sys::FolderEntry* entry = next_entry(level)) items.push_back(std::move(*entry));
  level.entries = std::vector<sys::FolderEntry>();
  level.next = 0;
  listed_ += items.size();
  return items;
}

Result<void> remove_tree(int dir, std::string_view name, Rights rights, Failures failures) {
  auto st = sys::stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!st) return gone(st.error()) ? Result<void>() : fail(std::move(st).error());
  if (!S_ISDIR(st->st_mode)) {
    auto removed = sys::unlink_at(dir, name, 0);
    if (!removed && !gone(removed.error())) return removed;
    return {};
  }
  Walker walker(dir, {.rights = rights});
  if (auto entered = walker.enter(name); !entered) return gone(entered.error()) ? Result<void>() : entered;
  // The first failure; with PassOver the walk goes on after it.
  std::optional<Error> failed;
  auto failure = [&](Result<void> done) {
    if (done || gone(done.error())) return false;
    if (!failed) failed = std::move(done).error();
    return failures == Failures::Stop;
  };
  while (true) {
    auto step = walker.next();
    if (!step) {
      if (failure(fail(std::move(step).error()))) break;
      continue;
    }
    if (step->what == Step::What::Done) break;
    auto here = walker.folder();
    if (!here) {
      failure(fail(std::move(here).error()));
      break;  // the way back up is lost
    }
    if (step->what == Step::What::Left) {
      if (failure(sys::unlink_at(*here, step->name, AT_REMOVEDIR))) break;
      continue;
    }
    if (step->kind != Kind::Folder) {
      auto removed = sys::unlink_at(*here, step->name, 0);
      // A folder put in place of a file meanwhile is emptied too.
      if (removed || removed.error().errno_value() != EISDIR) {
        if (failure(std::move(removed))) break;
        continue;
      }
    }
    if (failure(walker.enter(step->name))) break;
  }
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace framework::walk
