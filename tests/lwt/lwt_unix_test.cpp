/*
 * Runs the event loop against real pipes, loopback sockets, timers and channels, and checks the
 * order, the values and the failures of the threads it resolves. A typical test starts operations
 * first, keeps their threads, and then drives the loop with run on one thread, or on several put
 * together by join or choose. Failures are looked at through runFailure, which catches what leaves
 * run, and syscallOf, which picks out a system error. The counters of pending operations and wait
 * slots take no loop argument, so a check for zero also covers what was started earlier. The
 * channel tests replace the input with sources that give short reads or block until told.
 */
#include "lwt/lwt_unix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytearray.h"
#include "lwt/lwt_test_support.h"
#include "lwt/lwt_util.h"
#include "test_support.h"

using TestSupport::Boom;
using TestSupport::boom;
using TestSupport::labelled;

using Lwt::thread;
using Lwt_unix::descr;

namespace {

// A pipe whose both ends the loop serves: the read end pollable, the write
// end through a helper thread.
struct LoopPipe {
  // A null descr marks an end that is already closed; the destructor skips it.
  descr r, w;
  LoopPipe() {
    auto [rd, plain] = Lwt_unix::pipe_in();
    r = rd;
    w = Lwt_unix::wrapFd(plain);
  }
  // Closes the ends still held. Closing a descriptor twice throws, as it would for an end closed
  // through a copy of its descr, and an exception leaving a destructor would end the program, so
  // it is swallowed here.
  ~LoopPipe() {
    for (auto* d : {&r, &w})
      if (*d) try {
          Lwt_unix::close(*d);
        } catch (...) {
        }
  }
  // Lets a reader reach the end of input once it has read the bytes still in the pipe.
  void closeW() {
    Lwt_unix::close(w);
    w = nullptr;
  }
  void closeR() {
    Lwt_unix::close(r);
    r = nullptr;
  }
};

using LwtTestSupport::readAll;
using LwtTestSupport::writeAll;

// Gives the system error held by e, or null for a failure of another kind. e must hold an
// exception, since rethrowing a null pointer is undefined. The result points to one copy per OS
// thread, so it is good until the next call on that thread.
const Failure::SyscallError* syscallOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure::SyscallError& s) {
    // The copy outlives the exception object, which may go away with e. The initializer runs on
    // the first call alone, so the assignment below is what refreshes the copy on later calls.
    static thread_local Failure::SyscallError copy(s);
    copy = s;
    return &copy;
  } catch (...) {
    return nullptr;
  }
}

