// The real program against a replica changed between detection and
// propagation (the test build runs PARIVO_TEST_BEFORE_PROPAGATION there):
// a directory swapped for a link to a directory outside the replica, and a
// file swapped for a FIFO. Nothing outside the replica is written or
// deleted, the run does not hang, and the items fail; on the local side and
// on the server's alike (the replica changed is b, the server's in the
// remote rows).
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

class Swap : public ::testing::TestWithParam<bool> {
 protected:
  bool remote() const { return GetParam(); }
  // A batch run with `step` run by the program between detection and
  // propagation.
  Outcome runWithStep(const Program& p, const std::string& step,
                      std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = p.roots(remote());
    args.push_back("-batch");
    args.insert(args.end(), extra.begin(), extra.end());
    return p.runArgs(args, "/dev/null",
                     "PARIVO_TEST_BEFORE_PROPAGATION=" + Putil::quotes(step) + " ");
  }
  // The shell step that puts a link to `outside` in the place of b/d.
  std::string swapDirForLink(const Program& p, const std::string& outside) const {
    return "mv " + Putil::quotes(p.b("d")) + " " + Putil::quotes(p.b("d.was")) + " && ln -s " +
           Putil::quotes(outside) + " " + Putil::quotes(p.b("d"));
  }
};

TEST_P(Swap, ADirectorySwappedForALinkIsNotWrittenThrough) {
  PV_POSIX_ONLY("symbolic links and a POSIX shell");
  Program p;
  fs::create_directories(p.a("d"));
  fs::create_directories(p.b("d"));
  fs::create_directories(p.at("outside"));
  ASSERT_EQ(p.run(remote()).code, 0);
  TestSupport::writeFile(p.a("d/new"), "new data\n");
  Outcome o = runWithStep(p, swapDirForLink(p, p.at("outside")));
  EXPECT_FALSE(fs::exists(p.at("outside/new"))) << o.out << o.err;
  EXPECT_TRUE(fs::is_empty(p.at("outside")));
  EXPECT_NE(o.code, 0) << o.out << o.err;
  EXPECT_NE((o.out + o.err).find("replaced by a symbolic link"), std::string::npos)
      << o.out << o.err;
  EXPECT_EQ((o.out + o.err).find("Synchronization complete"), std::string::npos);
}

TEST_P(Swap, ADeletionDoesNotFollowASwappedDirectory) {
  PV_POSIX_ONLY("symbolic links and a POSIX shell");
  Program p;
  fs::create_directories(p.a("d"));
  TestSupport::writeFile(p.a("d/f"), "same size\n");
  fs::create_directories(p.at("outside"));
  ASSERT_EQ(p.run(remote()).code, 0);
  ASSERT_TRUE(fs::exists(p.b("d/f")));
  fs::remove(p.a("d/f"));
  // The file outside looks exactly like the one the deletion expects.
  std::string step = "cp -p " + Putil::quotes(p.b("d/f")) + " " +
                     Putil::quotes(p.at("outside/f")) + " && " +
                     swapDirForLink(p, p.at("outside"));
  Outcome o = runWithStep(p, step);
  EXPECT_TRUE(fs::exists(p.at("outside/f"))) << o.out << o.err;
  EXPECT_NE(o.code, 0) << o.out << o.err;
}

TEST_P(Swap, AFileSwappedForAFifoFailsWithoutHanging) {
  PV_POSIX_ONLY("FIFOs and a POSIX shell");
  Program p;
  ASSERT_EQ(p.run(remote()).code, 0);
  TestSupport::writeFile(p.b("f"), "the data\n");
  TestSupport::writeFile(p.b("g"), "other data\n");
  // Before the fix the run blocked for ever opening the FIFO (the test's
  // time limit ended it).
  std::string step = "rm " + Putil::quotes(p.b("f")) + " && mkfifo " + Putil::quotes(p.b("f"));
  Outcome o = runWithStep(p, step);
  EXPECT_NE(o.code, 0) << o.out << o.err;
  EXPECT_FALSE(fs::exists(p.a("f"))) << o.out << o.err;
  // The other item is propagated all the same.
  EXPECT_EQ(TestSupport::readFile(p.a("g")), "other data\n");
}

