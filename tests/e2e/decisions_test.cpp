// What decides an item's fate in a run of the text program, and what the
// run tells a script afterwards: the preferences that override or forbid a
// direction, the user's answers to the item questions, and the exit code
// of every outcome, in batch and interactive runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

std::string sideText(bool remote) {
  return remote ? "through a server" : "locally";
}

// A file's contents, or "-" when it is not there.
std::string contents(const std::string& path) {
  return fs::exists(path) ? readFile(path) : "-";
}

// The stored archives of the client's program directory, by file name.
std::map<std::string, std::string> archives(const Program& p) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(p.at("pd"))) {
    std::string n = e.path().filename().string();
    if (n.rfind("ar", 0) == 0) out[n] = readFile(e.path().string());
  }
  return out;
}

// The replicas after a first run; then replica a deletes f and the
// directory d, changes g and h and makes n, while replica b deletes h.
// Proposed: d, f deleted in b; g changed and n created in b; h a conflict.
void changeBothAfterAFirstRun(const Program& p, bool remote) {
  fs::create_directories(p.a("d"));
  for (const char* f : {"d/x", "f", "g", "h"}) writeFile(p.a(f), std::string(f) + "\n");
  Outcome first = p.run(remote);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  fs::remove(p.a("f"));
  fs::remove_all(p.a("d"));
  writeFile(p.a("g"), "g, changed\n");
  writeFile(p.a("h"), "h, changed\n");
  writeFile(p.a("n"), "n, new\n");
  fs::remove(p.b("h"));
}

class Overrides : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
};

// Each preference that forbids a kind of change keeps replica b as it was
// for that kind, also when -force or -prefer asks for the change; the
// other items go ahead; an item held back counts as skipped (exit 1).
// Replica a, where the user made the changes, never loses anything.
TEST_P(Overrides, ForbiddenChangesAreHeldBackWhateverIsPreferred) {
  const bool remote = GetParam();
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{a}" and "{b}" stand for the roots
    std::map<std::string, std::string> b;
    int code;
  };
  const std::string G = "g, changed\n", H = "h, changed\n", N = "n, new\n";
  const std::vector<Case> cases = {
      {"none", {}, {{"d/x", "-"}, {"f", "-"}, {"g", G}, {"h", "-"}, {"n", N}}, 1},
      {"nodeletion",
       {"-nodeletion", "{b}"},
       {{"d/x", "d/x\n"}, {"f", "f\n"}, {"g", G}, {"h", "-"}, {"n", N}},
       1},
      {"nodeletion under force",
       {"-force", "{a}", "-nodeletion", "{b}"},
       {{"d/x", "d/x\n"}, {"f", "f\n"}, {"g", G}, {"h", H}, {"n", N}},
       1},
      {"nodeletion of a under prefer b",
       {"-prefer", "{b}", "-nodeletion", "{a}"},
       {{"d/x", "-"}, {"f", "-"}, {"g", G}, {"h", "-"}, {"n", N}},
       1},
      {"noupdate",
       {"-noupdate", "{b}"},
       {{"d/x", "d/x\n"}, {"f", "f\n"}, {"g", "g\n"}, {"h", "-"}, {"n", N}},
       1},
      {"nocreation",
       {"-nocreation", "{b}"},
       {{"d/x", "-"}, {"f", "-"}, {"g", G}, {"h", "-"}, {"n", "-"}},
       1},
      {"nodeletionpartial",
       {"-nodeletionpartial", "BelowPath d -> {b}"},
       {{"d/x", "d/x\n"}, {"f", "-"}, {"g", G}, {"h", "-"}, {"n", N}},
       1},
      {"force newer",
       {"-force", "newer"},
       {{"d/x", "-"}, {"f", "-"}, {"g", G}, {"h", H}, {"n", N}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + sideText(remote));
    Program p("e2e-overrides");
    changeBothAfterAFirstRun(p, remote);
    const std::vector<std::pair<std::string, std::string>> roots = {{"{a}", p.a()},
                                                                    {"{b}", p.rootB(remote)}};
    std::vector<std::string> args;
    for (std::string a : c.args) {
      for (const auto& [mark, root] : roots)
        if (std::size_t at = a.find(mark); at != std::string::npos) a.replace(at, mark.size(), root);
      args.push_back(a);
    }
    Outcome r = p.run(remote, args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& [f, want] : c.b) EXPECT_EQ(contents(p.b(f)), want) << f << "\n" << r.out;
    for (const auto& [f, want] : {std::pair{"g", G}, std::pair{"h", H}, std::pair{"n", N}})
      EXPECT_EQ(contents(p.a(f)), want) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, Overrides, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Server" : "Local";
                         });