// Runs the loop until t ends and hands back what was raised, or null if t returned a value. An
// exception that another continuation throws out of the loop is caught here too, not just the
// failure of t.
template <typename T>
std::exception_ptr runFailure(const thread<T>& t) {
  try {
    Lwt_unix::run(t);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(LwtUnix, RunOnResolvedThreads) {
  EXPECT_EQ(Lwt_unix::run(Lwt::return_(5)), 5);
  EXPECT_THROW(Lwt_unix::run(Lwt::fail<int>(std::make_exception_ptr(Boom("x")))), Boom);
}

// A thread handed over to run gives its value moved out, unless another
// handle still reads it.
TEST(LwtUnix, RunMovesTheValueOfAThreadHandedOver) {
  std::vector<int> big(1000, 7);
  // Moving a vector keeps its heap storage, so an equal address at the end shows that no step on
  // the way made a copy.
  const int* storage = big.data();
  auto t = Lwt::return_(std::move(big));
  std::vector<int> got = Lwt_unix::run(std::move(t));
  EXPECT_EQ(got.data(), storage);

  auto kept = Lwt::return_(std::vector<int>(1000, 8));
  // Both handles share one record. Moving handed into run leaves kept reading the value, so run
  // has to copy it.
  auto handed = kept;
  std::vector<int> copy = Lwt_unix::run(std::move(handed));
  EXPECT_NE(copy.data(), kept.value().data());
  EXPECT_EQ(kept.value(), copy);
  EXPECT_THROW(Lwt_unix::run(Lwt::fail<std::vector<int>>(std::make_exception_ptr(Boom("x")))),
               Boom);
}

TEST(LwtUnix, SleepersWakeInCallOrderAndNewOnesWaitATurn) {
  std::vector<std::string> log;
  LoopPipe p;
  Lwt_unix::run(writeAll(p.w, "x"));
  // The byte is there: the read completes in the first turn's wait.
  auto buf = std::make_shared<std::string>(1, '\0');
  auto rd = Lwt::bind(Lwt_unix::read(p.r, buf, 0, 1), [&](long) {
    log.push_back("read");
    return Lwt::return_unit();
  });
  // yield and sleep(0) both ask for the next turn. a is made before b, so a1 is logged before b1.
  auto a = Lwt::bind(Lwt_unix::yield(), [&] {
    log.push_back("a1");
    return Lwt::bind(Lwt_unix::yield(), [&] {
      log.push_back("a2");
      return Lwt::return_unit();
    });
  });
  auto b = Lwt::bind(Lwt_unix::sleep(0), [&] {
    log.push_back("b1");
    return Lwt::return_unit();
  });
  Lwt_unix::run(Lwt_util::join({rd, a, b}));
  // a2's sleeper was made during the first turn's wake-ups: it waits for the
  // next turn, after that turn's completions.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "read", "a2"}));
}

TEST(LwtUnix, TimedSleepWaitsAtLeastItsDelay) {
  auto t0 = std::chrono::steady_clock::now();
  Lwt_unix::run(Lwt_unix::sleep(0.05));
  // The bound is 49 ms for a delay of 50 ms; the next test holds sleepers to their exact delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(49));
}

// The time after a wait is read afresh: a wait that the system ends a
// little early (its timer's ticks) must not wake a sleeper before its time.
TEST(LwtUnix, ASleeperNeverResumesBeforeItsTime) {
  for (int i = 0; i < 10; i++) {
    // Cycles through 1, 2 and 3 ms: i = 4 gives 1 + 4 % 3 = 2, so 0.002 seconds.
    double d = 0.001 * (1 + i % 3);
    auto t0 = std::chrono::steady_clock::now();
    Lwt_unix::run(Lwt_unix::sleep(d));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), d);
  }
}

TEST(LwtUnix, HugeAndOddDelaysDoNotUpsetTheLoop) {
  // The delays are in seconds. 3e9 is finite, yet it makes 3e12 milliseconds, more than a 32-bit
  // count can hold.
  for (double d : {1e300, std::numeric_limits<double>::infinity(), 3e9}) {
    auto far = Lwt_unix::sleep(d);
    auto near = Lwt_unix::sleep(0.01);
    // near decides the choice after 10 ms. far is not cancelled by that and stays with the loop,
    // also during the later rounds.
    Lwt_unix::run(Lwt::choose<void>({far, near}));
    EXPECT_TRUE(far.isSleeping());
    // Turns with the far sleeper at the head still end on time.
    Lwt_unix::run(Lwt_unix::sleep(0.01));
    EXPECT_TRUE(far.isSleeping()) << d;
  }
  // A NaN delay counts as none.
  Lwt_unix::run(Lwt_unix::sleep(std::nan("")));
}

