// The protocol on a socket pair: both ends in this process, or one end
// played byte by byte by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "lwt/lwt_unix_impl.h"
#include "remote.h"
#include "remote_test_support.h"
#include "system/channel.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define REMOTE_TEST_HEAP_STATS 1
#endif

namespace {

using RemoteTest::cmds;
using RemoteTest::readExactly;
using RemoteTest::runUntil;
using RemoteTest::writeAll;

std::string unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// The golden transcript: section name -> bytes.
std::map<std::string, std::string> golden() {
  std::ifstream in(std::string(PARIVO_SOURCE_DIR) + "/tests/remote/golden_transcript.txt");
  std::map<std::string, std::string> m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, h;
    ls >> name >> h;
    m[name] = unhex(h);
  }
  return m;
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return "Fatal: " + f.message();
  } catch (const Util::Transient& t) {
    return "Transient: " + t.message();
  } catch (const std::exception& x) {
    return std::string("other: ") + x.what();
  }
}

template <typename T>
std::string outcome(const Lwt::thread<T>& t) {
  if (t.isSleeping()) return "sleeping";
  if (t.isFailed()) return failureText(t.failure());
  return "ok";
}

// A client and a server connected by a socket pair, flow control dropped.
struct Pair {
  Remote::connection server, client;
  Lwt::thread<void> serverLoop, clientLoop;
  explicit Pair(bool negotiate = true) {
    cmds();
    auto [a, b] = RemoteTest::socketPair();
    server = Remote::makeConnection(true, a, a);
    client = Remote::makeConnection(false, b, b);
    serverLoop = RemoteTest::serve(server);
    if (negotiate) {
      clientLoop = RemoteTest::openClient(client);
      if (!Remote::halfduplex()->value) {
        EXPECT_TRUE(runUntil([&] {
          return !Remote::stats(client).flowControl && !Remote::stats(server).flowControl;
        }));
      }
    }
  }
  ~Pair() {
    RemoteTest::releaseGates();
    Remote::close(client);
    Remote::close(server);
    runUntil([&] { return !serverLoop.isSleeping() && !clientLoop.isSleeping(); });
  }
};

class RemoteConn : public ::testing::Test {
 protected:
  void SetUp() override {
    cmds();
    Remote::stream()->value = true;
    Remote::halfduplex()->value = false;
    RemoteTest::collected().clear();
  }
  void TearDown() override {
    Remote::stream()->value = true;
    Remote::halfduplex()->value = false;
    RemoteTest::releaseGates();
  }
};

TEST_F(RemoteConn, Outcomes) {
  Pair p;
  auto c = p.client;
  // Each outcome as the caller sees it.
  auto settle = [&](auto t) {
    runUntil([&] { return !t.isSleeping(); });
    return outcome(t);
  };
  EXPECT_EQ(Lwt_unix::run(cmds().echo(c, "hello")), "hello");
  EXPECT_EQ(settle(cmds().failTransient(c, "x")), "Transient: x");
  EXPECT_EQ(settle(cmds().failFatal(c, "x")), "Fatal: Server: x");
  // Any other failure of the server's: its text, without its C++ type.
  EXPECT_EQ(settle(cmds().boom(c, "kaput")), "Fatal: Server: kaput");
  // The connection is still good after all of these.
  EXPECT_EQ(Lwt_unix::run(cmds().echo(c, "again")), "again");
  // Both directions: the server calls the client.
  EXPECT_EQ(Lwt_unix::run(cmds().echo(p.server, "back")), "back");
  Remote::recordConnection("peerhost", c);
  Common::root remote{Common::RemoteHost{"peerhost"}, Fspath::localString2fspath("/tmp")};
  Remote::detail::serveRootForTesting(p.server, remote.fspath);
  EXPECT_EQ(Lwt_unix::run(Remote::commandAvailable(remote, "echo")), true);
  EXPECT_EQ(Lwt_unix::run(Remote::commandAvailable(remote, "nosuch")), false);
  // A local root asks this process, without the connection.
  Common::root local{Common::LocalHost{}, Fspath::localString2fspath("/tmp")};
  EXPECT_EQ(Lwt_unix::run(Remote::commandAvailable(local, "commandAvailable")), true);
  // A command the peer does not know is a protocol error: the caller is
  // told, and the connection ends.
  {
    int id = Remote::newMsgId();
    Remote::chunks m;
    m.push_back(Remote::encodeInt(id));
    Remote::rspUnit().write(Remote::Request{"nosuch"}, m);
    Remote::unitCodec<int> args("nosuch-args");
    args.write(0, m);
    auto w = Remote::detail::waitForReply(c, id);
    Lwt_unix::run(Remote::dump(c, m));
    EXPECT_EQ(settle(w),
              "Fatal: Server: Protocol error: the client requested the unknown command \"nosuch\"");
    EXPECT_TRUE(runUntil([&] { return Remote::isClosed(p.server); }));
  }
}

