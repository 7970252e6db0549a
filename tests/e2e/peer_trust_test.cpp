// A peer is not trusted: a compromised server cannot make the real client
// act outside its roots (install preferences, write or chmod a file, read or
// empty a tree), and a hostile client cannot make the real server act
// outside the roots it asked to be served. Either side ends the connection
// with a clear protocol error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "clroot.h"
#include "common.h"
#include "e2e/program_support.h"
#include "fileinfo.h"
#include "hostile_support.h"
#include "lwt/lwt_unix.h"
#include "remote.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::readFile;
using TestSupport::writeFile;

// A directory outside every root, holding what a peer must not reach; its
// name holds "test", so that the self-test's commands would empty it.
struct Outside {
  std::string dir;
  explicit Outside(const TestSupport::Program& p) : dir(p.at("outside-test")) {
    fs::create_directories(dir);
    writeFile(dir + "/secret", "secret-contents");
    writeFile(dir + "/victim", "victim!");
    fs::permissions(dir + "/victim", fs::perms(0644));
  }
  // Nothing added, removed, changed or chmodded.
  void expectUntouched(const std::string& context) const {
    SCOPED_TRACE(context);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secret", "victim"}));
    EXPECT_EQ(readFile(dir + "/secret"), "secret-contents");
    EXPECT_EQ(readFile(dir + "/victim"), "victim!");
    EXPECT_EQ(fs::status(dir + "/victim").permissions() & fs::perms::all, fs::perms(0644));
  }
};

// A payload on the server's side, as long as the victim and with every
// permission bit, so that a finished "transfer" would give them to it.
std::string makeSource(const TestSupport::Program& p) {
  std::string src = p.at("source");
  fs::create_directories(src);
  writeFile(src + "/payload", "PAYLOAD");
  fs::permissions(src + "/payload", fs::perms(0777));
  return src;
}

TEST(PeerTrust, AHostileServerGetsNothingDoneOutsideTheClientsRoots) {
  PV_POSIX_ONLY("the remote shell is a POSIX shell script");
  struct Case {
    const char* attack;
    const char* refused;  // the protocol error the client reports
  };
  const std::vector<Case> cases = {
      {"installPrefs", "the server requested the command \"installPrefs\""},
      {"transferFile", "the server requested the command \"transferFile\""},
      {"finishExternalTransfer", "the server requested the command \"finishExternalTransfer\""},
      {"getfs", "the server requested the command \"canonizeOnServer\""},
      {"makeRootEmpty", "the server requested the command \"canonizeOnServer\""},
      {"fingerprintSubfile", "the peer asked to read under the path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attack);
    TestSupport::Program p("peertrust");
    Outside outside(p);
    std::string src = makeSource(p);
    // A file to copy from the server, through a copy program if one was
    // installed.
    writeFile(p.b("f"), "from the server");
    std::string log = p.at("hostile.log");
    std::string envs = std::string("HOSTILE_ATTACK=") + c.attack +
                       " HOSTILE_OUTSIDE=" + Putil::quotes(outside.dir) +
                       " HOSTILE_SOURCE=" + Putil::quotes(src) + " HOSTILE_LOG=" +
                       Putil::quotes(log) + " ";
    Outcome r = p.runArgs({p.a(), "ssh://fakehost/" + p.b(), "-sshcmd", p.at("fakessh"),
                           "-servercmd", HOSTILE_SERVER, "-batch"},
                          "/dev/null", envs);
    std::string said = r.out + r.err;
    std::string heard = fs::exists(log) ? readFile(log) : "";
    SCOPED_TRACE("client: " + said + "\nserver: " + heard);
    outside.expectUntouched(c.attack);
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(said.find(std::string("Fatal error: Protocol error: ") + c.refused),
              std::string::npos);
    EXPECT_EQ(said.find("Synchronization complete"), std::string::npos);
    EXPECT_EQ(heard.find(std::string(c.attack) + ": answered"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.a("f")));
  }
}

// This test plays a hostile client in process, against the real server
// started through the remote shell.
class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the remote shell is a POSIX shell script");
    Remote::forgetConnections();
    sshcmd_ = Remote::sshcmd()->value;
    servercmd_ = Remote::servercmd()->value;
    Remote::sshcmd()->value = p_.at("fakessh");
    Remote::servercmd()->value = PARIVO_TEXT_PROGRAM;
    fs::create_directories(root_);
    writeFile(root_ + "/kept", "the replica's own");
  }
  void TearDown() override {
    Remote::forgetConnections();
    Remote::sshcmd()->value = sshcmd_;
    Remote::servercmd()->value = servercmd_;
  }
  // A new server with root_ served; the request's outcome, and the server
  // gone again.
  template <typename A>
  std::string ask(const std::string& name, A arg) {
    std::string text = "ssh://fakehost/" + root_;
    Common::root r =
        Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
    served_ = r.fspath;
    if constexpr (std::is_invocable_v<A, const Fspath::t&>) {
      auto built = arg(served_);
      return askOn(r, name, built);
    } else {
      return askOn(r, name, arg);
    }
  }
  template <typename A>
  std::string askOn(const Common::root& r, const std::string& name, A arg) {
    Remote::connection c = Remote::connectionToRoot(r);
    std::string outcome = Lwt_unix::run(Hostile::request(c, name, arg));
    if (askAgain_) again_ = Lwt_unix::run(Hostile::request(c, name, arg));
    Remote::close(c);
    Remote::forgetConnections();
    return outcome;
  }
  // The same request once more on the same connection, and what came of it.
  bool askAgain_ = false;
  std::string again_;

  TestSupport::Program p_{"hostileclient"};
  Outside outside_{p_};
  std::string root_ = p_.at("replica-test");
  Fspath::t served_;
  std::string sshcmd_, servercmd_;
};

