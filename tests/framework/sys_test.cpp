// The system layer's tree removal: any depth, links removed and never followed, what is gone is no failure.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/sys.h"

namespace framework::sys {
namespace {

namespace fs = std::filesystem;

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wexo-sys.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto dir = open(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path root_;
  Fd dir_;
};

TEST_F(RemoveTree, RemovesDeepTreesAndLeavesWhatLinksPointAt) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write(outside / "keep.txt");

  // Deeper than a recursive walk of the stack would like, with files and links on the way.
  fs::path deep = root_ / "tree";
  std::string rel = "tree";
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(deep);
    write(deep / "f");
    fs::create_symlink(outside, deep / "link-to-outside");
    deep /= "d";
    rel += "/d";
  }
  fs::create_directories(deep);

  ASSERT_TRUE(remove_tree(dir_.get(), "tree")) << rel;
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(RemoveTree, FilesLinksAndMissingItems) {
  write(root_ / "file");
  fs::create_symlink(root_ / "outside-folder", root_ / "dangling");
  fs::create_directories(root_ / "target");
  write(root_ / "target" / "keep.txt");
  fs::create_symlink(root_ / "target", root_ / "folder-link");

  EXPECT_TRUE(remove_tree(dir_.get(), "file"));
  EXPECT_TRUE(remove_tree(dir_.get(), "dangling"));
  EXPECT_TRUE(remove_tree(dir_.get(), "folder-link"));
  EXPECT_TRUE(remove_tree(dir_.get(), "never-there"));
  EXPECT_FALSE(fs::exists(root_ / "file"));
  EXPECT_FALSE(fs::is_symlink(root_ / "dangling"));
  EXPECT_FALSE(fs::is_symlink(root_ / "folder-link"));
  EXPECT_TRUE(fs::exists(root_ / "target" / "keep.txt"));

  auto bad = remove_tree(dir_.get(), std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errno_value(), EINVAL);
}

TEST(RandomSuffix, SixteenHexDigitsThatDiffer) {
  const auto a = random_suffix();
  const auto b = random_suffix();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace framework::sys