// Each side runs only what its peer may ask of it: a server what its client
// asks for, a client the few commands its server calls back; anything else
// ends the connection.
TEST_F(RemoteConn, EachSideRunsOnlyWhatItsPeerMayAskFor) {
  static auto clientOnly = Remote::registerServerCmd<int, int>(
      "connTestClientOnly", [](Remote::connection, int x) { return Lwt::return_(x + 1); });
  static auto serverOnly = Remote::registerServerCmd<int, int>(
      "connTestServerOnly", [](Remote::connection, int x) { return Lwt::return_(x + 2); },
      Remote::callers::Server);
  auto settle = [&](auto t) {
    runUntil([&] { return !t.isSleeping(); });
    return outcome(t);
  };
  {
    Pair p;
    EXPECT_EQ(Lwt_unix::run(clientOnly(p.client, 1)), 2);
    EXPECT_EQ(Lwt_unix::run(serverOnly(p.server, 1)), 3);
    // The client asks for what only a server may ask of its client.
    EXPECT_EQ(settle(serverOnly(p.client, 1)),
              "Fatal: Server: Protocol error: the client requested the command "
              "\"connTestServerOnly\", which a server does not run for its client");
    EXPECT_TRUE(runUntil([&] { return Remote::isClosed(p.server); }));
  }
  {
    Pair p;
    // The server asks its client for what only a client may ask.
    EXPECT_EQ(settle(clientOnly(p.server, 1)),
              "Fatal: Server: Protocol error: the server requested the command "
              "\"connTestClientOnly\", which a client does not run for its server");
    EXPECT_TRUE(runUntil([&] { return Remote::isClosed(p.client); }));
  }
}

struct RootCmds {
  Remote::rootCmdClient<int, std::string> show;
  Remote::rootCmdWithConnectionClient<std::string, std::string> askBack;
};
RootCmds& rootCmds() {
  static RootCmds r{
      Remote::registerRootCmd<int, std::string>(
          "rootShow",
          [](Fspath::t root, int n) -> Lwt::thread<std::string> {
            co_return Fspath::toString(root) + ":" + std::to_string(n);
          }),
      Remote::registerRootCmdWithConnection<std::string, std::string>(
          "askBack", [](Remote::connection back, std::string s) -> Lwt::thread<std::string> {
            std::string r = co_await cmds().echo(back, s + "!");
            co_return r;
          })};
  return r;
}

TEST_F(RemoteConn, RootCommands) {
  Pair p;
  rootCmds();
  Remote::recordConnection("serverhost", p.client);
  Common::root remote{Common::RemoteHost{"serverhost"}, Fspath::localString2fspath("/srv")};
  Common::root local{Common::LocalHost{}, Fspath::localString2fspath("/here")};
  // A root the client did not set up on the server is refused there.
  TestSupport::expectFailure<Util::Fatal>(
      [&] { Lwt_unix::run(rootCmds().show(remote, 1)); },
      "Server: The path /srv is not a root that this client set up on this server");
  Remote::detail::serveRootForTesting(p.server, remote.fspath);
  EXPECT_EQ(Lwt_unix::run(rootCmds().show(remote, 1)), "/srv:1");
  EXPECT_EQ(Lwt_unix::run(rootCmds().show(local, 2)), "/here:2");
  // Remote first root: the peer runs it and calls back on its connection.
  EXPECT_EQ(Lwt_unix::run(rootCmds().askBack(remote, local, "a")), "a!");
  // Local first root: run here, with the other root's connection.
  EXPECT_EQ(Lwt_unix::run(rootCmds().askBack(local, remote, "b")), "b!");
  TestSupport::expectFailure<Util::Fatal>([&] { auto t = rootCmds().askBack(local, local, "c"); },
                                          "Remote.hostConnection");
}

// The server shows warnings and messages on its client through the layer's
// own commands.
TEST_F(RemoteConn, WarningsAndMessagesReachTheClient) {
  Pair p;
  std::vector<std::string> shown;
  Util::setWarnPrinter([&](const std::string& s) { shown.push_back("warn " + s); });
  Trace::setMessageDisplayer([&](const std::string& s) { shown.push_back("msg " + s); });
  Lwt_unix::run(Remote::showWarningOnClient(p.server, "careful"));
  Lwt_unix::run(Remote::forwardMsgToClient(p.server, {Trace::msgKind::Msg, "hello"}));
  Util::setWarnPrinter([](const std::string&) {});
  Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
  EXPECT_EQ(shown, (std::vector<std::string>{"warn careful", "msg hello"}));
}

