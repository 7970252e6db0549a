// The text interface's console: the prompt answered through a pipe (line
// mode), the status lines, the texts of keys, and the warning printer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_support.h"
#include "pbase/util.h"
#include "putil.h"
#include "test_support.h"
#include "uitext.h"

namespace {

using TestSupport::Outcome;

Outcome peer(const std::string& input, const std::vector<std::string>& args = {}) {
  std::string cmd = "printf '%s' ";
  cmd += Putil::quotes(input);
  cmd += " | exec ";
  cmd += Putil::quotes(UITEXT_PEER);
  return TestSupport::runCommand(cmd, args);
}

TEST(Prompt, LineModeWithoutATerminal) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  struct Case {
    std::string input;
    std::string out;
  };
  const std::string q = "Question [f] ";
  const std::vector<Case> cases = {
      // A whole line counts by its first byte; Return is the default.
      {"yes\n\nq\n", q + "\nchose y\n" + q + "\nchose f\n" + q + "\nbye\n"},
      {"  \nb\nq\n", q + "\nchose space\n" + q + "\nchose p\n" + q + "\nbye\n"},
      {"Z\nq\n",
       q + "Unrecognized command 'Z': try again  [type '?' for help]\n" + q + "\nbye\n"},
      {"\t\nq\n",
       q + "Unrecognized command '\\t': try again  [type '?' for help]\n" + q +
           "\nbye\n"},
      {"?\nq\n", q +
                     "Commands:\n"
                     "  <ret> or f            follow\n"
                     "  y                     yes\n"
                     "  p or b                back\n"
                     "  <spc>                 space\n"
                     "  q                     quit\n" +
                     q + "\nbye\n"},
      // The end of input leaves the prompt.
      {"y\n", q + "\nchose y\n" + q + "\nend of input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome r = peer(c.input);
    EXPECT_EQ(r.out, "mode: line\n" + c.out + "cleanups ran\n");
    EXPECT_EQ(r.err, "");
  }
  // Under `silent` the questions are answered but not shown.
  Outcome s = peer("y\nq\n", {"-silent"});
  EXPECT_EQ(s.out, "mode: line\n\nchose y\n\nbye\ncleanups ran\n");
}

TEST(Prompt, TextsOfKeys) {
  EXPECT_EQ(Uitext::shownKey(""), "<ret>");
  EXPECT_EQ(Uitext::shownKey(" "), "<spc>");
  EXPECT_EQ(Uitext::shownKey("Z"), "Z");
}

TEST(Status, AMajorStatusOnceAndItsMinorsIndented) {
  EXPECT_EQ(Uitext::formatStatus("Looking for changes", ""), "Looking for changes");
  EXPECT_EQ(Uitext::formatStatus("Looking for changes", "a/b"), "  a/b");
  EXPECT_EQ(Uitext::formatStatus("Propagating", "x"), "Propagating\n  x");
  EXPECT_EQ(Uitext::formatStatus("Propagating", "y"), "  y");
}

// The interactive warning printer first erases the status line, so that
// the warning does not run into it (batch mode: no question follows).
TEST(Warnings, TheStatusLineIsErasedFirst) {
  ModelSupport::PrefsScope prefs({"batch = true"});
  Util::set_infos("scanning a/b");
  Uitext::setWarnPrinter();
  Util::warn("No archive files were found");
  EXPECT_EQ(Util::infos(), "");
}

}  // namespace
