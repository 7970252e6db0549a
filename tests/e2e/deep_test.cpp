// Inputs a hostile tree or profile can make large: a tree nested 2,000
// levels deep is copied whole and right, locally and to a server, and a
// profile of many thousands of `path` or `ignore` lines loads and is
// applied. (What these cost is measured by bench/hostile_inputs.sh; here
// only the result is checked.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;

class Deep : public ::testing::TestWithParam<bool> {};

TEST_P(Deep, ATreeTwoThousandLevelsDeepIsCopiedWhole) {
  PV_POSIX_ONLY("paths of this length");
  // To a server the tree's archive travels as one nested value, which the
  // wire's decoder bounds by stack bytes; the sanitizers' frames reach that
  // bound short of 2,000 levels, so the server's row goes 500 deep.
  const int kDepth = GetParam() ? 500 : 2000;
  Program p;
  // One directory and one file per level.
  {
    fs::path cur = p.a();
    for (int i = 0; i < kDepth; i++) {
      cur /= "d";
      fs::create_directory(cur);
      std::ofstream(cur / "f") << i;
    }
  }
  Outcome o = p.run(GetParam());
  ASSERT_EQ(o.code, 0) << o.out.substr(0, 2000) << o.err.substr(0, 2000);
  fs::path cur = p.b();
  for (int i = 0; i < kDepth; i++) {
    cur /= "d";
    ASSERT_TRUE(fs::is_directory(cur)) << "level " << i;
    if (i % 500 == 0 || i == kDepth - 1) {
      std::ifstream in(cur / "f");
      std::string s;
      in >> s;
      ASSERT_EQ(s, std::to_string(i)) << "level " << i;
    }
  }
  EXPECT_FALSE(fs::exists(cur / "d"));
}

INSTANTIATE_TEST_SUITE_P(LocalAndServer, Deep, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Server" : "Local"; });

// A profile given as its name; the roots are in it.
Outcome runProfile(const Program& p, const std::string& lines) {
  std::filesystem::create_directories(p.pd(""));
  TestSupport::writeFile(p.pd("big.prf"),
                         "root = " + p.a() + "\nroot = " + p.b() + "\nbatch = true\n" + lines);
  return p.runArgs({"big"}, "/dev/null");
}

TEST(DeepProfile, ManyPathLinesLoadAndSelectThePaths) {
  Program p;
  std::string lines;
  for (int i = 0; i < 40000; i++) lines += "path = p" + std::to_string(i) + "\n";
  TestSupport::writeFile(p.a("p7"), "chosen\n");
  TestSupport::writeFile(p.a("p39999"), "chosen too\n");
  TestSupport::writeFile(p.a("other"), "not on the list\n");
  Outcome o = runProfile(p, lines);
  EXPECT_EQ(o.code, 0) << o.out.substr(0, 2000) << o.err.substr(0, 2000);
  EXPECT_EQ(TestSupport::readFile(p.b("p7")), "chosen\n");
  EXPECT_EQ(TestSupport::readFile(p.b("p39999")), "chosen too\n");
  EXPECT_FALSE(fs::exists(p.b("other")));
}

TEST(DeepProfile, ManyIgnoreLinesLoadAndApplyNewestAndOldest) {
  Program p;
  std::string lines;
  for (int i = 0; i < 300000; i++) lines += "ignore = Name n" + std::to_string(i) + "\n";
  TestSupport::writeFile(p.a("n0"), "ignored\n");
  TestSupport::writeFile(p.a("n299999"), "ignored\n");
  TestSupport::writeFile(p.a("kept"), "kept\n");
  Outcome o = runProfile(p, lines);
  EXPECT_EQ(o.code, 0) << o.out.substr(0, 2000) << o.err.substr(0, 2000);
  EXPECT_EQ(TestSupport::readFile(p.b("kept")), "kept\n");
  EXPECT_FALSE(fs::exists(p.b("n0")));
  EXPECT_FALSE(fs::exists(p.b("n299999")));
}

}  // namespace