// Every request waiting on a connection fails with the lost-connection text
// when the peer goes, however it goes; nothing stays behind.
TEST_F(RemoteConn, LostConnection) {
  enum class How { PeerClosed, PeerReset, BrokenPipe };
  for (How how : {How::PeerClosed, How::PeerReset, How::BrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::size_t pendingBefore = Lwt_unix_impl::pendingOperations();
    std::weak_ptr<Remote::Connection> weak;
    {
      Remote::connection client;
      Lwt_unix::descr raw;
      Channel::OsFd pipeReadEnd;
      Lwt_unix::descr pipeIn;
      Channel::OsFd pipeInWriteEnd;
      if (how == How::BrokenPipe) {
        auto [r, w] = Lwt_unix::pipe_out();
        auto [ir, iw] = Lwt_unix::pipe_in();
        pipeReadEnd = r;
        pipeIn = ir;
        pipeInWriteEnd = iw;
        client = Remote::makeConnection(true, ir, w);
        Remote::disableFlowControl(client);
      } else {
        auto [a, b] = RemoteTest::socketPair();
        raw = b;
        client = Remote::makeConnection(true, a, a);
        Remote::disableFlowControl(client);
      }
      weak = client;
      auto loop = Remote::receive(client);
      double sent = Remote::emittedBytes();
      std::vector<Lwt::thread<void>> waiting;
      for (int i = 0; i < 3; i++) waiting.push_back(cmds().hang(client, {}));
      runUntil([&] { return Remote::stats(client).writes > 0; });
      switch (how) {
        case How::PeerClosed:
          // Everything read first, so the close is a plain end of input.
          Lwt_unix::run(readExactly(raw, static_cast<std::size_t>(Remote::emittedBytes() - sent)));
          Lwt_unix::close(raw);
          break;
        case How::PeerReset:
          // Closing with unread input resets the connection.
          Lwt_unix::close(raw);
          break;
        case How::BrokenPipe:
          Channel::closeHandle(pipeReadEnd);
          waiting.push_back(cmds().hang(client, {}));
          break;
      }
      ASSERT_TRUE(runUntil([&] { return !loop.isSleeping(); }));
      EXPECT_EQ(outcome(loop), "Fatal: Lost connection with the server");
      for (auto& w : waiting) {
        runUntil([&] { return !w.isSleeping(); });
        EXPECT_EQ(outcome(w), "Fatal: Lost connection with the server");
      }
      // A request made afterwards fails at once, the same way.
      auto late = cmds().echo(client, "late");
      runUntil([&] { return !late.isSleeping(); });
      EXPECT_EQ(outcome(late), "Fatal: Lost connection with the server");
      EXPECT_TRUE(Remote::isClosed(client));
      if (how == How::BrokenPipe) Channel::closeHandle(pipeInWriteEnd);
    }
    runUntil([&] { return Lwt_unix_impl::pendingOperations() <= pendingBefore; });
    EXPECT_TRUE(weak.expired());
    EXPECT_LE(Lwt_unix_impl::pendingOperations(), pendingBefore);
  }
}

TEST_F(RemoteConn, StreamsKeepTheirOrder) {
  Pair p;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; i++) sent.push_back("chunk " + std::to_string(i));
  auto before = Remote::stats(p.server);
  auto t = cmds().collect(p.client,
                          std::function<Lwt::thread<int>(Remote::streamCmd<std::string>::send)>(
                              [sent](auto send) -> Lwt::thread<int> {
                                for (const auto& s : sent) co_await send(s);
                                co_return 7;
                              }));
  EXPECT_EQ(Lwt_unix::run(t), 7);
  EXPECT_EQ(RemoteTest::collected(), sent);
  auto after = Remote::stats(p.server);
  EXPECT_EQ(after.streamChunksReceived - before.streamChunksReceived, sent.size());
  // Only the check-back was a request.
  EXPECT_EQ(after.requestsReceived - before.requestsReceived, 1u);
}

TEST_F(RemoteConn, StreamOffSendsRequests) {
  Pair p;
  Remote::stream()->value = false;
  auto before = Remote::stats(p.server);
  auto t = cmds().collect(p.client,
                          std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(
                              [](auto send) -> Lwt::thread<void> {
                                co_await send("a");
                                co_await send("b");
                                co_await send("c");
                              }));
  Lwt_unix::run(t);
  EXPECT_EQ(RemoteTest::collected(), (std::vector<std::string>{"a", "b", "c"}));
  auto after = Remote::stats(p.server);
  EXPECT_EQ(after.streamChunksReceived, before.streamChunksReceived);
  // One request per chunk and no check-back.
  EXPECT_EQ(after.requestsReceived - before.requestsReceived, 3u);
  // A failing chunk fails its send, as a request.
  auto bad = cmds().collect(p.client,
                            std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(
                                [](auto send) -> Lwt::thread<void> { co_await send("bad"); }));
  runUntil([&] { return !bad.isSleeping(); });
  EXPECT_EQ(outcome(bad), "Transient: chunk refused");
}

