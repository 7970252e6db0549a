// The file-watcher helper under a burst of new files: how long after the
// last write the program holds the complete list of changed paths.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "fspath.h"
#include "fswatch.h"
#include "lwt/lwt_unix.h"
#include "path.h"
#include "startup.h"
#include "system/system.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

// Text and number; GCC 12 misreports literal + string at -O3.
std::string labelled(const char* text, long n) {
  std::string s(text);
  s += std::to_string(n);
  return s;
}

Path::local lp(const std::string& s) {
  return Path::forceLocal(Path::fromString(s));
}

// 10,000 files, each created and written once, in 100 directories watched
// beforehand. The time is from the last file's close to the end of the
// collection that completes the list.
void BM_TenThousandNewFilesReported(benchmark::State& state) {
  Startup::initAll();
  System::putenv("PATH", PARIVO_BINARY_DIR);
  std::random_device rd;
  fs::path root =
      fs::temp_directory_path() / labelled("parivo-fswatch-bench-", static_cast<long>(rd()));
  std::size_t reported = 0, wholeRoot = 0, collections = 0;
  for (auto _ : state) {
    fs::remove_all(root);
    for (int d = 0; d < kDirs; d++) fs::create_directories(root / std::to_string(d));
    Fswatch::Testing::disconnect();
    if (!Fswatch::start("bench")) {
      state.SkipWithError("parivo-fsmonitor not found");
      break;
    }
    Fswatch::startScanning("bench", Fspath::canonize(root.string()), lp(""));
    Fswatch::scanDirectory(lp(""));
    for (int d = 0; d < kDirs; d++) Fswatch::scanDirectory(lp(std::to_string(d)));
    Fswatch::stopScanning();

    for (int d = 0; d < kDirs; d++)
      for (int f = 0; f < kFilesPerDir; f++)
        std::ofstream(root / std::to_string(d) / labelled("f", f)) << "data";
    auto t0 = std::chrono::steady_clock::now();
    std::set<std::string> seen;
    bool whole = false;
    while (seen.size() < static_cast<std::size_t>(kDirs * kFilesPerDir) && !whole) {
      Lwt_unix::run(Fswatch::wait("bench"));
      for (const auto& p : Fswatch::getChanges("bench")) {
        whole = whole || p.str().empty();
        seen.insert(p.str());
      }
      collections++;
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    reported += seen.size();
    if (whole) wholeRoot++;
  }
  Fswatch::Testing::disconnect();
  fs::remove_all(root);
  state.counters["paths_reported"] =
      benchmark::Counter(static_cast<double>(reported), benchmark::Counter::kAvgIterations);
  state.counters["whole_root_reports"] = static_cast<double>(wholeRoot);
  state.counters["collections"] =
      benchmark::Counter(static_cast<double>(collections), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TenThousandNewFilesReported)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