// A file or a directory whose properties alone changed on one side is
// swapped for a link to one outside the replica on the other: the
// permissions, the time and (as root) the owner are set on nothing outside.
TEST_P(Swap, PropertiesAreNotSetThroughAPathSwappedForALink) {
  PV_POSIX_ONLY("symbolic links and a POSIX shell");
  auto q = [](const std::string& s) { return Putil::quotes(s); };
  bool root = TestSupport::runCommand("id -u", {}).out == "0\n";
  for (bool dir : {false, true}) {
    SCOPED_TRACE(dir ? "a directory" : "a file");
    Program p;
    fs::create_directories(p.at("outside"));
    if (dir) {
      fs::create_directories(p.a("x"));
      fs::create_directories(p.at("outside/secret"));
    } else {
      TestSupport::writeFile(p.a("x"), "the data\n");
      TestSupport::writeFile(p.at("outside/secret"), "not the replica's\n");
    }
    fs::permissions(p.a("x"), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
    auto described = [&] {
      return TestSupport::runCommand("stat -c '%a %u %Y' " + q(p.at("outside/secret")), {}).out;
    };
    std::vector<std::string> extra = {"-times"};
    if (root) extra.push_back("-owner");
    ASSERT_EQ(p.run(remote(), extra).code, 0);
    std::string before = described();
    fs::permissions(p.a("x"), fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(TestSupport::runCommand("touch -d '2001-02-03 04:05:06' " + q(p.a("x")), {}).code,
              0);
    if (root) {
      ASSERT_EQ(TestSupport::runCommand("chown 65534 " + q(p.a("x")), {}).code, 0);
    }
    std::string step = "rm -r " + q(p.b("x")) + " && ln -s " + q(p.at("outside/secret")) + " " +
                       q(p.b("x"));
    Outcome o = runWithStep(p, step, extra);
    ASSERT_TRUE(fs::is_symlink(p.b("x"))) << o.out << o.err;  // the step ran
    EXPECT_EQ(described(), before) << o.out << o.err;
    EXPECT_NE(o.code, 0) << o.out << o.err;
    EXPECT_EQ((o.out + o.err).find("Synchronization complete"), std::string::npos)
        << o.out << o.err;
  }
}

// A directory the propagation has just worked in is moved out of the
// replica while one item is being installed (the propagation holds that
// directory open): neither the rest of that item nor the next item, in a
// sibling directory, is written into the moved directory or next to it.
// Each case moves something out and puts something else in its place.
TEST_P(Swap, ADirectoryMovedOutOfTheReplicaBetweenItemsIsNotWrittenThrough) {
  PV_POSIX_ONLY("symbolic links and a POSIX shell");
  struct Case {
    const char* what;
    std::string step;  // run once while x/y/n is installed
  };
  auto q = [](const std::string& s) { return Putil::quotes(s); };
  for (int k = 0; k < 3; k++) {
    Program p;
    fs::create_directories(p.a("x/y"));
    fs::create_directories(p.a("x/z"));
    TestSupport::writeFile(p.a("x/y/a"), "old\n");
    TestSupport::writeFile(p.a("x/z/a"), "old\n");
    fs::create_directories(p.at("outside"));
    ASSERT_EQ(p.run(remote()).code, 0);
    TestSupport::writeFile(p.a("x/y/n"), "new in y\n");
    TestSupport::writeFile(p.a("x/z/m"), "new in z\n");
    std::string out = p.at("outside");
    const Case cases[] = {
        // The climb from y to its parent leads to the place it was moved to,
        // where a z waits.
        {"y moved out, a link in its place",
         "mv " + q(p.b("x/y")) + " " + q(out + "/y") + " && mkdir " + q(out + "/z") +
             " && ln -s " + q(out + "/y") + " " + q(p.b("x/y"))},
        {"y moved out, another directory in its place",
         "mv " + q(p.b("x/y")) + " " + q(out + "/y") + " && mkdir " + q(out + "/z") +
             " && mkdir " + q(p.b("x/y"))},
        // The directory above y goes, with y and z in it: the climb from y
        // meets nothing changed, but the whole of it is outside.
        {"x moved out, new directories in its place",
         "mv " + q(p.b("x")) + " " + q(out + "/x") + " && mkdir -p " + q(p.b("x/y")) + " " +
             q(p.b("x/z"))},
    };
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    // Once only, though both ends of a remote run see the setting; what is
    // outside then is listed, for nothing may be added to it afterwards.
    std::string step = "[ -e " + q(p.at("moved")) + " ] || { touch " + q(p.at("moved")) +
                       " && " + c.step + " && find " + q(out) + " | sort >" + q(p.at("moved")) + "; }";
    Outcome o = p.runArgs(
        [&] {
          std::vector<std::string> args = p.roots(remote());
          for (const char* a : {"-batch", "-maxthreads", "1"}) args.push_back(a);
          return args;
        }(),
        "/dev/null", Program::atStep("installCopy", step));
    ASSERT_TRUE(fs::exists(p.at("moved"))) << o.out << o.err;
    EXPECT_EQ(TestSupport::runCommand("find " + q(out) + " | sort", {}).out,
              TestSupport::readFile(p.at("moved")))
        << o.out << o.err;
    // The next item goes where it belongs.
    EXPECT_EQ(TestSupport::readFile(p.b("x/z/m")), "new in z\n") << o.out << o.err;
    EXPECT_NE(o.code, 0) << o.out << o.err;
  }
}

// An honest tree with a link the user asked to follow is synchronized
// through that link as before.
TEST_P(Swap, AFollowedLinkAmongTheParentsIsStillWrittenThrough) {
  PV_POSIX_ONLY("symbolic links");
  Program p;
  fs::create_directories(p.at("elsewhere"));
  fs::create_symlink(p.at("elsewhere"), p.b("l"));
  fs::create_directories(p.a("l"));
  TestSupport::writeFile(p.a("l/x"), "through the link\n");
  Outcome o = p.run(remote(), {"-follow", "Path l"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(TestSupport::readFile(p.at("elsewhere/x")), "through the link\n");
}

INSTANTIATE_TEST_SUITE_P(LocalAndServer, Swap, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Server" : "Local"; });

}  // namespace
