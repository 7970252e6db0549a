// The real program against a file reached through a link the user asked to
// follow, inside a directory: update detection reads such a file through
// the directory it holds open, and must read the link's target there, both
// when the file is new and when its target changed since the last run; a
// link beside it that is not followed stays a link. On either replica, and
// with replica b on a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;

struct Case {
  const char* name;
  bool remote;
  bool linkInB;  // the followed link in replica b (the server's, in the remote rows)
};

class FollowedFile : public ::testing::TestWithParam<Case> {};

TEST_P(FollowedFile, IsReadThroughTheLinkWhenNewAndWhenChanged) {
  PV_POSIX_ONLY("symbolic links");
  const Case& c = GetParam();
  Program p;
  auto side = [&](bool b, const std::string& f) { return b ? p.b(f) : p.a(f); };
  fs::create_directories(side(c.linkInB, "d"));
  fs::create_directories(side(!c.linkInB, "d"));
  fs::create_directories(p.at("outside"));
  TestSupport::writeFile(p.at("outside/t"), "first\n");
  fs::create_symlink(p.at("outside/t"), side(c.linkInB, "d/l"));
  fs::create_symlink(p.at("outside/t"), side(c.linkInB, "d/m"));
  const std::vector<std::string> follow = {"-follow", "Path d/l"};

  Outcome o = p.run(c.remote, follow);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string copy = side(!c.linkInB, "d/l");
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(TestSupport::readFile(copy), "first\n");
  EXPECT_TRUE(fs::is_symlink(side(!c.linkInB, "d/m")));
  EXPECT_EQ(fs::read_symlink(side(!c.linkInB, "d/m")), fs::path(p.at("outside/t")));

  // Another size: the fast check sees the change without a second's wait.
  TestSupport::writeFile(p.at("outside/t"), "second, longer\n");
  o = p.run(c.remote, follow);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(TestSupport::readFile(copy), "second, longer\n") << o.out << o.err;
  EXPECT_TRUE(fs::is_symlink(side(c.linkInB, "d/l")));
}

INSTANTIATE_TEST_SUITE_P(Sides, FollowedFile,
                         ::testing::Values(Case{"LocalLinkInA", false, false},
                                           Case{"LocalLinkInB", false, true},
                                           Case{"ServerLinkInA", true, false},
                                           Case{"ServerLinkInB", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
