// The warning of a run that finds what a crash during the commit of the
// archives left, through whole runs of the text program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "putil.h"
#include "test_support.h"

namespace {

using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

// The locks a killed run leaves, removed as their message advises.
void removeLocks(const std::string& programDir) {
  for (const auto& e : std::filesystem::directory_iterator(programDir))
    if (e.path().filename().string().rfind("lk", 0) == 0) std::filesystem::remove(e.path());
}

// Stopped right after the first new archive was put in place: the next
// run warns once, says what it does with the new archive, and completes.
// (The warning is the client's; a local run shows it without the race of
// a server still ending when the client is gone.)
TEST(CrashWarning, NamesItsKindOnce) {
  PV_POSIX_ONLY("the crash is chosen through the shell's environment");
  Program p("e2ecrash");
  writeFile(p.a("f"), "one\n");
  ASSERT_EQ(p.run(false).code, 0);
  writeFile(p.a("f"), "two\n");
  std::vector<std::string> args = p.roots(false);
  args.push_back("-batch");
  Outcome crashed = p.runArgs(args, "/dev/null", "PARIVO_TEST_CRASH=commitArchive ");
  ASSERT_EQ(crashed.code, 99) << crashed.out << crashed.err;
  removeLocks(p.pd(""));
  Outcome r = p.run(false);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string warning = "Warning: " + Putil::programName() +
                              " may have terminated abnormally last time.\nA new archive exists "
                              "on some hosts only; it will be ignored.\n";
  EXPECT_EQ(count(r.out, warning), 1u) << r.out;
  EXPECT_EQ(count(r.out + r.err, "Warning: Warning"), 0u) << r.out << r.err;
  EXPECT_EQ(readFile(p.b("f")), "two\n");
}

}  // namespace
