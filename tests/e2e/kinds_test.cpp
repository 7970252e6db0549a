// The kinds of path besides files and directories through whole runs of the
// text program, locally and through a server: special files are never
// opened (a run that did would hang on a FIFO) and are skipped with a clear
// message; symbolic links travel as their target texts, whatever those
// point at, unless the user asked to follow them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "putil.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

class Kinds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PV_POSIX_ONLY("special files, links and the fake remote shell"); }
  bool remote() const { return GetParam(); }
};

// In replica b, which the server walks in the remote rows; a device node
// only as root. The files beside them are synchronized all the same, and a
// file of the same name on the other side stays as it is.
TEST_P(Kinds, SpecialFilesAreSkippedWithAClearMessage) {
  Program p;
  std::vector<std::string> made = {"fifo"};
  ASSERT_EQ(TestSupport::runCommand("mkfifo " + Putil::quotes(p.b("fifo")), {}).code, 0);
  if (TestSupport::runCommand("mknod " + Putil::quotes(p.b("null")) + " c 1 3", {}).code == 0)
    made.push_back("null");
  fs::create_directories(p.b("d"));
  ASSERT_EQ(TestSupport::runCommand("mkfifo " + Putil::quotes(p.b("d/inner")), {}).code, 0);
  writeFile(p.b("d/beside"), "beside\n");
  writeFile(p.b("plain"), "plain\n");
  writeFile(p.a("fifo"), "a file of that name\n");
  Outcome o = p.run(remote());
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  for (const std::string& m : made) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(has(o.out + o.err, "path " + p.b(m) + " has unknown file type")) << o.out << o.err;
  }
  EXPECT_TRUE(has(o.out + o.err, "path " + p.b("d/inner") + " has unknown file type"))
      << o.out << o.err;
  EXPECT_FALSE(has(o.out + o.err, "Uncaught")) << o.out << o.err;
  EXPECT_EQ(readFile(p.a("plain")), "plain\n");
  EXPECT_EQ(readFile(p.a("d/beside")), "beside\n");
  EXPECT_FALSE(TestSupport::exists(p.a("null")));
  EXPECT_FALSE(TestSupport::exists(p.a("d/inner")));
  EXPECT_EQ(readFile(p.a("fifo")), "a file of that name\n");
}

// Targets absolute, climbing out of the replica, naming a directory, the
// link itself, each other or nothing: copied as texts, never followed.
TEST_P(Kinds, LinksTravelAsTheirTargets) {
  Program p;
  fs::create_directories(p.a("dir"));
  fs::create_directories(p.at("outside"));
  writeFile(p.at("outside/secret"), "not the replica's\n");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"abs", p.at("outside")},          {"dir/up", "../../outside/secret"},
      {"todir", "dir"},                  {"loop", "loop"},
      {"l1", "l2"},                      {"l2", "l1"},
      {"dangling", "nowhere"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, p.a(name));
  Outcome o = p.run(remote());
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_symlink(p.b(name)));
    EXPECT_EQ(fs::read_symlink(p.b(name)).string(), target);
  }
  EXPECT_EQ(readFile(p.at("outside/secret")), "not the replica's\n");
  // A link retargeted on the other side comes back.
  fs::remove(p.b("todir"));
  fs::create_symlink("elsewhere", p.b("todir"));
  Outcome back = p.run(remote());
  EXPECT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(fs::read_symlink(p.a("todir")).string(), "elsewhere");
}

// Followed links whose targets cannot be followed fail with their own
// message; a followed link to a directory outside is synchronized as that
// directory, through the link.
TEST_P(Kinds, FollowedLinks) {
  Program p;
  fs::create_directories(p.at("outside"));
  writeFile(p.at("outside/x"), "outside\n");
  fs::create_symlink(p.at("outside"), p.a("out"));
  fs::create_symlink("loop", p.a("loop"));
  fs::create_symlink("nowhere", p.a("dangling"));
  std::vector<std::string> follow;
  for (const char* n : {"out", "loop", "dangling"}) {
    follow.push_back("-follow");
    follow.push_back(std::string("Name ") + n);
  }
  Outcome o = p.run(remote(), follow);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_TRUE(has(o.out + o.err, "Path " + p.a("dangling") + " is marked 'follow' but its target is missing"))
      << o.out << o.err;
  EXPECT_TRUE(has(o.out + o.err, "Too many levels of symbolic links")) << o.out << o.err;
  EXPECT_FALSE(TestSupport::exists(p.b("loop")));
  EXPECT_FALSE(TestSupport::exists(p.b("dangling")));
  ASSERT_TRUE(fs::is_directory(p.b("out")) && !fs::is_symlink(p.b("out"))) << o.out << o.err;
  EXPECT_EQ(readFile(p.b("out/x")), "outside\n");
  writeFile(p.b("out/y"), "new from b\n");
  Outcome back = p.run(remote(), follow);
  EXPECT_EQ(readFile(p.at("outside/y")), "new from b\n") << back.out << back.err;
  EXPECT_TRUE(fs::is_symlink(p.a("out")));
}

// A followed link to a directory the link is inside of would have the walk
// go round for ever (two of them: a tree that doubles at every turn): the
// link's path fails instead, and the rest is synchronized.
TEST_P(Kinds, AFollowedLinkToADirectoryAboveItFails) {
  Program p;
  fs::create_directories(p.a("d"));
  writeFile(p.a("d/f"), "in d\n");
  writeFile(p.a("top"), "at the top\n");
  fs::create_symlink("..", p.a("d/back"));
  {
    SCOPED_TRACE("one link");
    Outcome o = p.run(remote(), {"-follow", "Name back"});
    EXPECT_NE(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(has(o.out + o.err, "Path " + p.a("d/back") +
                                       " is marked 'follow' but its target is one of the "
                                       "directories above it"))
        << o.out << o.err;
    ASSERT_FALSE(TestSupport::exists(p.b("d/back"))) << o.out << o.err;
    EXPECT_EQ(readFile(p.b("d/f")), "in d\n");
    EXPECT_EQ(readFile(p.b("top")), "at the top\n");
  }
  SCOPED_TRACE("two links, and the root itself");
  fs::create_symlink(".", p.a("d/here"));
  fs::create_symlink(p.a(), p.a("root"));
  Outcome o = p.run(remote(), {"-follow", "Name back", "-follow", "Name here", "-follow",
                               "Name root"});
  EXPECT_NE(o.code, 0) << o.out << o.err;
  for (const char* l : {"d/back", "d/here", "root"}) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(has(o.out + o.err, "Path " + p.a(l) + " is marked 'follow'")) << o.out << o.err;
    EXPECT_FALSE(TestSupport::exists(p.b(l)));
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAndServer, Kinds, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Server" : "Local"; });

}  // namespace
