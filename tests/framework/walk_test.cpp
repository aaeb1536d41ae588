// The folder walker: kinds read once without following links, any depth within a few open folders, a
// folder replaced behind a closed handle noticed, and the one tree remover on top of it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "framework/walk.h"

namespace framework::walk {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wexo-walk.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto dir = sys::open(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  // A chain of `depth` folders named d below `top`, each with a file f.
  static void chain(fs::path top, int depth) {
    for (int i = 0; i < depth; ++i) {
      top /= "d";
      fs::create_directories(top);
      write(top / "f");
    }
  }

  fs::path root_;
  sys::Fd dir_;
};

TEST_F(Walk, ReportsEachKindWithoutFollowingLinks) {
  fs::create_directories(root_ / "top" / "folder");
  write(root_ / "top" / "folder" / "inside");
  write(root_ / "top" / "file");
  fs::create_symlink(root_ / "top" / "folder", root_ / "top" / "folder-link");
  fs::create_symlink(root_ / "top" / "file", root_ / "top" / "file-link");
  fs::create_symlink(root_ / "nowhere", root_ / "top" / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "top" / "pipe").c_str(), 0600), 0);

  const std::map<std::string, Kind> expected = {
      {"folder", Kind::Folder}, {"file", Kind::File},      {"folder-link", Kind::Link},
      {"file-link", Kind::Link}, {"dangling", Kind::Link}, {"pipe", Kind::Other},
  };
  Walker walker(dir_.get());
  ASSERT_TRUE(walker.enter("top"));
  std::map<std::string, Kind> seen;
  std::size_t left = 0;
  while (true) {
    auto step = walker.next();
    ASSERT_TRUE(step);
    if (step->what == Step::What::Done) break;
    if (step->what == Step::What::Left) {
      ++left;
      continue;
    }
    EXPECT_TRUE(seen.emplace(step->name, step->kind).second) << step->name;
  }
  EXPECT_EQ(seen, expected);  // "inside" is not seen: nothing was entered but the top
  EXPECT_EQ(left, 1u);

  // A link to a folder, and a file, cannot be entered.
  Walker again(dir_.get());
  ASSERT_TRUE(again.enter("top"));
  for (const char* name : {"folder-link", "file", "missing"}) {
    auto entered = again.enter(name);
    ASSERT_FALSE(entered) << name;
    EXPECT_NE(entered.error().errno_value(), 0) << name;
  }
  EXPECT_EQ(again.depth(), 1u);
}

TEST_F(Walk, AnyDepthWithinTheOpenFolderBound) {
  chain(root_ / "top", 200);
  const std::size_t before = open_descriptors();
  Walker walker(dir_.get(), {.open_folders = 3});
  ASSERT_TRUE(walker.enter("top"));
  std::size_t files = 0, folders = 0, left = 0, most_open = 0;
  while (true) {
    auto step = walker.next();
    ASSERT_TRUE(step);
    if (step->what == Step::What::Done) break;
    most_open = std::max(most_open, open_descriptors());
    if (step->what == Step::What::Left) {
      ++left;
      // Every folder is reachable again on the way up, its handle opened anew.
      ASSERT_TRUE(walker.folder());
      continue;
    }
    if (step->kind == Kind::Folder) {
      ++folders;
      ASSERT_TRUE(walker.enter(step->name));
    } else {
      ++files;
    }
  }
  EXPECT_EQ(files, 200u);
  EXPECT_EQ(folders, 200u);
  EXPECT_EQ(left, 201u);
  // The bound, and the directory iterator counting them.
  EXPECT_LE(most_open, before + 3 + 1);
}

TEST_F(Walk, AFolderReplacedBehindAClosedHandleFailsTheWalk) {
  chain(root_ / "top", 3);
  Walker walker(dir_.get(), {.open_folders = 1});
  ASSERT_TRUE(walker.enter("top"));
  ASSERT_TRUE(walker.enter("d"));
  ASSERT_TRUE(walker.enter("d"));  // top and top/d are closed now
  fs::rename(root_ / "top" / "d", root_ / "elsewhere");
  fs::create_directories(root_ / "top" / "d");
  bool failed = false;
  while (!failed) {
    auto step = walker.next();
    if (!step) break;
    if (step->what == Step::What::Done) break;
    failed = !walker.folder();
  }
  EXPECT_TRUE(failed);
}