TEST_F(RemoteConn, StreamAbort) {
  Pair p;
  std::string sendFailure;
  auto body = [&sendFailure](Remote::streamCmd<std::string>::send send) -> Lwt::thread<void> {
    co_await send("first");
    co_await send("bad");
    // Later chunks go on until the receiver's abort has come back.
    for (int i = 0; i < 100000; i++) {
      try {
        co_await send("more");
      } catch (const Util::Transient& e) {
        sendFailure = e.message();
        throw;
      }
      co_await Lwt_unix::yield();
    }
  };
  auto t = cmds().collect(
      p.client, std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(body));
  runUntil([&] { return !t.isSleeping(); });
  EXPECT_EQ(sendFailure, "Streaming aborted");
  // The check-back brings the receiver's own failure.
  EXPECT_EQ(outcome(t), "Transient: chunk refused");
  EXPECT_EQ(RemoteTest::collected(), std::vector<std::string>{"first"});
  EXPECT_EQ(Remote::stats(p.server).streamAbortsSent, 1u);
  // The abort was cleared: the next stream goes through.
  RemoteTest::collected().clear();
  auto again = cmds().collect(
      p.client, std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(
                    [](auto send) -> Lwt::thread<void> { co_await send("fine"); }));
  Lwt_unix::run(again);
  EXPECT_EQ(RemoteTest::collected(), std::vector<std::string>{"fine"});
}

TEST_F(RemoteConn, StreamBodyFailureStillPings) {
  Pair p;
  auto before = Remote::stats(p.server);
  auto t = cmds().collect(p.client,
                          std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(
                              [](auto send) -> Lwt::thread<void> {
                                co_await send("one");
                                throw Util::Transient("source vanished");
                              }));
  runUntil([&] { return !t.isSleeping(); });
  EXPECT_EQ(outcome(t), "Transient: source vanished");
  EXPECT_EQ(Remote::stats(p.server).requestsReceived - before.requestsReceived, 1u);
}

TEST_F(RemoteConn, TokenChunksWithTheirOwnLayout) {
  Pair p;
  RemoteTest::tokenBytes() = 0;
  auto t = cmds().xfer(
      p.client,
      std::function<Lwt::thread<void>(
          Remote::streamCmd<RemoteTest::TokenChunk, RemoteTest::TokenChunkMarshaling>::send)>(
          [](auto send) -> Lwt::thread<void> {
            for (int i = 0; i < 10; i++) {
              // Named, not a braced temporary: GCC 12 destroys an aggregate
              // temporary of a co_await expression twice.
              RemoteTest::TokenChunk chunk{i + 2, Bytearray::create(65500)};
              co_await send(chunk);
            }
          }));
  Lwt_unix::run(t);
  EXPECT_EQ(RemoteTest::tokenBytes(), 655000u);
}

TEST_F(RemoteConn, LongMessagesGoOutInBufferSizedWrites) {
  Pair p;
  auto before = Remote::stats(p.client);
  std::string s(40 * 1024, 'q');
  EXPECT_EQ(Lwt_unix::run(cmds().echo(p.client, s)), s);
  auto after = Remote::stats(p.client);
  EXPECT_GE(after.writes - before.writes, 3u);
  EXPECT_LE(after.largestWrite, Remote::bufferSize);
  EXPECT_LE(Remote::stats(p.server).largestWrite, Remote::bufferSize);
}

TEST_F(RemoteConn, NoTokensAfterNegotiation) {
  Pair p;
  auto c0 = Remote::stats(p.client), s0 = Remote::stats(p.server);
  for (int i = 0; i < 20; i++) EXPECT_EQ(Lwt_unix::run(cmds().echo(p.client, "x")), "x");
  for (int i = 0; i < 100; i++) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(Remote::stats(p.client).tokensSent, c0.tokensSent);
  EXPECT_EQ(Remote::stats(p.server).tokensSent, s0.tokensSent);
}

TEST_F(RemoteConn, HalfDuplexTakesTurns) {
  Remote::halfduplex()->value = true;
  Pair p;
  EXPECT_TRUE(Remote::stats(p.client).flowControl);
  EXPECT_EQ(Lwt_unix::run(cmds().echo(p.client, "ping")), "ping");
  EXPECT_EQ(Lwt_unix::run(cmds().echo(p.server, "pong")), "pong");
  // Idle, the token still goes back and forth.
  auto c0 = Remote::stats(p.client), s0 = Remote::stats(p.server);
  EXPECT_TRUE(runUntil([&] {
    return Remote::stats(p.client).tokensSent >= c0.tokensSent + 5 &&
           Remote::stats(p.server).tokensSent >= s0.tokensSent + 5;
  }));
  EXPECT_TRUE(Remote::stats(p.client).flowControl);
  EXPECT_TRUE(Remote::stats(p.server).flowControl);
}

