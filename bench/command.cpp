// Sandboxed commands and undo copies, warm medians:
//   sandbox  local_command "true" through the in-process app (with and without a control group for the
//            run), beside a bare bwrap run of the same policy (the system-call filter included) and a bare
//            fork/exec of sh;
//   copy     an undo copy of 20,000 files / 1 GiB on the temporary folder's volume beside `cp -a`, and the
//            comparison of the unchanged tree;
//   xfs      the same copy on a loop-mounted XFS image (clones) beside `cp -a --reflink=always` (root and
//            loop devices; said when missing).
// Usage: command_bench [sandbox|copy|xfs]...  (all three without arguments). Prints one line per figure.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/local_files/command/bounds.h"
#include "core/local_files/command/command.h"
#include "core/local_files/command/filter.h"
#include "core/local_files/command/tree.h"
#include "framework/sys.h"
#include "framework/testing/app.h"
#include "shell_app.h"

namespace {

namespace fs = std::filesystem;
namespace command = wexo_desktop::core::local_files::command;
using Clock = std::chrono::steady_clock;
using framework::sys::Fd;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone; for an even count it
// returns the upper middle (four values give index 2), and 0 when there are none.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// mkdtemp fills in the XXXXXX in place through the string's buffer and aborts the run on failure;
// the returned path is canonical, with any symbolic link in the base resolved.
std::string make_temp(const std::string& base, const std::string& prefix) {
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return fs::canonical(pattern).string();
}

// Each pair in fds is handed to spawn as given; -1 stands for both a failed spawn and a reap that
// yields no status.
int run_program(std::vector<std::string> args, const std::vector<std::pair<int, int>>& fds = {}) {
  framework::sys::SpawnOptions options;
  options.program = args[0];
  options.args = std::move(args);
  options.fds = fds;
  auto child = framework::sys::spawn(options);
  if (!child) return -1;
  return child->reap().value_or(-1);
}

// std::system goes through /bin/sh, so the single quotes callers put around paths are what keep
// them one word; the raw status is returned and callers only test it against zero.
int shell(const std::string& line) {
  return std::system(line.c_str());
}

// HOME is set before the app starts so its home is the scratch folder, and the stubbed folder
// dialog answers Work so folders_add shares it without asking; the first local_command proves the
// path works before anything is timed.
void sandbox_figures(const std::string& scratch) {
  const auto home = scratch + "/home";
  fs::create_directories(home + "/Work");
  ::setenv("HOME", home.c_str(), 1);
  auto made = wexo_test::shell_app();
  if (!made) {
    std::printf("sandbox: the app did not start: %s\n", made.error().message.c_str());
    return;
  }
  auto& app = **made;
  const auto work = home + "/Work";
  app.dialogs().folder = [&](const framework::FolderPick&) { return work; };
  app.call("folders_add", {{"request", nlohmann::json::object()}});
  const nlohmann::json call = {{"request", {{"command", "true"}, {"cwd", "Work"}}}};
  auto first = app.call("local_command", call);
  if (!first.ok) {
    std::printf("sandbox: local_command failed: %s\n", first.text.c_str());
    return;
  }

  // The same policy, bound the same way, the system-call filter included, and the shell started directly
  // by bwrap.
  const auto temporary = make_temp(scratch, "tmp");
  // These descriptors must stay open while the bare runs happen, since the policy and its fds
  // refer to them by number.
  Fd work_fd = framework::sys::open(work, O_PATH | O_DIRECTORY).value();
  Fd temp_fd = framework::sys::open(temporary, O_PATH | O_DIRECTORY).value();
  const command::Mount root{work, work_fd.get()};
  const auto policy = command::profile(std::span(&root, 1), {}, {}, {temporary, temp_fd.get()}, false);
  // After the policy's own arguments, the extra options remount / read-only, set the working
  // folder and environment, and name sh -c true as the program.
  std::vector<std::string> bare = {"/usr/bin/bwrap"};
  bare.insert(bare.end(), policy.args.begin(), policy.args.end());
  bare.insert(bare.end(), {"--remount-ro",
                           "/",
                           "--chdir",
                           work,
                           "--setenv",
                           "PATH",
                           std::string(command::SANDBOX_PATH),
                           "--setenv",
                           "HOME",
                           temporary,
                           "--setenv",
                           "TMPDIR",
                           temporary + "/",
                           "--setenv",
                           "LANG",
                           "C.UTF-8",
                           "--setenv",
                           "TERM",
                           "dumb",
                           "/bin/sh",
                           "-c",
                           "true"});

  // Five untimed warm-up calls, then 41 rounds; an odd count makes the median the exact middle,
  // index 20.
  std::vector<double> ours, ungrouped, bwrap, sh;
  for (int i = 0; i < 5; ++i) app.call("local_command", call);
  for (int i = 0; i < 41; ++i) {
    auto start = Clock::now();
    app.call("local_command", call);
    ours.push_back(ms_since(start));
    // The same without a control group for the run (the limits inside the sandbox instead).
    command::use_control_groups(false);
    start = Clock::now();
    app.call("local_command", call);
    ungrouped.push_back(ms_since(start));
    command::use_control_groups(true);
    start = Clock::now();
    // A fresh copy of the policy's descriptors gets the filter file mapped to FILTER_FD each
    // round, so opening the filter is counted in the bwrap figure.
    auto fds = policy.fds;
    Fd filter = command::filter_file().value();
    fds.emplace_back(command::FILTER_FD, filter.get());
    run_program(bare, fds);
    bwrap.push_back(ms_since(start));
    start = Clock::now();
    run_program({"/bin/sh", "-c", "true"});
    sh.push_back(ms_since(start));
  }
  // The overhead is the difference of medians; 30.0 ms against a bare 24.0 ms prints 6.0 ms.
  const double a = median(ours), b = median(bwrap);
  std::printf("local_command \"true\" in process: %.1f ms (goal <= 35)\n", a);
  std::printf("bare bwrap, same policy: %.1f ms; ours above it: %.1f ms (goal <= 10)\n", b, a - b);
  std::printf("ours without a control group: %.1f ms (%.1f ms above bare bwrap)\n", median(ungrouped),
              median(ungrouped) - b);
  std::printf("bare fork/exec of sh: %.2f ms\n", median(sh));
  made->reset();
}

// 20,000 files of 1 GiB in all, in one folder: exactly the entry limit of an undo copy.
void make_tree(const std::string& folder) {
  // 2^30 / 20,000 truncates to 53,687 bytes a file, so the tree holds 1,073,740,000 bytes, just
  // under 1 GiB.
  constexpr std::size_t files = 20000, total = std::size_t{1} << 30;
  std::string block(total / files, 'w');
  fs::create_directories(folder);
  for (std::size_t i = 0; i < files; ++i) {
    // The first byte cycles through the alphabet (f27 starts with 'b'), so the files are not all
    // identical.
    block[0] = static_cast<char>('a' + i % 26);
    const int fd = ::open((folder + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failed open or short write aborts the whole run.
    if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
  }
}

// Undo copies of the tree at `base`/Work into `base`/snapshots beside `cp`, alternating, warm.
void copy_figures(const std::string& base, const std::string& volume, const std::string& cp_flags) {
  const auto work = base + "/Work";
  const auto snapshots = base + "/snapshots";
  make_tree(work);
  const std::vector<wexo_desktop::core::local_files::Root> roots = {{"g1", "Work", work, true}};
  Fd folder = framework::sys::open(work, O_RDONLY | O_DIRECTORY).value();
  // One unmeasured cp run, then its output is removed, so the timed rounds start warm.
  const auto cp = "cp -a " + cp_flags + " '" + work + "' '" + base + "/cp'";
  shell(cp);
  command::remove_tree(base + "/cp");
  std::vector<double> ours, theirs;
  std::string kind;
  // Five rounds alternate our copy and cp so both see a similar cache; the median is index 2, and
  // a failure of either returns before any figure is printed.
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto copy = command::make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt);
    ours.push_back(ms_since(start));
    if (!copy) {
      std::printf("%s: the undo copy failed: %s\n", volume.c_str(), copy.error().message.c_str());
      return;
    }
    // The snapshot is removed each round so the next copy starts from an empty snapshots folder.
    command::remove_tree(snapshots);
    start = Clock::now();
    if (shell(cp) != 0) {
      std::printf("%s: %s failed\n", volume.c_str(), cp.c_str());
      return;
    }
    theirs.push_back(ms_since(start));
    command::remove_tree(base + "/cp");
  }
  const double a = median(ours), b = median(theirs);
  // A ratio below 1.0 means our copy is faster (900 ms against 1,000 ms prints 0.90); the flags
  // get a leading space only when there are any.
  std::printf("%s: undo copy of 20,000 files / 1 GiB %.0f ms, cp -a%s%s %.0f ms: %.2f times (goal <= 1.0)\n",
              volume.c_str(), a, cp_flags.empty() ? "" : " ", cp_flags.c_str(), b, a / b);

  // The comparison of the unchanged tree with its copy.
  auto copy = command::make_undo_copy(roots, 0, work, folder.get(), snapshots, std::nullopt);
  if (!copy) return;
  Fd tree = framework::sys::open(copy->folder + "/tree", O_RDONLY | O_DIRECTORY).value();
  std::vector<double> diffs;
  // Eleven comparisons with a fresh change list each; any entry or an incomplete list is reported,
  // but timing goes on, and the median is index 5.
  for (int i = 0; i < 11; ++i) {
    command::ChangeList list;
    const auto start = Clock::now();
    command::diff(tree.get(), folder.get(), list);
    diffs.push_back(ms_since(start));
    if (!list.entries.empty() || list.incomplete)
      std::printf("%s: the unchanged tree differs\n", volume.c_str());
  }
  std::printf("%s: comparing the unchanged tree: %.1f ms (goal <= 100)\n", volume.c_str(), median(diffs));
  command::remove_tree(snapshots);
}

void xfs_figures(const std::string& scratch) {
  // Writing to /dev/loop-control and mounting both need root.
  if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) {
    std::printf("xfs: not measured (needs root and loop devices)\n");
    return;
  }
  // The mount goes into a private namespace with / made recursively private, so the loop mount
  // does not propagate out of this process's namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("xfs: not measured (no mount namespace)\n");
    return;
  }
  const auto image = scratch + "/xfs.img", at = scratch + "/xfs";
  fs::create_directories(at);
  // A sparse 4 GiB image with reflinks enabled; the && chain makes any failing step give a nonzero
  // status.
  if (shell("truncate -s 4G '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image + "' && mount -o loop '" +
            image + "' '" + at + "'") != 0) {
    std::printf("xfs: not measured (mkfs.xfs or the loop mount failed)\n");
    return;
  }
  // With the mount point as base, Work, snapshots and the cp target all live on the XFS image; the
  // detached unmount lets it go even if still busy.
  copy_figures(at, "xfs image", "--reflink=always");
  ::umount2(at.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  // Unknown part names are ignored and repeated ones run again.
  if (parts.empty()) parts = {"sandbox", "copy", "xfs"};
  const auto scratch = make_temp(fs::temp_directory_path().string(), "wexo-bench-command");
  // Pointing every XDG folder into scratch keeps the app's data, config, cache and state out of
  // the user's own folders.
  for (const char* xdg : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const auto dir = scratch + "/" + xdg;
    fs::create_directories(dir);
    ::setenv(xdg, dir.c_str(), 1);
  }
  for (const auto& part : parts) {
    if (part == "sandbox") sandbox_figures(scratch);
    // The copy figures get their own subfolder of scratch, while xfs_figures works in scratch
    // directly.
    if (part == "copy") copy_figures(make_temp(scratch, "copy"), "temporary folder's volume", "");
    if (part == "xfs") xfs_figures(scratch);
  }
  // Everything the parts made under scratch, including the source trees, is removed here.
  command::remove_tree(scratch);
  return 0;
}