TEST_F(Walk, ByNameWithDeferredFoldersEachWalkedWholeLastDeferredFirst) {
  fs::create_directories(root_ / "top" / "b" / "y");
  fs::create_directories(root_ / "top" / "a");
  for (const char* file : {"a/x", "b/w", "b/y/z", "c.txt", "B.txt", ".hidden"}) write(root_ / "top" / file);
  fs::create_symlink(root_ / "top" / "a", root_ / "top" / "a-link");

  enum class Going { Nowhere, DeferEveryItem, EnterFolders };
  struct Case {
    const char* label;
    Going going;
    std::vector<std::string> steps;  // folder:item, and <folder when it is left
  } cases[] = {
      {"nothing entered",
       Going::Nowhere,
       {"top:.hidden", "top:B.txt", "top:a", "top:a-link", "top:b", "top:c.txt", "<top"}},
      // Files, links and a missing name are deferred too, and passed over.
      {"every item deferred",
       Going::DeferEveryItem,
       {"top:.hidden", "top:B.txt", "top:a", "top:a-link", "top:b", "top:c.txt", "b:w", "b:y", "y:z", "<y",
        "<b", "a:x", "<a", "<top"}},
      {"folders entered at once",
       Going::EnterFolders,
       {"top:.hidden", "top:B.txt", "top:a", "a:x", "<a", "top:a-link", "top:b", "b:w", "b:y", "y:z", "<y",
        "<b", "top:c.txt", "<top"}},
  };
  for (const auto& c : cases) {
    Walker walker(dir_.get(), {.order = Order::ByName});
    ASSERT_TRUE(walker.enter("top"));
    if (c.going == Going::DeferEveryItem) walker.defer("missing");
    std::vector<std::string> steps;
    std::size_t items = 0;
    while (true) {
      auto step = walker.next();
      ASSERT_TRUE(step) << c.label;
      if (step->what == Step::What::Done) break;
      if (step->what == Step::What::Left) {
        steps.push_back("<" + std::string(step->name));
        continue;
      }
      ++items;
      steps.push_back(walker.name() + ":" + std::string(step->name));
      if (c.going == Going::DeferEveryItem) walker.defer(step->name);
      if (c.going == Going::EnterFolders && step->kind == Kind::Folder) {
        ASSERT_TRUE(walker.enter(step->name));
      }
    }
    EXPECT_EQ(steps, c.steps) << c.label;
    EXPECT_EQ(walker.listed(), items) << c.label;
    EXPECT_EQ(walker.depth(), 0u) << c.label;
  }
}

TEST_F(Walk, ADeferredFolderGoneOrMadeALinkIsPassedOver) {
  for (const char* folder : {"p", "q", "r"}) {
    fs::create_directories(root_ / "top" / folder);
    write(root_ / "top" / folder / "f");
  }
  fs::create_directories(root_ / "outside");
  write(root_ / "outside" / "secret");
  Walker walker(dir_.get(), {.order = Order::ByName});
  ASSERT_TRUE(walker.enter("top"));
  std::vector<std::string> steps;
  while (true) {
    auto step = walker.next();
    ASSERT_TRUE(step);
    if (step->what == Step::What::Done) break;
    steps.push_back((step->what == Step::What::Left ? "<" : walker.name() + ":") + std::string(step->name));
    if (step->what == Step::What::Item && walker.depth() == 1) walker.defer(step->name);
    if (step->name == "r" && walker.depth() == 1) {
      // Once all three are deferred: q goes, and p becomes a link to a folder.
      fs::remove_all(root_ / "top" / "q");
      fs::remove_all(root_ / "top" / "p");
      fs::create_directory_symlink(root_ / "outside", root_ / "top" / "p");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"top:p", "top:q", "top:r", "r:f", "<r", "<top"}));
}

TEST_F(Walk, RemoveTreeStaysWithinALowOpenFilesLimit) {
  chain(root_ / "tree", 300);
  fs::create_symlink(root_ / "outside", root_ / "tree" / "d" / "link");
  fs::create_directories(root_ / "outside");
  write(root_ / "outside" / "keep");

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = open_descriptors() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto removed = remove_tree(dir_.get(), "tree");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep"));
}

TEST_F(Walk, RemoveTreeForTheOwnerEmptiesFoldersWithoutRights) {
  chain(root_ / "tree", 4);
  for (auto p = root_ / "tree" / "d" / "d" / "d"; p != root_; p = p.parent_path())
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(root_, fs::perms::owner_all);
  auto removed = remove_tree(dir_.get(), "tree", Rights::Owners);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(root_ / "tree"));
}

