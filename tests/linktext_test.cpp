// The text program itself, run as a user runs it: the driver's pre-pass,
// the choice of interface and the option parser, each with its output and
// exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main.h"
#include "pbase/prefs.h"
#include "putil.h"
#include "strings.h"
#include "test_support.h"
#include "uicommon.h"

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
const std::string kVersion = "parivo version 2.46.13\n";
// Without roots the program asks for them by showing the short usage.
const std::string kNoRoots = kUsage +
                             "\nFor a list of options, type \"parivo -help\".\n"
                             "For a tutorial on basic usage, type \"parivo -doc tutorial\".\n"
                             "For other documentation, type \"parivo -doc topics\".\n";

std::string sectionText(const std::string& key) {
  const Strings::section* s = Strings::find(key);
  return s == nullptr ? "(no such section)" : s->text;
}

TEST(TextProgram, CommandLineTable) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  const std::string p = kProg + ": ";
  // What -help prints: the usage text and the option summary.
  const std::string help = Prefs::optionSummary(kUsage) + "\n";
  const std::string topics =
      "Documentation topics:\n"
      "          about About Parivo\n"
      "         people People\n"
      "          lists Mailing Lists and Bug Reporting\n"
      "         status Development Status\n"
      "        copying Copying\n"
      "            ack Acknowledgements\n"
      "        install Installation\n"
      "       tutorial Tutorial\n"
      "         basics Basic Concepts\n"
      "       failures Invariants\n"
      "        running Running Parivo\n"
      "            ssh Installing Ssh\n"
      "           news Changes in Version 2.40.16\n"
      "\n"
      "Type \"parivo -doc <topic>\" for detailed information about <topic>\n"
      "or \"parivo -doc all\" for the whole manual\n\n";
  std::string all = "\n";
  for (const Strings::section& s : Strings::manualSections())
    if (s.title != "Junk") all += s.text + "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The version comes first, whatever else is there.
      {{"-version"}, 0, kVersion, ""},
      {{"a.tmp", "b.tmp", "-version", "-batch"}, 0, kVersion, ""},
      {{"-version", "-doc", "topics"}, 0, kVersion, ""},
      {{"-doc", "topics", "-version"}, 0, kVersion, ""},
      {{"-ui", "bogus", "-version"}, 0, kVersion, ""},
      // The manual.
      {{"-doc", "topics"}, 0, topics, ""},
      {{"-doc", "tutorial"}, 0, "\n" + sectionText("tutorial") + "\n", ""},
      {{"-doc", "Tutorial"},
       0,
       "Documentation topic Tutorial not recognized:\n"
       "Type \"parivo -doc topics\" for a list\n",
       ""},
      {{"-doc", "all"}, 0, all, ""},
      {{"-doc", ""}, 0, "\n" + sectionText("") + "\n", ""},
      // The last occurrence counts.
      {{"-doc", "nothing", "-doc", "ssh"}, 0, "\n" + sectionText("ssh") + "\n", ""},
      // The option parser's errors and -help.
      {{"-help"}, 2, help, ""},
      {{"-nope"}, 2, help, p + "unknown option `-nope'.\n"},
      {{"-logfile"}, 2, help, p + "option `-logfile' needs an argument.\n"},
      {{"-retry", "x"}, 2, help, p + "wrong argument `x'; option `-retry' expects an integer.\n"},
      {{"-log=perhaps"}, 2, help, p + "wrong argument `perhaps'; option `-log' expects a boolean.\n"},
      // The choice of interface: a bad value prints the usage and the
      // option summary, and ends with status 1.
      {{"-ui", "bogus"}, 1, help, ""},
      {{"-ui", "text", "-ui", "Text"}, 1, help, ""},
      {{"-ui", "text"}, 1, "", kNoRoots},
      {{"-ui", "graphic"}, 1, "", "This Parivo binary only provides the text GUI...\n" + kNoRoots},
      {{}, 1, "", kNoRoots},
      {{"-terse"}, 1, "", kNoRoots},
      {{"-debug", "nothing", "-log=false"}, 1, "", kNoRoots},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label.empty() ? "(none)" : label);
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TextProgram, TheWholeManualLeavesOutOnlyJunk) {
  const std::vector<Strings::section>& all = Strings::manualSections();
  ASSERT_EQ(all.size(), 17u);
  std::string whole = Main::docText("all");
  int shown = 0;
  for (const Strings::section& s : all) {
    bool in = whole.find(s.text) != std::string::npos;
    EXPECT_EQ(in, s.title != "Junk") << s.title;
    shown += in;
  }
  EXPECT_EQ(shown, 16);
}

TEST(TextProgram, PreferenceDocumentationGoesToStandardErrorOnly) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Outcome r = run({"-prefsdocs"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, 19), "\\begin{description}");
  // Sorted by name, the driver's own among them.
  std::size_t doc = r.err.find("\\item [{doc \\tt xxx}]\n");
  std::size_t version = r.err.find("\\item [{version \\tt }]\n");
  EXPECT_NE(doc, std::string::npos);
  EXPECT_NE(version, std::string::npos);
  EXPECT_LT(doc, version);
  EXPECT_NE(r.err.find("Print the current version number and exit.  (This option only makes "
                       "sense on the command line.)"),
            std::string::npos);
}

TEST(TextProgram, HelpListsTheOptions) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Outcome r = run({"-help"});
  EXPECT_NE(r.out.find("\n -terse             suppress status messages\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n -version           print version and exit\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n -ui xxx            select UI ('text' or 'graphic'); command-line only\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nAdvanced options: \n"), std::string::npos);
  EXPECT_EQ(r.out.find("-timers"), std::string::npos);     // hidden
  EXPECT_EQ(r.out.find("-prefsdocs"), std::string::npos);  // hidden
}

// A server mode reports any failure with "Parivo failed: " and ends with
// status 1; "Starting catch_all..." comes first.
TEST(TextProgram, SocketServerWithABadPortFails) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Outcome r = run({"-socket", "notaport"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, 21), "Starting catch_all...");
  EXPECT_NE(r.err.find("\nParivo failed: Fatal error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Done catch_all"), std::string::npos);
}

}  // namespace
