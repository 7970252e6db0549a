// How a run through a remote shell ends: the shell is not left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::writeFile;

// The program waits for the remote shell it started, so the shell has ended
// (and was reaped, not left a zombie to whoever inherits it) by the time the
// program's own exit is seen. The shell lingers a moment after its server,
// as a real one does while it tears the session down (its error output,
// which is the program's, closed: the test reads that to its end).
TEST(RemoteShellEnd, TheShellHasEndedWhenTheProgramExits) {
  PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("shellend");
  std::string marker = p.at("shell-ended");
  writeFile(p.at("fakessh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" +
                                 p.at("serverdir") + "' \"$1\" \"$2\"\nexec 2>/dev/null\nsleep 1\necho >'" +
                                 marker + "'\n");
  writeFile(p.a("f"), "contents\n");
  for (const char* run : {"first run", "nothing to do"}) {
    SCOPED_TRACE(run);
    std::filesystem::remove(marker);
    Outcome r = p.run(true);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the program did not wait for its shell";
  }
}

}  // namespace
