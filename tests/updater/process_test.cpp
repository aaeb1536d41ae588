// Installs across processes: a child killed at each step leaves the folder wholly old or wholly new; the
// elevation path as an unprivileged user (a fake pkexec); a read-only mount; the helper; and restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "framework/updater/helper.h"
#include "framework/updater/install.h"
#include "support.h"
#include "temp_dir.h"

namespace framework::updater {
namespace {

using namespace updater_test;
using E = Entry;

// Sanitizer builds: the children's leak checker is not wanted under another user or a kill.
const std::vector<std::string> CHILD_ENV = {"ASAN_OPTIONS=detect_leaks=0"};

// Pads a bundle with 40 files of about 4,000 bytes each, so unpacking takes many entries and a
// kill after entry 1 or entry 25 lands partway through it. Each padded file starts with the
// marker, so every item differs between the old and new trees.
std::vector<Entry> big_bundle(const std::string& version, const std::string& marker) {
  auto entries = bundle(version, marker);
  for (int i = 0; i < 40; ++i)
    entries.push_back(
        {"./share/item-" + std::to_string(i), E::File, marker + std::string(4000, 'x'), 0644, ""});
  return entries;
}

// Gives the tree an install should produce, for comparing against a real install. The snapshot is
// taken before the TempDir goes out of scope and removes the folder.
std::map<std::string, std::string> made(const std::vector<Entry>& entries) {
  wexo_test::TempDir dir("wexo-made");
  install_folder(dir.path(), entries);
  return snapshot(dir.path());
}

// Cases up to Exchange expect the old tree and cases from SyncParent on expect the new one, so the
// exchange of folders is the one step at which the visible tree changes.
TEST(Crash, AChildKilledAtEachStepLeavesTheFolderWhollyOldOrNew) {
  const auto old_tree = made(big_bundle("0.2.7", "old"));
  const auto new_tree = made(big_bundle("0.2.8", "new"));
  struct Case {
    Step step;
    int entry;  // for Step::Entry: killed after this many entries
    // Whether the folder must hold the new tree after the kill, rather than the old one.
    bool new_after;
  } cases[] = {
      {Step::Clean, 0, false},    {Step::Unpack, 0, false},    {Step::Entry, 1, false},
      {Step::Entry, 25, false},   {Step::Check, 0, false},     {Step::Sync, 0, false},
      {Step::Exchange, 0, false}, {Step::SyncParent, 0, true}, {Step::RemoveOld, 0, true},
      {Step::Done, 0, true},
  };
  for (const auto& c : cases) {
    const std::string name =
        "step " + std::to_string(static_cast<int>(c.step)) + "/" + std::to_string(c.entry);
    // Each case starts from its own fresh directory holding the old install and the new archive.
    wexo_test::TempDir dir("wexo-crash");
    const fs::path parent = dir.path() / "opt", folder = parent / "wexo",
                   update = dir.path() / "update.tar.zst";
    install_folder(folder, big_bundle("0.2.7", "old"));
    write_file(update, archive(big_bundle("0.2.8", "new")));

    auto killed = run({INSTALL_CHILD, folder.string(), update.string(), "0.2.8",
                       std::to_string(static_cast<int>(c.step)), std::to_string(c.entry)},
                      "", CHILD_ENV);
    // run reports a death by signal as 128 plus its number, so a child killed by SIGKILL gives
    // 137. The assertion stops the loop, because if the child did not die the snapshot checks
    // below would test nothing.
    ASSERT_EQ(killed.status, 128 + 9) << name << ": " << killed.out << killed.err;
    EXPECT_EQ(snapshot(folder), c.new_after ? new_tree : old_tree) << name;

    // The next install cleans up after the crash and succeeds.
    auto next = run({INSTALL_CHILD, folder.string(), update.string(), "0.2.8"}, "", CHILD_ENV);
    EXPECT_EQ(next.status, 0) << name << ": " << next.out << next.err;
    EXPECT_EQ(snapshot(folder), new_tree) << name;
    // A parent holding only "wexo" shows that the rerun also removed any staging or old folder the
    // killed child left beside the install.
    EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << name;
  }
}

TEST(Crash, AKillBeforeAnyChangeToTheDiskLeavesTheFolderWhollyOldOrNew) {
  // If strace cannot trace even `true`, the test is skipped instead of failing at every injection.
  if (run({"strace", "-o", "/dev/null", "true"}).status != 0) GTEST_SKIP() << "strace cannot trace here";
  // Read-only folders in both trees, so removing either one changes permissions too.
  auto with_read_only = [](const std::string& version, const std::string& marker) {
    auto entries = bundle(version, marker);
    // A 0555 folder must be made writable before its contents can be removed, so the chmod calls
    // of that removal are among the calls that get a kill.
    entries.push_back({"./ro/", E::Folder, "", 0555, ""});
    entries.push_back({"./ro/inside", E::File, marker, 0444, ""});
    return entries;
  };
  const auto old_tree = made(with_read_only("0.2.7", "old"));
  const auto new_tree = made(with_read_only("0.2.8", "new"));
  // Every call that writes to the file system, and opens that may create: the child is killed as it makes
  // the n-th such call, for every n until the install runs to its end.
  for (const char* call : {"mkdirat", "openat", "openat2", "pwrite64", "ftruncate", "fchmod", "chmod",
                           "symlinkat", "linkat", "syncfs", "fsync", "renameat2", "unlinkat"}) {
    // n has no upper bound. The loop ends only when the child exits with status 0, which means
    // this call was made fewer than n times. For example, if the install made three fsync calls,
    // the run with n = 4 finishes and ends the loop.
    for (int n = 1;; ++n) {
      const std::string name = std::string(call) + " #" + std::to_string(n);
      wexo_test::TempDir dir("wexo-crash");
      const fs::path parent = dir.path() / "opt", folder = parent / "wexo",
                     update = dir.path() / "update.tar.zst";
      install_folder(folder, with_read_only("0.2.7", "old"));
      write_file(update, archive(with_read_only("0.2.8", "new")));
      // -f makes strace follow any processes the child starts. The inject rule sends SIGKILL as
      // the n-th call of that name is made.
      auto killed = run({"strace", "-f", "-o", "/dev/null", "-e",
                         "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(n),
                         INSTALL_CHILD, folder.string(), update.string(), "0.2.8"},
                        "", CHILD_ENV);
      // The tree is checked before the status, so the last run, which is not killed, must also
      // leave a whole tree.
      const auto after = snapshot(folder);
      EXPECT_TRUE(after == old_tree || after == new_tree) << name;
      // Breaking here skips the SIGKILL status check, which would fail for a run that finished.
      if (killed.status == 0) break;  // no n-th call: the install ran to its end
      ASSERT_EQ(killed.status, 128 + 9) << name << ": " << killed.out << killed.err;
      auto next = run({INSTALL_CHILD, folder.string(), update.string(), "0.2.8"}, "", CHILD_ENV);
      EXPECT_EQ(next.status, 0) << name << ": " << next.out << next.err;
      EXPECT_EQ(snapshot(folder), new_tree) << name;
      EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << name;
    }
  }
}

// A folder tree for installs by another user: readable by all, with a parent folder only root may write.
class Elevation : public ::testing::Test {
 protected:
  // Without root there is no way to make a parent folder that the user nobody cannot write, so the
  // fixture skips.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder that only root may write";
    // Opens the top temporary folder to others so that nobody can reach the tree below it.
    fs::permissions(world.path(), fs::perms(0755));
    install_folder(folder, bundle("0.2.7", "old"));
    // Replaces the bundle's stub helper with the test build, so the helper at its path can
    // actually install.
    fs::copy_file(TEST_HELPER, folder / "libexec/wexo-update-helper", fs::copy_options::overwrite_existing);
    // The child is copied into the 0755 tree and made 0755 so that nobody can reach it and run it.
    fs::copy_file(INSTALL_CHILD, child);
    fs::permissions(child, fs::perms(0755));
    const std::string bytes = archive(bundle("0.2.8", "new"));
    write_file(update, bytes);
    // sign writes update.tar.zst.minisig beside the update; the next lines make that file readable
    // by nobody.
    sign(build_key(), update);
    minisig = update.string() + ".minisig";
    fs::permissions(minisig, fs::perms(0644));
    fs::create_directories(record);
    // 0777 lets the fake pkexec, which runs as nobody, write its files into the record folder.
    fs::permissions(record, fs::perms(0777));
    // The fake pkexec writes each of its arguments on its own line to record/args, copies its
    // standard input to record/stdin, and exits with 126. The child reports that status as rights
    // that were not given.
    write_file(fake_pkexec,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (record / "args").string() + "\ncat > " +
                   (record / "stdin").string() + "\nexit 126\n",
               0755);
    // Taken after all setup, including the copied helper, so later comparisons see only what an
    // install changed.
    before = snapshot(folder);
  }

