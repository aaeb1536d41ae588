// What the window benchmarks share, so that the shell and the bare WebKitGTK peer are timed alike: the
// start stamp taken at the exec, the memory figures, and the page-side scripts that time the calls.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "wexo_version.h"

namespace window_figures {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kExecStamp = "SHELL_WINDOW_EXEC_NS";

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The first image notes the clock and execs itself, so the start can be timed from an exec. Returns that
// stamp in the second image; ends the process when the exec fails.
inline long long exec_stamp(char** argv) {
  if (const char* stamp = std::getenv(kExecStamp)) return std::atoll(stamp);
  setenv(kExecStamp, std::to_string(now_ns()).c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("exec");
  std::exit(1);
}

inline double ms_since(long long stamp_ns) {
  return static_cast<double>(now_ns() - stamp_ns) / 1e6;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

// Resident and proportional set sizes of one process.
inline Memory memory_of(const std::string& pid) {
  Memory m;
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Rss:")) m.rss_kib = std::stol(line.substr(4));
    if (line.starts_with("Pss:")) m.pss_kib = std::stol(line.substr(4));
  }
  return m;
}

// This process and its children (WebKit's web and network processes), added up.
inline Memory memory_with_children() {
  Memory total = memory_of("self");
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  while (proc) {
    dirent* entry = readdir(proc);
    if (!entry) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string state, parent;
    std::istringstream fields(text.substr(close + 1));
    fields >> state >> parent;
    if (parent != self) continue;
    const Memory child = memory_of(pid);
    total.rss_kib += child.rss_kib;
    total.pss_kib += child.pss_kib;
  }
  if (proc) closedir(proc);
  return total;
}

// The memory members of the JSON line: the UI process alone, and with WebKit's processes.
inline std::string memory_json() {
  const Memory ui = memory_of("self");
  const Memory all = memory_with_children();
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  char text[200];
  std::snprintf(
      text, sizeof text,
      "\"idle_rss_mib\":%.1f,\"idle_pss_mib\":%.1f,\"idle_all_rss_mib\":%.1f,\"idle_all_pss_mib\":%.1f",
      mib(ui.rss_kib), mib(ui.pss_kib), mib(all.rss_kib), mib(all.pss_kib));
  return text;
}

// Page script: whether the client shows the version it asked for.
inline constexpr const char* kShowsVersion =
    "const v = document.getElementById('version');"
    " return !!v && v.textContent.includes('" WEXO_VERSION "');";

// Page script: small-call round trips. The page's clock is coarse (1 ms), so it times batches of 20 calls
// and takes each batch's mean.
inline constexpr const char* kRoundTrips = R"(
    const times = [];
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      for (let k = 0; k < 20; k++) await window.__ipc.invoke('window_zoom');
      times.push((performance.now() - t) / 20);
    }
    times.sort((a, b) => a - b);
    return {median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)]};
  )";

// Page script: the rate of a 25 MiB raw reply, the median of 7.
inline constexpr const char* kRawReply = R"(
    const size = 25 * 1024 * 1024, rates = [];
    for (let i = 0; i < 7; i++) {
      const t = performance.now();
      const buf = await window.__ipc.invoke('test_raw_reply', {request: size});
      const ms = performance.now() - t;
      if ((buf.byteLength ?? buf.length) !== size) throw new Error('short reply');
      rates.push(size / 1048576 / (ms / 1000));
    }
    rates.sort((a, b) => a - b);
    return rates[rates.length >> 1];
  )";

}  // namespace window_figures