TEST(LwtUnix, ReadsAndWritesAreClampedAndCopied) {
  LoopPipe p;
  std::string big(100000, 'a');
  auto w = Lwt_unix::write(p.w, big, 0, big.size());
  // One write takes at most 16384 of the 100000 bytes and reports how many it took; writeAll loops
  // for this reason.
  EXPECT_EQ(Lwt_unix::run(w), 16384);
  auto buf = std::make_shared<std::string>(100000, '\0');
  long n = Lwt_unix::run(Lwt_unix::read(p.r, buf, 0, 100000));
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 16384);
  // Bytes left in the pipe would come before "hello" in the read further down. If the first read
  // gave 10000, this one asks for the other 6384. With nothing left it must be skipped, as there
  // would be no input to wait for.
  if (n < 16384) Lwt_unix::run(Lwt_unix::read(p.r, buf, 0, 16384 - n));  // drain

  std::string s = "hello";
  auto w2 = Lwt_unix::write(p.w, s, 0, 5);
  s = "xxxxx";  // the data was taken at the call
  Lwt_unix::run(w2);
  auto b5 = std::make_shared<std::string>(5, '\0');
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(p.r, b5, 0, 5)), 5);
  EXPECT_EQ(*b5, "hello");

  // s holds 5 bytes and 3 + 3 = 6 runs past its end. The refusal is raised by the call itself,
  // with no thread to run.
  EXPECT_THROW(Lwt_unix::write(p.w, s, 3, 3), Failure::InvalidArgument);
  try {
    Lwt::ignore_result(Lwt_unix::read(p.r, b5, 2, 4));
    ADD_FAILURE();
  } catch (const Failure::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Lwt_unix.blit_buffer_to_string");
  }
  // The refused calls must not leave an operation registered.
  EXPECT_EQ(Lwt_unix_impl::pendingOperations(), 0u);
}

TEST(LwtUnix, WritesFromAByteBufferInPlace) {
  // The caller lets go of the buffer at once: the pending write keeps its
  // storage until it completes.
  std::string text(3 * 16384, '\0');
  // The repeating alphabet makes a wrong offset visible: byte 100 is 'w', since 100 % 26 = 22.
  for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
  // true writes through the helper thread behind LoopPipe's own write end, false through a write
  // end that the loop serves itself.
  for (bool helper : {false, true}) {
    LoopPipe p;
    descr w = p.w;
    Channel::OsFd plainR;
    if (!helper) {
      auto [r, lw] = Lwt_unix::pipe_out();
      plainR = r;
      w = lw;
      // The read end of p is replaced by that of the new pipe, so the reading code below serves
      // both cases and p's destructor closes it. The new write end stays outside p and is closed
      // by hand at the end of the round.
      p.closeR();
      p.r = Lwt_unix::wrapFd(plainR);
    }
    // The lambda is called on the spot, so b is gone before the loop runs. It asks for 49152 - 100
    // = 49052 bytes, of which one write takes 16384.
    auto pending = [&] {
      auto b = Bytearray::of_string(text);
      return Lwt_unix::write(w, b, 100, b.length() - 100);
    }();
    long n = Lwt_unix::run(pending);
    EXPECT_EQ(n, 16384) << helper;
    auto buf = std::make_shared<std::string>(16384, '\0');
    std::string got;
    // A read may give fewer bytes than asked for, so the loop asks for the rest each time. A
    // result of 0 would repeat without end, hence the assertion on k.
    while (got.size() < static_cast<std::size_t>(n)) {
      long k = Lwt_unix::run(Lwt_unix::read(p.r, buf, 0, n - got.size()));
      ASSERT_GT(k, 0);
      got.append(buf->data(), k);
    }
    EXPECT_EQ(got, text.substr(100, 16384)) << helper;
    if (!helper) Lwt_unix::close(w);
  }
  LoopPipe p;
  auto b = Bytearray::of_string("12345");
  // An empty range at the very end is allowed, as 5 + 0 does not pass the length 5. Below, 3 + 3
  // does, and so does offset 6 even with no bytes to write.
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(p.w, b, 5, 0)), 0);
  TestSupport::expectInvalidArgument([&] { (void)Lwt_unix::write(p.w, b, 3, 3); },
                                     "Lwt_unix.write");
  TestSupport::expectInvalidArgument([&] { (void)Lwt_unix::write(p.w, b, 6, 0); },
                                     "Lwt_unix.write");
  EXPECT_EQ(Lwt_unix_impl::pendingOperations(), 0u);
}

