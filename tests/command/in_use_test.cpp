// Folders in use by a run, across processes: a run's temporary folder and undo copy stay while it runs in
// any process, and go once the process that ran it is gone. The other processes are this program again,
// started with a role (ChildRole.Run).
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "core/local_files/command/in_use.h"
#include "framework/sys.h"
#include "support.h"

extern char** environ;

namespace wexo_desktop::core::local_files::command {
namespace {

using wexo_test::exists;
using wexo_test::FakeTrash;
using wexo_test::read_text;
using wexo_test::Scratch;
using wexo_test::write_text;

constexpr const char* ROLE = "WEXO_COMMAND_CHILD";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Waits up to 30 seconds for `path` to exist.
bool wait_for(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Says something to the other process: the file `name` in `folder` appears whole.
void tell(const std::string& folder, const std::string& name, const std::string& text) {
  write_text(folder + "/" + name + ".tmp", text);
  ASSERT_EQ(::rename((folder + "/" + name + ".tmp").c_str(), (folder + "/" + name).c_str()), 0);
}

// This program in the role `role`, with this process's environment and `vars` in it.
framework::sys::Child start_child(const std::string& role,
                                  const std::vector<std::pair<std::string, std::string>>& vars) {
  framework::sys::SpawnOptions options;
  options.program = framework::sys::real_path("/proc/self/exe").value();
  options.args = {options.program, "--gtest_filter=ChildRole.Run"};
  auto given = vars;
  given.emplace_back(ROLE, role);
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(given.begin(), given.end(),
                                      [&](const auto& v) { return entry.starts_with(v.first + "="); });
    if (!replaced) options.env.push_back(entry);
  }
  for (const auto& [name, value] : given) options.env.push_back(name + "=" + value);
  options.fds = {{1, 2}, {2, 2}};
  return framework::sys::spawn(options).value();
}

bool ended_well(framework::sys::Child& child) {
  const auto status = child.reap();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The temporary folders of runs in `folder`, by name.
std::vector<std::string> run_folders(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : wexo_test::names_in(folder))
    if (is_temporary_name(name)) out.push_back(name);
  return out;
}

// The roles: "hold-copy" makes an undo copy of WEXO_CHILD_WORK, changes the folder, says the copy's id and
// finishes the copy when told to; "run" runs WEXO_CHILD_COMMAND there as a command that may write.
TEST(ChildRole, Run) {
  const std::string role = variable(ROLE);
  if (role.empty()) GTEST_SKIP() << "a role that other tests of this suite start as a child process";
  const auto work = variable("WEXO_CHILD_WORK");
  const auto snapshots = variable("WEXO_CHILD_SNAPSHOTS");
  const auto signals = variable("WEXO_CHILD_SIGNALS");
  const std::vector<Root> roots = {{"g1", "Work", work, true}};
  if (role == "hold-copy") {
    auto folder = framework::sys::open(work, O_RDONLY | O_DIRECTORY).value();
    auto copy = make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt);
    ASSERT_TRUE(copy) << copy.error().message;
    write_text(work + "/by-the-child.txt", "child");
    tell(signals, "id", copy->manifest.id);
    ASSERT_TRUE(wait_for(signals + "/go"));
    auto finished = finish_undo_copy(*copy, folder.get());
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->changes.size(), 1u);
  } else if (role == "run") {
    CommandRequest request;
    request.command = variable("WEXO_CHILD_COMMAND");
    request.cwd = "Work";
    request.write = true;
    auto run = run_command(roots, request, snapshots, std::nullopt);
    ASSERT_TRUE(run) << run.error().message;
  } else {
    FAIL() << "no role " << role;
  }
}

TEST(InUse, APruneInAnotherProcessLeavesACopyInUse) {
  Scratch s;
  const auto work = s.dir("Work");
  s.file("Work/kept.txt", "kept");
  const auto snapshots = s.at("data/snapshots");
  const auto signals = s.dir("signals");
  auto child = start_child(
      "hold-copy", {{"WEXO_CHILD_WORK", work}, {"WEXO_CHILD_SNAPSHOTS", snapshots}, {"WEXO_CHILD_SIGNALS", signals}});
  ASSERT_TRUE(wait_for(signals + "/id"));
  const auto id = read_text(signals + "/id");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Thirty newer copies from this process, each pruning after it: the child's is the oldest of 31.
  const std::vector<Root> roots = {{"g1", "Work", work, true}};
  auto folder = framework::sys::open(work, O_RDONLY | O_DIRECTORY).value();
  for (int i = 0; i < 30; ++i) {
    auto copy = make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt);
    ASSERT_TRUE(copy) << copy.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  prune(snapshots);
  EXPECT_TRUE(exists(snapshots + "/" + id + "/tree/kept.txt"));

  // The child's run ends well and its undo works.
  tell(signals, "go", "");
  EXPECT_TRUE(ended_well(child));
  FakeTrash trash(s.at("trash"));
  auto undone = undo_command(roots, UndoRequest{id, false}, snapshots, std::nullopt, trash);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(undone->trashed, 1u);
  EXPECT_FALSE(exists(work + "/by-the-child.txt"));

  // No longer in use, it is the oldest and goes with the next copy.
  ASSERT_TRUE(make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt));
  EXPECT_FALSE(exists(snapshots + "/" + id));
}