// The user's answers, one line each, to the items c (a conflict), m1 and
// m2 (new in a) and z (changed in b), in that order, and to the proceed
// question. Only what the answers chose changes; quitting anywhere
// propagates nothing and leaves the stored archives as they were.
TEST(Answers, DecideEachItemAndQuittingChangesNothing) {
  const std::string A = "c from a\n", B = "c from b, longer\n", M = "m\n",
                    Z = "z, changed in b\n";
  // Where each file stands before the run.
  const std::map<std::string, std::string> initial = {
      {"a/c", A},  {"b/c", B},   {"a/m1", M},     {"b/m1", "-"},
      {"a/m2", M}, {"b/m2", "-"}, {"a/z", "z\n"}, {"b/z", Z}};
  struct Case {
    const char* name;
    const char* answers;
    int code;
    std::map<std::string, std::string> changed;  // what differs from `initial` after it
  };
  const std::vector<Case> cases = {
      {"quit at an item", "/\nq\n", 3, {}},
      {"quit at the proceed question", ">\n\n\n\nq\n", 3, {}},
      {"a conflict needs an explicit answer",
       "\n>\n\n\n\ny\n",
       0,
       {{"b/c", A}, {"b/m1", M}, {"b/m2", M}, {"a/z", Z}}},
      {"skip, go back and choose again",
       ">\n/\np\n.\n\n<\ny\n",
       0,
       {{"b/c", A}, {"b/m1", M}, {"b/m2", M}, {"a/z", Z}}},
      {"changes reverted", "/\n\n<\n.\ny\n", 1, {{"b/m1", M}, {"a/m2", "-"}, {"b/z", "z\n"}}},
      {"proceed at once", "/\ng\n", 1, {{"b/m1", M}, {"b/m2", M}, {"a/z", Z}}},
      {"no, then through the items again",
       "/\n\n\n\nn\n<\n\n/\n\ny\n",
       1,
       {{"a/c", B}, {"b/m1", M}, {"a/z", Z}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2e-answers");
    writeFile(p.a("c"), "c\n");
    writeFile(p.a("z"), "z\n");
    ASSERT_EQ(p.run(false).code, 0);
    writeFile(p.a("c"), A);
    writeFile(p.b("c"), B);
    writeFile(p.a("m1"), M);
    writeFile(p.a("m2"), M);
    writeFile(p.b("z"), Z);
    std::map<std::string, std::string> before = archives(p);
    Outcome r = p.answer(c.answers);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.code, c.code) << all;
    std::map<std::string, std::string> want = initial;
    for (const auto& [f, v] : c.changed) want[f] = v;
    for (const auto& [f, v] : want) EXPECT_EQ(contents(p.at(f)), v) << f << "\n" << all;
    if (c.code == 3) {
      EXPECT_TRUE(has(all, "Terminated!")) << all;
      EXPECT_TRUE(archives(p) == before) << "the archives changed";
    }
  }
}

// The exit code a script sees for each outcome, in batch mode (locally and
// through a server) and answering the questions: 0 all done, 1 something
// skipped, 2 something failed, 3 a fatal error.
TEST(ExitCodes, EveryOutcomeInBatchAndInteractiveRuns) {
  struct Case {
    const char* name;
    bool conflict;      // the one item is a conflict (else a new file)
    std::string shell;  // before the program
    std::vector<std::string> args;
    const char* answers;  // for the interactive run
    int code;
  };
  const std::vector<Case> cases = {
      {"all done", false, "", {}, "\ny\n", 0},
      {"skipped", true, "", {}, "/\n", 1},
      {"failed", false, "PARIVO_TEST_FAIL_PATH=n ", {}, "\ny\n", 2},
      {"fatal", false, "", {"-mountpoint", "missing"}, "\ny\n", 3},
  };
  for (const Case& c : cases)
    for (int how = 0; how < 3; how++) {  // batch locally, batch through a server, answers
      const bool remote = how == 1, interactive = how == 2;
#ifdef _WIN32
      if (remote || !c.shell.empty()) continue;  // a POSIX shell runs these
#endif
      SCOPED_TRACE(std::string(c.name) + (interactive ? " answering" : " batch " + sideText(remote)));
      Program p("e2e-exitcodes");
      writeFile(p.a("c"), "c\n");
      ASSERT_EQ(p.run(remote).code, 0);
      if (c.conflict) {
        writeFile(p.a("c"), "c in a\n");
        writeFile(p.b("c"), "c in b, longer\n");
      } else {
        writeFile(p.a("n"), "n\n");
      }
      std::vector<std::string> args = p.roots(remote);
      if (!interactive) args.push_back("-batch");
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (interactive) writeFile(p.at("answers"), c.answers);
      Outcome r = p.runArgs(args, interactive ? p.at("answers") : "/dev/null", c.shell);
      EXPECT_EQ(r.code, c.code) << r.out << r.err;
    }
}

}  // namespace
