// The texts a user reads when a run cannot go on are the program's own: a
// refused root, an input that ended under a question, a server that went
// away. None names a C++ type or an internal function.
#include "e2e/program_support.h"

namespace {

using TestSupport::Outcome;
using TestSupport::Program;

// Nothing of the implementation shows through.
void expectNoInternalNames(const Outcome& r) {
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("Uncaught exception"), std::string::npos) << all;
  EXPECT_EQ(all.find("::"), std::string::npos) << all;
  EXPECT_EQ(all.find("Remote.hostConnection"), std::string::npos) << all;
}

struct BadRoot {
  const char* root;
  const char* reason;
};
const BadRoot kBadRoots[] = {
    {"socket://host", "ill-formed (must give a port number with socket)"},
    {"ssh://host:abc/x", "ill-formed (port must be a number)"},
    {"ssh://-oProxy/x", "ill-formed (host may not begin with '-')"},
};

TEST(Messages, ARefusedRootIsAFatalErrorWithItsReason) {
  for (const BadRoot& k : kBadRoots) {
    SCOPED_TRACE(k.root);
    Program p;
    Outcome r = p.runArgs({p.a(), k.root, "-batch"}, "/dev/null");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE((r.out + r.err).find(std::string("Fatal error: ") + k.root + ": " + k.reason),
              std::string::npos)
        << r.out << r.err;
    expectNoInternalNames(r);
  }
}

// A question with nobody left to answer it: the first run's notice, and
// the question about an item.
TEST(Messages, AnInputThatEndsUnderAQuestionSaysSoAndPointsToBatch) {
  for (bool firstRun : {true, false}) {
    SCOPED_TRACE(firstRun ? "first run" : "item question");
    Program p;
    TestSupport::writeFile(p.a("f"), "one\n");
    if (!firstRun) {
      ASSERT_EQ(p.run(false).code, 0);
      TestSupport::writeFile(p.a("g"), "two\n");
    }
    Outcome r = p.answer("");
    EXPECT_EQ(r.code, 3);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Fatal error: The standard input ended while a question was waiting for "
                       "an answer.\nTo run without questions, use -batch."),
              std::string::npos)
        << all;
    expectNoInternalNames(r);
  }
}

// The server is killed while the client waits at the proceed question;
// every item then finds the connection gone and says so, and so does the
// run's end.
TEST(Messages, AServerLostBeforePropagationIsALostConnection) {
  PV_POSIX_ONLY("the server is killed by its process id");
  Program p;
  TestSupport::writeFile(p.a("keep"), "kept\n");
  for (int i = 0; i < 5; i++) TestSupport::writeFile(p.a("g" + std::to_string(i)), "old\n");
  ASSERT_EQ(p.run(true).code, 0);
  // Deletions, which ask for the host's connection anew.
  for (int i = 0; i < 5; i++) std::filesystem::remove(p.a("g" + std::to_string(i)));
  // The remote shell tells the test which process is the server.
  TestSupport::writeFile(p.at("pidssh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\necho $$ >'" +
                                             p.at("serverpid") + "'\nPARIVO='" +
                                             p.at("serverdir") + "' exec \"$1\" \"$2\"\n");
  std::filesystem::permissions(p.at("pidssh"), std::filesystem::perms::owner_all);
  auto run = p.start({p.a(), "ssh://fakehost/" + p.b(), "-sshcmd", p.at("pidssh"), "-servercmd",
                      PARIVO_TEXT_PROGRAM, "-auto", "-debug", "remote"});
  ASSERT_TRUE(run->waitFor("Proceed with propagating updates?", false));
  std::string pid = TestSupport::readFile(p.at("serverpid"));
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(TestSupport::runCommand("kill -KILL " + pid, {}).code, 0);
  // The client has seen the connection end before it is told to go on.
  ASSERT_TRUE(run->waitFor("Connection closed", true));
  run->type("y\n");
  Outcome r = run->finish();
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("Lost connection with the server"), std::string::npos)
      << r.out << r.err;
  expectNoInternalNames(r);
}

}  // namespace
