// Reaching a server through a remote shell: the shell's argument vector,
// a fake shell that starts the built program as the server, and a real
// sshd on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clroot.h"
#include "connect_support.h"
#include "globals.h"
#include "model_support.h"
#include "projectinfo.h"
#include "remote.h"
#include "test_support.h"

namespace {

using ConnectTest::failureOf;
using ConnectTest::ScratchDir;
using ModelSupport::PrefsScope;
using std::nullopt;

// Compares argument vectors and failure texts directly, then drives whole connections by running
// canonizeRoot and checking the root that comes back. The server takes its host name from
// PARIVOLOCALHOSTNAME, so a result of "fakeserver" or "sshserver" can't have been copied from the
// URL. Remote keeps connections in process-wide state, looked up by that server name. The fixtures
// therefore forget connections before and after a test, and close the ones gathered in opened_.
// Preferences have to be set before a root is canonized, because they choose the shell and the
// server command.
std::string major() {
  return ProjectInfo::myMajorVersion();
}

// The expected order is program, -l user, -p port, host, "-e none" for plain ssh, the user's own
// arguments, server command, -server. User "u" and port "22" on host "h" thus give ssh -l u -p 22
// h -e none parivo -server.
TEST(ShellCommand, ArgumentVectors) {
  struct Case {
    std::vector<std::string> prefs;
    std::string shell, host;
    // nullopt drops the flag together with its value, so no empty argument is left behind.
    std::optional<std::string> user, port;
    // The file to start; argv repeats it as its first element, so a changed sshcmd or rshcmd shows
    // up in both.
    std::string program;
    std::vector<std::string> argv;
  };
  // addversionno appends "-" and the major version to the server command, including one given by
  // servercmd as a full path. The rsh cases have no "-e none", and the one that sets both rshargs
  // and sshargs takes just the former.
  const std::vector<Case> cases = {
      {{},
       "ssh",
       "remotehost",
       "username",
       nullopt,
       "ssh",
       {"ssh", "-l", "username", "remotehost", "-e", "none", "parivo", "-server"}},
      {{},
       "ssh",
       "h",
       nullopt,
       "2222",
       "ssh",
       {"ssh", "-p", "2222", "h", "-e", "none", "parivo", "-server"}},
      {{},
       "ssh",
       "h",
       "u",
       "22",
       "ssh",
       {"ssh", "-l", "u", "-p", "22", "h", "-e", "none", "parivo", "-server"}},
      {{"addversionno = true"},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "ssh",
       {"ssh", "h", "-e", "none", "parivo-" + major(), "-server"}},
      {{"servercmd = /opt/bin/parivo", "sshargs = -C -v"},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "ssh",
       {"ssh", "h", "-e", "none", "-C", "-v", "/opt/bin/parivo", "-server"}},
      {{"servercmd = /opt/bin/parivo", "addversionno = true"},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "ssh",
       {"ssh", "h", "-e", "none", "/opt/bin/parivo-" + major(), "-server"}},
      // Only the user's own arguments are split, at runs of blanks.
      {{"sshargs =   -o  A=b   -q  "},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "ssh",
       {"ssh", "h", "-e", "none", "-o", "A=b", "-q", "parivo", "-server"}},
      // A program path with a blank stays one program and one argument.
      {{"sshcmd = /opt/my tools/ssh"},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "/opt/my tools/ssh",
       {"/opt/my tools/ssh", "h", "-e", "none", "parivo", "-server"}},
      {{"servercmd = /opt/my dir/parivo"},
       "ssh",
       "h",
       nullopt,
       nullopt,
       "ssh",
       {"ssh", "h", "-e", "none", "/opt/my dir/parivo", "-server"}},
      {{"rshcmd = /usr/bin/rsh", "rshargs = -x", "sshargs = -C"},
       "rsh",
       "h",
       "u",
       nullopt,
       "/usr/bin/rsh",
       {"/usr/bin/rsh", "-l", "u", "h", "-x", "parivo", "-server"}},
      {{"rshargs = -x"},
       "rsh",
       "h",
       nullopt,
       nullopt,
       "rsh",
       {"rsh", "h", "-x", "parivo", "-server"}},
      // ssh with a version suffix: that program, neither sshcmd nor sshargs.
      {{"sshcmd = /opt/ssh", "sshargs = -C"},
       "ssh2",
       "h",
       nullopt,
       nullopt,
       "ssh2",
       {"ssh2", "h", "parivo", "-server"}},
  };
  for (const Case& c : cases) {
    // The cases share the same EXPECT lines, so without this trace a failure would not tell which
    // case broke.
    SCOPED_TRACE(c.host + " " + c.shell + " " + ::testing::PrintToString(c.prefs));
    // Made inside the loop because later cases count on defaults: the one with blanks in sshargs
    // expects plain "parivo" after an earlier case set servercmd to /opt/bin/parivo.
    PrefsScope prefs(c.prefs);
    Remote::shellCommand got = Remote::shellCommandFor(c.shell, c.host, c.user, c.port);
    EXPECT_EQ(got.program, c.program);
    EXPECT_EQ(got.argv, c.argv);
  }
}

// ssh reads a word beginning with "-" as an option where a host is expected, and ProxyCommand
// names a command to run. Such values must fail before a vector is returned.
TEST(ShellCommand, RefusesWhatTheShellWouldTakeForAnOption) {
  PrefsScope prefs;
  EXPECT_EQ(failureOf([] { Remote::shellCommandFor("ssh", "-oProxyCommand=x", nullopt, nullopt); }),
            "Fatal: Illegal host name for a remote shell: -oProxyCommand=x");
  // An empty host is refused too; the message then ends right after the colon and blank.
  EXPECT_EQ(failureOf([] { Remote::shellCommandFor("ssh", "", nullopt, nullopt); }),
            "Fatal: Illegal host name for a remote shell: ");
  EXPECT_EQ(failureOf([] { Remote::shellCommandFor("ssh", "h", std::string("-x"), nullopt); }),
            "Fatal: Illegal user name for a remote shell: -x");
  // The port is judged as a whole: starting with digits, as "22 -o X" does, is not enough.
  EXPECT_EQ(failureOf([] { Remote::shellCommandFor("ssh", "h", nullopt, std::string("22 -o X")); }),
            "Fatal: Illegal port for a remote shell: 22 -o X");
}

// A remote shell played by a script: it records its arguments and starts
// the remote command itself.
class FakeShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the fake remote shell is a shell script");
    Remote::forgetConnections();
    // Set before any connection, since the server inherits the environment through the script.
    // HOME is the base for relative paths, and PARIVOLOCALHOSTNAME is the name the server reports.
    System::putenv("PARIVO", dir_ / "pdir");
    System::putenv("HOME", dir_.path());
    System::putenv("PARIVOLOCALHOSTNAME", "fakeserver");
    ConnectTest::fs::create_directories(dir_ / "replica");
    // Shifts until two arguments remain, the server program and -server. For "-l someone -p 2222
    // fakehost -e none PROGRAM -server" that is seven shifts out of nine arguments. exec then puts
    // the server in the script's own process, on the same input and output.
    ConnectTest::writeScript(dir_ / "fakessh",
                             "echo \"$@\" >> '" + (dir_ / "calls") +
                                 "'\nwhile [ $# -gt 2 ]; do shift; done\nexec \"$1\" \"$2\"\n");
    // Prints a line before the server can send its greeting, so the first byte the client reads is
    // "W".
    ConnectTest::writeScript(
        dir_ / "chattyssh",
        "printf 'Welcome\\n'\nwhile [ $# -gt 2 ]; do shift; done\nexec \"$1\" \"$2\"\n");
  }
  void TearDown() override {
    // A reused connection is listed once per canonize call, so close can be called on it twice.
    for (const auto& c : opened_) Remote::close(c);
    Remote::forgetConnections();
  }
  std::vector<std::string> prefLines(const std::string& shell) {
    return {"sshcmd = " + (dir_ / shell), "servercmd = " + ConnectTest::kProgram};
  }
  // One entry per start of fakessh, as the script appends one line each time; the size therefore
  // counts the shells started.
  std::vector<std::string> calls() {
    return ConnectTest::lines(ConnectTest::readFile(dir_ / "calls"));
  }
  // Looks the connection up by the host name in the result, which is the server's and not the
  // URL's. When canonizing throws, nothing is added to opened_.
  Common::root canonize(const std::string& text) {
    Common::root r = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), nullopt));
    if (auto* h = std::get_if<Common::RemoteHost>(&r.host))
      opened_.push_back(Remote::hostConnection(h->name));
    return r;
  }

  ScratchDir dir_{"shell"};
  std::vector<Remote::connection> opened_;
};

TEST_F(FakeShellTest, ClientReachesTheServerAndCanonizesThere) {
  PrefsScope prefs(prefLines("fakessh"));
  Common::root r = canonize("ssh://someone@fakehost:2222/" + (dir_ / "replica"));
  EXPECT_EQ(r.host, Common::host(Common::RemoteHost{"fakeserver"}));
  EXPECT_EQ(r.fspath.str(), dir_ / "replica");
  EXPECT_EQ(calls(), std::vector<std::string>{"-l someone -p 2222 fakehost -e none " +
                                              ConnectTest::kProgram + " -server"});
  // A relative path is relative to the server's home.
  Common::root rel = canonize("ssh://fakehost/replica");
  EXPECT_EQ(rel.fspath.str(), dir_ / "replica");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FakeShellTest, SameParsedRootReusesItsConnection) {
  PrefsScope prefs(prefLines("fakessh"));
  std::string text = "ssh://fakehost/" + (dir_ / "replica");
  canonize(text);
  Remote::connection first = Remote::hostConnection("fakeserver");
  canonize(text);
  // Still one call after two canonizations: the second started no shell.
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(Remote::hostConnection("fakeserver"), first);
  // Another root of the same server opens a new connection, which the host
  // name now leads to.
  canonize("ssh://fakehost/" + dir_.path());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_NE(Remote::hostConnection("fakeserver"), first);
}

// The client expects "Parivo ..." and the mismatch shows at the first byte. Head and tail are
// compared separately, which leaves room for further received text after the "W".
TEST_F(FakeShellTest, AShellThatTalksFirstGivesTheHeaderMismatch) {
  PrefsScope prefs(prefLines("chattyssh"));
  std::string got = failureOf([&] { canonize("ssh://fakehost/x"); });
  const std::string head =
      "Fatal: Received unexpected header from the server:\n expected \"Parivo " + major() +
      "\\n\" but received \"W";
  EXPECT_EQ(got.substr(0, head.size()), head) << got;
  const std::string tail =
      "\", \nwhich differs at \"W\".\n"
      "This can happen because you have different versions of Parivo\n"
      "installed on the client and server machines, or because\n"
      "your connection is failing and somebody is printing an error\n"
      "message, or because your remote login shell is printing\n"
      "something itself before starting Parivo.";
  // Must stop the test here: with a shorter message the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
}

TEST_F(FakeShellTest, AMissingShellProgramIsFatal) {
  PrefsScope prefs({"sshcmd = " + (dir_ / "no-such-shell")});
  std::string got = failureOf([&] { canonize("ssh://fakehost/x"); });
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(got.rfind("Fatal: ", 0), 0u) << got;
  EXPECT_NE(got.find("starting shell connection"), std::string::npos) << got;
}

// Refused roots start no process at all.
TEST_F(FakeShellTest, RefusedRootsStartNothing) {
  struct Case {
    std::vector<std::string> roots;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{dir_.path(), "ssh://fakehost:22 -oX=y/d"},
       "IllegalValue: ssh://fakehost:22 -oX=y/d: ill-formed (port must be a number)"},
      {{dir_.path(), "ssh://fakehost:x/d"},
       "IllegalValue: ssh://fakehost:x/d: ill-formed (port must be a number)"},
      {{dir_.path(), "ssh://-oProxyCommand/d"},
       "IllegalValue: ssh://-oProxyCommand/d: ill-formed (host may not begin with '-')"},
      {{"ssh://fakehost/a", "ssh://otherhost/b"},
       "Fatal: cannot synchronize more than one remote root"},
      {{"ssh://fakehost/a", "socket://otherhost:1/b"},
       "Fatal: cannot synchronize more than one remote root"},
      // The second root is refused: the first does not connect either.
      {{"ssh://fakehost/a", "rsh://h:1/b"},
       "IllegalValue: rsh://h:1/b: ill-formed (cannot use a port number with rsh)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.roots));
    PrefsScope prefs(prefLines("fakessh"));
    Globals::setRawRoots(c.roots);
    EXPECT_EQ(failureOf([] { Lwt_unix::run(Globals::installRoots(nullopt)); }), c.failure);
    // fakessh creates this file on its first start, so its absence proves that no shell ran.
    // Nothing removes it between cases, so a start in one case would fail the following ones as
    // well.
    EXPECT_FALSE(ConnectTest::fs::exists(dir_ / "calls"));
  }
}

// ---------------------------------------------------------------------------
// A real sshd, a child of this test, on 127.0.0.1.

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the loopback sshd is OpenSSH's server for Linux");
    Remote::forgetConnections();
    sshd_.start();
    if (!sshd_.ready()) return;
    user_ = sshd_.user();
    port_ = sshd_.port();
  }
  void TearDown() override {
    for (const auto& c : opened_) Remote::close(c);
    // Both tests look up "sshserver", so a connection left registered could be mistaken for the
    // next test's own.
    Remote::forgetConnections();
  }

  ScratchDir dir_{"sshd"};
  // Declared after dir_, which its initializer uses; members are destroyed in reverse, so the
  // directory outlives the daemon object.
  ConnectTest::LoopbackSshd sshd_{dir_};
  std::string user_, port_;
  std::vector<Remote::connection> opened_;
};

