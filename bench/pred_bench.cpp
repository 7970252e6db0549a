// How many paths per second an ignore predicate of 50 typical patterns
// answers, through the predicate itself (case-mode normalization of the
// path, the recompilation check, the match). "Warm" reuses the compiled
// predicate; "Cold" hands it a new list each round, so every round compiles
// it again and builds its automaton while matching.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pred.h"
#include "startup.h"

namespace {

// Clauses of four kinds, Name, Path, BelowPath and Regex, go in as one list, so each test asks all
// of them at once. Some can match the paths generated below, such as `Name *.o`; others, such as
// `Name *.crdownload`, can't, because no generated name ends that way. The timing thus covers both
// hits and misses.
const std::vector<std::string> kIgnore = {"Name *.o",
                                          "Name *.obj",
                                          "Name *.a",
                                          "Name *.so",
                                          "Name *.dylib",
                                          "Name *.pyc",
                                          "Name *.pyo",
                                          "Name *.class",
                                          "Name *.tmp",
                                          "Name *.temp",
                                          "Name *.bak",
                                          "Name *.swp",
                                          "Name *~",
                                          "Name .#*",
                                          "Name #*#",
                                          "Name .DS_Store",
                                          "Name Thumbs.db",
                                          "Name desktop.ini",
                                          "Name core",
                                          "Name .git",
                                          "Name .hg",
                                          "Name .svn",
                                          "Name CVS",
                                          "Name node_modules",
                                          "Name __pycache__",
                                          "Name .cache",
                                          "Name .Trash*",
                                          "Name *.{orig,rej}",
                                          "Name *.log",
                                          "Name .*.sw[a-p]",
                                          "Name *.lock",
                                          "Name .~lock.*#",
                                          "Name *.part",
                                          "Name *.crdownload",
                                          "Name .ipynb_checkpoints",
                                          "Name *.egg-info",
                                          "BelowPath build",
                                          "BelowPath dist",
                                          "BelowPath target",
                                          "BelowPath .idea",
                                          "BelowPath .vscode",
                                          "Path tmp/*",
                                          "Path var/cache/*",
                                          "Path Downloads/*.iso",
                                          "BelowPath Library/Caches",
                                          "Path */out",
                                          "Regex .*/[.]parivo[.].*[.]tmp",
                                          "Regex (.*/)?[0-9]+[.]core",
                                          "Name *.{aux,toc,out}",
                                          "BelowPath photos/[0-9][0-9][0-9][0-9]/thumbs"};

using BenchSupport::Rand;

// Several entries are there to meet a pattern: photos, 2019 and thumbs in a row satisfy `BelowPath
// photos/[0-9][0-9][0-9][0-9]/thumbs`. An index is drawn modulo the list's size, so adding or
// removing an entry changes nearly all the paths, and figures from before and after no longer
// compare.
const std::vector<std::string> kDirs = {
    "src",   "lib",      "include", "test",    "docs",  "build",    "tools",        "Documents",
    "Music", "Pictures", "photos",  "2019",    "2023",  "projects", "node_modules", ".git",
    "tmp",   "var",      "cache",   "Library", "notes", "archive",  "drafts",       "thumbs"};
// A stem is never a whole file name, since an extension follows it: "core" yields core.c or
// core17.c, not the bare name that `Name core` asks for.
const std::vector<std::string> kStems = {"main",   "index", "util",   "README", "Makefile",
                                         "report", "IMG_",  "notes",  "draft",  "song",
                                         "table",  "setup", "config", "x",      "core"};
// Seven of these 21 (o, pyc, tmp, log, bak, swp, aux) are covered by a Name pattern, so about a
// third of the files match by extension alone.
const std::vector<std::string> kExts = {"c",   "h",   "cpp", "o",    "py",  "pyc", "js",
                                        "md",  "txt", "jpg", "png",  "mp3", "pdf", "tmp",
                                        "log", "bak", "swp", "json", "tex", "aux", "docx"};

// Builds 100,000 relative paths from the default seed, so the list is the same in each run. Any
// draw added or removed here shifts all the later ones.
std::vector<std::string> paths() {
  Rand r;
  std::vector<std::string> out;
  out.reserve(100000);
  while (out.size() < 100000) {
    std::string p = r.pick(kDirs);
    // Counts the directories after the first, 0 to 5, so a file lies one to six levels deep.
    int depth = static_cast<int>(r.next() % 6);
    for (int i = 0; i < depth; ++i) p += "/" + r.pick(kDirs);
    p += "/" + r.pick(kStems);
    // About one stem in three gets a number from 0 to 999, as in main417. The second draw happens
    // only when the first is divisible by 3.
    if (r.next() % 3 == 0) p += Pprintf::sprintf("%d", static_cast<int>(r.next() % 1000));
    p += "." + r.pick(kExts);
    // Repeated paths are kept; the loop counts entries, not distinct ones.
    out.push_back(p);
  }
  return out;
}

// Built at the first call and kept until exit. The benchmarks call it ahead of their timed loops,
// so generating the paths is not measured.
const std::vector<std::string>& thePaths() {
  static const std::vector<std::string> p = paths();
  return p;
}

// One predicate serves both benchmarks in both modes, so each run interns its own list instead of
// relying on what an earlier run left.
const Pred::t& predicate() {
  static const Pred::t p = Pred::create({.name = "benchignore"});
  return p;
}

// mode 0 is byte-wise; mode 3 (Unicode, case-insensitive) normalizes every
// path before matching.
void setMode(int mode) {
  // Preferences outlive a benchmark: without the reset, BM_PredCold/0 would run with the settings
  // BM_PredWarm/3 loaded. Any mode other than 3 means the defaults.
  Prefs::resetToDefaults();
  if (mode == 3) Prefs::loadStrings({"someHostIsInsensitive = true", "unicodeEnc = true"});
}

void BM_PredWarm(benchmark::State& state) {
  Startup::initAll();
  setMode(static_cast<int>(state.range(0)));
  const auto& ps = thePaths();
  const Pred::t& pred = predicate();
  // Comes after setMode, so that the first test already compiles for the mode being measured.
  Pred::intern(pred, kIgnore);
  std::size_t hits = 0;
  // An untimed pass over the same paths pays for compiling and for building the automaton.
  for (auto& p : ps) hits += Pred::test(pred, p);
  for (auto _ : state)
    for (auto& p : ps) hits += Pred::test(pred, p);
  // Using the sum keeps the compiler from dropping the tests as dead code.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ps.size()));
  // kIsRate divides the total by the measured time: 10 rounds of 100,000 paths in 0.5 s show as
  // 2,000,000.
  state.counters["paths/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * ps.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredWarm)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_PredCold(benchmark::State& state) {
  Startup::initAll();
  setMode(static_cast<int>(state.range(0)));
  const auto& ps = thePaths();
  const Pred::t& pred = predicate();
  std::size_t hits = 0;
  for (auto _ : state) {
    Pred::intern(pred, kIgnore);  // a new list: compiled again at the first test
    // No untimed pass comes first, so the first path of each round bears the compilation.
    for (auto& p : ps) hits += Pred::test(pred, p);
  }
  benchmark::DoNotOptimize(hits);
  // The share of paths matched, from 0 to 1: 40,000 hits per round give 0.4. It should stay the
  // same for a given mode, whatever the speed, so a shift means the answers changed.
  state.counters["matched"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations() * ps.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ps.size()));
  state.counters["paths/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * ps.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredCold)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