TEST(LwtUnix, EndOfInputReadsZero) {
  LoopPipe p;
  Lwt_unix::run(writeAll(p.w, "tail"));
  // readAll stops at the end of input, which comes only when the write end is closed.
  p.closeW();
  EXPECT_EQ(Lwt_unix::run(readAll(p.r)), "tail");
  auto buf = std::make_shared<std::string>(8, '\0');
  // The end of input is lasting: a further read gives 0 again and does not wait.
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(p.r, buf, 0, 8)), 0);
}

TEST(LwtUnix, WriteToAClosedPipeFailsWithEpipe) {
  auto [plainR, w] = Lwt_unix::pipe_out();
  // The plain end is wrapped just to be closed. It has to be closed before the write, because a
  // pipe that still has a reader would accept the data.
  Lwt_unix::close(Lwt_unix::wrapFd(plainR));
  auto e = runFailure(Lwt_unix::write(w, "data", 0, 4));
  auto* s = syscallOf(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->error().kind, Failure::ErrorKind::Epipe);
#ifdef _WIN32
  // The loop's end of a pipe does overlapped writes there.
  EXPECT_EQ(s->function(), "write(overlapped)");
#else
  EXPECT_EQ(s->function(), "write");
#endif
  Lwt_unix::close(w);
}

TEST(LwtUnix, ClosingFailsThePendingOperations) {
  if (!Lwt_native::supportsWaitRead()) GTEST_SKIP() << "no readiness waits on this platform";
  LoopPipe p;
  auto buf = std::make_shared<std::string>(8, '\0');
  // The pipe is empty, so both reads and the readiness wait are still sleeping when the end is
  // closed.
  auto r1 = Lwt_unix::read(p.r, buf, 0, 8);
  auto r2 = Lwt_unix::read(p.r, buf, 0, 8);
  auto ready = Lwt_unix::wait_read(p.r);
  // closeR clears p.r, so a second handle is kept to try operations on the closed descriptor.
  descr closed = p.r;
  p.closeR();
  for (auto* e :
       {syscallOf(runFailure(r1)), syscallOf(runFailure(r2)), syscallOf(runFailure(ready))}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error().kind, Failure::ErrorKind::Ebadf);
  }
  // Operations on the closed descriptor are refused at the call.
  EXPECT_THROW(Lwt_unix::read(closed, buf, 0, 1), Failure::SyscallError);
  EXPECT_THROW(Lwt_unix::close(closed), Failure::SyscallError);
  EXPECT_EQ(Lwt_unix_impl::pendingOperations(), 0u);
}

TEST(LwtUnix, EveryCompletionOfATurnIsProcessed) {
  LoopPipe p1, p2;
  // Both bytes are in their pipes before the reads start, so one wait of the loop can complete
  // both.
  Lwt_unix::run(Lwt_util::join({writeAll(p1.w, "1"), writeAll(p2.w, "2")}));
  auto b1 = std::make_shared<std::string>(1, '\0');
  auto b2 = std::make_shared<std::string>(1, '\0');
  auto r1 = Lwt_unix::read(p1.r, b1, 0, 1);
  auto r2 = Lwt_unix::read(p2.r, b2, 0, 1);
  // The first read's continuation raises out of the loop.
  Lwt::ignore_result(Lwt::bind(r1, [](long) -> thread<void> { throw Boom("continuation"); }));
  // run waits for r2, but what leaves it is the failure of r1's continuation, raised through
  // ignore_result. r2 must be resolved all the same, or its completion would be lost with the
  // exception.
  EXPECT_THROW(Lwt_unix::run(r2), Boom);
  EXPECT_TRUE(r1.isReturned());
  EXPECT_TRUE(r2.isReturned());
  EXPECT_EQ(*b2, "2");
}

