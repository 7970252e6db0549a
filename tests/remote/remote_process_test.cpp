// The protocol between this process and a server process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote.h"
#include "remote_test_support.h"
#include "system/system.h"

namespace {

using RemoteTest::cmds;
using RemoteTest::runUntil;

// Turns a failure into text by rethrowing it, so e must hold an exception. The prefix keeps the
// two kinds apart: a Transient with message "t" gives "Transient: t". Any other exception type
// passes on to the caller.
std::string outcome(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return "Fatal: " + f.message();
  } catch (const Util::Transient& t) {
    return "Transient: " + t.message();
  }
}

// Reports how t ended as a string instead of throwing, so a test can compare an expected failure
// directly. "sleeping" means runUntil came back with t still unfinished.
template <typename T>
std::string settle(Lwt::thread<T> t) {
  runUntil([&] { return !t.isSleeping(); });
  if (t.isSleeping()) return "sleeping";
  return t.isFailed() ? outcome(t.failure()) : "ok";
}

using StringSend = Remote::streamCmd<std::string>::send;

TEST(RemoteProcess, ClientAndServer) {
  cmds();
  RemoteTest::quitCmd();
  Remote::stream()->value = true;
  int port = 0;
  auto l = RemoteTest::listener(port);
  // The accept is pending before the child starts; it is waited for only once the child has been
  // given the port.
  auto acc = Lwt_unix::accept(l);
  auto proc =
      System::ops().open_process_in(std::string(REMOTE_TESTPROG) + " " + std::to_string(port));
  auto d = Lwt_unix::run(acc).first;
  Lwt_unix::close(l);
  // A socket carries both directions, so d serves as input and output.
  auto c = Remote::makeConnection(false, d, d);
  auto loop = RemoteTest::openClient(c);

  EXPECT_EQ(Lwt_unix::run(cmds().echo(c, "over there")), "over there");
  EXPECT_EQ(settle(cmds().failTransient(c, "t")), "Transient: t");
  EXPECT_EQ(settle(cmds().failFatal(c, "f")), "Fatal: Server: f");
  std::string big(100000, 'z');
  EXPECT_EQ(Lwt_unix::run(cmds().echo(c, big)), big);

  // A stream keeps its order; an abort comes back as the receiver's failure.
  std::vector<std::string> sent;
  for (int i = 0; i < 300; i++) sent.push_back(std::to_string(i));
  Lwt_unix::run(cmds().collect(
      c, std::function<Lwt::thread<void>(StringSend)>([sent](StringSend send) -> Lwt::thread<void> {
        for (const auto& s : sent) co_await send(s);
      })));
  EXPECT_EQ(Lwt_unix::run(cmds().takeCollected(c, {})), sent);
  auto aborted = cmds().collect(
      c, std::function<Lwt::thread<void>(StringSend)>([](StringSend send) -> Lwt::thread<void> {
        co_await send("bad");
        // This loop has no exit of its own: the refusal of "bad" has to end the transfer.
        for (;;) {
          co_await send("more");
          // Gives the event loop a turn between sends, so the refusal can be read.
          co_await Lwt_unix::yield();
        }
      }));
  EXPECT_EQ(settle(aborted), "Transient: chunk refused");

  // The server goes away with requests outstanding: each one fails.
  std::vector<Lwt::thread<void>> hanging;
  for (int i = 0; i < 5; i++) hanging.push_back(cmds().hang(c, {}));
  // The quit request gets no reply either, so it fails like the five hanging ones.
  auto quit = RemoteTest::quitCmd()(c, {});
  EXPECT_EQ(settle(quit), "Fatal: Lost connection with the server");
  for (auto& h : hanging) EXPECT_EQ(settle(h), "Fatal: Lost connection with the server");
  EXPECT_EQ(settle(loop), "Fatal: Lost connection with the server");
  // Failed requests must also leave the connection's table of waiters.
  EXPECT_EQ(Remote::stats(c).waiters, 0u);
  System::ops().close_process_in(std::move(proc));
}

}  // namespace
