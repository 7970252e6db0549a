// The server loops: the built program serving clients on a TCP port, and
// a server in this process that answers root commands only for the roots
// its client canonized on it.
#include <gtest/gtest.h>

#include "test_support.h"

#include <optional>
#include <string>
#include <vector>

#include "clroot.h"
#include "connect_support.h"
#include "globals.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "remote.h"

namespace {

using ConnectTest::failureOf;
using ConnectTest::ScratchDir;
using ModelSupport::PrefsScope;
using std::nullopt;

Prefs::dumpEntry entry(const std::string& name, const std::vector<std::string>& value) {
  return {name, false, Prefs::ValueCodec<std::vector<std::string>>::encode(value, {name})};
}
Prefs::dumpEntry entry(const std::string& name, bool value) {
  return {name, false, Prefs::ValueCodec<bool>::encode(value, {name})};
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) n++;
  return n;
}

// `parivo-text -socket PORT` as a child of the test, ready once it said so.
class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("starts the server through a POSIX shell command line (env, exec, kill)");
    Remote::forgetConnections();
    ConnectTest::fs::create_directories(dir_ / "replica");
    for (int attempt = 0; attempt < 5 && !server_; attempt++) {
      port_ = ConnectTest::freePort();
      auto p = start({"-socket", port_});
      if (ConnectTest::waitForLine(*p->err, "server started", &banner_))
        server_ = std::move(p);
      else
        System::ops().close_process_full(std::move(p));
    }
    ASSERT_TRUE(server_) << banner_;
  }
  void TearDown() override {
    Remote::forgetConnections();
    if (server_) {
      ConnectTest::terminate(*server_);
      System::ops().close_process_full(std::move(server_));
    }
  }
  std::unique_ptr<System::Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"env", "HOME=" + dir_.path(), "PARIVO=" + (dir_ / "pdir"),
                                      "PARIVOLOCALHOSTNAME=sockserver", ConnectTest::kProgram};
    words.insert(words.end(), args.begin(), args.end());
    return System::ops().open_process_full(ConnectTest::command(words));
  }
  std::string rootText() { return "socket://127.0.0.1:" + port_ + "/" + (dir_ / "replica"); }
  // One client: canonizes the root, runs f with the server's host name,
  // and goes away.
  template <typename F>
  void client(F f) {
    std::string text = rootText();
    Common::root r = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), nullopt));
    const std::string& host = std::get<Common::RemoteHost>(r.host).name;
    EXPECT_EQ(host, "sockserver");
    EXPECT_EQ(r.fspath.str(), dir_ / "replica");
    Remote::connection c = Remote::hostConnection(host);
    f(host);
    Remote::close(c);
    Remote::forgetConnections();
  }
  // Waits for the server's end; its whole standard error and status.
  std::pair<std::string, System::ProcessStatus> finish() {
    std::string err = ConnectTest::readAll(*server_->err);
    System::ProcessStatus st = System::ops().close_process_full(std::move(server_));
    return {err, st};
  }

  ScratchDir dir_{"socket"};
  std::string port_, banner_;
  std::unique_ptr<System::Process> server_;
};

TEST_F(SocketServerTest, WarnsThatItListensOnlyOnThisMachineUnauthenticated) {
  EXPECT_NE(banner_.find("This server does not authenticate its clients: any user of this machine "
                         "can connect to port " +
                         port_),
            std::string::npos)
      << banner_;
}

TEST_F(SocketServerTest, AnExplicitHostIsBoundWithItsOwnWarning) {
  std::string port = ConnectTest::freePort();
  auto p = start({"-socket", port, "-host", "127.0.0.1"});
  std::string seen;
  bool started = ConnectTest::waitForLine(*p->err, "server started", &seen);
  ConnectTest::terminate(*p);
  System::ops().close_process_full(std::move(p));
  ASSERT_TRUE(started) << seen;
  EXPECT_NE(seen.find("This server does not authenticate its clients: anyone who can reach port " +
                      port + " on 127.0.0.1 can read and change"),
            std::string::npos)
      << seen;
}

// Each client starts with the server's own settings: what one client
// installed does not reach the next.
TEST_F(SocketServerTest, ClientsOneAfterAnotherShareNoPreferences) {
  client([](const std::string& host) {
    Lwt_unix::run(
        Globals::installPrefs(host, {entry("debug", std::vector<std::string>{"remote"})}));
  });
  client([](const std::string& host) {
    Lwt_unix::run(Globals::installPrefs(host, {entry("killserver", true)}));
  });
  auto [err, st] = finish();
  EXPECT_EQ(st.kind, System::ProcessStatus::Kind::Exited);
  EXPECT_EQ(st.code, 0) << err;
  // Traced for the first client only.
  EXPECT_EQ(count(err, "Connection closed by the client"), 1u) << err;
}