TEST(LwtUnix, NestedRunWaitingForACompletionOfTheSameTurn) {
  LoopPipe p1, p2;
  Lwt_unix::run(Lwt_util::join({writeAll(p1.w, "1"), writeAll(p2.w, "2")}));
  auto b1 = std::make_shared<std::string>(1, '\0');
  auto b2 = std::make_shared<std::string>(1, '\0');
  auto r1 = Lwt_unix::read(p1.r, b1, 0, 1);
  auto r2 = Lwt_unix::read(p2.r, b2, 0, 1);
  // Both complete in one wait; the first one's continuation waits for the
  // second, which that turn has not processed yet.
  auto t = Lwt::bind(r1, [&](long) {
    // A time limit: if r2's completion were missed, the choice would give -1 after two seconds and
    // the test would fail instead of hanging.
    auto late = Lwt::bind(Lwt_unix::sleep(2), [] { return Lwt::return_(-1L); });
    return Lwt::return_(Lwt_unix::run(Lwt::choose<long>({r2, late})));
  });
  EXPECT_EQ(Lwt_unix::run(t), 1);
  EXPECT_EQ(*b2, "2");
}

TEST(LwtUnix, NestedRunInsideAContinuation) {
  auto t = Lwt::bind(Lwt_unix::yield(), [] {
    // These runs drive the loop from inside one of its own wake-ups. The sleepers they wait for
    // are new, so the nested run has to take turns of its own while the outer one is unfinished.
    Lwt_unix::run(Lwt_unix::sleep(0.01));
    int v = Lwt_unix::run(Lwt::bind(Lwt_unix::yield(), [] { return Lwt::return_(3); }));
    return Lwt::return_(v);
  });
  EXPECT_EQ(Lwt_unix::run(t), 3);
}

// ---- Sockets ------------------------------------------------------------------

descr listener(int& port) {
  auto s = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::ReuseAddr, true);
  // Port 0 lets the system choose a free port, so tests do not clash over a fixed one. getsockname
  // then tells which port it was, for the clients to connect to.
  Lwt_unix::bind(s, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", 0});
  Lwt_unix::listen(s, 128);
  port = Lwt_unix::getsockname(s).port;
  return s;
}

TEST(LwtUnixSocket, LoopbackConnectAndAccept) {
  int port = 0;
  auto l = listener(port);
  auto acc = Lwt_unix::accept(l);
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  auto conn = Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port});
  Lwt_unix::run(conn);
  auto [srv, peer] = Lwt_unix::run(acc);
  EXPECT_EQ(peer.addr, "127.0.0.1");
  std::string msg(100000, 'z');
  // The reader is started before the writer. 100000 bytes may be more than the socket buffers
  // hold, and the write can go on only while the other side is being read in the same loop.
  auto got = readAll(srv);
  Lwt_unix::run(writeAll(c, msg));
  // Ends the input of srv, without which got would stay asleep.
  Lwt_unix::close(c);
  EXPECT_EQ(Lwt_unix::run(got), msg);
  Lwt_unix::close(srv);
  Lwt_unix::close(l);
  EXPECT_EQ(Lwt_unix_impl::slotsInUse(), 0);
}

TEST(LwtUnixSocket, RefusedConnectFailsAndFreesItsSlot) {
  int port = 0;
  // Opened only to learn a port number that was free a moment ago.
  auto l = listener(port);
  Lwt_unix::close(l);  // nobody listens there now
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  auto e = syscallOf(
      runFailure(Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port})));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error().kind, Failure::ErrorKind::Econnrefused);
  // The refusal may show in the connect call itself or in the later check of its outcome, so
  // either name is accepted.
  EXPECT_TRUE(e->function() == "check_connection" || e->function() == "connect") << e->function();
  EXPECT_EQ(Lwt_unix_impl::slotsInUse(), 0);
  Lwt_unix::close(c);
}

