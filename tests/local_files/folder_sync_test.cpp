// Writes whose folder cannot be flushed once the new file is in place: the file is there and on the disk,
// so the call answers success. This program's own fsync fails for folders while `folders_fail` is set.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "scratch.h"

namespace {
std::atomic<bool> folders_fail{false};
std::atomic<int> folder_syncs{0};
}  // namespace

// Takes the place of the C library's fsync in this program.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++folder_syncs;
    if (folders_fail) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace wexo_desktop::core::local_files::ops {
namespace {

using wexo_test::read_text;
using wexo_test::Scratch;

// Names in `folder` starting with ".": the temporaries a write leaves when it stops half-way.
std::vector<std::string> hidden_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

class FolderSyncFails : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("Docs");
    roots_ = {{"g1", "Docs", s_.at("Docs"), true}};
    folder_syncs = 0;
    folders_fail = true;
  }
  void TearDown() override { folders_fail = false; }

  Scratch s_;
  std::vector<Root> roots_;
  linux::Trash trash_;
};

TEST_F(FolderSyncFails, ThePlacedFileIsAnsweredAsWritten) {
  struct Case {
    const char* what;
    const char* old_content;  // nullptr: nothing at the path before
    std::string path;
  };
  const Case cases[] = {
      {"new file", nullptr, "Docs/new.txt"},
      {"new file in new folders", nullptr, "Docs/a/b/new.txt"},
      {"replacing write", "old", "Docs/note.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.old_content) s_.file(c.path, c.old_content);
    const int before = folder_syncs;
    auto written = write(roots_, c.path, "content", c.old_content != nullptr, trash_);
    ASSERT_TRUE(written) << written.error().code << ": " << written.error().message;
    EXPECT_GT(folder_syncs, before) << "the folder was not flushed";
    EXPECT_EQ(written->path, c.path);
    EXPECT_EQ(written->size, 7u);
    EXPECT_EQ(read_text(s_.at(c.path)), "content");
    EXPECT_TRUE(hidden_in(std::filesystem::path(s_.at(c.path)).parent_path()).empty());
    if (c.old_content) {
      ASSERT_TRUE(written->replaced);
      EXPECT_EQ(read_text(*written->replaced), c.old_content);
    } else {
      EXPECT_FALSE(written->replaced);
    }
  }
}

TEST_F(FolderSyncFails, ASavedDownloadIsAnsweredAsSaved) {
  const std::string content = "saved";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over a file" : "new file");
    const int before = folder_syncs;
    const std::string target = s_.at(existing ? "Docs/kept.bin" : "Docs/fresh.bin");
    if (existing) s_.file("Docs/kept.bin", "old");
    auto saved = files::write_marked(target, bytes);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_GT(folder_syncs, before) << "the folder was not flushed";
    EXPECT_EQ(read_text(target), content);
  }
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::ops