  // install_child --plan as the unprivileged user `nobody`.
  Ran install_as_nobody(const std::string& elevation) const {
    // setpriv sets the user and group to 65534 and drops the supplementary groups, so the child
    // keeps none of root's rights and cannot write the root-made parent folder.
    return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", child.string(), "--plan",
                folder.string(), update.string(), "0.2.8", minisig.string(), elevation},
               "", CHILD_ENV);
  }

  // Members are built in the order they are declared, so world must come first: the paths below
  // call world.path().
  wexo_test::TempDir world{"wexo-elevation"};
  const fs::path parent = world.path() / "opt", folder = parent / "wexo";
  const fs::path child = world.path() / "install_child", update = world.path() / "update.tar.zst";
  const fs::path record = world.path() / "record", fake_pkexec = world.path() / "fake-pkexec";
  // Set in SetUp once sign has written the signature file.
  fs::path minisig;
  std::map<std::string, std::string> before;
};

// The args file holds only the helper path, so the helper is the sole argument passed to the
// elevation command. The recorded standard input must be the request head followed by the exact
// update bytes.
TEST_F(Elevation, ARootOwnedParentTakesTheHelperPathAndDecliningChangesNothing) {
  auto declined = install_as_nobody(fake_pkexec.string());
  EXPECT_EQ(declined.status, 1) << declined.err;
  EXPECT_EQ(declined.out, "administrator rights are needed to update the app, and they were not given\n");
  EXPECT_EQ(read_file(record / "args"), (folder / "libexec/wexo-update-helper").string() + "\n");
  const std::string bytes = read_file(update);
  EXPECT_EQ(read_file(record / "stdin"), request_head({"0.2.8", read_file(minisig)}, bytes.size()) + bytes);
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});

  // What the helper would have been given installs the update when the helper runs as root.
  auto helper =
      run({(folder / "libexec/wexo-update-helper").string()}, read_file(record / "stdin"), CHILD_ENV);
  EXPECT_EQ(helper.status, 0) << helper.err;
  EXPECT_EQ(snapshot(folder), made(bundle("0.2.8", "new")));
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
}

