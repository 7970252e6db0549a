// One predicate made of 1,000 glob patterns, the way the ignore preferences
// combine theirs, matched against 100,000 paths of a source tree. "Cold"
// compiles the predicate afresh each round, so the automaton is built while
// the paths are matched; "Warm" reuses one compiled predicate.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pbase/pprintf.h"
#include "pbase/rx.h"
#include "startup.h"

namespace {

using BenchSupport::Rand;

// patterns() and paths() both draw from these three lists, which is what lets random patterns hit
// random paths.
const std::vector<std::string> kDirs = {
    "src",     "lib",          "include", "test",   "tests", "docs",     "build",  "tools",
    "scripts", "app",          "core",    "util",   "net",   "ui",       "assets", "img",
    "vendor",  "third_party",  "cmake",   "config", "data",  "bench",    "web",    "static",
    "api",     "models",       "views",   "pkg",    "cmd",   "internal", "res",    "po",
    "locale",  "node_modules", ".git",    ".cache"};
const std::vector<std::string> kStems = {
    "main",   "index",  "util",     "config", "parser", "lexer", "server",
    "client", "README", "Makefile", "setup",  "module", "types", "errors",
    "log",    "cache",  "store",    "image",  "report", "notes", "draft",
    "backup", "photo",  "video",    "song",   "data",   "table", "x"};
const std::vector<std::string> kExts = {
    "c",   "h",    "cpp", "hpp",  "o",   "a",   "so",   "py",  "pyc",   "js",  "ts",   "json",
    "md",  "txt",  "rst", "html", "css", "png", "jpg",  "gif", "svg",   "mp3", "mp4",  "zip",
    "gz",  "tar",  "log", "tmp",  "bak", "swp", "orig", "rej", "class", "jar", "lock", "toml",
    "yml", "yaml", "xml", "csv",  "pdf", "doc", "odt",  "ml",  "mli",   "cmi", "cmo",  "cmx"};

// A file or directory name without extension: about a third get a number from 0 to 99, and about
// one in twelve a leading dot, as in .main42.
std::string component(Rand& r) {
  std::string s = r.pick(kStems);
  if (r.next() % 3 == 0) s += Pprintf::sprintf("%d", static_cast<int>(r.next() % 100));
  if (r.next() % 12 == 0) s.insert(0, 1, '.');
  return s;
}

// Eleven fixed patterns and 989 drawn ones. The seed is the default, so each call returns the same
// list; repeats are kept.
std::vector<std::string> patterns() {
  Rand r;
  std::vector<std::string> out;
  // Fixed favourites of ignore lists.
  for (const char* p :
       {"Name *.o", "Name *.tmp", "Name *~", "Name .#*", "Name #*#", "Name core", "Name .git",
        "Name node_modules", "Name *.{pyc,class}", "BelowPath build", "Path .cache/*"})
    out.push_back(p);
  while (out.size() < 1000) {
    switch (r.next() % 6) {
      case 0:
        // Gives for instance `Name *.c17`. No generated path has such an extension, so these add
        // to the automaton without matching.
        out.push_back("Name *." + r.pick(kExts) +
                      Pprintf::sprintf("%d", static_cast<int>(r.next() % 50)));
        break;
      case 1:
        // Gives for instance `Name main42.*`, which matches src/main42.c.
        out.push_back("Name " + r.pick(kStems) +
                      Pprintf::sprintf("%d", static_cast<int>(r.next() % 100)) + ".*");
        break;
      case 2:
        out.push_back("Path " + r.pick(kDirs) + "/" + r.pick(kDirs) +
                      Pprintf::sprintf("%d", static_cast<int>(r.next() % 30)) + "/*." +
                      r.pick(kExts));
        break;
      case 3:
        // Gives for instance `BelowPath src/main12`, which also covers src/main12/lib/x.c, because
        // paths() uses numbered names as directories too.
        out.push_back("BelowPath " + r.pick(kDirs) + "/" + r.pick(kStems) +
                      Pprintf::sprintf("%d", static_cast<int>(r.next() % 40)));
        break;
      case 4:
        // Gives for instance `Name {main,util}_42.[ch]`. No generated file name has an underscore,
        // so it never matches; the same goes for the hyphen in the default case.
        out.push_back("Name {" + r.pick(kStems) + "," + r.pick(kStems) + "}_" +
                      Pprintf::sprintf("%d", static_cast<int>(r.next() % 99)) + ".[ch]");
        break;
      default:
        out.push_back("Name *" + r.pick(kStems) + "-[0-9]*.bak");
    }
  }
  return out;
}

std::vector<std::string> paths() {
  Rand r;
  // Another seed than in patterns(), so the paths don't follow the same sequence of draws.
  r.x = 12345;
  std::vector<std::string> out;
  out.reserve(100000);
  while (out.size() < 100000) {
    std::string p = r.pick(kDirs);
    int depth = static_cast<int>(r.next() % 6);
    for (int i = 0; i < depth; ++i) {
      p += '/';
      // Half the inner levels are plain directory names and half look like file names, as in
      // src/.main7/lib/x.c.
      p += r.next() % 2 ? r.pick(kDirs) : component(r);
    }
    p += '/';
    p += component(r);
    p += '.';
    p += r.pick(kExts);
    out.push_back(p);
  }
  return out;
}

// The expression of one clause, as the path predicates build it.
Rx::t clause(const std::string& c) {
  // Cuts off the keyword with its space: 5 characters for "Name " and "Path ", 10 for "BelowPath
  // ".
  auto rest = [&](std::size_t n) { return c.substr(n); };
  // The optional prefix lets the name stand at any depth: `Name *.o` matches a.o and src/a.o.
  if (c.rfind("Name ", 0) == 0) return Rx::seq({Rx::rx("(.*/)?"), Rx::globx_(true, rest(5))});
  if (c.rfind("Path ", 0) == 0) return Rx::globx_(true, rest(5));
  // Whatever is neither Name nor Path is taken as BelowPath, so a new kind of clause needs its own
  // test above. `BelowPath build` matches build and build/x.c, but not builds.
  return Rx::seq({Rx::globx_(true, rest(10)), Rx::rx("(/.*)?")});
}

// A path matches if any one clause does. Each call generates the patterns and builds the
// expression anew.
Rx::t predicate() {
  std::vector<Rx::t> all;
  for (auto& p : patterns()) all.push_back(clause(p));
  return Rx::alt(all);
}

const std::vector<std::string>& thePaths() {
  static const std::vector<std::string> p = paths();
  return p;
}

void BM_GlobPredicateCold(benchmark::State& state) {
  Startup::initAll();
  const auto& ps = thePaths();
  std::size_t hits = 0, states = 0;
  for (auto _ : state) {
    // Inside the timed loop, so generating the pattern strings counts as part of the cold figure.
    Rx::t pred = predicate();
    for (auto& p : ps) hits += Rx::match_string(pred, p);
    // Read after the matching, because the automaton grows as paths go through it. The last
    // round's value is the one reported.
    states = pred.stateCount();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ps.size()));
  // The average number of matches per round, out of 100,000 paths, not a share.
  state.counters["matched"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.counters["states"] = static_cast<double>(states);
  state.counters["termWeight"] = static_cast<double>(Rx::stats().termWeight);
}
BENCHMARK(BM_GlobPredicateCold)->Unit(benchmark::kMillisecond);

void BM_GlobPredicateWarm(benchmark::State& state) {
  Startup::initAll();
  const auto& ps = thePaths();
  Rx::t pred = predicate();
  // The untimed pass uses the very paths measured below, so the states they need exist before
  // timing starts.
  for (auto& p : ps) Rx::match_string(pred, p);
  std::size_t hits = 0;
  for (auto _ : state)
    for (auto& p : ps) hits += Rx::match_string(pred, p);
  // Without a use of the sum, the compiler could discard the matching.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ps.size()));
  state.counters["states"] = static_cast<double>(pred.stateCount());
}
BENCHMARK(BM_GlobPredicateWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