// The test plays the server, byte by byte.
struct RawPeer {
  Remote::connection client;
  Lwt_unix::descr raw;
  Lwt::thread<void> loop;
  RawPeer() {
    cmds();
    auto [a, b] = RemoteTest::socketPair();
    client = Remote::makeConnection(false, a, a);
    raw = b;
  }
  ~RawPeer() {
    RemoteTest::releaseGates();
    Remote::close(client);
    Lwt_unix::close(raw);
    runUntil([&] { return loop.isSleeping() == false; }, 1000);
  }
  std::string read(std::size_t n) { return Lwt_unix::run(readExactly(raw, n)); }
  void write(const std::string& s) { Lwt_unix::run(writeAll(raw, s)); }
};

TEST_F(RemoteConn, GoldenTranscriptClientSide) {
  auto g = golden();
  ASSERT_EQ(g.size(), 12u);
  Remote::setMsgIdCounterForTesting(1);
  RawPeer p;
  p.write(g["server-hello"]);
  p.loop = RemoteTest::openClient(p.client);
  EXPECT_EQ(p.read(g["client-burst"].size()), g["client-burst"]);
  p.write(g["negotiation-reply"]);
  ASSERT_TRUE(runUntil([&] { return !Remote::stats(p.client).flowControl; }));

  auto echo = cmds().echo(p.client, "hi");
  EXPECT_EQ(p.read(g["request"].size()), g["request"]);
  p.write(g["reply"]);
  EXPECT_EQ(Lwt_unix::run(echo), "hi");

  auto failing = cmds().failTransient(p.client, "no");
  EXPECT_EQ(p.read(g["failing-request"].size()), g["failing-request"]);
  p.write(g["error-reply"]);
  runUntil([&] { return !failing.isSleeping(); });
  EXPECT_EQ(outcome(failing), "Transient: no");

  auto fatal = cmds().failFatal(p.client, "bad");
  EXPECT_EQ(p.read(g["fatal-request"].size()), g["fatal-request"]);
  p.write(g["fatal-reply"]);
  runUntil([&] { return !fatal.isSleeping(); });
  EXPECT_EQ(outcome(fatal), "Fatal: Server: bad");

  auto streamed = cmds().collect(
      p.client, std::function<Lwt::thread<void>(Remote::streamCmd<std::string>::send)>(
                    [](auto send) -> Lwt::thread<void> { co_await send("abc"); }));
  EXPECT_EQ(p.read(g["stream-chunk"].size()), g["stream-chunk"]);
  EXPECT_EQ(p.read(g["ping-request"].size()), g["ping-request"]);
  p.write(g["ping-reply"]);
  Lwt_unix::run(streamed);
}

TEST_F(RemoteConn, GoldenTranscriptServerSide) {
  auto g = golden();
  Remote::setMsgIdCounterForTesting(1);
  auto [a, raw] = RemoteTest::socketPair();
  auto server = Remote::makeConnection(true, a, a);
  auto loop = RemoteTest::serve(server);
  auto read = [&](std::size_t n) { return Lwt_unix::run(readExactly(raw, n)); };
  auto write = [&](const std::string& s) { Lwt_unix::run(writeAll(raw, s)); };
  EXPECT_EQ(read(g["server-hello"].size()), g["server-hello"]);
  write(g["client-burst"]);
  EXPECT_EQ(read(g["negotiation-reply"].size()), g["negotiation-reply"]);
  write(g["request"]);
  EXPECT_EQ(read(g["reply"].size()), g["reply"]);
  write(g["failing-request"]);
  EXPECT_EQ(read(g["error-reply"].size()), g["error-reply"]);
  write(g["fatal-request"]);
  EXPECT_EQ(read(g["fatal-reply"].size()), g["fatal-reply"]);
  write(g["stream-chunk"]);
  write(g["ping-request"]);
  EXPECT_EQ(read(g["ping-reply"].size()), g["ping-reply"]);
  EXPECT_EQ(RemoteTest::collected(), std::vector<std::string>{"abc"});
  Lwt_unix::close(raw);
  runUntil([&] { return !loop.isSleeping(); });
  EXPECT_EQ(outcome(loop), "Fatal: Lost connection with the server");
}

// Without the permission, normal output waits for the token; urgent output
// goes at once and ahead of it.
TEST_F(RemoteConn, UrgentOvertakesWaitingOutput) {
  RawPeer p;
  p.loop = Remote::receive(p.client);
  auto normal = [](char c) {
    Remote::chunks m;
    m.push_back({Bytearray::of_string(std::string(20000, c)), 0, 20000});
    return m;
  };
  std::vector<Lwt::thread<void>> burst;
  for (char c : {'a', 'b', 'c'}) burst.push_back(Remote::dump(p.client, normal(c)));
  Remote::chunks u;
  u.push_back({Bytearray::of_string("URGENT"), 0, 6});
  auto urgent = Remote::dumpUrgent(p.client, u);
  EXPECT_EQ(p.read(6), "URGENT");
  for (auto& t : burst) EXPECT_TRUE(t.isSleeping());
  p.write(Bytearray::to_string(Remote::encodeInt(0).buf));
  std::string rest = p.read(60000 + 5);
  EXPECT_EQ(rest, std::string(20000, 'a') + std::string(20000, 'b') + std::string(20000, 'c') +
                      Bytearray::to_string(Remote::encodeInt(0).buf));
}

