#include "core/local_files/command/bounds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace wexo_desktop::core::local_files::command {
namespace {

std::mutex BOUNDS_MUTEX;
RunBounds BOUNDS;
std::atomic<bool> GROUPS_ALLOWED{true};
std::atomic<unsigned> NEXT_GROUP{0};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find(separator, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `value` to a control file in one write, as the kernel reads it.
bool write_file(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do n = ::write(fd, value.data(), value.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(value.size());
}

// A mounted cgroup hierarchy: where it is mounted, the part of the hierarchy mounted there, its
// controllers (v1) and whether it is the unified (v2) one.
struct Hierarchy {
  std::string mount_point, root;
  std::vector<std::string> controllers;
  bool unified = false;
};

std::vector<Hierarchy> hierarchies() {
  std::vector<Hierarchy> out;
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const auto fields = split(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 3 >= fields.size()) continue;
    const auto& type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    Hierarchy h;
    h.root = fields[3];
    h.mount_point = fields[4];
    h.unified = type == "cgroup2";
    if (!h.unified) h.controllers = split(fields[dash + 3], ',');
    out.push_back(std::move(h));
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& x : list)
    if (x == item) return true;
  return false;
}

// The folder of this process's group in a hierarchy, from its path there (/proc/self/cgroup).
std::optional<std::string> folder_in(const Hierarchy& h, const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string rest = path;
  if (h.root != "/") {
    if (path != h.root && !path.starts_with(h.root + "/")) return std::nullopt;
    rest = path.substr(h.root.size());
  }
  if (rest == "/") rest.clear();
  return h.mount_point + rest;
}

std::string group_name() {
  return "wexo-run-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT_GROUP++);
}

// Kills every process in the group folder until none is left, then removes it (the kernel lets a group
// go only once its processes are gone).
void remove_group(const std::string& folder) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY || std::chrono::steady_clock::now() > give_up) return;
    if (!write_file(folder + "/cgroup.kill", "1")) {
      std::istringstream pids(read_file(folder + "/cgroup.procs"));
      for (long pid; pids >> pid;)
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A group in the unified hierarchy, where this process's group hands the pids and memory controllers
// on to the groups below it.
std::optional<std::vector<std::string>> unified_group(const Hierarchy& h, const std::string& path,
                                                      const RunBounds& bounds) {
  const auto parent = folder_in(h, path);
  if (!parent) return std::nullopt;
  const auto enabled = read_file(*parent + "/cgroup.subtree_control");
  std::istringstream words(enabled);
  std::vector<std::string> controllers;
  for (std::string w; words >> w;) controllers.push_back(w);
  if (!has(controllers, "pids") || !has(controllers, "memory")) return std::nullopt;
  const auto folder = *parent + "/" + group_name();
  if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
  if (!write_file(folder + "/pids.max", std::to_string(bounds.processes)) ||
      !write_file(folder + "/memory.max", std::to_string(bounds.memory_bytes))) {
    remove_group(folder);
    return std::nullopt;
  }
  // Without swap room, memory past the bound is not moved out to disk.
  static_cast<void>(write_file(folder + "/memory.swap.max", "0"));
  return std::vector<std::string>{folder};
}

// Groups in the v1 pids and memory hierarchies.
std::optional<std::vector<std::string>> split_groups(
    const std::vector<Hierarchy>& all, const std::vector<std::pair<std::string, std::string>>& paths,
    const RunBounds& bounds) {
  std::vector<std::string> made;
  auto undo = [&] {
    for (const auto& folder : made) remove_group(folder);
    return std::nullopt;
  };
  const auto name = group_name();
  for (const std::string_view controller : {"pids", "memory"}) {
    std::optional<std::string> parent;
    for (const auto& h : all) {
      if (h.unified || !has(h.controllers, controller)) continue;
      for (const auto& [controllers, path] : paths)
        if (has(split(controllers, ','), controller)) parent = folder_in(h, path);
      if (parent) break;
    }
    if (!parent) return undo();
    const auto folder = *parent + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0) return undo();
    made.push_back(folder);
    const bool set = controller == "pids"
                         ? write_file(folder + "/pids.max", std::to_string(bounds.processes))
                         : write_file(folder + "/memory.limit_in_bytes", std::to_string(bounds.memory_bytes));
    if (!set) return undo();
    if (controller == "memory")
      static_cast<void>(
          write_file(folder + "/memory.memsw.limit_in_bytes", std::to_string(bounds.memory_bytes)));
  }
  return made;
}

}  // namespace

RunBounds run_bounds() {
  std::lock_guard lock(BOUNDS_MUTEX);
  return BOUNDS;
}

void use_run_bounds(RunBounds bounds) {
  std::lock_guard lock(BOUNDS_MUTEX);
  BOUNDS = bounds;
}

void use_control_groups(bool allowed) {
  GROUPS_ALLOWED = allowed;
}

std::optional<RunGroup> RunGroup::make(const RunBounds& bounds) {
  if (!GROUPS_ALLOWED) return std::nullopt;
  // Lines of /proc/self/cgroup: id:controllers:path ("0::path" for the unified hierarchy).
  std::vector<std::pair<std::string, std::string>> paths;
  std::optional<std::string> unified_path;
  std::istringstream lines(read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    auto controllers = line.substr(first + 1, second - first - 1);
    auto path = line.substr(second + 1);
    if (line.starts_with("0::"))
      unified_path = path;
    else
      paths.emplace_back(std::move(controllers), std::move(path));
  }
  const auto all = hierarchies();
  if (unified_path)
    for (const auto& h : all)
      if (h.unified)
        if (auto made = unified_group(h, *unified_path, bounds)) return RunGroup(std::move(*made));
  if (auto made = split_groups(all, paths, bounds)) return RunGroup(std::move(*made));
  return std::nullopt;
}

RunGroup::~RunGroup() {
  for (const auto& folder : folders_) remove_group(folder);
}

bool RunGroup::add(pid_t pid) const {
  for (const auto& folder : folders_)
    if (!write_file(folder + "/cgroup.procs", std::to_string(pid))) return false;
  return true;
}

}  // namespace wexo_desktop::core::local_files::command