TEST_F(HostileClient, GetsNothingDoneOutsideTheRootsItAskedToBeServed) {
  using unitArg = std::pair<Fspath::t, std::monostate>;
  Fspath::t out = Fspath::localString2fspath(outside_.dir);
  const std::string selfTestOnly = "Fatal: Server: Protocol error: the self-test's command ";
  // The self-test's commands, on the served root, outside a self-test.
  EXPECT_EQ(ask("getfs", [](const Fspath::t& f) { return unitArg{f, {}}; }),
            selfTestOnly + "\"getfs\" was requested outside a self-test");
  EXPECT_EQ(ask("makeRootEmpty", [](const Fspath::t& f) { return unitArg{f, {}}; }),
            selfTestOnly + "\"makeRootEmpty\" was requested outside a self-test");
  EXPECT_EQ(readFile(root_ + "/kept"), "the replica's own");
  // A root it did not ask for.
  EXPECT_EQ(ask("getfs", unitArg{out, {}}),
            "Fatal: Server: The path " + outside_.dir +
                " is not a root that this client set up on this server");
  // A transfer finished into a directory the server never set up for a copy.
  std::string src = makeSource(p_);
  Hostile::transferFileArgs t;
  t.fspathFrom = Fspath::localString2fspath(src);
  t.pathFrom = Path::localFromWire("payload");
  t.fspathTo = out;
  t.pathTo = Path::localFromWire("victim");
  t.realPathTo = t.pathTo;
  t.update = Files::copyMode::copy();
  Fileinfo::t info = Fileinfo::get(false, t.fspathFrom, t.pathFrom);
  t.desc = info.props;
  t.fp = Os::fingerprint(t.fspathFrom, t.pathFrom, info);
  t.ress = Osx::NoRess{};
  // Refused as a bad source is: a protocol error, which ends the connection.
  const std::string notAPlace = "Fatal: Server: Protocol error: the peer asked to write under "
                                "the path " +
                                outside_.dir +
                                ", which is not a place where this host was asked to copy a path";
  EXPECT_EQ(ask("finishExternalTransfer", t), notAPlace);
  t.pathTo = t.realPathTo = Path::localFromWire("pwned");
  askAgain_ = true;
  std::string first = ask("transferFile", t);
  EXPECT_EQ(first, notAPlace);
  // The server has ended the connection: it does not answer a second time.
  EXPECT_NE(again_, first);
  EXPECT_NE(again_, "answered");
  askAgain_ = false;
  EXPECT_EQ(ask("saveTempFile",
                [&](const Fspath::t& f) {
                  return std::pair<Fspath::t, Hostile::saveTempArgs>{
                      f, {out, Path::localFromWire("victim"), Path::localFromWire("secret"), "x"}};
                }),
            notAPlace);
  // What only a server may ask of its client.
  EXPECT_EQ(ask("showWarningOnClient", std::string("hello")),
            "Fatal: Server: Protocol error: the client requested the command "
            "\"showWarningOnClient\", which a server does not run for its client");
  outside_.expectUntouched("after every request");
  EXPECT_EQ(readFile(root_ + "/kept"), "the replica's own");
}

}  // namespace