TEST_F(Elevation, NoElevationCommandChangesNothing) {
  // This path does not exist, so the error ends with the system's text for a missing file.
  const fs::path missing = world.path() / "no-pkexec";
  auto r = install_as_nobody(missing.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "administrator rights are needed to update the app, and " + missing.string() +
                       " cannot be run: No such file or directory\n");
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
}

TEST_F(Elevation, AReadOnlyMountFailsAtOnceWithoutAsking) {
  // Inside the private mount namespace that unshare makes, parent ($1) is bind-mounted onto itself
  // and remounted read-only, so the read-only view stays inside the namespace. Exit 77 means
  // mounting is not possible here. After shift, exec runs the child with the remaining arguments.
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 77; shift; "
      "exec \"$@\"";
  // The "sh" after the script becomes $0, which makes parent $1.
  auto r = run({"unshare", "--mount", "sh", "-c", script, "sh", parent.string(), child.string(), "--plan",
                folder.string(), update.string(), "0.2.8", minisig.string(), fake_pkexec.string()},
               "", CHILD_ENV);
  if (r.status == 77) GTEST_SKIP() << "cannot mount here: " << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "the install folder is on a read-only file system\n");
  // The fake pkexec writes the args file whenever it runs, so its absence shows the child failed
  // before asking.
  EXPECT_FALSE(fs::exists(record / "args")) << "no administrator was asked";
  EXPECT_EQ(snapshot(folder), before);
}

