// The text program left running: -repeat with "watch" or a number of
// seconds, and -retry. Each of its synchronizations is a batch run and must
// keep every promise a single batch run keeps.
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

// A replica emptied at once while it is watched (a removable disk unmounted
// under the program; here its only top-level directory moved away in one
// rename) is no reason to delete everything in the other replica: as in any
// batch run the program shows the emptied root, writes "Aborting..." and
// ends with exit 3, the other replica untouched. Through a server the
// server's replica is the one emptied, so that its host's walk decides.
TEST(Watch, AReplicaEmptiedWhileWatchedStopsTheRunAndDeletesNothing) {
  PV_POSIX_ONLY("the Linux file-watcher helper, and a program started by the POSIX shell");
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "replica b emptied, through a server" : "replica a emptied, locally");
    Program p("e2e-watch");
    auto emptied = [&](const std::string& f) { return remote ? p.b(f) : p.a(f); };
    auto other = [&](const std::string& f) { return remote ? p.a(f) : p.b(f); };
    fs::create_directories(p.a("d/sub"));
    writeFile(p.a("d/one"), "1\n");
    writeFile(p.a("d/sub/two"), "2\n");
    Outcome first = p.run(remote);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    std::vector<std::string> args = p.roots(remote);
    args.insert(args.end(), {"-repeat", "watch"});
    auto run = p.start(args);
    // The first cycle scans everything and starts the watchers.
    ASSERT_TRUE(run->waitFor("Nothing to do", true)) << "the watch mode did not start";
    fs::rename(emptied("d"), p.at("moved"));
    // Either the refusal, or the deletions it should not have proposed.
    std::size_t seen = run->waitForAny({"Aborting...", "deleted "}, false);
    if (seen != 0) run->signal("INT");  // it would go on watching
    Outcome r = run->finish();
    EXPECT_EQ(seen, 0u) << r.out << r.err;
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "The root of one of the replicas has been completely emptied."))
        << r.err;
    EXPECT_EQ(readFile(other("d/one")), "1\n");
    EXPECT_EQ(readFile(other("d/sub/two")), "2\n");
  }
}

}  // namespace