TEST(InUse, ACopyBeingUndoneIsNotPruned) {
  Scratch s;
  const auto work = s.dir("Work");
  s.file("Work/edit.txt", "first");
  const auto snapshots = s.at("data/snapshots");
  const std::vector<Root> roots = {{"g1", "Work", work, true}};
  auto folder = framework::sys::open(work, O_RDONLY | O_DIRECTORY).value();
  std::string id;
  {
    auto copy = make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt);
    ASSERT_TRUE(copy);
    write_text(work + "/edit.txt", "second version");
    ASSERT_TRUE(finish_undo_copy(*copy, folder.get()));
    id = copy->manifest.id;
  }
  // While the undo moves the edited file to the Trash, thirty newer copies are made, each pruning.
  FakeTrash trash(s.at("trash"));
  trash.before = [&](std::size_t, const ops::TrashItem&) {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt));
    }
  };
  auto undone = undo_command(roots, UndoRequest{id, false}, snapshots, std::nullopt, trash);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(read_text(work + "/edit.txt"), "first");
  EXPECT_TRUE(exists(snapshots + "/" + id + "/manifest.json"));
}

TEST(InUse, TheFirstRunRemovesTheTemporaryFoldersOfKilledApps) {
  SKIP_WITHOUT_SANDBOX();
  Scratch s;
  const auto work = s.dir("Work");
  const auto temporary = s.dir("tmp");
  auto run = [&](const std::string& command) {
    return start_child("run", {{"WEXO_CHILD_WORK", work},
                               {"WEXO_CHILD_SNAPSHOTS", s.at("data/snapshots")},
                               {"WEXO_CHILD_COMMAND", command},
                               {"TMPDIR", temporary}});
  };
  auto wait_for_runs = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run_folders(temporary).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run_folders(temporary);
  };

  auto alive = run("sleep 60");
  const auto first = wait_for_runs(1);
  ASSERT_EQ(first.size(), 1u);
  auto killed = run("sleep 60");
  auto both = wait_for_runs(2);
  ASSERT_EQ(both.size(), 2u);
  const auto killed_folder = both[0] == first[0] ? both[1] : both[0];
  ::kill(killed.pid(), SIGKILL);
  static_cast<void>(killed.reap());
  // Nothing removes it until the next start.
  EXPECT_TRUE(exists(temporary + "/" + killed_folder));

  auto next = run("true");
  EXPECT_TRUE(ended_well(next));
  // The killed app's folder went; the live run's stayed; the new run removed its own.
  EXPECT_EQ(run_folders(temporary), first);
  alive.kill();
  static_cast<void>(alive.reap());
}

TEST(InUse, OnlyFoldersThatNoRunHoldsAreRemoved) {
  Scratch s;
  const auto parent = s.dir("tmp");
  auto parent_fd = framework::sys::open(parent, O_PATH | O_DIRECTORY).value();
  auto name = [&](char c) { return std::string(TEMPORARY_PREFIX) + std::string(32, c); };

  // Held by a run of this process: a handle of its own, the lock still excludes the sweep.
  auto held = make_locked_folder(parent_fd.get(), name('a'), 0700);
  ASSERT_TRUE(held);
  s.file("tmp/" + name('a') + "/work.txt", "busy");
  // A pending folder that its run holds while naming it.
  s.dir("tmp/." + name('b'));
  auto pending_held = framework::sys::open(s.at("tmp/." + name('b')), O_RDONLY | O_DIRECTORY).value();
  ASSERT_EQ(::flock(pending_held.get(), LOCK_EX), 0);
  // Left by runs that are gone.
  s.file("tmp/" + name('c') + "/left.txt", "left");
  s.dir("tmp/." + name('d'));
  // Not a run's.
  s.dir("tmp/wexo-cmd-notes");
  s.file("tmp/" + name('e'), "a file");
  if (wexo_test::running_as_root()) {
    s.dir("tmp/" + name('f'));
    ASSERT_EQ(::chown(s.at("tmp/" + name('f')).c_str(), 65534, 65534), 0);
  }

  // Pending folders only, and not yet past their grace.
  EXPECT_EQ(remove_abandoned(parent, is_temporary_name, Sweep::Pending), 0u);
  EXPECT_TRUE(exists(s.at("tmp/" + name('c'))));
  EXPECT_TRUE(exists(s.at("tmp/." + name('d'))));

  EXPECT_EQ(remove_abandoned(parent, is_temporary_name, Sweep::All, std::chrono::seconds(0)), 2u);
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {name('a') + "/work.txt", true}, {"." + name('b'), true},   {name('c'), false},
      {"." + name('d'), false},         {"wexo-cmd-notes", true}, {name('e'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(exists(s.at("tmp/" + c.name)), c.kept) << c.name;
  if (wexo_test::running_as_root()) {
    EXPECT_TRUE(exists(s.at("tmp/" + name('f'))));
  }

  // Once its run lets go, it goes too.
  *held = framework::sys::Fd();
  EXPECT_EQ(remove_abandoned(parent, is_temporary_name, Sweep::All), 1u);
  EXPECT_FALSE(exists(s.at("tmp/" + name('a'))));
}

TEST(InUse, AFolderIsNamedOnlyOnceLocked) {
  Scratch s;
  auto parent = framework::sys::open(s.dir("tmp"), O_PATH | O_DIRECTORY).value();
  auto made = make_locked_folder(parent.get(), "one", 0700);
  ASSERT_TRUE(made);
  EXPECT_EQ(wexo_test::lstat_of(s.at("tmp/one")).st_mode & 07777, 0700u);
  // Its lock is held: nobody else can take it.
  auto other = framework::sys::open(s.at("tmp/one"), O_RDONLY | O_DIRECTORY).value();
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  auto taken = take_free_folder(parent.get(), "one");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().errno_value(), EWOULDBLOCK);
  // A name in use is refused and nothing is left behind.
  auto again = make_locked_folder(parent.get(), "one", 0700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errno_value(), EEXIST);
  EXPECT_EQ(wexo_test::names_in(s.at("tmp")), std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace wexo_desktop::core::local_files::command