// Installs by the unprivileged user `nobody`, who owns the install folder and its parent, as a person
// does who keeps the app in a folder of their own.
class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handing the tree to nobody needs chown, which needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder tree to another user";
    fs::permissions(world.path(), fs::perms(0755));
    install_folder(folder, bundle("0.2.7", "old"));
    fs::copy_file(INSTALL_CHILD, child);
    fs::permissions(child, fs::perms(0755));
  }

  // install_child as nobody with at most `open_files` descriptors, after handing the tree to nobody.
  Ran install(const std::vector<Entry>& entries, const std::string& version, int open_files = 64) {
    write_file(update, archive(entries));
    // Runs before every install, so files root created since the last call, such as a leftover
    // staging folder, belong to nobody before the child runs.
    auto owned = run({"chown", "-R", "65534:65534", parent.string()});
    EXPECT_EQ(owned.status, 0) << owned.err;
    const std::string limit = std::to_string(open_files);
    // prlimit sets both the soft and hard limits on open descriptors, and once setpriv drops to
    // nobody the child cannot raise the hard limit again.
    return run(
        {"prlimit", "--nofile=" + limit + ":" + limit, "--", "setpriv", "--reuid=65534", "--regid=65534",
         "--clear-groups", "--", child.string(), folder.string(), update.string(), version},
        "", CHILD_ENV);
  }
  std::string installed_version() const {
    return nlohmann::json::parse(read_file(folder / "bundle.json"))["version"].get<std::string>();
  }

  // Declared first for the same reason as in Elevation: the paths below are built from
  // world.path().
  wexo_test::TempDir world{"wexo-unprivileged"};
  const fs::path parent = world.path() / "opt", folder = parent / "wexo";
  const fs::path child = world.path() / "install_child", update = world.path() / "update.tar.zst";
};

// A bundle of `version` with a read-only folder holding a read-only file.
std::vector<Entry> read_only_bundle(const std::string& version) {
  // Nested 0555 folders: removing them means making each one writable before emptying it, from the
  // top down.
  auto entries = bundle(version);
  entries.push_back({"./ro/", E::Folder, "", 0555, ""});
  entries.push_back({"./ro/sub/", E::Folder, "", 0555, ""});
  entries.push_back({"./ro/sub/inside", E::File, "kept", 0444, ""});
  return entries;
}

TEST_F(Unprivileged, ReadOnlyFoldersLeaveNothingBesideTheFolder) {
  // What an interrupted install left, read-only folders included.
  const fs::path leftover = parent / (staging_prefix("wexo") + "0123456789abcdef");
  install_folder(leftover, read_only_bundle("0.2.8"));

  auto first = install(read_only_bundle("0.2.8"), "0.2.8");
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << "after an install";

  auto replaced = install(read_only_bundle("0.2.9"), "0.2.9");
  EXPECT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  EXPECT_EQ(installed_version(), "0.2.9");
  EXPECT_EQ(read_file(folder / "ro/sub/inside"), "kept");
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << "after a replacement";

  // The archive holds 0.3.0 but 0.3.1 is announced, so the install refuses, keeps 0.2.9, and
  // leaves no staging folder behind.
  auto refused = install(read_only_bundle("0.3.0"), "0.3.1");
  EXPECT_EQ(refused.out, "the update holds version 0.3.0, not the announced 0.3.1\n");
  EXPECT_EQ(installed_version(), "0.2.9");
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"}) << "after a refusal";
}

