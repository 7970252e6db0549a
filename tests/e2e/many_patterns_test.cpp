// An ignore list of many thousands of patterns ignores exactly what the few
// patterns among them that concern a tree ignore: the same probes, run with
// those patterns alone and with a hundred thousand others that match none of
// them, come out the same, locally and on a server's replica, in either
// letter-case mode. And a long list of wildcard patterns, larger than the
// pattern engine's budget for what one pattern may grow to while matching,
// is matched instead of refused. (What such lists cost is measured by
// bench/hostile_inputs.sh; here only the results are checked.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;

// Patterns of every kind: names, paths, paths with what lies below them,
// expressions, each both as a plain text and with wildcards, and one
// exception to them.
const char* const kPatterns =
    "ignore = Name core\n"
    "ignore = Name Thumbs.db\n"
    "ignore = Name x/y\n"
    "ignore = Name *.o\n"
    "ignore = Name {a,b}.bak\n"
    "ignore = Name README.TXT\n"
    "ignore = Name *.JPG\n"
    "ignore = Path docs/draft.txt\n"
    "ignore = Path tmp/*\n"
    "ignore = Path Docs/Plan\n"
    "ignore = BelowPath build\n"
    "ignore = BelowPath src/gen\n"
    "ignore = BelowPath Cache\n"
    "ignore = Regex notes/secret\n"
    "ignore = Regex logs/today[.]log\n"
    "ignore = Regex Mail/Box\n"
    "ignorenot = Name keep.o\n"
    "ignorenot = Path Keep/core\n";

struct Probe {
  const char* path;
  bool ignoredSensitive, ignoredInsensitive;
};
const Probe kProbes[] = {
    {"core", true, true},
    {"e/core/f", true, true},
    {"core2", false, false},
    {"Keep/core", false, false},
    {"f/CORE", false, true},
    {"Thumbs.db", true, true},
    {"e/Thumbs.db", true, true},
    {"Thumbs.dbx", false, false},
    {"x/y", true, true},
    {"p/x/y", true, true},
    {"xx/y", false, false},
    {"a.o", true, true},
    {"e/b.o", true, true},
    {".o", false, false},
    {"keep.o", false, false},
    {"e/keep.o", false, false},
    {"a.oo", false, false},
    {"a.bak", true, true},
    {"e/b.bak", true, true},
    {"c.bak", false, false},
    {"readme.txt", false, true},
    {"e/README.TXT", true, true},
    {"README.TXT2", false, false},
    {"a.jpg", false, true},
    {"b.JPG", true, true},
    {"docs/draft.txt", true, true},
    {"docs/draft.txt2", false, false},
    {"e/docs/draft.txt", false, false},
    {"tmp/f", true, true},
    {"tmp/d/f", true, true},
    {"tmp2/f", false, false},
    {"docs/plan", false, true},
    {"docs/Plan2", false, false},
    {"build/a", true, true},
    {"build/d/a", true, true},
    {"buildx", false, false},
    {"e/build/f", false, false},
    {"src/gen/x.c", true, true},
    {"src/genx", false, false},
    {"src/main.c", false, false},
    {"cache/f", false, true},
    {"notes/secret", true, true},
    {"notes/secret2", false, false},
    {"logs/today.log", true, true},
    {"logs/todayxlog", false, false},
    {"mail/box", false, true},
    {"mail/Boxes", false, false},
};

// Patterns of the same kinds that no probe meets: each starts with "zq" or
// sits in a directory "zq", and no probe does.
std::string fillers(int n) {
  std::string lines;
  for (int i = 0; i < n; i++) {
    std::string k = std::to_string(i);
    switch (i % 10) {
      case 0:
        lines += "ignore = Path zq/" + k + "\n";
        break;
      case 1:
        lines += "ignore = BelowPath zq" + k + "\n";
        break;
      case 2:
        lines += "ignore = Regex zq" + k + "\n";
        break;
      case 3:
        lines += i % 100 == 3 ? "ignore = Name zq*." + k + "\n" : "ignore = Name zq" + k + ".txt\n";
        break;
      case 4:
        lines += "ignorenot = Name zq" + k + "\n";
        break;
      default:
        lines += "ignore = Name zq" + k + "\n";
    }
  }
  return lines;
}

// The probes are made in the replica that the run reads them from (the
// server's, for the server's row) and looked for in the other one.
struct Row {
  bool remote, insensitive;
};

