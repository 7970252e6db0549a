// With its output sent to a file or a pipe, the program draws no status
// line: off a terminal the carriage returns that redraw it wipe nothing,
// and every redraw would stay as a line of its own. The log lines and the
// summary are the same as ever.
#include "e2e/program_support.h"

namespace {

using TestSupport::Outcome;
using TestSupport::Program;

TEST(StatusLine, OffATerminalNoStatusLineIsDrawn) {
  for (bool remote : {false, true}) {
#ifdef _WIN32
    // The remote rows' shell is a shell script.
    if (remote) continue;
#endif
    for (bool merged : {false, true}) {
      SCOPED_TRACE(std::string(remote ? "remote" : "local") + (merged ? ", one file" : ""));
      Program p;
      std::filesystem::create_directories(p.a("d"));
      for (int i = 0; i < 20; i++)
        TestSupport::writeFile(p.a("d/f" + std::to_string(i)), std::string(100000, 'x'));
      std::vector<std::string> args = p.roots(remote);
      args.push_back("-batch");
      Outcome r = p.runArgs(args, "/dev/null", "", merged);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      const std::string all = r.out + r.err;
      EXPECT_EQ(all.find("ETA"), std::string::npos) << all;
      EXPECT_EQ(all.find('\r'), std::string::npos) << all;
      // The log lines and the summary are still there.
      EXPECT_NE(all.find("[BGN] Copying d from "), std::string::npos) << all;
      EXPECT_NE(all.find("Synchronization complete at "), std::string::npos) << all;
    }
  }
}

}  // namespace