// With the permission and a burst under way, an urgent message goes out
// before the rest of the burst.
TEST_F(RemoteConn, UrgentOvertakesABurst) {
  RawPeer p;
  Remote::disableFlowControl(p.client);
  p.loop = Remote::receive(p.client);
  std::vector<Lwt::thread<void>> burst;
  const std::size_t big = 4 << 20;  // more than the socket takes at once
  for (char c : {'a', 'b', 'c'}) {
    Remote::chunks m;
    m.push_back({Bytearray::of_string(std::string(big, c)), 0, big});
    burst.push_back(Remote::dump(p.client, m));
  }
  Remote::chunks u;
  u.push_back({Bytearray::of_string("URGENT"), 0, 6});
  auto urgent = Remote::dumpUrgent(p.client, u);
  std::string all = p.read(3 * big + 6);
  std::size_t at = all.find("URGENT");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(at, big + Remote::bufferSize);
  all.erase(at, 6);
  EXPECT_EQ(all, std::string(big, 'a') + std::string(big, 'b') + std::string(big, 'c'));
}

// A token that arrives while an urgent write is still being written must not
// start a second drain next to it: the bytes stay in order, whole.
TEST_F(RemoteConn, TokenDuringUrgentWriteKeepsOneWriter) {
  RawPeer p;
  p.loop = Remote::receive(p.client);
  const std::size_t big = 32 << 20;  // more than any socket buffer holds
  Remote::chunks u;
  u.push_back({Bytearray::of_string(std::string(big, 'u')), 0, big});
  auto urgent = Remote::dumpUrgent(p.client, u);
  Remote::chunks n;
  n.push_back({Bytearray::of_string(std::string(big, 'n')), 0, big});
  auto normal = Remote::dump(p.client, n);
  ASSERT_TRUE(urgent.isSleeping());  // blocked on a full socket
  p.write(Bytearray::to_string(Remote::encodeInt(0).buf));
  for (int i = 0; i < 20; i++) Lwt_unix::run(Lwt_unix::yield());
  std::string all = p.read(2 * big + 5);
  EXPECT_TRUE(all == std::string(big, 'u') + std::string(big, 'n') +
                         Bytearray::to_string(Remote::encodeInt(0).buf))
      << "interleaved output";
  EXPECT_TRUE(urgent.isReturned());
  EXPECT_TRUE(normal.isReturned());
}

TEST_F(RemoteConn, DuplicateTokenIsIgnored) {
  RawPeer p;
  p.loop = Remote::receive(p.client);
  std::string tok = Bytearray::to_string(Remote::encodeInt(0).buf);
  p.write(tok + tok);
  auto echo = cmds().echo(p.client, "x");
  ASSERT_TRUE(runUntil([&] { return Remote::stats(p.client).tokensReceived == 2; }));
  EXPECT_FALSE(Remote::isClosed(p.client));
  // The request left, with the token after it.
  Remote::chunks req;
  EXPECT_GT(p.read(10).size(), 0u);
}

// A reply whose result has the wrong type: the caller gets a clear fatal
// failure, the connection ends, and so does every other waiting request.
TEST_F(RemoteConn, IllTypedResultEndsTheConnection) {
  RawPeer p;
  Remote::disableFlowControl(p.client);
  p.loop = Remote::receive(p.client);
  Remote::setMsgIdCounterForTesting(100);
  auto other = cmds().hang(p.client, {});
  auto echo = cmds().echo(p.client, "x");
  ASSERT_TRUE(runUntil([&] { return Remote::stats(p.client).writes > 0; }));
  Remote::chunks m;
  m.push_back(Remote::encodeInt(102));
  Remote::rspUnit().write(Remote::NormalResult{}, m);
  Remote::chunks res;
  res.push_back({Bytearray::of_string("echo-res"), 0, 8});
  Remote::defaultMarshalingFunctions<int>::marshal(5, res);
  m.push_back(Remote::encodeInt(8 + static_cast<int>(res[1].len)));
  for (auto& ch : res) m.push_back(ch);
  std::string bytes;
  for (auto& ch : m) bytes += Bytearray::sub(ch.buf, ch.ofs, ch.len);
  p.write(bytes);
  runUntil([&] { return !echo.isSleeping() && !other.isSleeping(); });
  std::string e = outcome(echo);
  EXPECT_TRUE(Util::startswith(e, "Fatal: Protocol error: the value of a 'echo-res' unit")) << e;
  EXPECT_EQ(outcome(other), e);
  EXPECT_TRUE(Remote::isClosed(p.client));
}