TEST(LwtUnixSocket, RunningOutOfWaitSlots) {
  int port = 0;
  auto l = listener(port);
  std::vector<thread<std::pair<descr, Lwt_unix::SockAddr>>> accepts;
  // With no client yet, all 64 accepts sleep and each holds a wait slot.
  for (int i = 0; i < 64; i++) accepts.push_back(Lwt_unix::accept(l));
  try {
    Lwt::ignore_result(Lwt_unix::accept(l));
    ADD_FAILURE() << "a 65th wait was armed";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Eagain);
    EXPECT_EQ(e.function(), "accept");
  }
  // The connect may finish at once or need a slot and be refused; both are accepted. The loop is
  // not run before the listener is closed, so no accept is completed by this connection.
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  try {
    [[maybe_unused]] auto pending =
        Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port});
    // Connected at once: no slot was needed.
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Eagain);
    EXPECT_EQ(e.function(), "connect");
  }
  // Closing the listener fails every wait on it and frees the slots.
  Lwt_unix::close(l);
  int failed = 0;
  for (auto& a : accepts) {
    // The pointer is used before the next call of syscallOf overwrites the copy behind it.
    auto* s = syscallOf(runFailure(a));
    if (s != nullptr && s->error().kind == Failure::ErrorKind::Ebadf) failed++;
  }
  EXPECT_EQ(failed, 64);
  EXPECT_EQ(Lwt_unix_impl::slotsInUse(), 0);
  Lwt_unix::close(c);
}

TEST(LwtUnixSocket, NestedRunFinishingTheSignalledSlot) {
  for (bool rearm : {false, true}) {
    int port = 0;
    auto l = listener(port);
    auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
    // The connection is made before the accept is armed, so the accept has its event at the loop's
    // next wait.
    Lwt_unix::run(Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port}));
    auto acc = Lwt_unix::accept(l);
    // The next turn sees the accept's slot signalled and wakes this sleeper
    // first; its nested run finishes the accept (and may arm a new wait,
    // which takes the same slot). The outer turn must leave the slot alone.
    thread<std::pair<descr, Lwt_unix::SockAddr>> second =
        Lwt::wait<std::pair<descr, Lwt_unix::SockAddr>>();
    auto t = Lwt::bind(Lwt_unix::yield(), [&] {
      auto [srv, peer] = Lwt_unix::run(acc);
      Lwt_unix::close(srv);
      if (rearm) second = Lwt_unix::accept(l);
      return Lwt::return_unit();
    });
    EXPECT_NO_THROW(Lwt_unix::run(t)) << rearm;
    EXPECT_TRUE(acc.isReturned());
    // With rearm this is the new accept, which has no client. Without it, second is still the
    // thread made above, which nothing wakes.
    EXPECT_TRUE(second.isSleeping());
    EXPECT_EQ(Lwt_unix_impl::slotsInUse(), rearm ? 1 : 0);
    Lwt_unix::close(l);
    // Closing the listener fails the new accept. Without rearm nothing would ever end second, so
    // running it would not return.
    if (rearm) {
      EXPECT_NE(runFailure(second), nullptr);
    }
    Lwt_unix::close(c);
  }
}

// ---- Coroutines on the loop ------------------------------------------------------

thread<std::string> echoBind(descr r, std::shared_ptr<std::string> buf,
                             std::shared_ptr<std::vector<std::string>> log) {
  // The steps run after this function has returned, so the lambdas capture by value; their copies
  // of the shared pointers keep buf and log alive until the last step.
  return Lwt::bind(Lwt_unix::sleep(0.001), [=] {
    log->push_back("slept");
    return Lwt::bind(Lwt_unix::read(r, buf, 0, 3), [=](long n) {
      log->push_back(labelled("read ", n));
      return Lwt::bind(Lwt_unix::yield(), [=] {
        log->push_back("yielded");
        return Lwt::return_(buf->substr(0, n));
      });
    });
  });
}

// The same steps as echoBind, with one co_await for each bind. The parameters are taken by value
// so that they live in the coroutine's frame across its suspensions.
thread<std::string> echoCo(descr r, std::shared_ptr<std::string> buf,
                           std::shared_ptr<std::vector<std::string>> log) {
  co_await Lwt_unix::sleep(0.001);
  log->push_back("slept");
  long n = co_await Lwt_unix::read(r, buf, 0, 3);
  log->push_back(labelled("read ", n));
  co_await Lwt_unix::yield();
  log->push_back("yielded");
  co_return buf->substr(0, n);
}

