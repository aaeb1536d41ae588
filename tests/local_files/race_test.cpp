// Races: while each operation runs, another thread keeps exchanging a checked folder with a link to a folder
// outside the grant, or a file with a FIFO. Nothing outside is read or changed, and nothing hangs.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "core/local_files/search.h"
#include "scratch.h"

namespace wexo_desktop::core::local_files::ops {
namespace {

using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

// Many rounds under a running swap make it likely that an operation meets the exchange midway. The
// alarm set in SetUp bounds the whole test.
constexpr int kRounds = 300;

// Exchanges two names again and again until dropped.
class Swapper {
 public:
  // The loop ignores the result of renameat2, so a failed exchange just tries again. a_, b_ and
  // stop_ are built before the body starts the thread, so the thread never reads an unbuilt
  // member.
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    });
  }
  // Joining here ends the race at scope exit. The names stay in whichever order the last exchange
  // left them.
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class Races : public ::testing::Test {
 protected:
  // Grant/swap is a link to outside. Each exchange with Grant/sub makes the path Grant/sub lead
  // outside for a while.
  void SetUp() override {
    ::alarm(120);  // a hang ends the test rather than the run
    write_text(s_.at("Grant/sub/note.txt"), "inside");
    write_text(s_.at("outside/secret.txt"), "the outside secret");
    write_text(s_.at("outside/note.txt"), "outside note, longer");
    std::filesystem::create_directory_symlink(s_.at("outside"), s_.at("Grant/swap"));
    roots_ = {{"g", "Grant", s_.at("Grant"), true}};
    outside_ = names_in(s_.at("outside"));
  }
  // Any file made, removed or rewritten in outside fails here. This covers every test, whatever
  // its own checks saw.
  void TearDown() override {
    ::alarm(0);
    EXPECT_EQ(names_in(s_.at("outside")), outside_) << "something outside the grant was made or removed";
    EXPECT_EQ(read_text(s_.at("outside/secret.txt")), "the outside secret");
    EXPECT_EQ(read_text(s_.at("outside/note.txt")), "outside note, longer");
  }
  // The checked folder and the link to the outside trade places while `fn` runs.
  template <class F>
  void racing_folder(F&& fn) {
    Swapper swapper(s_.at("Grant/sub"), s_.at("Grant/swap"));
    for (int i = 0; i < kRounds; ++i) fn(i);
  }

  Scratch s_;
  std::vector<Root> roots_;
  std::set<std::string> outside_;
  linux::Trash trash_;
};

// A list or stat may fail mid-swap. When one succeeds it must show only note.txt and the 6 bytes
// of "inside", and searches for the outside name or content must find nothing.
TEST_F(Races, ReadingNeverSeesTheOutside) {
  int seen = 0;
  racing_folder([&](int) {
    if (auto listed = list(roots_, "Grant/sub", true)) {
      for (const auto& e : listed->entries) ASSERT_EQ(e.name, "note.txt");
      ++seen;
    }
    if (auto st = stat(roots_, "Grant/sub/note.txt")) {
      ASSERT_EQ(st->size, 6u);
    }
    for (const auto& [name, content] :
         {std::pair<std::optional<std::string>, std::optional<std::string>>{"secret", std::nullopt},
          {std::nullopt, "outside"}}) {
      auto found = search(roots_, "Grant", name, content, 50);
      ASSERT_TRUE(found);
      // The streamed hits[0] is evaluated only when the assertion fails, so it is never read from
      // an empty list.
      ASSERT_TRUE(found->hits.empty()) << found->hits[0].entry.path;
    }
  });
  RecordProperty("listed", seen);
}

// Each round needs fresh m and t files, and the 20 trashed r files give restore something to bring
// back. A single success is enough, since the race may refuse any one call, and TearDown checks
// that nothing landed outside.
TEST_F(Races, ChangesNeverLandOutside) {
  for (int i = 0; i < kRounds; ++i) {
    write_text(s_.at("Grant/sub/m" + std::to_string(i)), "m");
    write_text(s_.at("Grant/sub/t" + std::to_string(i)), "t");
  }
  std::vector<std::string> trashed;
  for (int i = 0; i < 20; ++i) {
    write_text(s_.at("Grant/r" + std::to_string(i)), "r");
    // No swap runs yet, so each trash succeeds and the dereference holds.
    trashed.push_back(*trash(roots_, "Grant/r" + std::to_string(i), false, trash_)->trashed);
  }
  int changed = 0;
  racing_folder([&](int i) {
    const auto n = std::to_string(i);
    changed += create_folder(roots_, "Grant/sub/new" + n).has_value();
    changed += write(roots_, "Grant/sub/w" + n, "w", false, trash_).has_value();
    changed += write(roots_, "Grant/sub/note.txt", "replaced", true, trash_).has_value();
    changed += move_item(roots_, "Grant/sub/m" + n, "Grant/moved" + n, false).has_value();
    changed += move_item(roots_, "Grant/sub/m" + n, "Grant/sub/deeper/m" + n, true).has_value();
    changed += trash(roots_, "Grant/sub/t" + n, false, trash_).has_value();
    if (i < 20)
      changed += restore(roots_, trashed[static_cast<std::size_t>(i)], "Grant/sub/r" + n, "").has_value();
  });
  EXPECT_GT(changed, 0);
}

// Searching "text" may find text.txt under either name but never more than once, and "secret" must
// never match through the link. A stat of note.txt is refused or gives 6 bytes, never the secret's
// size.
TEST_F(Races, FilesSwappedForLinksOrFifosAreNeitherFollowedNorOpened) {
  ASSERT_EQ(::mkfifo(s_.at("Grant/sub/pipe").c_str(), 0600), 0);
  write_text(s_.at("Grant/sub/text.txt"), "inside text");
  std::filesystem::create_symlink(s_.at("outside/secret.txt"), s_.at("Grant/sub/link.txt"));
  {
    Swapper fifo(s_.at("Grant/sub/text.txt"), s_.at("Grant/sub/pipe"));
    Swapper link(s_.at("Grant/sub/note.txt"), s_.at("Grant/sub/link.txt"));
    for (int i = 0; i < kRounds; ++i) {
      auto found = search(roots_, "Grant", std::nullopt, "text", 50);
      ASSERT_TRUE(found);
      ASSERT_LE(found->hits.size(), 1u);
      auto secret = search(roots_, "Grant", std::nullopt, "secret", 50);
      ASSERT_TRUE(secret && secret->hits.empty());
      if (auto st = stat(roots_, "Grant/sub/note.txt")) {
        ASSERT_EQ(st->size, 6u);
      }
      // The results are ignored because a write may meet the pipe or the link and be refused.
      // note.txt is rewritten with the same 6 bytes, so the size check above still holds.
      if (i % 10 == 0) {  // each write waits for the disk
        (void)write(roots_, "Grant/sub/text.txt", "new text", true, trash_);
        (void)write(roots_, "Grant/sub/note.txt", "inside", true, trash_);
      }
    }
  }
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops
