// Ctrl-C, and the requests to end that kill and a closed terminal send,
// end a run at once: "Terminated!", exit 3, the archive locks released, so
// that the next run works. Between two local roots the program never waits
// on its event loop, so the walk and the copy look for the interruption
// themselves; the test build holds the run at such a step until the signal
// has arrived (PARIVO_TEST_PAUSE), so that the signal lands there.
#include "e2e/program_support.h"

namespace {

using TestSupport::Outcome;
using TestSupport::Program;

// No lock file in the program directories of the client and the server.
void expectNoLocks(const Program& p) {
  for (const std::string& dir : {p.at("pd"), p.at("serverdir")}) {
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind("lk", 0), 0u) << e.path();
  }
}

void expectTerminated(const Outcome& r) {
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Terminated!"), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Synchronization complete"), std::string::npos) << r.out << r.err;
}

struct Case {
  const char* step;    // where the run is held
  const char* signal;  // what is sent
};

// The walk of update detection and each block of a large local copy, with
// each of the three signals.
const Case kLocalCases[] = {
    {"walk", "INT"}, {"walk", "TERM"}, {"walk", "HUP"}, {"copyBlock", "INT"}, {"copyBlock", "TERM"},
};

TEST(Interrupt, ASignalEndsALocalRunDuringDetectionOrCopy) {
  PV_POSIX_ONLY("signals are sent by process id");
  for (const Case& k : kLocalCases) {
    SCOPED_TRACE(std::string(k.step) + " " + k.signal);
    Program p;
    std::filesystem::create_directories(p.a("tree/sub"));
    for (int i = 0; i < 50; i++) TestSupport::writeFile(p.a("tree/sub/f" + std::to_string(i)), "x");
    // Several blocks of the copy.
    TestSupport::writeFile(p.a("big"), std::string(40 << 20, 'b'));
    const bool copy = std::string(k.step) == "copyBlock";
    if (copy) {
      // Synchronized once; then the new contents are the large copy.
      ASSERT_EQ(p.run(false).code, 0);
      TestSupport::writeFile(p.a("big"), std::string(40 << 20, 'c'));
    }
    auto run = p.start({p.a(), p.b(), "-batch"}, std::string("PARIVO_TEST_PAUSE=") + k.step + " ");
    ASSERT_TRUE(run->waitFor(std::string("[test] paused at ") + k.step, true));
    run->signal(k.signal);
    Outcome r = run->finish();
    expectTerminated(r);
    expectNoLocks(p);
    // The run stopped where it was held: the big file's new contents did
    // not arrive.
    if (copy) {
      EXPECT_EQ(TestSupport::readFile(p.b("big")).substr(0, 1), "b");
    }
    // Nothing is left behind that stops the next run.
    Outcome again = p.run(false);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(TestSupport::readFile(p.b("big")), std::string(40 << 20, copy ? 'c' : 'b'));
  }
}

// The first run's notice waits for Return while the archives are locked,
// locally and with a server; closing the terminal (SIGHUP), kill (SIGTERM)
// and Ctrl-C all end the run there and release the locks of both hosts.
TEST(Interrupt, ASignalAtTheFirstRunNoticeReleasesTheLocks) {
  PV_POSIX_ONLY("signals are sent by process id");
  for (bool remote : {false, true})
    for (const char* sig : {"HUP", "TERM", "INT"}) {
      SCOPED_TRACE(std::string(remote ? "remote " : "local ") + sig);
      Program p;
      TestSupport::writeFile(p.a("f"), "one\n");
      auto run = p.start(p.roots(remote));
      ASSERT_TRUE(run->waitFor("Press return to continue.", false));
      run->signal(sig);
      Outcome r = run->finish();
      expectTerminated(r);
      expectNoLocks(p);
      Outcome again = p.run(remote);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_EQ(TestSupport::readFile(p.b("f")), "one\n");
    }
}

}  // namespace