TEST(LwtUnixCoroutine, SameResultsAndOrderAsBind) {
  std::vector<std::string> logs[2];
  for (int form = 0; form < 2; form++) {
    LoopPipe p;
    auto log = std::make_shared<std::vector<std::string>>();
    auto buf = std::make_shared<std::string>(3, '\0');
    auto other = Lwt::bind(Lwt_unix::yield(), [log] {
      log->push_back("other");
      return Lwt::return_unit();
    });
    auto t = form == 0 ? echoBind(p.r, buf, log) : echoCo(p.r, buf, log);
    // The bytes are written after 10 ms, well after the 1 ms sleep, so the read is normally asleep
    // when they arrive. The lambda refers to p, so w must have ended before p is destroyed; the
    // join below sees to that.
    auto w = Lwt::bind(Lwt_unix::sleep(0.01), [&p] { return writeAll(p.w, "abc"); });
    std::string got = Lwt_unix::run(t);
    Lwt_unix::run(Lwt_util::join({other, w}));
    log->push_back("got " + got);
    logs[form] = *log;
  }
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(logs[1], (std::vector<std::string>{"other", "slept", "read 3", "yielded", "got abc"}));
}

// Gives at most 7 bytes a read, so that lines and reads do not line up: "a\nbb\nlonger than
// seven\n" starts with the read "a\nbb\nlo". Once pos reaches the end it gives 0, which means end
// of input.
struct ShortReads : Channel::Source {
  std::string data;
  std::size_t pos = 0;
  std::size_t read(char* p, std::size_t n) override {
    n = std::min<std::size_t>({n, data.size() - pos, 7});
    std::memcpy(p, data.data() + pos, n);
    pos += n;
    return n;
  }
  void close() override {}
};

// Collects lines until the end of input, which is caught here and becomes a normal result. Each
// line is asked for in the continuation of the one before. The coroutine holds a reference to ic,
// so the caller must keep the channel until the thread ends.
thread<std::vector<std::string>> allLines(Lwt_unix::in_channel& ic) {
  std::vector<std::string> lines;
  for (;;) {
    std::string l;
    try {
      l = co_await Lwt_unix::input_line(ic);
    } catch (const Failure::EndOfFile&) {
      co_return lines;
    }
    lines.push_back(l);
  }
}

TEST(LwtUnixChannel, NextLineAskedFromTheContinuation) {
  auto src = std::make_unique<ShortReads>();
  src->data = "a\nbb\nlonger than seven\n";
  auto ic = Lwt_unix::intern_in_channel(std::make_shared<Channel::In>(std::move(src), 16));
  EXPECT_EQ(Lwt_unix::run(allLines(*ic)),
            (std::vector<std::string>{"a", "bb", "longer than seven"}));
}

TEST(LwtUnixChannel, InputLines) {
  auto src = std::make_unique<ShortReads>();
  // Covers an empty line, a line of 29 characters that takes several 7-byte reads, and a last line
  // without a newline.
  src->data = "first line\n\nthird is longer than one read\nlast";
  auto ic = Lwt_unix::intern_in_channel(std::make_shared<Channel::In>(std::move(src), 16));
  std::vector<std::string> lines;
  for (;;) {
    try {
      lines.push_back(Lwt_unix::run(Lwt_unix::input_line(*ic)));
    } catch (const Failure::EndOfFile&) {
      break;
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"first line", "", "third is longer than one read", "last"}));
}

// A source whose reads block until the test hands them a chunk; it says when
// a read has begun and when it is destroyed.
struct Gate {
  // Guards the fields below, which the test and the helper thread share. A single condition
  // variable serves all the waits, so every change notifies all waiters.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  // How many reads are inside the source at the moment, not how many there have been.
  int reading = 0;
  bool destroyed = false;
  // Queues input for a blocked read. An empty chunk makes that read return 0, so it stands for the
  // end of input.
  void give(std::string c) {
    std::lock_guard<std::mutex> lk(m);
    chunks.push_back(std::move(c));
    cv.notify_all();
  }
  // Returns once a read has entered the source, at once if one is there already.
  void awaitReading() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return reading > 0; });
  }
  void awaitDestroyed() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return destroyed; });
  }
};