// A walk that defers each folder it meets: every step, as "L name" for a Left step and the item's name,
// how many entries it listed and the most descriptors open meanwhile.
struct Deferring {
  std::vector<std::string> steps;
  std::size_t listed = 0;
  std::size_t most_open = 0;
};

Deferring deferring_walk(int top, Options options, const std::string& start) {
  Deferring walk;
  Walker walker(top, options);
  if (!walker.enter(start)) return walk;
  while (true) {
    auto step = walker.next();
    if (!step || step->what == Step::What::Done) break;
    walk.most_open = std::max(walk.most_open, open_descriptors());
    if (step->what == Step::What::Left) {
      walk.steps.push_back("L " + std::string(step->name));
      continue;
    }
    walk.steps.emplace_back(step->name);
    if (step->kind == Kind::Folder) walker.defer(step->name);
  }
  walk.listed = walker.listed();
  return walk;
}

TEST_F(Walk, ListingInBatchesGivesTheWholeListingsStepsWithinTheOpenFolderBound) {
  // Wide enough for several batches, with folders deeper than the bound met part-way through them.
  fs::create_directories(root_ / "top");
  for (int i = 0; i < 1500; ++i) write(root_ / "top" / (std::string(100, 'n') + std::to_string(i)));
  for (int i = 0; i < 20; ++i) chain(root_ / "top" / ("c" + std::to_string(i)), 5);
  fs::create_symlink(root_ / "top" / "c0", root_ / "top" / "link");

  const std::size_t before = open_descriptors();
  const auto whole = deferring_walk(dir_.get(), {.open_folders = 3}, "top");
  ASSERT_EQ(whole.steps.size(), 1500u + 20 * 11 + 1 + 121);
  const auto batched = deferring_walk(dir_.get(), {.open_folders = 3, .listing = Listing::InBatches}, "top");
  EXPECT_EQ(batched.steps, whole.steps);
  EXPECT_EQ(batched.listed, 1500u + 20 * 11 + 1);
  EXPECT_LE(batched.most_open, before + 3 + 1);

  // Folders entered as they are met, deeper than the bound: a listing under way keeps its handle.
  std::multiset<std::string> met;
  Walker entering(dir_.get(), {.open_folders = 3, .listing = Listing::InBatches});
  ASSERT_TRUE(entering.enter("top"));
  for (auto step = entering.next(); step && step->what != Step::What::Done; step = entering.next()) {
    if (step->what == Step::What::Left) continue;
    met.emplace(step->name);
    if (step->kind == Kind::Folder) {
      ASSERT_TRUE(entering.enter(step->name));
    }
  }
  std::multiset<std::string> items;
  for (const auto& step : whole.steps)
    if (!step.starts_with("L ")) items.insert(step);
  EXPECT_EQ(met, items);
}

TEST_F(Walk, TakenItemsAreTheRestOfTheFolderAndTheNextStepLeavesIt) {
  fs::create_directories(root_ / "top" / "sub");
  fs::create_directories(root_ / "top" / "after");
  for (const char* name : {"a", "b", "c", "d"}) write(root_ / "top" / "sub" / name);
  // The order next() reports them in, from a walk of its own.
  std::vector<std::string> reported;
  Walker whole(dir_.get());
  ASSERT_TRUE(whole.enter("top"));
  ASSERT_TRUE(whole.enter("sub"));
  for (auto step = whole.next(); step && step->what == Step::What::Item; step = whole.next())
    reported.emplace_back(step->name);
  ASSERT_EQ(reported.size(), 4u);

  Walker walker(dir_.get());
  EXPECT_TRUE(walker.take_items().empty());  // nothing entered
  ASSERT_TRUE(walker.enter("top"));
  ASSERT_TRUE(walker.enter("sub"));
  auto first = walker.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, reported[0]);
  std::vector<std::string> taken;
  for (auto& item : walker.take_items()) taken.push_back(item.name);
  EXPECT_EQ(taken, std::vector<std::string>(reported.begin() + 1, reported.end()));
  EXPECT_TRUE(walker.take_items().empty());
  auto left = walker.next();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->what, Step::What::Left);
  EXPECT_EQ(left->name, "sub");
  // The folder above keeps its own items: "sub" was entered without being reported.
  EXPECT_EQ(walker.depth(), 1u);
  std::vector<std::string> rest;
  for (auto step = walker.next(); step && step->what == Step::What::Item; step = walker.next())
    rest.emplace_back(step->name);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"after", "sub"}));
  EXPECT_EQ(walker.depth(), 0u);
}

}  // namespace
}  // namespace framework::walk