class ManyPatterns : public ::testing::TestWithParam<Row> {
 protected:
  // Which probes were left behind.
  std::vector<std::string> ignored(const std::string& lines) {
    const Row row = GetParam();
    Program p;
    auto from = [&](const std::string& f) { return row.remote ? p.b(f) : p.a(f); };
    auto to = [&](const std::string& f) { return row.remote ? p.a(f) : p.b(f); };
    for (const Probe& pr : kProbes) {
      fs::create_directories(fs::path(from(pr.path)).parent_path());
      TestSupport::writeFile(from(pr.path), pr.path);
    }
    fs::create_directories(p.pd(""));
    TestSupport::writeFile(p.pd("many.prf"), lines);
    std::vector<std::string> args = p.roots(row.remote);
    args.insert(args.end(), {"-batch", "-ignorecase", row.insensitive ? "true" : "false"});
    std::vector<std::string> withProfile{"many"};
    withProfile.insert(withProfile.end(), args.begin(), args.end());
    Outcome o = p.runArgs(withProfile, "/dev/null");
    EXPECT_EQ(o.code, 0) << o.out.substr(0, 2000) << o.err.substr(0, 2000);
    std::vector<std::string> left;
    for (const Probe& pr : kProbes) {
      if (fs::exists(to(pr.path))) {
        EXPECT_EQ(TestSupport::readFile(to(pr.path)), pr.path);
      } else {
        left.push_back(pr.path);
      }
    }
    return left;
  }
  std::vector<std::string> expected() const {
    std::vector<std::string> r;
    for (const Probe& pr : kProbes)
      if (GetParam().insensitive ? pr.ignoredInsensitive : pr.ignoredSensitive)
        r.push_back(pr.path);
    return r;
  }
};

TEST_P(ManyPatterns, AHundredThousandOthersChangeNothing) {
  if (GetParam().remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  EXPECT_EQ(ignored(kPatterns), expected());
  // The few in the middle of the list, so that both its oldest and newest
  // patterns are among the others.
  EXPECT_EQ(ignored(fillers(50000) + kPatterns + fillers(50000)), expected());
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyPatterns,
                         ::testing::Values(Row{false, false}, Row{false, true}, Row{true, false},
                                           Row{true, true}),
                         [](const auto& i) {
                           return std::string(i.param.remote ? "Server" : "Local") +
                                  (i.param.insensitive ? "Insensitive" : "Sensitive");
                         });

// The test build's seam PARIVO_TEST_RX_TERMS sets the pattern engine's term
// budget, so that a few thousand patterns show what hundreds of thousands
// reach with the real one: a list whose own compiled form is beyond the
// budget is matched all the same, and what it ignores is ignored.
TEST(ManyWildcards, AListLargerThanTheEnginesBudgetIsMatched) {
  Program p;
  std::string lines = "root = " + p.a() + "\nroot = " + p.b() + "\nbatch = true\n";
  for (int i = 0; i < 20000; i++) lines += "ignore = Name *.tmp" + std::to_string(i) + "\n";
  fs::create_directories(p.pd(""));
  TestSupport::writeFile(p.pd("globs.prf"), lines);
  for (int i = 0; i < 4; i++) fs::create_directories(p.a("d" + std::to_string(i)));
  for (int i = 0; i < 40; i++) {
    TestSupport::writeFile(p.a("d" + std::to_string(i % 4) + "/f.tmp" + std::to_string(i * 500)),
                           "ignored");
    TestSupport::writeFile(p.a("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"),
                           "kept");
  }
  TestSupport::writeFile(p.a("f.tmp20000"), "kept");
  Outcome o = p.runArgs({"globs"}, "/dev/null", "PARIVO_TEST_RX_TERMS=20000 ");
  ASSERT_EQ(o.code, 0) << o.out.substr(0, 2000) << o.err.substr(0, 2000);
  for (int i = 0; i < 40; i++) {
    EXPECT_FALSE(fs::exists(p.b("d" + std::to_string(i % 4) + "/f.tmp" + std::to_string(i * 500))))
        << i;
    EXPECT_EQ(TestSupport::readFile(p.b("d" + std::to_string(i % 4) + "/f" + std::to_string(i) +
                                        ".txt")),
              "kept");
  }
  EXPECT_EQ(TestSupport::readFile(p.b("f.tmp20000")), "kept");
}

}  // namespace
