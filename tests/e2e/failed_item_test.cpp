// An item that fails in a whole run of the text program: what it leaves
// behind in the replicas, and that the other items go on, locally and
// through a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "os.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

// Every temporary name anywhere in the replica.
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.rfind(Os::tempFilePrefix, 0) == 0) found.push_back(e.path().string());
  }
  return found;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

class FailedItem : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (remote()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
  bool remote() const { return GetParam(); }
};

// The run's own log lies in replica b: its lines written during
// propagation change the destination of the item that changes it, after
// update detection. The item fails, and its temporary copies go with it:
// the new version copied in full next to the destination, and the copy of
// the destination that -copyonconflict makes when a direction was chosen
// over the proposal. Nothing stays on this run nor on the next.
TEST_P(FailedItem, DestinationUpdatedLeavesNoTemporaryCopy) {
  struct Case {
    const char* name;
    bool deleted;       // replica a deletes the file instead of changing it
    bool conflict;      // replica b changed it too, and a is preferred
  } cases[] = {
      {"a new version over an unchanged destination", false, false},
      {"a new version over a changed one, copied on conflict", false, true},
      {"a deletion over a changed one, copied on conflict", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2efailed");
    writeFile(p.a("log"), "before\n");
    ASSERT_EQ(p.run(remote()).code, 0);
    if (c.deleted)
      fs::remove(p.a("log"));
    else
      writeFile(p.a("log"), std::string(3 << 20, 'x'));  // more than one write
    if (c.conflict) writeFile(p.b("log"), "changed in b\n");
    writeFile(p.a("new"), "new\n");
    std::vector<std::string> args = {"-logfile", p.b("log")};
    if (c.conflict) args.insert(args.end(), {"-prefer", p.a(), "-copyonconflict"});
    for (int run = 1; run <= 2; run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      Outcome r = p.run(remote(), args);
      // Without a preferred replica, the next run sees a conflict.
      if (run == 1 || c.conflict) {
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Failed [log]: Destination updated during synchronization"))
            << r.out;
      }
      EXPECT_EQ(readFile(p.b("new")), "new\n");
      EXPECT_EQ(joined(temporaries(p.a())), "");
      EXPECT_EQ(joined(temporaries(p.b())), "");
    }
  }
}

// A broken internal check at the destination of one item (the test
// build's seam) fails that item only: the others are propagated, the
// failed one leaves nothing behind, and the next run completes it.
TEST_P(FailedItem, ABrokenCheckFailsItsItemOnly) {
  PV_POSIX_ONLY("the broken check is chosen through the shell's environment");
  Program p("e2efailed");
  writeFile(p.a("bad"), "bad\n");
  writeFile(p.a("good"), "good\n");
  std::vector<std::string> args = p.roots(remote());
  args.push_back("-batch");
  Outcome r = p.runArgs(args, "/dev/null", "PARIVO_TEST_BROKEN_CHECK=bad ");
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "Uncaught")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Failed [bad]: Assertion failed at ")) << r.out;
  EXPECT_TRUE(has(r.out, ": injected broken check")) << r.out;
  EXPECT_TRUE(has(r.err, "(1 item transferred, 0 skipped, 1 failed)")) << r.err;
  EXPECT_EQ(readFile(p.b("good")), "good\n");
  EXPECT_FALSE(fs::exists(p.b("bad")));
  EXPECT_EQ(joined(temporaries(p.b())), "");
  Outcome again = p.run(remote());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(readFile(p.b("bad")), "bad\n");
}

INSTANTIATE_TEST_SUITE_P(Roots, FailedItem, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace
