// Read-only folders by identity: the checks a file request makes when a writable shared folder holds a
// read-only one (a change's walk up, and the look for the read-only folder below a folder that is moved),
// and the search below a folder of 20,000 folders for a read-only folder gone from its known places (the
// whole tree is searched: the worst case).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/local_files/bookmark.h"
#include "core/local_files/read_only.h"

namespace {

namespace fs = std::filesystem;
namespace lf = wexo_desktop::core::local_files;

constexpr int kFolders = 20000;  // 200 folders of 100 folders each, one file in each

struct Fixture {
  std::string root;
  std::vector<lf::Root> roots;  // "Work" writable, "Work/a/ro" read-only
  lf::ReadOnlyShare gone;       // recorded at "Work/gone/ro", now outside "Work/tree"
  framework::sys::Fd tree;
};

lf::FolderId id_of(const std::string& path) {
  auto fd = framework::sys::open(path, O_PATH | O_DIRECTORY);
  if (!fd) std::abort();
  auto id = lf::folder_id(fd->get());
  if (!id) std::abort();
  return *id;
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    std::string pattern = (fs::temp_directory_path() / "wexo-bench-ro.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    x.root = fs::canonical(pattern).string();
    const auto work = x.root + "/Work";
    fs::create_directories(work + "/a/ro");
    fs::create_directories(work + "/p/q/r/s");
    for (int i = 0; i < kFolders / 100; ++i)
      for (int j = 0; j < 100; ++j) {
        const auto folder = work + "/tree/d" + std::to_string(i) + "/e" + std::to_string(j);
        fs::create_directories(folder);
        std::ofstream(folder + "/f.txt") << "x";
      }
    fs::create_directories(x.root + "/elsewhere");
    x.roots.push_back({"g1", "Work", work, true, id_of(work)});
    x.roots.push_back({"g2", "ro", work + "/a/ro", false, id_of(work + "/a/ro")});
    x.gone = {id_of(x.root + "/elsewhere"), "gone", work + "/gone/ro"};
    auto tree = framework::sys::open(work + "/tree", O_PATH | O_DIRECTORY);
    if (!tree) std::abort();
    x.tree = std::move(*tree);
    return x;
  }();
  // The folders go when the program ends.
  static const struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{f.root};
  return f;
}

void BM_ChangeChecked(benchmark::State& state) {
  auto& f = fixture();
  const lf::ReadOnlySet set(f.roots, {});
  for (auto _ : state) {
    auto ok = set.may_change("Work/p/q/r/s/new.txt");
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ChangeChecked);

void BM_MoveChecked(benchmark::State& state) {
  auto& f = fixture();
  const lf::ReadOnlySet set(f.roots, {});
  for (auto _ : state) {
    auto ok = set.may_take_away("Work/p");
    if (!ok) state.SkipWithError("refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MoveChecked);

void BM_SearchTree(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto where = lf::find_read_only(f.gone, f.tree.get(), lf::Search::Below);
    if (where.kind != lf::Whereabouts::Kind::Absent) state.SkipWithError("not searched to the end");
  }
}
BENCHMARK(BM_SearchTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