// A request whose argument has the wrong type is answered with a fatal
// failure, and the connection it came on ends.
TEST_F(RemoteConn, IllTypedArgumentEndsTheConnection) {
  auto [a, raw] = RemoteTest::socketPair();
  auto server = Remote::makeConnection(true, a, a);
  Remote::disableFlowControl(server);
  auto loop = Remote::receive(server);
  Remote::chunks m;
  m.push_back(Remote::encodeInt(9));
  Remote::rspUnit().write(Remote::Request{"echo"}, m);
  Remote::chunks arg;
  arg.push_back({Bytearray::of_string("echo-args"), 0, 9});
  Remote::defaultMarshalingFunctions<int>::marshal(5, arg);
  m.push_back(Remote::encodeInt(9 + static_cast<int>(arg[1].len)));
  for (auto& ch : arg) m.push_back(ch);
  std::string bytes;
  for (auto& ch : m) bytes += Bytearray::sub(ch.buf, ch.ofs, ch.len);
  Lwt_unix::run(writeAll(raw, bytes));
  ASSERT_TRUE(runUntil([&] { return !loop.isSleeping(); }));
  std::string why = outcome(loop);
  EXPECT_TRUE(Util::startswith(why, "Fatal: Protocol error: the value of a 'echo-args' unit"))
      << why;
  // The answer arrived before the end of the connection.
  std::string reply = Lwt_unix::run(readExactly(raw, 1 << 20));
  EXPECT_NE(reply.find("Protocol error: the value of a 'echo-args' unit"), std::string::npos);
  Lwt_unix::close(raw);
}

struct Damage {
  const char* name;
  std::string bytes;
  const char* failure;  // prefix of the loop's failure
};

