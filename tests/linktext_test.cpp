// The text program itself, run as a user runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "putil.h"
#include "test_support.h"

namespace {

const std::string kProg = PARIVO_TEXT_PROGRAM;

using TestSupport::Outcome;

Outcome run(const std::vector<std::string>& args) {
  // A home of its own, so that nothing of the machine's user is read.
  // Appended piece by piece: GCC 12 misreports literal + string at -O3.
  std::string cmd = "HOME=";
  cmd += Putil::quotes(PARIVO_BINARY_DIR);
  cmd += " exec ";
  cmd += Putil::quotes(kProg);
  return TestSupport::runCommand(cmd, args);
}

const std::string kUsage =
    "Usage: parivo [options]\n"
    "    or parivo root1 root2 [options]\n"
    "    or parivo profilename [options]\n";

TEST(TextProgram, CommandLine) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outStart;  // the beginning of standard output
    std::string err;       // all of standard error
  };
  // Without roots the program asks for them by showing the short usage.
  const std::string notYet = kUsage +
                             "\nFor a list of options, type \"parivo -help\".\n"
                             "For a tutorial on basic usage, type \"parivo -doc tutorial\".\n"
                             "For other documentation, type \"parivo -doc topics\".\n";
  const std::string p = kProg + ": ";
  const std::vector<Case> cases = {
      {{}, 1, "", notYet},
      {{"-terse"}, 1, "", notYet},
      {{"-debug", "nothing", "-log=false"}, 1, "", notYet},
      {{"-help"}, 2, kUsage + "\nBasic options: \n", ""},
      {{"-nope"}, 2, kUsage, p + "unknown option `-nope'.\n"},
      {{"-logfile"}, 2, kUsage, p + "option `-logfile' needs an argument.\n"},
      {{"-log=perhaps"},
       2,
       kUsage,
       p + "wrong argument `perhaps'; option `-log' expects a boolean.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
    if (c.code == 1) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TextProgram, HelpListsTheOptions) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Outcome r = run({"-help"});
  EXPECT_NE(r.out.find("\n -terse             suppress status messages\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nAdvanced options: \n"), std::string::npos);
  EXPECT_EQ(r.out.find("-timers"), std::string::npos);  // hidden
}

}  // namespace
