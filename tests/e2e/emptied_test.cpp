// A replica that looks wholly deleted (a disk that is not mounted, a
// directory replaced by something else) must not be mirrored onto the
// other replica in batch mode: the run names what was emptied, writes
// "Aborting..." and ends with exit 3, the other replica untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

// The synchronized root, or the synchronized top-level directory of -path,
// replaced by a file or by a link to where nothing is: all that the
// directory held is gone from that replica, just as when it is emptied.
// Through a server the server's replica is the one replaced, so that its
// host's update detection is what the client judges.
TEST(Emptied, ADirectoryReplacedByAFileOrALinkIsNotMirrored) {
  PV_POSIX_ONLY("links, and the fake remote shell is a shell script");
  struct Case {
    const char* name;
    bool path;  // the top-level directory d of -path d, else the whole root
    bool link;  // replaced by a link, else by a file
  };
  const Case cases[] = {
      {"the root, by a file", false, false},
      {"the root, by a dangling link", false, true},
      {"the directory of -path, by a file", true, false},
  };
  for (bool remote : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (remote ? ", replica b through a server" : ", replica a"));
      Program p("e2e-emptied");
      auto gone = [&](const std::string& f) { return remote ? p.b(f) : p.a(f); };
      auto other = [&](const std::string& f) { return remote ? p.a(f) : p.b(f); };
      fs::create_directories(p.a("d/sub"));
      writeFile(p.a("d/one"), "1\n");
      writeFile(p.a("d/sub/two"), "2\n");
      std::vector<std::string> extra;
      if (c.path) extra = {"-path", "d"};
      Outcome first = p.run(remote, extra);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      ASSERT_EQ(readFile(p.b("d/one")), "1\n");
      std::string replaced = c.path ? gone("d") : gone("");
      fs::remove_all(replaced);
      if (c.link)
        fs::create_symlink(p.at("nowhere"), replaced);
      else
        writeFile(replaced, "a file now\n");
      Outcome r = p.run(remote, extra);
      EXPECT_EQ(r.code, 3) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "Aborting...\n")) << r.out << r.err;
      EXPECT_TRUE(has(r.err, "completely emptied")) << r.err;
      EXPECT_EQ(readFile(other("d/one")), "1\n");
      EXPECT_EQ(readFile(other("d/sub/two")), "2\n");
    }
}

}  // namespace
