// Normalization throughput on file names: plain ASCII names, which take the
// table walk for ASCII only, and accented names, which hit the decomposition
// tables and the reordering.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "unicode.h"

namespace {

std::vector<std::string> asciiNames() {
  std::vector<std::string> v;
  const char* stems[] = {"README",           "Makefile", "report-2024-final", "IMG_4031", "notes",
                         "Quarterly Budget", "index",    "backup.tar"};
  const char* exts[] = {".txt", ".md", ".JPG", ".cpp", ".pdf", ".gz", "", ".odt"};
  // The stem changes at each step and the extension every 8, so the 64 pairs come round in turn,
  // and the number keeps the names distinct: i = 9 gives "Makefile_9.md".
  for (int i = 0; i < 1000; i++)
    v.push_back(std::string(stems[i % 8]) + "_" + std::to_string(i) + exts[(i / 8) % 8]);
  return v;
}

// Each stem holds at least one character outside ASCII, so no name is plain ASCII throughout.
std::vector<std::string> accentedNames() {
  std::vector<std::string> v;
  const char* stems[] = {"Résumé",       "Ångström données", "Crème brûlée", "Škoda Octávia",
                         "Łódź zdjęcia", "Ελληνικά Έγγραφα", "Привет Мир",   "Über Straße"};
  const char* exts[] = {".txt", ".md", ".JPG", ".cpp", ".pdf", ".gz", "", ".odt"};
  for (int i = 0; i < 1000; i++)
    v.push_back(std::string(stems[i % 8]) + " " + std::to_string(i) + exts[(i / 8) % 8]);
  return v;
}

void run(benchmark::State& state, const std::vector<std::string>& names) {
  std::size_t bytes = 0;
  // Sizes are in UTF-8 bytes, where an accented letter such as é takes two or more, so the two
  // throughputs compare bytes and not characters.
  for (const auto& n : names) bytes += n.size();
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(Unicode::normalize(n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NormalizeAsciiNames(benchmark::State& state) {
  // The list is built before run is entered, hence outside the timed loop, and lives until run
  // returns.
  run(state, asciiNames());
}
void BM_NormalizeAccentedNames(benchmark::State& state) {
  run(state, accentedNames());
}

BENCHMARK(BM_NormalizeAsciiNames);
BENCHMARK(BM_NormalizeAccentedNames);

}  // namespace

BENCHMARK_MAIN();
