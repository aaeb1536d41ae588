// Undo over a large record, warm medians:
//   read    read_manifest of a record of 20,000 and of 100,000 changes, and their ratio (linear: about 5);
//   undo    undo_command over the record of 100,000 changes, through its checks of every item, to its
//           refusal naming the items that changed since (they are missing now; nothing is trashed).
// Usage: undo_bench [read]  (read: the reading figures alone). Prints one line per figure.
#include <fcntl.h>
#include <unistd.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/local_files/command/command.h"
#include "core/local_files/command/tree.h"
#include "core/local_files/command/undo.h"

namespace {

namespace fs = std::filesystem;
namespace command = wexo_desktop::core::local_files::command;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The calling thread's processor time in milliseconds: what the work costs, however busy the machine.
double cpu_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A finished record of `count` changes, a third of each kind, spread over 100 folders.
command::Manifest record(std::size_t count, const std::string& id, const std::string& cwd) {
  command::Manifest m;
  m.id = id;
  m.created = command::now_ms();
  m.cwd = cwd;
  m.root = "g1";
  m.finished = true;
  for (std::size_t i = 0; i < count; ++i) {
    command::Recorded change;
    change.path = "folder-" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".txt";
    change.kind = static_cast<command::Change>(i % 3);
    if (change.kind != command::Change::Removed)
      change.after = command::Stamp{command::Item::File, 1000 + i, 1700000000000000000 + i, std::nullopt};
    m.changes.push_back(std::move(change));
  }
  return m;
}

// Refuses every item: the bench never reaches the Trash.
class NoTrash final : public wexo_desktop::core::local_files::ops::Trasher {
 public:
  wexo_desktop::ReplyResult<std::string> trash(const wexo_desktop::core::local_files::ops::TrashItem&) override {
    return framework::fail(wexo_desktop::ErrorReply{"trash_failed", "not in the bench"});
  }
  wexo_desktop::ReplyResult<void> put_back(const std::string&, int, std::string_view) override {
    return framework::fail(wexo_desktop::ErrorReply{"trash_failed", "not in the bench"});
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool read_only = argc > 1 && std::string(argv[1]) == "read";
  std::string scratch = (fs::temp_directory_path() / "wexo-bench-undo.XXXXXX").string();
  if (!::mkdtemp(scratch.data())) return 1;
  scratch = fs::canonical(scratch).string();
  const auto work = scratch + "/Work";
  const auto snapshots = scratch + "/snapshots";
  for (int i = 0; i < 100; ++i) fs::create_directories(work + "/folder-" + std::to_string(i));

  double read_small = 0, read_large = 0, cpu_small = 0, cpu_large = 0;
  const std::string large_id(32, 'b');
  for (const auto& [count, id] : {std::pair<std::size_t, std::string>{20000, std::string(32, 'a')},
                                  std::pair<std::size_t, std::string>{100000, large_id}}) {
    const auto copy = snapshots + "/" + id;
    for (int i = 0; i < 100; ++i) fs::create_directories(copy + "/tree/folder-" + std::to_string(i));
    // The copy holds what was changed or removed, so that an undo checks every item.
    if (count == 100000 && !read_only) {
      for (std::size_t i = 0; i < count; ++i) {
        if (i % 3 == 0) continue;
        const auto path =
            copy + "/tree/folder-" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".txt";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        ::close(fd);
      }
    }
    if (!command::write_manifest(copy, record(count, id, work))) {
      std::printf("the record of %zu changes could not be written\n", count);
      return 1;
    }
    std::vector<double> times, cpu;
    for (int i = 0; i < 7; ++i) {
      const auto start = Clock::now();
      const auto cpu_start = cpu_ms();
      auto read = command::read_manifest(copy);
      times.push_back(ms_since(start));
      cpu.push_back(cpu_ms() - cpu_start);
      if (!read || read->changes.size() != count) {
        std::printf("the record of %zu changes did not read back\n", count);
        return 1;
      }
    }
    (count == 100000 ? read_large : read_small) = median(times);
    (count == 100000 ? cpu_large : cpu_small) = median(cpu);
  }
  std::printf("reading a record of 20,000 changes: %.1f ms (processor %.1f ms)\n", read_small, cpu_small);
  std::printf(
      "reading a record of 100,000 changes: %.1f ms (processor %.1f ms; goal <= 300), %.1f times the 20,000 "
      "one\n",
      read_large, cpu_large, cpu_small > 0 ? cpu_large / cpu_small : 0.0);

  if (read_only) {
    command::remove_tree(scratch);
    return 0;
  }
  const std::vector<wexo_desktop::core::local_files::Root> roots = {{"g1", "Work", work, true}};
  NoTrash trash;
  std::vector<double> undos;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto undone =
        command::undo_command(roots, command::UndoRequest{large_id, false}, snapshots, std::nullopt, trash);
    undos.push_back(ms_since(start));
    if (undone || undone.error().code != "changed_since") {
      std::printf("undo: unexpected answer %s\n", undone ? "success" : undone.error().code.c_str());
      return 1;
    }
  }
  std::printf("undo over the record of 100,000 changes, every item checked, to its refusal: %.1f ms\n",
              median(undos));
  command::remove_tree(scratch);
  return 0;
}
