// What update detection must still see as it walks a replica holding each
// directory it lists: a change far down a deep tree (deeper than the walk
// holds directories, so that part goes by path), a directory replaced by a
// link to a directory outside the replica (between runs, and while the
// walk is about to enter it), a file replaced by a directory, and names
// that only the case and Unicode rules tell apart or refuse. Each change is
// made in replica b, which the server walks in the remote rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program_support.h"
#include "putil.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

class Walk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (remote()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
  bool remote() const { return GetParam(); }
};

// Level i of a chain of directories d/d/.../d, i of them.
std::string level(int i) {
  std::string p;
  for (int k = 0; k < i; k++) p += (k ? "/d" : "d");
  return p;
}

TEST_P(Walk, ChangesFarDownADeepTreeAreFound) {
  PV_POSIX_ONLY("paths of this length");
  const int kDepth = 100;
  Program p;
  for (int i = 1; i <= kDepth; i++) {
    fs::create_directories(p.a(level(i)));
    writeFile(p.a(level(i) + "/f"), std::to_string(i) + "\n");
  }
  ASSERT_EQ(p.run(remote()).code, 0);
  Outcome same = p.run(remote());
  EXPECT_TRUE(TestSupport::has(same.out + same.err, "Nothing to do"))
      << same.out << same.err;
  // Near the top, around the depth where the walk stops holding
  // directories, and at the bottom.
  writeFile(p.b(level(2) + "/f"), "changed near the top\n");
  fs::remove(p.b(level(63) + "/f"));
  writeFile(p.b(level(65) + "/new"), "new below\n");
  writeFile(p.b(level(80) + "/f"), "changed far down\n");
  fs::create_directory(p.b(level(kDepth) + "/d"));
  writeFile(p.b(level(kDepth + 1) + "/f"), "deeper still\n");
  Outcome o = p.run(remote());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(readFile(p.a(level(2) + "/f")), "changed near the top\n");
  EXPECT_FALSE(fs::exists(p.a(level(63) + "/f")));
  EXPECT_EQ(readFile(p.a(level(65) + "/new")), "new below\n");
  EXPECT_EQ(readFile(p.a(level(80) + "/f")), "changed far down\n");
  EXPECT_EQ(readFile(p.a(level(kDepth + 1) + "/f")), "deeper still\n");
  EXPECT_EQ(readFile(p.a(level(64) + "/f")), "64\n");
}

TEST_P(Walk, ADirectoryReplacedByALinkToOutsideIsSeenAsALink) {
  PV_POSIX_ONLY("symbolic links");
  Program p;
  fs::create_directories(p.a("d/sub"));
  writeFile(p.a("d/f"), "in the replica\n");
  writeFile(p.a("d/sub/g"), "below\n");
  fs::create_directories(p.at("outside/sub"));
  writeFile(p.at("outside/secret"), "not the replica's\n");
  writeFile(p.at("outside/sub/g"), "not the replica's either\n");
  ASSERT_EQ(p.run(remote()).code, 0);
  fs::remove_all(p.b("d"));
  fs::create_symlink(p.at("outside"), p.b("d"));
  Outcome o = p.run(remote());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_TRUE(fs::is_symlink(p.a("d"))) << o.out << o.err;
  EXPECT_EQ(fs::read_symlink(p.a("d")), fs::path(p.at("outside")));
  // Nothing from outside was taken for the replica's.
  EXPECT_EQ(TestSupport::runCommand("find " + Putil::quotes(p.a()) + " -name secret", {}).out, "");
  EXPECT_EQ(readFile(p.at("outside/secret")), "not the replica's\n");
  Outcome again = p.run(remote());
  EXPECT_TRUE(TestSupport::has(again.out + again.err, "Nothing to do"))
      << again.out << again.err;
}

