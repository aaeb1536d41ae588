#include "framework/updater/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "framework/sys.h"

namespace framework::updater {
namespace {

using sys::Fd;

bool gone(const Error& e) {
  return e.errno_value() == ENOENT;
}

// A folder on the way down. Its handle may be closed to stay within the limit; it is opened again by name
// from the nearest open folder above, and must then be the same folder.
struct Level {
  std::string name;  // in the folder above
  dev_t device = 0;
  ino_t inode = 0;
  Fd fd;
  std::vector<std::string> folders;  // its sub-folders still to remove
};

// Opens the folder `name` of `parent` for reading, first giving its owner the rights to list and empty it.
Result<Fd> open_to_empty(int parent, const std::string& name, struct stat& st) {
  auto path = TRY(sys::open_beneath(parent, name, O_PATH | O_DIRECTORY));
  st = TRY(sys::status(path.get()));
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    // chmod through the handle's /proc entry: the folder itself, never a link put in its place.
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
      return fail(Error::from_errno(name, errno));
  }
  return sys::open_beneath(path.get(), "", O_RDONLY | O_DIRECTORY);
}

class Remover {
 public:
  explicit Remover(int top) : top_(top) {}

  // Opens the folder, removes everything in it but its folders, and goes down into it.
  Result<void> enter(const std::string& name) {
    const int parent = TRY(parent_of(levels_.size()));
    struct stat st {};
    auto fd = TRY(open_to_empty(parent, name, st));
    Level level{name, st.st_dev, st.st_ino, std::move(fd), {}};
    for (auto& entry : TRY(sys::entries(level.fd.get()))) {
      bool folder = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        auto child = sys::stat_at(level.fd.get(), entry.name, AT_SYMLINK_NOFOLLOW);
        if (!child && gone(child.error())) continue;
        folder = child && S_ISDIR(child->st_mode);
      }
      if (folder) {
        level.folders.push_back(std::move(entry.name));
        continue;
      }
      auto removed = sys::unlink_at(level.fd.get(), entry.name, 0);
      if (!removed && !gone(removed.error())) return fail(Error::from_errno(entry.name, errno_of(removed)));
    }
    levels_.push_back(std::move(level));
    close_shallowest();
    return {};
  }

  Result<void> run() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (!level.folders.empty()) {
        const std::string child = std::move(level.folders.back());
        level.folders.pop_back();
        auto entered = enter(child);
        if (!entered && !gone(entered.error())) return entered;
        continue;
      }
      const std::string name = std::move(level.name);
      levels_.pop_back();
      const int parent = TRY(parent_of(levels_.size()));
      auto removed = sys::unlink_at(parent, name, AT_REMOVEDIR);
      if (!removed && !gone(removed.error())) return fail(Error::from_errno(name, errno_of(removed)));
    }
    return {};
  }

 private:
  static int errno_of(const Result<void>& r) { return r.error().errno_value(); }

  // The handle of the folder that holds level `depth` (the top folder for depth 0), opened again along
  // the way down from the nearest open folder when it was closed.
  Result<int> parent_of(std::size_t depth) {
    if (depth == 0) return top_;
    std::size_t open = depth;
    while (open > 0 && !levels_[open - 1].fd.valid()) --open;
    for (; open < depth; ++open) {
      const int above = open == 0 ? top_ : levels_[open - 1].fd.get();
      Level& level = levels_[open];
      level.fd = TRY(sys::open_beneath(above, level.name, O_RDONLY | O_DIRECTORY));
      const auto st = TRY(sys::status(level.fd.get()));
      if (st.st_dev != level.device || st.st_ino != level.inode)
        return fail(Error("the folder " + level.name + " was replaced while it was removed"));
      close_shallowest();
    }
    return levels_[depth - 1].fd.get();
  }

  // Keeps at most REMOVE_OPEN_FOLDERS handles, the deepest ones.
  void close_shallowest() {
    std::size_t open = 0;
    for (const auto& level : levels_)
      if (level.fd.valid()) ++open;
    for (auto& level : levels_) {
      if (open <= REMOVE_OPEN_FOLDERS) return;
      if (level.fd.valid()) {
        level.fd = Fd();
        --open;
      }
    }
  }

  int top_;
  std::vector<Level> levels_;
};

}  // namespace

Result<void> remove_tree(int dir, const std::string& name) {
  auto st = sys::stat_at(dir, name, AT_SYMLINK_NOFOLLOW);
  if (!st) return gone(st.error()) ? Result<void>() : fail(std::move(st).error());
  if (!S_ISDIR(st->st_mode)) {
    auto removed = sys::unlink_at(dir, name, 0);
    if (!removed && !gone(removed.error())) return removed;
    return {};
  }
  Remover remover(dir);
  auto entered = remover.enter(name);
  if (!entered) return gone(entered.error()) ? Result<void>() : entered;
  return remover.run();
}

}  // namespace framework::updater
