// Whole synchronizations through the real text program in batch mode, on
// real temporary roots (each case with its own home and program directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "putil.h"
#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::ScratchDir;

using TestSupport::readFile;
using TestSupport::writeFile;

const char kNothing[] = "Nothing to do: replicas have not changed since last sync.";

class BatchRun : public ::testing::TestWithParam<bool> {};

TEST_P(BatchRun, FirstRunAgainAndAnEdit) {
  bool remote = GetParam();
  if (remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("uitextrun");
  writeFile(p.a("one"), "first file\n");
  fs::create_directories(p.a("dir"));
  writeFile(p.a("dir/two"), "second file\n");
  {
    SCOPED_TRACE("first run");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Synchronization complete at ")) << r.err;
    EXPECT_TRUE(has(r.err, "  (2 items transferred, 0 skipped, 0 failed)\n")) << r.err;
    EXPECT_EQ(readFile(p.b("one")), "first file\n");
    EXPECT_EQ(readFile(p.b("dir/two")), "second file\n");
  }
  {
    SCOPED_TRACE("nothing changed");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, kNothing)) << r.err;
    EXPECT_FALSE(has(r.err, "Synchronization complete")) << r.err;
  }
  {
    SCOPED_TRACE("an edit on one side and a new file on the other");
    writeFile(p.b("one"), "first file, edited\n");
    writeFile(p.a("three"), "third\n");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "<----")) << r.out;
    EXPECT_TRUE(has(r.out, "---->")) << r.out;
    EXPECT_TRUE(has(r.err, "(2 items transferred, 0 skipped, 0 failed)")) << r.err;
    EXPECT_EQ(readFile(p.a("one")), "first file, edited\n");
    EXPECT_EQ(readFile(p.b("three")), "third\n");
    Outcome again = p.run(remote);
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(has(again.err, kNothing)) << again.err;
  }
  {
    SCOPED_TRACE("a deletion beside a new file");
    fs::remove(p.a("three"));
    writeFile(p.a("four"), "4\n");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(p.b("three")));
    EXPECT_EQ(readFile(p.b("four")), "4\n");
    // The new file is propagated before the deletion starts.
    std::size_t copy = r.err.find("[END] Copying four");
    std::size_t del = r.err.find("[BGN] Deleting three");
    ASSERT_NE(copy, std::string::npos) << r.err;
    ASSERT_NE(del, std::string::npos) << r.err;
    EXPECT_LT(copy, del) << r.err;
  }
}

TEST_P(BatchRun, ConflictIsSkipped) {
  bool remote = GetParam();
  if (remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("uitextrun");
  writeFile(p.a("c"), "base\n");
  ASSERT_EQ(p.run(remote).code, 0);
  writeFile(p.a("c"), "left version\n");
  writeFile(p.b("c"), "right version, longer\n");
  {
    SCOPED_TRACE("a conflict alone");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "<-?->")) << r.out;
    EXPECT_TRUE(has(r.out, "No updates to propagate\n")) << r.out;
    EXPECT_EQ(readFile(p.a("c")), "left version\n");
    EXPECT_EQ(readFile(p.b("c")), "right version, longer\n");
  }
  {
    SCOPED_TRACE("a conflict and a normal item");
    writeFile(p.a("n"), "normal\n");
    Outcome r = p.run(remote);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "(1 item transferred, 1 skipped, 0 failed)")) << r.err;
    EXPECT_TRUE(has(r.err, "  skipped: c\n")) << r.err;
    EXPECT_EQ(readFile(p.b("n")), "normal\n");
    EXPECT_EQ(readFile(p.a("c")), "left version\n");
    EXPECT_EQ(readFile(p.b("c")), "right version, longer\n");
  }
}

// The root item cannot be ignored: each of I, E and N shows the refusal
// and asks again; q ends the run with nothing changed.
TEST(AnswersRun, RootItemRefusesIgnoring) {
  Program p("uitextrun");
  writeFile(p.a("f"), "x\n");
  fs::remove(p.b());
  Outcome r = p.answer("\nE\nN\nI\nq\n");
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  std::size_t refusals = 0;
  for (std::size_t at = r.out.find("Can't ignore the root path!\n"); at != std::string::npos;
       at = r.out.find("Can't ignore the root path!\n", at + 1))
    refusals++;
  EXPECT_EQ(refusals, 3u) << r.out;
  EXPECT_TRUE(has(r.err + r.out, "Terminated!")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(p.b()));
}

