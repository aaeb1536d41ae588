// Walking a folder tree through folder handles: no recursion (an explicit stack of levels), links never
// followed, each item's kind read once (the listing's type, fstatat only where the listing does not say),
// and at most a few folders open whatever the depth. A folder whose handle was closed to stay within that
// bound is opened again by name from the nearest open folder above, and must then be the same folder.
// The walker reports what it finds; what is done with it (descending, removing, copying) is the caller's.
// Blocking; any thread, one walker per thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"
#include "framework/sys.h"

namespace framework::walk {

// What an item is, its links not followed.
enum class Kind { File, Folder, Link, Other };

// The kind of an entry of the folder `dir`, from the listing's type or, where the file system does not
// say (DT_UNKNOWN), from fstatat. ENOENT when the entry went meanwhile.
Result<Kind> kind_of(int dir, const sys::FolderEntry& entry);
// The kind of a status (st_mode).
Kind kind_of(mode_t mode);

// Whether a folder is entered with the rights it has, or is first made its owner's to list and empty.
enum class Rights { AsTheyAre, Owners };

// Whether a folder's items come in the order the system lists them, or sorted by name as bytes.
enum class Order { AsListed, ByName };

// Whether a folder is listed whole when it is entered, or a batch at a time as its items are asked for, for
// a walk that may stop early in a huge folder. A folder listed in batches keeps its handle open until its
// listing ends; a listing that fails part-way ends there. Order::ByName lists whole.
enum class Listing { Whole, InBatches };

struct Options {
  // The most folder handles kept open at once (a few more are open for a moment).
  std::size_t open_folders = 16;
  Rights rights = Rights::AsTheyAre;
  Order order = Order::AsListed;
  Listing listing = Listing::Whole;
};

// One step of a walk. Its name is the walker's: it stays valid until the walker's next next() or
// take_items().
struct Step {
  enum class What {
    Item,  // an item of the current folder; enter() it to go down
    Left,  // the current folder has nothing left: it was left, and `name` is its name in the folder above
    Done,  // every entered folder was left
  };
  What what = What::Done;
  std::string_view name;
  Kind kind = Kind::Other;  // for an item
};

class Walker {
 public:
  // A walk below the folder handle `top`, which must stay open for the walk.
  explicit Walker(int top, Options options = {});

  // Goes down into the folder `name` of the current folder (`top` before anything was entered; an empty
  // name enters `top` itself, to walk what is below it): its items come next, and then a Left step for it.
  // Fails with ENOENT when it is not there, ENOTDIR when it is not a folder (a link to a folder included);
  // the walk then goes on where it was.
  Result<void> enter(std::string_view name);
  // The next step. An item's kind that cannot be read fails the step; an item gone meanwhile is skipped.
  Result<Step> next();
  // Goes down into the folder `name` of the current folder once the current folder's items were all
  // reported, before its Left step: folders deferred in one folder are entered last deferred first, each
  // walked whole before the next. One that cannot be entered then is passed over. No effect when none is
  // entered.
  void defer(std::string_view name);
  // The handle of the current folder (`top` when none is entered), opened again if it was closed.
  Result<int> folder();
  // How many folders are entered.
  std::size_t depth() const { return levels_.size(); }
  // Takes the items of the current folder that next() has not reported yet, in the order it would have
  // reported them, their kinds unread: the next step leaves the folder. For a caller that orders or pairs
  // the items itself. Empty when no folder is entered.
  std::vector<sys::FolderEntry> take_items();
  // The current folder's name in the folder above, as given to enter() or defer(); empty when none is
  // entered.
  const std::string& name() const;
  // How many entries were taken from listings so far: every item reported, and every entry whose kind
  // could not be read or that was gone by then.
  std::size_t listed() const { return listed_; }

 private:
  struct Level {
    std::string name;  // in the folder above
    dev_t device = 0;  // the identity, read when the handle is first closed
    ino_t inode = 0;
    sys::Fd fd;
    std::vector<sys::FolderEntry> entries;  // in the order they are reported
    std::size_t next = 0;                   // the entry to report next
    std::vector<std::string> deferred;      // to enter once the entries are reported, the next one last
    std::unique_ptr<sys::FolderReader> reader;  // the rest of a listing read in batches
  };

  sys::FolderEntry* next_entry(Level& level);
  sys::FolderEntry* read_entry(Level& level);
  Result<int> handle_of(std::size_t depth);
  void close_shallowest();

  int top_;
  Options options_;
  std::vector<Level> levels_;
  std::size_t listed_ = 0;
  std::string left_;  // the name of the folder last left
};

// Whether a removal stops at the first item that cannot go, or goes on with the rest.
enum class Failures { Stop, PassOver };

// Removes the item `name` of the folder `dir`, with everything below it when it is a folder. Links are
// removed, never followed. A missing item is no failure. Fails with the first item that cannot be removed;
// what went before it is gone, and with Failures::PassOver so is everything else that could go.
Result<void> remove_tree(int dir, std::string_view name, Rights rights = Rights::AsTheyAre,
                         Failures failures = Failures::Stop);

}  // namespace framework::walk
