// Texts from outside the program reach the console escaped: file names with
// a terminal's control sequences or line breaks in them (from a local
// replica and from a server's), a damaged profile's bytes, and a server's
// error text, which is cut when it is huge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;

// Whether the output holds anything a terminal acts on: ESC, BEL, the C1
// CSI, backspace, or a raw DEL.
bool holdsControls(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find('\x07') != std::string::npos ||
         s.find("\xc2\x9b") != std::string::npos || s.find('\x08') != std::string::npos ||
         s.find('\x7f') != std::string::npos;
}

class Display : public ::testing::TestWithParam<bool> {};

TEST_P(Display, FileNamesAreShownEscaped) {
  PV_POSIX_ONLY("such names");
  Program p;
  // On the server's side in the remote rows.
  const std::string evil = "red\x1b[31m\x1b]0;title\x07";
  const std::string twoLines = "first\nsecond";
  const std::string c1 = "csi\xc2\x9b" "2J";
  for (const std::string& n : {evil, twoLines, c1}) TestSupport::writeFile(p.b(n), "data\n");
  Outcome o = p.run(GetParam());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  // Synchronized under their own names all the same.
  for (const std::string& n : {evil, twoLines, c1}) EXPECT_TRUE(fs::exists(p.a(n))) << n;
  EXPECT_FALSE(holdsControls(o.out + o.err)) << o.out << o.err;
  EXPECT_NE(o.out.find("red\\027[31m\\027]0;title\\007"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("first\\nsecond"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("csi\\194\\1552J"), std::string::npos) << o.out;
}

TEST_P(Display, AServersHugeErrorTextIsCutAndEscaped) {
  PV_POSIX_ONLY("a remote shell");
  if (!GetParam()) GTEST_SKIP() << "a server's text";
  Program p;
  // The server fails to find the root and says so, naming it: a name of
  // 100,000 bytes with control sequences in it.
  std::string name = "\x1b[2J" + std::string(100000, 'n');
  std::vector<std::string> args = {p.a(), "ssh://fakehost/" + p.at("missing/" + name),
                                   "-sshcmd", p.at("fakessh"), "-servercmd", PARIVO_TEXT_PROGRAM,
                                   "-batch"};
  Outcome o = p.runArgs(args, "/dev/null");
  EXPECT_NE(o.code, 0);
  EXPECT_FALSE(holdsControls(o.out + o.err)) << o.out.substr(0, 500) << o.err.substr(0, 500);
  EXPECT_NE((o.out + o.err).find("more bytes not shown]"), std::string::npos)
      << o.out.substr(0, 500) << o.err.substr(0, 500);
  EXPECT_LT(o.out.size() + o.err.size(), 3u * 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(LocalAndServer, Display, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Server" : "Local"; });

TEST(DisplayProfile, ADamagedProfilesBytesAreShownEscaped) {
  Program p;
  fs::create_directories(p.pd(""));
  TestSupport::writeFile(p.pd("bad.prf"), "root = " + p.a() + "\nroot = " + p.b() +
                                              "\n\x1b]0;owned\x07\x1b[2J = 1\n");
  Outcome o = p.runArgs({"bad", "-batch"}, "/dev/null");
  EXPECT_NE(o.code, 0);
  EXPECT_FALSE(holdsControls(o.out + o.err)) << o.out << o.err;
  EXPECT_NE((o.out + o.err).find("\\027]0;owned\\007\\027[2J"), std::string::npos)
      << o.out << o.err;
}

}  // namespace