// sshd gives the session a fresh environment, so putenv in this process would not reach the
// server; servercmd carries the variables instead. BatchMode=yes makes ssh fail rather than wait
// for an answer, and -F /dev/null keeps the account's own ssh configuration out.
TEST_F(SshdTest, ClientReachesTheServerThroughSsh) {
  ConnectTest::fs::create_directories(dir_ / "replica");
  // The remote command goes through the login shell, which takes the
  // settings in front of the program.
  PrefsScope prefs({"sshargs = -F /dev/null -i " + (dir_ / "user_key") +
                        " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
                        " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
                    "servercmd = PARIVOLOCALHOSTNAME=sshserver PARIVO=" + (dir_ / "pdir") + " " +
                        ConnectTest::kProgram});
  std::string text = "ssh://" + user_ + "@127.0.0.1:" + port_ + "/" + (dir_ / "replica");
  Common::root r = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), nullopt));
  opened_.push_back(Remote::hostConnection("sshserver"));
  EXPECT_EQ(r.host, Common::host(Common::RemoteHost{"sshserver"}));
  EXPECT_EQ(r.fspath.str(), dir_ / "replica");
  // The connection carries further commands.
  EXPECT_TRUE(Lwt_unix::run(Remote::commandAvailable(r, "canonizeOnServer")));
}

// Gives a void thread that ends when t does, whether t succeeds or fails, so it can stand beside
// the timer in one choose and a failure counts as finished. t is taken by value because the
// coroutine still needs it after suspending.
Lwt::thread<void> awaited(Lwt::thread<Common::root> t) {
  try {
    co_await t;
  } catch (...) {
    // the caller looks at t itself
  }
}

// A key with a passphrase and no agent: ssh asks on its terminal, the
// interface's callback answers, and the connection reaches the server.
TEST_F(SshdTest, AKeyPassphraseIsAskedOfTheCallback) {
  // Contains a blank, so an answer cut or split at blanks would not unlock the key.
  const std::string passphrase = "two words";
  {
    auto p = System::ops().open_process_in(ConnectTest::command(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", dir_ / "locked_key"}));
    // Reads the output to its end before closing, so ssh-keygen can't block on a full pipe.
    ConnectTest::readAll(*p->out);
    ASSERT_EQ(System::ops().close_process_in(std::move(p)).code, 0);
  }
  // sshd reads the authorized keys at each login, so a key written after the daemon started still
  // counts.
  ConnectTest::writeFile(dir_ / "authorized_keys",
                         ConnectTest::readFile(dir_ / "locked_key.pub"));
  ConnectTest::fs::create_directories(dir_ / "replica");
  // No BatchMode: that would forbid the question.
  PrefsScope prefs({"sshargs = -F /dev/null -i " + (dir_ / "locked_key") +
                        " -o IdentitiesOnly=yes -o IdentityAgent=none -o NumberOfPasswordPrompts=1"
                        " -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no"
                        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                        " -o LogLevel=ERROR",
                    "servercmd = PARIVOLOCALHOSTNAME=sshserver PARIVO=" + (dir_ / "pdir") + " " +
                        ConnectTest::kProgram});
  std::string text = "ssh://" + user_ + "@127.0.0.1:" + port_ + "/" + (dir_ / "replica");
  std::vector<std::pair<std::string, std::string>> asked;
  // Runs while the loop below is turning and captures by reference, so asked and passphrase must
  // live until canonizing has ended.
  Remote::passwordCallback cb = [&](const std::string& root, const std::string& prompt) {
    asked.emplace_back(root, prompt);
    return passphrase;
  };
  // A question nobody answers would keep ssh waiting: the test gives up.
  auto canonized = Remote::canonizeRoot(text, Clroot::parseRoot(text), cb);
  auto finished = awaited(canonized);
  auto limit = Lwt_unix::sleep(60);
  // Returns as soon as either thread ends, after at most about 60 seconds when the question stays
  // open.
  Lwt_unix::run(Lwt::choose(std::vector<Lwt::thread<void>>{finished, limit}));
  // Still sleeping means the timer won. Running canonized then would wait without limit, so the
  // test stops and prints the prompts seen so far.
  ASSERT_FALSE(canonized.isSleeping()) << ::testing::PrintToString(asked);
  // Already finished here, so this returns at once, or throws the failure that awaited swallowed.
  Common::root r = Lwt_unix::run(canonized);
  opened_.push_back(Remote::hostConnection("sshserver"));
  EXPECT_EQ(r.host, Common::host(Common::RemoteHost{"sshserver"}));
  // The options rule out an agent, password login and keyboard-interactive login and allow one
  // prompt, which leaves the key's passphrase as the single question.
  ASSERT_EQ(asked.size(), 1u) << ::testing::PrintToString(asked);
  // The callback is given the root as the user wrote it, not the canonical one.
  EXPECT_EQ(asked[0].first, text);
  EXPECT_NE(asked[0].second.find("passphrase"), std::string::npos) << asked[0].second;
  EXPECT_TRUE(Lwt_unix::run(Remote::commandAvailable(r, "canonizeOnServer")));
}

}  // namespace