// A path ignored in the first pass stays out after "n" at the proceed
// question; the ignore line lands in the profile.
TEST(AnswersRun, IgnoredPathStaysOutAfterNo) {
  Program p("uitextrun");
  writeFile(p.a("one"), "1\n");
  writeFile(p.a("two"), "2\n");
  // Return at the warning; I on one, f on two; n; f on two; y.
  Outcome r = p.answer("\nI\nf\nn\nf\ny\n");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "  Permanently ignoring this path\n")) << r.out;
  EXPECT_TRUE(has(r.err, "(1 item transferred, 0 skipped, 0 failed)")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(p.b("one")));
  EXPECT_EQ(readFile(p.b("two")), "2\n");
  EXPECT_TRUE(has(readFile(p.pd("default.prf")), "ignore = Path {one}")) << readFile(p.pd("default.prf"));
}

TEST(BatchRunLocal, SilentShowsOnlyConflictLines) {
  Program p("uitextrun");
  writeFile(p.a("c"), "base\n");
  writeFile(p.a("d"), "base\n");
  ASSERT_EQ(p.run(false).code, 0);
  for (const char* f : {"c", "d"}) {
    writeFile(p.a(f), "left\n");
    writeFile(p.b(f), "right, longer\n");
  }
  Outcome r = p.run(false, {"-silent"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Each conflict line ends with its line end; nothing else is shown.
  EXPECT_EQ(r.out, "changed  <-?-> changed    c  \nchanged  <-?-> changed    d  \n");
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Roots, BatchRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

TEST(BatchRunLocal, FailingItem) {
  Program p("uitextrun");
  writeFile(p.a("good"), "fine\n");
  // The log file lies in replica 1: once it exists, the run's own log lines
  // change it after detection, so its copy fails while the other goes on.
  const std::vector<std::string> log = {"-logfile", p.a("log")};
  ASSERT_EQ(p.run(false, log).code, 0);
  writeFile(p.a("new"), "new\n");
  Outcome r = p.run(false, log);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Failed [log]: The source file ")) << r.out;
  EXPECT_TRUE(has(r.err, "Synchronization incomplete at ")) << r.err;
  EXPECT_TRUE(has(r.err, "(1 item transferred, 0 skipped, 1 failed)\n")) << r.err;
  EXPECT_TRUE(has(r.err, "  failed: log\n")) << r.err;
  EXPECT_EQ(readFile(p.b("new")), "new\n");
}

// The log names every path synchronized: it is created readable by its owner
// only, whatever the umask, in the home directory and where -logfile says.
TEST(BatchRunLocal, LogFileIsPrivate) {
  PV_POSIX_ONLY("file modes and the POSIX shell's umask");
  struct Case {
    const char* name;
    bool own;
  } cases[] = {{"in the home directory", false}, {"named by -logfile", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("uitextrun");
    writeFile(p.a("f"), "x\n");
    std::vector<std::string> args = p.roots(false);
    args.push_back("-batch");
    std::string log = p.home("parivo.log");
    if (c.own) {
      log = p.home("logs.txt");
      args.push_back("-logfile");
      args.push_back(log);
    }
    Outcome r = p.runArgs(args, "/dev/null", "umask 000; ");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(log));
    EXPECT_TRUE(has(readFile(log), "(1 item transferred, 0 skipped, 0 failed)")) << readFile(log);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Off a terminal the status line cannot be wiped with a carriage return, so
// it is not drawn: with standard output and standard error in one file,
// neither the spinner nor the progress text shows, and every status and log
// line starts a line of its own.
TEST(BatchRunLocal, OffATerminalNoStatusLineAndEveryLineOnItsOwn) {
  Program p("uitextrun");
  writeFile(p.a("big"), std::string(3 << 20, 'b'));
  writeFile(p.a("small"), "s\n");
  std::vector<std::string> args = p.roots(false);
  args.push_back("-batch");
  Outcome r = p.runArgs(args, "/dev/null", "", true);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(has(r.out, "% ")) << r.out;
  EXPECT_FALSE(has(r.out, " ETA")) << r.out;
  EXPECT_FALSE(has(r.out, "\r")) << r.out;
  const char* starts[] = {"Reconciling changes", "Propagating updates", "[BGN] ", "[END] ",
                          "Saving synchronizer state", "Synchronization complete at "};
  std::istringstream lines(r.out);
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line);)
    for (const char* s : starts)
      if (has(line, s)) {
        EXPECT_EQ(line.find(s), 0u) << "line: " << line;
        seen++;
      }
  EXPECT_GE(seen, std::size(starts)) << r.out;
}

TEST(BatchRunLocal, EmptiedReplicaAborts) {
  Program p("uitextrun");
  writeFile(p.a("f"), "data\n");
  ASSERT_EQ(p.run(false).code, 0);
  fs::remove(p.a("f"));
  Outcome r = p.run(false);
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Aborting...\n")) << r.out;
  EXPECT_EQ(readFile(p.b("f")), "data\n");
  Outcome go = p.run(false, {"-confirmbigdel=false"});
  EXPECT_EQ(go.code, 0) << go.out << go.err;
  EXPECT_FALSE(fs::exists(p.b("f")));
}

}  // namespace
