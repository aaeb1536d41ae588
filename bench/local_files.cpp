// Shared folders: counting the files of a folder of 50,000 files (warm), and resolving paths inside shared
// folders (100,000 per run, over a mix of the three path forms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/local_files/folders.h"
#include "core/local_files/paths.h"

namespace {

namespace fs = std::filesystem;
namespace lf = wexo_desktop::core::local_files;

// One set of folders and paths shared by both benchmarks.
struct Fixture {
  std::string root;
  std::string counted;  // 50,000 files: exactly the entry limit, so the count runs to the end
  std::vector<lf::Root> roots;
  std::vector<std::string> paths;  // 1,000 texts naming existing files
};

Fixture& fixture() {
  // Built once, on the first call, which each benchmark makes before its timed loop; main calls it
  // again only to find the folder to remove.
  static Fixture f = [] {
    Fixture x;
    std::string pattern = (fs::temp_directory_path() / "wexo-bench-lf.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    x.root = fs::canonical(pattern).string();
    x.counted = x.root + "/Big";
    fs::create_directories(x.counted);
    // Each temporary ofstream creates an empty file and closes it at once.
    for (int i = 0; i < 50000; ++i) std::ofstream(x.counted + "/file-" + std::to_string(i) + ".txt");
    // Three shared roots, each with 10 subfolders of 10 files.
    for (const char* name : {"Projects", "Notes", "Clients"}) {
      const auto base = x.root + "/home/" + name;
      for (int d = 0; d < 10; ++d) {
        const auto folder = base + "/sub" + std::to_string(d) + "/deeper";
        fs::create_directories(folder);
        for (int i = 0; i < 10; ++i) std::ofstream(folder + "/f" + std::to_string(i) + ".md");
      }
      x.roots.push_back({std::string("g") + name, name, base, true});
    }
    for (int n = 0; n < 1000; ++n) {
      const auto& root = x.roots[static_cast<std::size_t>(n % 3)];
      const auto rel = "/sub" + std::to_string(n / 3 % 10) + "/deeper/f" + std::to_string(n % 10) + ".md";
      // Root index is n % 3, subfolder n / 3 % 10 and file n % 10; n = 7 gives Notes, sub2, f7.md,
      // and odd n uses the root's name ("Notes/sub2/deeper/f7.md") while even n uses the absolute
      // path.
      x.paths.push_back(n % 2 ? root.name + rel : root.path + rel);
    }
    return x;
  }();
  return f;
}

void BM_CountFiles(benchmark::State& state) {
  auto& f = fixture();
  // One untimed count with a generous deadline warms the caches before the measured ones.
  lf::count_files(f.counted, lf::COUNT_LIMIT, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::uint64_t files = 0;
  for (auto _ : state) {
    // Each timed count gets COUNT_BUDGET as deadline; stopping early marks the benchmark as
    // failed.
    auto count =
        lf::count_files(f.counted, lf::COUNT_LIMIT, std::chrono::steady_clock::now() + lf::COUNT_BUDGET);
    if (count.cut_short) state.SkipWithError("the count stopped before the end");
    files += count.files;
  }
  // kIsRate divides the total by elapsed time, giving files per second.
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountFiles)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ResolveExisting(benchmark::State& state) {
  auto& f = fixture();
  std::size_t resolved = 0;
  for (auto _ : state) {
    // 1,000 paths per iteration over 100 iterations resolve 100,000 paths a run; DoNotOptimize
    // keeps each result from being discarded.
    for (const auto& text : f.paths) {
      auto r = lf::paths::resolve_existing(f.roots, text);
      if (!r) state.SkipWithError("a path did not resolve");
      benchmark::DoNotOptimize(r);
      ++resolved;
    }
  }
  state.counters["paths_per_second"] =
      benchmark::Counter(static_cast<double>(resolved), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResolveExisting)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(fixture().root, ec);
  return 0;
}