// The test build runs a command once, as the walk is about to enter the
// directory b/d: here it puts a link to a directory outside in its place. The walk must not list what is
// outside as the directory's contents; the directory's item fails (or the
// link is taken for what it is), and nothing from outside reaches a.
TEST_P(Walk, ADirectoryReplacedByALinkWhileWalkedIsNotFollowed) {
  PV_POSIX_ONLY("symbolic links and a POSIX shell");
  Program p;
  fs::create_directories(p.a("d"));
  writeFile(p.a("d/f"), "in the replica\n");
  fs::create_directories(p.at("outside"));
  writeFile(p.at("outside/secret"), "not the replica's\n");
  ASSERT_EQ(p.run(remote()).code, 0);
  writeFile(p.b("d/f"), "changed, so that d is listed\n");
  std::string swap = "mv " + Putil::quotes(p.b("d")) + " " + Putil::quotes(p.at("d.was")) +
                     " && ln -s " + Putil::quotes(p.at("outside")) + " " + Putil::quotes(p.b("d"));
  std::vector<std::string> args = p.roots(remote());
  args.push_back("-batch");
  Outcome o = p.runArgs(args, "/dev/null", Program::atStep("walkDirectory " + p.b("d"), swap));
  ASSERT_TRUE(fs::is_symlink(p.b("d"))) << o.out << o.err;  // the step ran
  EXPECT_FALSE(fs::exists(p.a("d/secret"))) << o.out << o.err;
  EXPECT_EQ(TestSupport::runCommand("find " + Putil::quotes(p.a()) + " -name secret", {}).out, "")
      << o.out << o.err;
  EXPECT_TRUE(TestSupport::has(o.out + o.err, "replaced by a symbolic link"))
      << o.out << o.err;
  EXPECT_EQ(readFile(p.at("outside/secret")), "not the replica's\n");
}

TEST_P(Walk, AFileReplacedByADirectoryIsFound) {
  Program p;
  writeFile(p.a("f"), "a file first\n");
  writeFile(p.a("other"), "stays\n");
  ASSERT_EQ(p.run(remote()).code, 0);
  fs::remove(p.b("f"));
  fs::create_directories(p.b("f/sub"));
  writeFile(p.b("f/sub/g"), "a directory now\n");
  Outcome o = p.run(remote());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_TRUE(fs::is_directory(p.a("f"))) << o.out << o.err;
  EXPECT_EQ(readFile(p.a("f/sub/g")), "a directory now\n");
  EXPECT_EQ(readFile(p.a("other")), "stays\n");
}

// Under case-insensitive names: a change of case only is no change, two
// names equal but for case are refused, as is a name that is not UTF-8;
// the other entries of the same directory are synchronized all the same.
TEST_P(Walk, NamesTheCaseAndUnicodeRulesJudge) {
  PV_POSIX_ONLY("names Windows cannot hold");
  Program p;
  fs::create_directories(p.a("dir"));
  writeFile(p.a("dir/Foo"), "foo\n");
  ASSERT_EQ(p.run(remote(), {"-ignorecase", "true"}).code, 0);
  fs::rename(p.b("dir/Foo"), p.b("dir/foo"));
  writeFile(p.b("dir/Twin"), "one\n");
  writeFile(p.b("dir/tWIN"), "two\n");
  writeFile(p.b("dir/bad\xff"), "not UTF-8\n");
  writeFile(p.b("dir/plain"), "plain\n");
  Outcome o = p.run(remote(), {"-ignorecase", "true"});
  EXPECT_NE(o.code, 0) << o.out << o.err;
  std::string all = o.out + o.err;
  EXPECT_TRUE(TestSupport::has(all, "identical except for case")) << all;
  EXPECT_TRUE(TestSupport::has(all, "not encoded in Unicode")) << all;
  EXPECT_EQ(readFile(p.a("dir/plain")), "plain\n") << all;
  EXPECT_TRUE(fs::exists(p.a("dir/Foo"))) << all;
  EXPECT_FALSE(fs::exists(p.a("dir/Twin")) || fs::exists(p.a("dir/tWIN"))) << all;
  EXPECT_FALSE(fs::exists(p.a("dir/bad\xff"))) << all;
}

INSTANTIATE_TEST_SUITE_P(LocalAndServer, Walk, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Server" : "Local"; });

}  // namespace