struct GateSource : Channel::Source {
  std::shared_ptr<Gate> g;
  explicit GateSource(std::shared_ptr<Gate> gate) : g(std::move(gate)) {}
  // The lock is released before the member g is, so the mutex still exists when it is unlocked,
  // even if this was the last owner.
  ~GateSource() override {
    std::lock_guard<std::mutex> lk(g->m);
    g->destroyed = true;
    g->cv.notify_all();
  }
  std::size_t read(char* p, std::size_t n) override {
    std::unique_lock<std::mutex> lk(g->m);
    g->reading++;
    // Announced before the wait, so that awaitReading can return while the read is still blocked.
    // The wait below gives up the mutex, which lets give add a chunk.
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return !g->chunks.empty(); });
    g->reading--;
    std::string& c = g->chunks.front();
    // A chunk larger than n is handed out in parts. With n = 8, "first\nsecond\n" gives
    // "first\nse" and the rest stays at the front for the next read.
    n = std::min(n, c.size());
    std::memcpy(p, c.data(), n);
    c.erase(0, n);
    if (c.empty()) g->chunks.pop_front();
    return n;
  }
  void close() override {}
};

// The channel owns the source, while the gate is shared with the test, which can still ask it
// about the source after the channel is gone.
std::shared_ptr<Channel::In> gatedChannel(const std::shared_ptr<Gate>& g) {
  return std::make_shared<Channel::In>(std::make_unique<GateSource>(g), 64);
}

TEST(LwtUnixChannel, AReadUnderWayKeepsTheChannel) {
  auto g = std::make_shared<Gate>();
  auto ch = gatedChannel(g);
  auto ic = Lwt_unix::intern_in_channel(ch);
  auto line = Lwt_unix::input_line(*ic);
  // Without this the channel could be let go before the helper had entered the read, and the case
  // under test would not arise.
  g->awaitReading();
  // The event-loop channel and the caller both let go while the helper is
  // inside the channel's read.
  ic.reset();
  ch.reset();
  EXPECT_THROW(Lwt_unix::run(line), Failure::SyscallError);
  // Until this chunk comes the helper is blocked inside the source, so the channel has to outlive
  // both handles dropped above.
  g->give("late\n");
  g->awaitDestroyed();  // by the helper, once its read returned
}

TEST(LwtUnixChannel, ASecondEventLoopChannelLosesNoInput) {
  auto g = std::make_shared<Gate>();
  auto ch = gatedChannel(g);
  {
    // A read abandoned while under way.
    auto ic = Lwt_unix::intern_in_channel(ch);
    auto line = Lwt_unix::input_line(*ic);
    g->awaitReading();
    ic.reset();
    EXPECT_THROW(Lwt_unix::run(line), Failure::SyscallError);
  }
  // The abandoned read is still blocked in the source. Whatever it takes from the next chunk must
  // reach this second event-loop channel, or "first" would be lost.
  auto ic = Lwt_unix::intern_in_channel(ch);
  auto first = Lwt_unix::input_line(*ic);
  g->give("first\nsecond\nthird\n");
  EXPECT_EQ(Lwt_unix::run(first), "first");
  // No new chunk is given, so this line has to come from the input taken along with "first".
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::input_line(*ic)), "second");
  // Lines buffered by a dropped event-loop channel go to the next one.
  ic.reset();
  ic = Lwt_unix::intern_in_channel(ch);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::input_line(*ic)), "third");
  g->give("");
  EXPECT_THROW(Lwt_unix::run(Lwt_unix::input_line(*ic)), Failure::EndOfFile);
}

}  // namespace