TEST_F(RemoteConn, DamagedFramesEndTheLoop) {
  auto wi = [](int v) { return Bytearray::to_string(Remote::encodeInt(v).buf); };
  const std::vector<Damage> cases = {
      {"bad check byte", std::string("\x05\x00\x00\x00\x00", 5),
       "Fatal: Protocol error: corrupted message received;"},
      {"zero unit length", wi(7) + wi(0), "Fatal: Protocol error: a unit of length 0"},
      {"negative unit length", wi(7) + wi(-5), "Fatal: Protocol error: a unit of length -5"},
      {"wrong tag", wi(7) + wi(3) + "xyz", "Fatal: [safeUnmarshal] expected 'rsp' but got 'xyz'"},
      {"unit longer than accepted", wi(7) + wi(int(Remote::kMaxUnitLength) + 1) + "rsp",
       "Fatal: Protocol error: a unit of 268435457 bytes received, more than the 256 MiB "
       "accepted"},
      {"reply nobody waits for",
       [&] {
         Remote::chunks m;
         m.push_back(Remote::encodeInt(77));
         Remote::rspUnit().write(Remote::TransientExn{"t"}, m);
         std::string s;
         for (auto& ch : m) s += Bytearray::sub(ch.buf, ch.ofs, ch.len);
         return s;
       }(),
       "Fatal: Protocol error: a reply to message 77"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    RawPeer p;
    p.loop = Remote::receive(p.client);
    auto waiting = cmds().hang(p.client, {});
    p.write(d.bytes);
    ASSERT_TRUE(runUntil([&] { return !p.loop.isSleeping() && !waiting.isSleeping(); }));
    EXPECT_TRUE(Util::startswith(outcome(p.loop), d.failure)) << outcome(p.loop);
    EXPECT_EQ(outcome(waiting), outcome(p.loop));
  }
}

// A peer announcing a unit of the largest length accepted and sending none
// costs no memory to speak of.
TEST_F(RemoteConn, HugeAnnouncedUnitIsNotPreallocated) {
#ifndef REMOTE_TEST_HEAP_STATS
  GTEST_SKIP() << "needs the sanitizer's heap statistics";
#else
  RawPeer p;
  p.loop = Remote::receive(p.client);
  double got = Remote::receivedBytes();
  std::size_t heap = __sanitizer_get_current_allocated_bytes();
  p.write(Bytearray::to_string(Remote::encodeInt(7).buf) +
          Bytearray::to_string(Remote::encodeInt(int(Remote::kMaxUnitLength)).buf) + "rs");
  ASSERT_TRUE(runUntil([&] { return Remote::receivedBytes() >= got + 12; }));
  for (int i = 0; i < 10; i++) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_TRUE(p.loop.isSleeping());
  std::size_t now = __sanitizer_get_current_allocated_bytes();
  EXPECT_LT(now, heap + (4u << 20)) << "grew by " << (now - heap);
#endif
}

// The bytes of a message: its id, then the units.
std::string bytesOf(const Remote::chunks& m) {
  std::string s;
  for (auto& ch : m) s += Bytearray::sub(ch.buf, ch.ofs, ch.len);
  return s;
}

// A request of N with the argument a, written by hand.
template <typename A>
std::string requestBytes(int id, const std::string& name, const A& a) {
  Remote::chunks m;
  m.push_back(Remote::encodeInt(id));
  Remote::rspUnit().write(Remote::Request{name}, m);
  std::string tag = name + "-args";
  Remote::chunks arg;
  std::size_t n = Remote::defaultMarshalingFunctions<A>::marshal(a, arg);
  m.push_back(Remote::encodeInt(static_cast<int>(tag.size() + n)));
  m.push_back({Bytearray::of_string(tag), 0, tag.size()});
  for (auto& ch : arg) m.push_back(ch);
  return bytesOf(m);
}

// A peer that sends requests and never reads the answers stops being read
// once the answers it left are over their bound; once it reads them, the
// rest is answered too.
TEST_F(RemoteConn, APeerThatReadsNoAnswersStopsBeingRead) {
  auto [a, raw] = RemoteTest::socketPair();
  auto server = Remote::makeConnection(true, a, a);
  Remote::disableFlowControl(server);
  auto loop = Remote::receive(server);
  const std::string text(32 << 10, 'x');
  const int n = 1500;  // 48 MiB of answers, three times the bound
  std::string one = requestBytes(9, "echo", text);
  std::string all;
  for (int i = 0; i < n; i++) all += one;
  Remote::chunks reply;
  reply.push_back(Remote::encodeInt(9));
  Remote::rspUnit().write(Remote::NormalResult{}, reply);
  std::string replyBytes = bytesOf(reply);
  {
    Remote::chunks r;
    Remote::defaultMarshalingFunctions<std::string>::marshal(text, r);
    std::string payload = bytesOf(r);
    replyBytes += Bytearray::to_string(Remote::encodeInt(int(8 + payload.size())).buf) +
                  "echo-res" + payload;
  }
  auto writer = writeAll(raw, all);
  ASSERT_TRUE(
      runUntil([&] { return Remote::stats(server).pausesForUnsentReplies > 0; }, 10000000));
  Remote::connectionStats s = Remote::stats(server);
  EXPECT_LE(s.unsentReplies, Remote::kMaxUnsentReplies + replyBytes.size() + 2 * Remote::kReplyOverhead);
  EXPECT_LT(s.requestsReceived, std::uint64_t(n));
  // Nothing is read while the answers wait.
  for (int i = 0; i < 100; i++) Lwt_unix::run(Lwt_unix::yield());
  EXPECT_EQ(Remote::stats(server).requestsReceived, s.requestsReceived);
  EXPECT_TRUE(writer.isSleeping());
  // The peer takes the answers: every request is answered.
  std::string got = Lwt_unix::run(readExactly(raw, replyBytes.size() * n));
  EXPECT_EQ(got.size(), replyBytes.size() * n);
  EXPECT_EQ(got.substr(0, replyBytes.size()), replyBytes);
  EXPECT_EQ(got.substr(got.size() - replyBytes.size()), replyBytes);
  ASSERT_TRUE(runUntil([&] { return !writer.isSleeping(); }));
  EXPECT_EQ(Remote::stats(server).requestsReceived, std::uint64_t(n));
  EXPECT_TRUE(loop.isSleeping());
  Remote::close(server);
  Lwt_unix::close(raw);
}

// A value that a few bytes of input stand for, each a large record: a list
// of absent ones.
using Costly = std::vector<std::optional<std::tuple<std::string, std::string, std::string,
                                                    std::string, std::string, std::string>>>;

// A small request whose value would decode into many times its size ends
// the connection before it is built.
TEST_F(RemoteConn, ARequestTooCostlyToDecodeEndsTheConnection) {
  static auto costly = Remote::registerServerCmd<Costly, int>(
      "connTestCostly",
      [](Remote::connection, Costly v) { return Lwt::return_(static_cast<int>(v.size())); });
  (void)costly;
  auto [a, raw] = RemoteTest::socketPair();
  auto server = Remote::makeConnection(true, a, a);
  Remote::disableFlowControl(server);
  auto loop = Remote::receive(server);
  // An honest list of this kind is answered.
  Lwt_unix::run(writeAll(raw, requestBytes(5, "connTestCostly", Costly(1000))));
  std::string ok = Lwt_unix::run(readExactly(raw, 5));
  EXPECT_EQ(ok, Bytearray::to_string(Remote::encodeInt(5).buf));
  // Two bytes an element, some 200 bytes each once decoded.
  std::string big = requestBytes(6, "connTestCostly", Costly(1 << 20));
  EXPECT_LT(big.size(), std::size_t(3) << 20);
  Lwt_unix::run(writeAll(raw, big));
  ASSERT_TRUE(runUntil([&] { return !loop.isSleeping(); }, 10000000));
  std::string why = outcome(loop);
  EXPECT_TRUE(Util::startswith(why, "Fatal: Protocol error: the value of a 'connTestCostly-args' "
                                    "unit cannot be read (input_value: value too costly to decode)"))
      << why;
  Lwt_unix::close(raw);
}

}  // namespace
