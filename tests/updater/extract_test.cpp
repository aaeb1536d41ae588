// Unpacking: what is written and kept, and every entry that is refused without writing outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/updater/extract.h"
#include "support.h"
#include "temp_dir.h"

namespace framework::updater {
namespace {

using namespace updater_test;
using E = Entry;

// Creates the stage folder and its parents, opens it as a directory descriptor and hands extract
// the archive bytes as a byte span with that descriptor, so every write is made relative to the
// opened folder. The descriptor is closed whether extract succeeded or not, and the result is
// returned unchanged.
Result<void> unpack(const std::string& archive_bytes, const fs::path& into) {
  fs::create_directories(into);
  // O_DIRECTORY makes the open fail unless the path is a folder, and O_CLOEXEC keeps the
  // descriptor out of any child process.
  const int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = extract({reinterpret_cast<const std::uint8_t*>(archive_bytes.data()), archive_bytes.size()}, fd);
  ::close(fd);
  return r;
}

TEST(Extract, WritesFoldersFilesAndLinksThatStayInside) {
  wexo_test::TempDir dir("wexo-extract");
  const fs::path stage = dir.path() / "stage";
  // The symlink targets are read from the link's own folder, so bin/tool climbs to the top and
  // back into lib. The hard link target "lib/libx.so.1" is read from the archive's top instead.
  // Paths start with "./" or with nothing at all, and deep/a/b/c.txt comes with no folder entries.
  auto r = unpack(archive({
                      {"./", E::Folder, "", 0755, ""},
                      {"./lib/", E::Folder, "", 0755, ""},
                      {"./lib/libx.so.1", E::File, "library", 0644, ""},
                      {"./lib/libx.so", E::Symlink, "", 0777, "libx.so.1"},
                      {"./bin/tool", E::Symlink, "", 0777, "../lib/./libx.so.1"},
                      {"./bin/copy", E::Hardlink, "", 0644, "lib/libx.so.1"},
                      {"./ro/", E::Folder, "", 0555, ""},
                      {"./ro/inside", E::File, "read only", 0444, ""},
                      {"deep/a/b/c.txt", E::File, "no folder entries", 0600, ""},
                      {"exe", E::File, "#!/bin/sh\n", 0750, ""},
                      {"shared/", E::Folder, "", 01777, ""},
                  }),
                  stage);
  ASSERT_TRUE(r) << r.error().message;
  // Each value gives the octal mode, the kind, and then the file's bytes or the link's target. The
  // folders made on the way get 755. "ro" ends at 555, yet "ro/inside" after it was still written.
  const std::map<std::string, std::string> expected = {
      {"bin", "755 folder"},  // made on the way, without an entry of its own
      {"bin/copy", "644 file library"},
      {"bin/tool", "777 link ../lib/./libx.so.1"},
      {"deep", "755 folder"},
      {"deep/a", "755 folder"},
      {"deep/a/b", "755 folder"},
      {"deep/a/b/c.txt", "600 file no folder entries"},
      {"exe", "750 file #!/bin/sh\n"},
      {"lib", "755 folder"},
      {"lib/libx.so", "777 link libx.so.1"},
      {"lib/libx.so.1", "644 file library"},
      {"ro", "555 folder"},
      {"ro/inside", "444 file read only"},
      {"shared", "777 folder"},  // the sticky bit is not kept
  };
  EXPECT_EQ(snapshot(stage), expected);
  // Both names must share one inode, which proves bin/copy is a hard link and not a second file
  // with the same bytes.
  struct stat a, b;
  ASSERT_EQ(::stat((stage / "lib/libx.so.1").c_str(), &a), 0);
  ASSERT_EQ(::stat((stage / "bin/copy").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Reading through bin/tool, whose target has "..", reaches the library's bytes, so the link
  // resolves inside stage.
  EXPECT_EQ(read_file(stage / "bin/tool"), "library");
}

// Link targets count from the link's folder. For "a/l" with "b/../../../x", the walk goes a, a/b,
// a, the top and then above it, so it is refused. "d/" followed by "d" counts as one path twice. A
// hard link may only name a regular file that was already unpacked, not a symlink.
TEST(Extract, RefusesWhatCouldLeaveTheFolderOrGrantRights) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"climbing path", {{"../x", E::File, "x", 0644, ""}}, "the update holds a path with ..: ../x"},
      {"climbing later",
       {{"a/../../x", E::File, "x", 0644, ""}},
       "the update holds a path with ..: a/../../x"},
      {"absolute path", {{"/tmp/x", E::File, "x", 0644, ""}}, "the update holds an absolute path: /tmp/x"},
      {"absolute link",
       {{"l", E::Symlink, "", 0777, "/etc/passwd"}},
       "the update holds a link that leads out: l"},
      {"link above the top",
       {{"l", E::Symlink, "", 0777, "../x"}},
       "the update holds a link that leads out: l"},
      {"link two above",
       {{"a/l", E::Symlink, "", 0777, "../../x"}},
       "the update holds a link that leads out: a/l"},
      {"link climbing after descending",
       {{"a/l", E::Symlink, "", 0777, "b/../../../x"}},
       "the update holds a link that leads out: a/l"},
      {"hard link out", {{"h", E::Hardlink, "", 0644, "../x"}}, "the update holds a link that leads out: h"},
      {"hard link to nothing",
       {{"h", E::Hardlink, "", 0644, "missing"}},
       "the update holds a link to nothing it unpacked: h"},
      {"hard link to a link",
       {{"l", E::Symlink, "", 0777, "x"}, {"h", E::Hardlink, "", 0644, "l"}},
       "the update holds a link to nothing it unpacked: h"},
      {"device",
       {{"dev", E::CharDevice, "", 0666, ""}},
       "the update holds a device or other special file: dev"},
      {"fifo", {{"pipe", E::Fifo, "", 0644, ""}}, "the update holds a device or other special file: pipe"},
      {"set-user-id file", {{"f", E::File, "x", 04755, ""}}, "the update holds a set-id file: f"},
      {"set-group-id folder", {{"d/", E::Folder, "", 02755, ""}}, "the update holds a set-id file: d/"},
      {"one path twice",
       {{"f", E::File, "a", 0644, ""}, {"f", E::File, "b", 0644, ""}},
       "the update holds one path twice: f"},
      {"a file where a folder is",
       {{"d/", E::Folder, "", 0755, ""}, {"d", E::File, "b", 0644, ""}},
       "the update holds one path twice: d"},
      {"path through a link",
       {{"sub/", E::Folder, "", 0755, ""},
        {"l", E::Symlink, "", 0777, "sub"},
        {"l/x", E::File, "x", 0644, ""}},
       "the update holds a path through a link or a file: l/x"},
      {"path through a file",
       {{"f", E::File, "x", 0644, ""}, {"f/x", E::File, "x", 0644, ""}},
       "the update holds a path through a link or a file: f/x"},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary folder, so a refusal leaves nothing that the next case
    // could trip over.
    wexo_test::TempDir dir("wexo-extract");
    const fs::path stage = dir.path() / "stage";
    auto r = unpack(archive(c.entries), stage);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // unpack creates stage before extract runs, so stage exists even after a refusal. Any other
    // name beside it means a write got out of the folder.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"stage"}) << c.name << ": wrote outside";
  }
}

// Three sparse files (hole at the end, holes around data, nothing but a hole) and a plain file are
// packed in each of the four sparse encodings. Each unpacked copy must match the snapshot of the
// source.
TEST(Extract, SparseFilesKeepTheirWholeLength) {
  wexo_test::TempDir dir("wexo-extract");
  const fs::path source = dir.path() / "source";
  write_sparse_file(source / "hole-at-end", 1 << 20, {{0, "head"}});
  write_sparse_file(source / "holes-around", 3 << 20, {{5000, "middle"}});
  write_sparse_file(source / "only-hole", 2 << 20, {});
  write_file(source / "plain", "not sparse");
  const auto expected = snapshot(source);
  struct Case {
    const char* name;
    std::vector<std::string> format;
  } cases[] = {
      {"gnu", {"--format=gnu"}},
      {"pax 0.0", {"--format=pax", "--sparse-version=0.0"}},
      {"pax 0.1", {"--format=pax", "--sparse-version=0.1"}},
      {"pax 1.0", {"--format=pax", "--sparse-version=1.0"}},
  };
  for (const auto& c : cases) {
    // Each format unpacks into its own folder named after the case, next to source, so the copies
    // never overlap.
    const fs::path stage = dir.path() / c.name;
    auto r = unpack(sparse_archive(source, c.format), stage);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(snapshot(stage), expected) << c.name;
    // "holes-around" is 3 << 20 = 3145728 bytes, although its last data ends at 5000 + 6 = 5006. A
    // reader that stopped after the data would come out short.
    EXPECT_EQ(fs::file_size(stage / "holes-around"), 3u << 20) << c.name;
  }
}

// One input is plain text and the other is a real archive cut to 40 bytes. Only the message prefix
// is fixed, and what follows it is whatever the reader reported.
TEST(Extract, RefusesWhatIsNoArchive) {
  wexo_test::TempDir dir("wexo-extract");
  for (const std::string& bytes :
       {std::string("not an archive at all, just text"), archive(bundle("1.0.0")).substr(0, 40)}) {
    auto r = unpack(bytes, dir.path() / "stage");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("the update cannot be unpacked: ")) << r.error().message;
  }
}

}  // namespace
}  // namespace framework::updater