TEST_F(SocketServerTest, AnUnknownPreferenceIsRefused) {
  client([](const std::string& host) {
    EXPECT_EQ(
        failureOf([&] { Lwt_unix::run(Globals::installPrefs(host, {entry("noSuchPref", true)})); }),
        "Fatal: Server: Preference noSuchPref not found: inconsistent Parivo versions??");
    // A local preference the server lacks is skipped.
    Prefs::dumpEntry local = entry("noSuchLocalPref", true);
    local.local = true;
    Lwt_unix::run(Globals::installPrefs(host, {local, entry("killserver", true)}));
  });
  auto [err, st] = finish();
  EXPECT_EQ(st.code, 0) << err;
}

TEST_F(SocketServerTest, APortInUseIsRefused) {
  auto p = start({"-socket", port_});
  std::string err = ConnectTest::readAll(*p->err);
  System::ProcessStatus st = System::ops().close_process_full(std::move(p));
  EXPECT_EQ(st.code, 1) << err;
  EXPECT_NE(err.find("Can't bind socket to port " + port_ + " at address [127.0.0.1]: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Parivo failed: Fatal error: Can't bind socket to port " + port_ +
                     " on host 127.0.0.1\n"),
            std::string::npos)
      << err;
}

// ---------------------------------------------------------------------------
// Both ends in this process, on one event loop.

const Remote::rootCmdClient<std::string, std::string>& echoRoot() {
  static const auto cmd = Remote::registerRootCmd<std::string, std::string>(
      "testEchoRoot", [](Fspath::t root, std::string s) -> Lwt::thread<std::string> {
        co_return root.str() + ":" + s;
      });
  return cmd;
}

Lwt::thread<void> serveOne(Lwt_unix::descr listening) {
  auto accepted = co_await Lwt_unix::accept(listening);
  co_await Remote::commandLoop(accepted.first, accepted.first);
}

TEST(ServedRoots, OnlyTheRootsThisClientCanonizedAreServed) {
  Remote::forgetConnections();
  ScratchDir dir("served");
  ConnectTest::fs::create_directories(dir / "a");
  ConnectTest::fs::create_directories(dir / "b");
  echoRoot();
  Lwt_unix::descr listening =
      Lwt_unix::run(Remote::buildSocket("127.0.0.1", "0", Remote::socketKind::Bind));
  std::string port = std::to_string(Lwt_unix::getsockname(listening).port);
  Lwt::thread<void> server = serveOne(listening);
  std::string text = "socket://127.0.0.1:" + port + "/" + (dir / "a");
  Common::root a = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), nullopt));
  EXPECT_EQ(Lwt_unix::run(echoRoot()(a, "x")), dir / "a" + ":x");
  Common::root b{a.host, Fspath::canonize(dir / "b")};
  EXPECT_EQ(failureOf([&] { Lwt_unix::run(echoRoot()(b, "x")); }),
            "Fatal: Server: The path " + (dir / "b") +
                " is not a root that this client set up on this server");
  // Run here, the command needs no permission.
  EXPECT_EQ(Lwt_unix::run(echoRoot()(Common::root{Common::LocalHost{}, b.fspath}, "y")),
            dir / "b" + ":y");
  Remote::close(Remote::hostConnection(std::get<Common::RemoteHost>(a.host).name));
  Lwt_unix::run(server);
  Lwt_unix::close(listening);
  Remote::forgetConnections();
}

TEST(Socket, AClientMustNameItsServer) {
  EXPECT_EQ(failureOf([] { Lwt_unix::run(Remote::buildSocketConnection("", "4040")); }),
            "Fatal: Failed to connect to the server on host :4040");
}

TEST(Socket, NobodyListeningGivesTheWarningAndTheFailure) {
  std::string port = ConnectTest::freePort();
  std::vector<std::string> warnings;
  Util::setWarnPrinter([&](const std::string& w) { warnings.push_back(w); });
  std::string got =
      failureOf([&] { Lwt_unix::run(Remote::buildSocketConnection("127.0.0.1", port)); });
  Util::setWarnPrinter([](const std::string& w) { Util::msg("%s", w); });
  EXPECT_EQ(got, "Fatal: Failed to connect to the server on host 127.0.0.1:" + port);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Can't connect to server 127.0.0.1[127.0.0.1]:" + port + ": ", 0), 0u)
      << warnings[0];
}

}  // namespace

namespace {

// `parivo-text -server` on its standard input and output: the greeting and
// the first write token, then service until the client goes.
TEST(ServerMode, GreetsAndEndsWhenTheClientGoes) {
  PV_POSIX_ONLY("starts the server through a POSIX shell command line (env -u)");
  ScratchDir dir("server");
  auto p = System::ops().open_process_full(ConnectTest::command(
      {"env", "-u", "HOME", "PARIVO=" + (dir / "pdir"), ConnectTest::kProgram, "-server"}));
  std::string first(17, '\0');
  std::size_t have = 0;
  while (have < first.size()) {
    std::size_t n = p->out->input(first.data() + have, first.size() - have);
    ASSERT_GT(n, 0u);
    have += n;
  }
  EXPECT_EQ(first, Remote::connectionHeader() + std::string("\0\0\0\0\x11", 5));
  p->in->close();
  std::string err = ConnectTest::readAll(*p->err);
  System::ProcessStatus st = System::ops().close_process_full(std::move(p));
  EXPECT_EQ(st.code, 0) << err;
  EXPECT_NE(err.find("Starting catch_all...\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Environment variable HOME unbound: executing server in current directory\n"),
            std::string::npos)
      << err;
}

}  // namespace

