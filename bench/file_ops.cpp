// File operations in a shared folder, timed in process: search, trash and restore, write with "replace",
// list. scripts/bench.d/file_ops.sh builds the folders, runs this under taskset beside the tools it is
// compared with, and prints both. Each command prints one JSON line of milliseconds (median of the runs,
// after one warm-up run).
//
//   file_ops search <folder> <name or -> <content or -> <runs>   (also the display paths of the hits)
//   file_ops trash <folder> <item> <runs>       (XDG_DATA_HOME on the folder's volume)
//   file_ops write <folder> <file> <runs>       (5 MiB over an existing file, with "replace")
//   file_ops list <folder> <item> <runs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/local_files/linux/trash.h"
#include "core/local_files/ops.h"
#include "core/local_files/search.h"

namespace {

namespace lf = wexo_desktop::core::local_files;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "file_ops: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(wexo_desktop::ReplyResult<T> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().code + " " + result.error().message);
  return std::move(*result);
}

std::optional<std::string> arg(const char* text) {
  if (std::string_view(text) == "-") return std::nullopt;
  return std::string(text);
}

int search(const std::vector<lf::Root>& roots, const char* name, const char* content, int runs) {
  std::vector<double> times;
  lf::ops::SearchResult last;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    last = must(lf::ops::search(roots, "Bench", arg(name), arg(content), lf::ops::MAX_HITS), "search");
    const auto reply = lf::ops::to_json(last).dump();
    if (i > 0) times.push_back(ms_since(start));
  }
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& hit : last.hits) paths.push_back(hit.entry.path);
  std::printf("{\"ms\":%.3f,\"hits\":%zu,\"capped\":%s,\"paths\":%s}\n", median(times), last.hits.size(),
              last.capped ? "true" : "false", paths.dump().c_str());
  return 0;
}

int trash(const std::vector<lf::Root>& roots, const std::string& item, int runs) {
  lf::linux::Trash bin;
  std::vector<double> out, back;
  const char* home = std::getenv("HOME");
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    const auto trashed = must(lf::ops::trash(roots, "Bench/" + item, false, bin), "trash");
    const double t = ms_since(start);
    start = Clock::now();
    must(lf::ops::restore(roots, *trashed.trashed, "Bench/" + item, home ? home : ""), "restore");
    const double r = ms_since(start);
    if (i > 0) {
      out.push_back(t);
      back.push_back(r);
    }
  }
  std::printf("{\"trash_ms\":%.3f,\"restore_ms\":%.3f}\n", median(out), median(back));
  return 0;
}

int write(const std::vector<lf::Root>& roots, const std::string& file, int runs) {
  lf::linux::Trash bin;
  std::string content(lf::ops::MAX_WRITE_BYTES, 'x');
  for (std::size_t i = 0; i < content.size(); i += 64) content[i] = '\n';
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    const auto written = must(lf::ops::write(roots, "Bench/" + file, content, true, bin), "write");
    if (i > 0) times.push_back(ms_since(start));
    // The replaced file leaves the Trash again, untimed.
    const fs::path replaced = *written.replaced;
    fs::remove(replaced);
    fs::remove(replaced.parent_path().parent_path() / "info" / (replaced.filename().string() + ".trashinfo"));
  }
  std::printf("{\"ms\":%.3f}\n", median(times));
  return 0;
}

int list(const std::vector<lf::Root>& roots, const std::string& item, int runs) {
  std::vector<double> times;
  std::size_t entries = 0;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    const auto listed = must(lf::ops::list(roots, "Bench/" + item, false), "list");
    const auto reply = lf::ops::to_json(listed).dump();
    if (i > 0) times.push_back(ms_since(start));
    entries = listed.entries.size() + listed.more;
  }
  std::printf("{\"ms\":%.3f,\"entries\":%zu}\n", median(times), entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) fail("usage: file_ops search|trash|write|list <folder> ... <runs>");
  const std::string what = argv[1];
  const std::vector<lf::Root> roots{{"g", "Bench", fs::canonical(argv[2]).string(), true}};
  const int runs = std::atoi(argv[argc - 1]);
  if (what == "search" && argc == 6) return search(roots, argv[3], argv[4], runs);
  if (what == "trash") return trash(roots, argv[3], runs);
  if (what == "write") return write(roots, argv[3], runs);
  if (what == "list") return list(roots, argv[3], runs);
  fail("unknown command " + what);
}