TEST_F(Unprivileged, ADeepTreeIsReplacedWithinALowOpenFilesLimit) {
  // 1,500 levels below the install folder, the deepest one read-only: far more folders than descriptors,
  // and a path longer than the system's limit, so it is made a folder at a time.
  int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed openat gives -1 and ends the loop, and the ASSERT_GE after the loop reports it.
  for (int i = 0; i < 1500 && at >= 0; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  ASSERT_GE(at, 0);
  // bottom is created before the fchmod below, since a 0555 folder would refuse the create.
  const int bottom = ::openat(at, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(bottom, 0);
  ::close(bottom);
  EXPECT_EQ(::fchmod(at, 0555), 0);
  ::close(at);

  // A limit of 32 descriptors is far fewer than the 1,500 levels, so removing the old tree cannot
  // keep one descriptor open for each level.
  auto r = install(bundle("0.2.8"), "0.2.8", 32);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(installed_version(), "0.2.8");
  EXPECT_EQ(listing(parent), std::vector<std::string>{"wexo"});
}

// helper() copies the program under test over this file before each run, so its contents differ
// from before whether or not anything was installed.
std::map<std::string, std::string> without_helper(std::map<std::string, std::string> tree) {
  tree.erase("libexec/wexo-update-helper");
  return tree;
}

class Helper : public ::testing::Test {
 protected:
  // Unlike the other fixtures this needs no root: the helper runs as whoever runs the tests.
  void SetUp() override {
    install_folder(folder, bundle("0.2.7", "old"));
    bytes = archive(bundle("0.2.8", "new"));
    write_file(dir.path() / "update", bytes);
    // signature is the text of the .minisig file that sign writes beside the update.
    signature = sign(build_key(), dir.path() / "update");
    before = snapshot(folder);
  }
  // The helper must sit at libexec/wexo-update-helper inside the install folder, so the program is
  // copied there and that path is run, with the path put in front of any extra arguments.
  Ran helper(const std::string& program, const std::string& input, std::vector<std::string> args = {}) {
    const fs::path at = folder / "libexec/wexo-update-helper";
    fs::copy_file(program, at, fs::copy_options::overwrite_existing);
    args.insert(args.begin(), at.string());
    return run(args, input, CHILD_ENV);
  }
  std::string request(const std::string& version, const std::string& sig, const std::string& body) const {
    return request_head({version, sig}, body.size()) + body;
  }

  wexo_test::TempDir dir{"wexo-helper"};
  const fs::path folder = dir.path() / "opt/wexo";
  std::string bytes, signature;
  std::map<std::string, std::string> before;
};

// Each failing case must exit with its status and leave everything but the helper file unchanged.
// The last run then shows that a correct request through the same path installs.
TEST_F(Helper, ChecksWithItsOwnKeyAndTakesNoArgument) {
  const std::string whole = request("0.2.8", signature, bytes);
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;  // the start of its standard error
  } cases[] = {
      {"an argument", TEST_HELPER, {"/elsewhere"}, request("0.2.8", signature, bytes), 2, "usage: "},
      {"the shipped key",
       PRODUCT_HELPER,
       {},
       request("0.2.8", signature, bytes),
       1,
       "the update was signed with key "},
      {"other bytes",
       TEST_HELPER,
       {},
       request("0.2.8", signature, bytes + "x"),
       1,
       "the update's signature does not match the download"},
      {"another version",
       TEST_HELPER,
       {},
       request("0.2.9", signature, bytes),
       1,
       "the update holds version 0.2.8, not the announced 0.2.9"},
      {"a short request",
       TEST_HELPER,
       {},
       whole.substr(0, whole.size() - 100),
       1,
       "the request ended before its last byte"},
      {"no request", TEST_HELPER, {}, "", 1, "the request ended before its first line"},
  };
  for (const auto& c : cases) {
    auto r = helper(c.program, c.input, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.name << ": " << r.err;
    // The helper file is left out because helper() has just overwritten it.
    EXPECT_EQ(without_helper(snapshot(folder)), without_helper(before)) << c.name;
  }
  // Anywhere but libexec/ of an install folder it does nothing.
  auto stray = run({TEST_HELPER}, request("0.2.8", signature, bytes), CHILD_ENV);
  EXPECT_EQ(stray.status, 1);
  EXPECT_EQ(stray.err, "the helper is not at libexec/wexo-update-helper inside an install folder\n");

  auto done = helper(TEST_HELPER, request("0.2.8", signature, bytes));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(snapshot(folder), made(bundle("0.2.8", "new")));
}

// Two folders, A and B, each hold a copy of the probe and a marker file, "old" in A and "new" in
// B.
TEST(Restart, RelaunchesThePathResolvedAtStartUp) {
  wexo_test::TempDir dir("wexo-restart");
  for (const char* side : {"A", "B"}) {
    fs::create_directories(dir.path() / side / "bin");
    fs::copy_file(RESTART_PROBE, dir.path() / side / "bin/restart_probe");
    write_file(dir.path() / side / "bin/marker", side == std::string("A") ? "old" : "new");
  }
  // The probe starts from A, swaps A and B as an update does, then restarts: the program now at its path
  // is the one that came from B.
  auto r = run({(dir.path() / "A/bin/restart_probe").string(), "first", (dir.path() / "A").string(),
                (dir.path() / "B").string()},
               "", CHILD_ENV);
  EXPECT_EQ(r.status, 0) << r.err;
  // After the exchange, A's path holds B's files. If the probe relaunched the file it first
  // started from, which now sits under B, it would find "old" beside it; "new" shows that the path
  // resolved at start-up was run again.
  EXPECT_EQ(r.out, "new");
}

}  // namespace
}  // namespace framework::updater