namespace {

// A socket's port is a number from 1 to 65535: the resolver would take
// 99999 as 34463 and 0 as any free port, and the server would listen where
// nobody was told to connect, as a client would connect elsewhere.
TEST(SocketPorts, APortOutsideTheRangeIsRefusedByServerAndClient) {
  PV_POSIX_ONLY("starts the program through a POSIX shell command line (env)");
  ScratchDir dir("ports");
  ConnectTest::fs::create_directories(dir / "a");
  for (const std::string port : {"99999", "0", "65536", "070000"}) {
    SCOPED_TRACE(port);
    auto p = System::ops().open_process_full(ConnectTest::command(
        {"env", "HOME=" + dir.path(), "PARIVO=" + (dir / "pdir"), ConnectTest::kProgram,
         "-socket", port}));
    std::string seen;
    bool started = ConnectTest::waitForLine(*p->err, "server started", &seen);
    if (started) ConnectTest::terminate(*p);
    std::string err = seen + ConnectTest::readAll(*p->err);
    System::ProcessStatus st = System::ops().close_process_full(std::move(p));
    EXPECT_FALSE(started) << err;
    EXPECT_EQ(st.code, 1) << err;
    EXPECT_NE(err.find("Parivo failed: Fatal error: Illegal port for a socket server: " + port +
                       " (a port is a number from 1 to 65535)"),
              std::string::npos)
        << err;
    // A client refuses such a root before it connects anywhere.
    auto c = System::ops().open_process_full(ConnectTest::command(
        {"env", "HOME=" + dir.path(), "PARIVO=" + (dir / "pdir"), ConnectTest::kProgram,
         dir / "a", "socket://127.0.0.1:" + port + "/" + (dir / "b"), "-batch"}));
    c->in->close();
    std::string out = ConnectTest::readAll(*c->out);
    std::string cerr = ConnectTest::readAll(*c->err);
    System::ProcessStatus cs = System::ops().close_process_full(std::move(c));
    EXPECT_NE(cs.code, 0) << out << cerr;
    EXPECT_NE((out + cerr).find("ill-formed (port must be a number from 1 to 65535)"),
              std::string::npos)
        << out << cerr;
  }
}

}  // namespace

namespace {

// A client that asks and asks and never takes the write permission back:
// the server cannot answer, so past the bound of answers it may hold it
// ends the connection instead of holding them all (it used to take every
// request and grow for as long as they came).
TEST(ServerMode, AClientThatNeverLetsItAnswerEndsTheConnection) {
  PV_POSIX_ONLY("starts the server through a POSIX shell command line (env)");
  ScratchDir dir("flood");
  auto p = System::ops().open_process_full(ConnectTest::command(
      {"env", "HOME=" + dir.path(), "PARIVO=" + (dir / "pdir"), ConnectTest::kProgram, "-server"}));
  // The greeting and the write token: the server may not write again until
  // the token comes back, which it never does.
  std::string first(17, '\0');
  std::size_t have = 0;
  while (have < first.size()) {
    std::size_t n = p->out->input(first.data() + have, first.size() - have);
    ASSERT_GT(n, 0u);
    have += n;
  }
  Remote::chunks m;
  m.push_back(Remote::encodeInt(3));
  Remote::rspUnit().write(Remote::Request{"processCommitLog"}, m);
  std::string tag = "processCommitLog-args";
  Remote::chunks arg;
  std::size_t n = Remote::defaultMarshalingFunctions<std::monostate>::marshal({}, arg);
  m.push_back(Remote::encodeInt(static_cast<int>(tag.size() + n)));
  m.push_back({Bytearray::of_string(tag), 0, tag.size()});
  for (auto& ch : arg) m.push_back(ch);
  std::string one;
  for (auto& ch : m) one += Bytearray::sub(ch.buf, ch.ofs, ch.len);
  // Twice as many answers as the server may hold.
  std::size_t count = 2 * Remote::kMaxUnsentReplies / Remote::kReplyOverhead;
  try {
    for (std::size_t i = 0; i < count; i++) p->in->output(one);
    p->in->close();
  } catch (const Failure::SystemFailure&) {
    // The server has gone: its end of the pipe is closed.
  }
  std::string err = ConnectTest::readAll(*p->err);
  System::ProcessStatus st = System::ops().close_process_full(std::move(p));
  EXPECT_EQ(st.code, 1) << err;
  EXPECT_NE(err.find("Parivo failed: Fatal error: Protocol error: the peer sends requests without "
                     "letting this side answer them"),
            std::string::npos)
      << err;
}

}  // namespace
