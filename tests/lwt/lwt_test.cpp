#include "lwt/lwt.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lwt/lwt_native.h"
#include "lwt/lwt_test_support.h"
#include "test_support.h"

using TestSupport::Boom;
using TestSupport::boom;
using TestSupport::labelled;

using Lwt::thread;

namespace {

using LwtTestSupport::failureText;

template <typename F>
std::string raisedText(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(Lwt, CallbacksRunNewestFirst) {
  auto t = Lwt::wait<int>();
  std::vector<int> order;
  for (int i = 1; i <= 3; i++)
    Lwt::ignore_result(Lwt::bind(t, [&order, i](int) {
      order.push_back(i);
      return Lwt::return_(0);
    }));
  Lwt::wakeup(t, 7);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(Lwt, BindFailureRules) {
  auto raising = [](int) -> thread<int> { throw Boom("f"); };
  // Resolved input: the failure leaves bind itself.
  EXPECT_THROW(Lwt::bind(Lwt::return_(1), raising), Boom);
  // Sleeping input: the failure fails the result and wakeup returns.
  auto t = Lwt::wait<int>();
  auto r = Lwt::bind(t, raising);
  EXPECT_NO_THROW(Lwt::wakeup(t, 1));
  ASSERT_TRUE(r.isFailed());
  EXPECT_EQ(failureText(r), "f");
  // Failed input: f is not called.
  bool called = false;
  auto r2 = Lwt::bind(Lwt::fail<int>(boom("e")), [&](int) {
    called = true;
    return Lwt::return_(0);
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(failureText(r2), "e");
}

TEST(Lwt, ResolvingTwiceKeepsTheFirstOutcome) {
  auto t = Lwt::wait<int>();
  Lwt::wakeup(t, 1);
  EXPECT_EQ(raisedText([&] { Lwt::wakeup(t, 2); }), "wakeup");
  EXPECT_EQ(raisedText([&] { Lwt::wakeup_exn(t, boom("x")); }), "wakeup_exn");
  EXPECT_EQ(*Lwt::poll(t), 1);
  EXPECT_THROW(Lwt::wakeup(t, 2), Failure::InvalidArgument);
  EXPECT_EQ(raisedText([&] { Lwt::connect(t, Lwt::return_(3)); }), "connect");
}

TEST(Lwt, PollAndIgnoreResult) {
  EXPECT_FALSE(Lwt::poll(Lwt::wait<int>()).has_value());
  EXPECT_THROW(Lwt::poll(Lwt::fail<int>(boom("p"))), Boom);
  EXPECT_EQ(*Lwt::poll(Lwt::return_(4)), 4);
  EXPECT_THROW(Lwt::ignore_result(Lwt::fail<int>(boom("now"))), Boom);
  auto t = Lwt::wait<int>();
  Lwt::ignore_result(t);
  EXPECT_EQ(raisedText([&] { Lwt::wakeup_exn(t, boom("later")); }), "later");
  EXPECT_TRUE(t.isFailed());
}

TEST(Lwt, CatchRules) {
  // Returned: the thread itself.
  auto ok = Lwt::return_(1);
  auto c = Lwt::catch_([&] { return ok; }, [](std::exception_ptr) { return Lwt::return_(0); });
  EXPECT_TRUE(c == ok);
  // A raising thunk becomes a failed thread handed to the handler.
  auto c2 = Lwt::catch_([]() -> thread<int> { throw Boom("t"); },
                        [](std::exception_ptr e) {
                          return Lwt::return_(failureText(Lwt::fail<int>(e)) == "t" ? 5 : 0);
                        });
  EXPECT_EQ(*Lwt::poll(c2), 5);
  // Failed at once: a raising handler raises out of catch.
  EXPECT_THROW(Lwt::catch_([] { return Lwt::fail<int>(boom("a")); },
                           [](std::exception_ptr) -> thread<int> { throw Boom("h"); }),
               Boom);
  // Failed later: a raising handler fails the result.
  auto t = Lwt::wait<int>();
  auto c3 =
      Lwt::catch_([&] { return t; }, [](std::exception_ptr) -> thread<int> { throw Boom("h2"); });
  EXPECT_NO_THROW(Lwt::wakeup_exn(t, boom("a")));
  EXPECT_EQ(failureText(c3), "h2");
  // Returned later: the value passes.
  auto t2 = Lwt::wait<int>();
  auto c4 = Lwt::catch_([&] { return t2; }, [](std::exception_ptr) { return Lwt::return_(0); });
  Lwt::wakeup(t2, 9);
  EXPECT_EQ(*Lwt::poll(c4), 9);
}

TEST(Lwt, TryBindRules) {
  auto inc = [](int v) { return Lwt::return_(v + 1); };
  auto raisingF = [](int) -> thread<int> { throw Boom("f"); };
  auto handler = [](std::exception_ptr) { return Lwt::return_(-1); };
  auto raisingG = [](std::exception_ptr) -> thread<int> { throw Boom("g"); };
  EXPECT_EQ(*Lwt::poll(Lwt::try_bind([] { return Lwt::return_(1); }, inc, handler)), 2);
  EXPECT_EQ(*Lwt::poll(Lwt::try_bind([]() -> thread<int> { throw Boom("t"); }, inc, handler)), -1);
  // f on a resolved value raises directly; g's failure becomes a failed thread.
  EXPECT_THROW(Lwt::try_bind([] { return Lwt::return_(1); }, raisingF, handler), Boom);
  EXPECT_EQ(failureText(Lwt::try_bind([] { return Lwt::fail<int>(boom("x")); }, inc, raisingG)),
            "g");
  // Later: both failures fail the result.
  auto t = Lwt::wait<int>();
  auto r = Lwt::try_bind([&] { return t; }, raisingF, handler);
  Lwt::wakeup(t, 1);
  EXPECT_EQ(failureText(r), "f");
  auto t2 = Lwt::wait<int>();
  auto r2 = Lwt::try_bind([&] { return t2; }, inc, raisingG);
  Lwt::wakeup_exn(t2, boom("x"));
  EXPECT_EQ(failureText(r2), "g");
}

TEST(Lwt, ChooseFirstWokenDecides) {
  auto a = Lwt::wait<int>(), b = Lwt::wait<int>(), c = Lwt::wait<int>();
  auto r = Lwt::choose<int>({a, b, c});
  EXPECT_TRUE(r.isSleeping());
  Lwt::wakeup(b, 2);
  EXPECT_EQ(*Lwt::poll(r), 2);
  Lwt::wakeup(a, 1);
  EXPECT_EQ(*Lwt::poll(r), 2);
  auto d = Lwt::wait<int>();
  auto r2 = Lwt::choose<int>({d});
  Lwt::wakeup_exn(d, boom("first"));
  EXPECT_EQ(failureText(r2), "first");
}

TEST(Lwt, ChooseAmongResolvedIsFairAndSeedable) {
  auto a = Lwt::return_(1), b = Lwt::return_(2);
  auto s = Lwt::wait<int>();
  std::vector<thread<int>> ts = {s, a, s, b};
  int ones = 0;
  std::vector<int> draws;
  Lwt::setRandomSeed(42);
  for (int i = 0; i < 2000; i++) {
    auto r = Lwt::choose(ts);
    ASSERT_TRUE(r == a || r == b);  // the thread itself, not a copy
    draws.push_back(r.value());
    if (r == a) ones++;
  }
  EXPECT_GT(ones, 850);
  EXPECT_LT(ones, 1150);
  Lwt::setRandomSeed(42);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(Lwt::choose(ts).value(), draws[i]);
}

TEST(Lwt, ARaisingCallbackLeavesNoLaterWaiterUnrun) {
  auto t = Lwt::wait<int>();
  std::vector<int> ran;
  t.addWaiter([&] { ran.push_back(1); });
  t.addWaiter([&] {
    ran.push_back(2);
    throw Boom("second");
  });
  t.addWaiter([&] {
    ran.push_back(3);
    throw Boom("third");
  });
  // The newest runs first; its failure is the one raised, after all ran.
  EXPECT_EQ(raisedText([&] { Lwt::wakeup(t, 0); }), "third");
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(*Lwt::poll(t), 0);
}

// A million sequenced sleeping threads resolve on an ordinary 8 MB stack.
constexpr std::size_t kSmallStack = 8u << 20;
constexpr int kChain = 1000000;

TEST(LwtStack, LeftNestedChainOfBinds) {
  Lwt_native::runOnStack(kSmallStack, [] {
    auto t0 = Lwt::wait<int>();
    thread<int> t = t0;
    for (int i = 0; i < kChain; i++) t = Lwt::bind(t, [](int v) { return Lwt::return_(v + 1); });
    Lwt::wakeup(t0, 0);
    EXPECT_EQ(*Lwt::poll(t), kChain);
  });
}

thread<int> countDown(std::vector<thread<void>>& ws, int i) {
  if (i == static_cast<int>(ws.size())) return Lwt::return_(i);
  return Lwt::bind(ws[i], [&ws, i] { return countDown(ws, i + 1); });
}

TEST(LwtStack, RightNestedChainOfBinds) {
  Lwt_native::runOnStack(kSmallStack, [] {
    std::vector<thread<void>> ws(kChain);
    auto r = countDown(ws, 0);
    // Each wake-up runs one step and leaves a sleeping link behind.
    for (int i = 0; i < kChain; i++) Lwt::wakeup(ws[i]);
    EXPECT_EQ(*Lwt::poll(r), kChain);
  });
}

TEST(LwtStack, AbandonedChainIsFreedWithoutRecursion) {
  Lwt_native::runOnStack(kSmallStack, [] {
    auto t0 = Lwt::wait<int>();
    {
      thread<int> t = t0;
      for (int i = 0; i < kChain; i++) t = Lwt::bind(t, [](int v) { return Lwt::return_(v); });
    }
    t0 = Lwt::wait<int>();  // drops the chain
  });
}

thread<int> coAdd(thread<int> a, thread<int> b) {
  int x = co_await a;
  int y = co_await b;
  co_return x + y;
}

thread<int> coChain(std::vector<thread<void>>& ws, int i) {
  if (i == static_cast<int>(ws.size())) co_return i;
  co_await ws[i];
  co_return co_await coChain(ws, i + 1);
}

TEST(LwtCoroutine, AwaitsAndReturns) {
  // Resolved inputs: the coroutine finishes within its call.
  auto r = coAdd(Lwt::return_(1), Lwt::return_(2));
  EXPECT_EQ(*Lwt::poll(r), 3);
  auto a = Lwt::wait<int>(), b = Lwt::wait<int>();
  auto r2 = coAdd(a, b);
  Lwt::wakeup(a, 1);
  EXPECT_TRUE(r2.isSleeping());
  Lwt::wakeup(b, 5);
  EXPECT_EQ(*Lwt::poll(r2), 6);
  // A failure of an awaited thread fails the coroutine's thread.
  auto c = Lwt::wait<int>();
  auto r3 = coAdd(Lwt::return_(1), c);
  Lwt::wakeup_exn(c, boom("awaited"));
  EXPECT_EQ(failureText(r3), "awaited");
}

TEST(LwtCoroutine, ChainOfAwaitingCoroutinesIsStackSafe) {
  Lwt_native::runOnStack(kSmallStack, [] {
    std::vector<thread<void>> ws(200000);
    auto r = coChain(ws, 0);
    for (auto& w : ws) Lwt::wakeup(w);
    EXPECT_EQ(*Lwt::poll(r), 200000);
  });
}

thread<std::vector<int>> takeOf(thread<std::vector<int>> t) {
  co_return co_await Lwt::take(t);
}
thread<std::vector<int>> copyOf(thread<std::vector<int>> t) {
  co_return co_await t;
}

// take moves a value too large to hold twice out of its thread; a plain
// co_await copies it, since other waiters may read it too.
TEST(LwtCoroutine, TakeMovesTheValueOut) {
  for (bool sleeping : {false, true}) {
    SCOPED_TRACE(sleeping ? "awaited while sleeping" : "already resolved");
    std::vector<int> big(1000, 7);
    const int* storage = big.data();
    auto source = sleeping ? Lwt::wait<std::vector<int>>() : Lwt::return_(std::move(big));
    auto taken = takeOf(source);
    if (sleeping) Lwt::wakeup(source, std::move(big));
    ASSERT_TRUE(taken.isReturned());
    EXPECT_EQ(taken.value().data(), storage);
    EXPECT_EQ(taken.value().size(), 1000u);
  }
  std::vector<int> big(1000, 7);
  const int* storage = big.data();
  auto source = Lwt::return_(std::move(big));
  auto copied = copyOf(source);
  EXPECT_NE(copied.value().data(), storage);
  EXPECT_EQ(source.value().data(), storage);
  // A failure comes through take as through co_await.
  auto failed = takeOf(Lwt::fail<std::vector<int>>(boom("taken")));
  EXPECT_EQ(failureText(failed), "taken");
}

// The same logic written with bind and with co_await, over the same
// sequence of wake-ups, leaves the same trace.
thread<int> stepsBind(thread<int> a, thread<int> b, std::vector<std::string>& log) {
  log.push_back("start");
  return Lwt::bind(a, [b, &log](int x) {
    log.push_back(labelled("a=", x));
    return Lwt::bind(b, [x, &log](int y) {
      log.push_back(labelled("b=", y));
      if (y < 0) throw Boom("negative");
      return Lwt::return_(x + y);
    });
  });
}

thread<int> stepsCo(thread<int> a, thread<int> b, std::vector<std::string>& log) {
  log.push_back("start");
  int x = co_await a;
  log.push_back(labelled("a=", x));
  int y = co_await b;
  log.push_back(labelled("b=", y));
  if (y < 0) throw Boom("negative");
  co_return x + y;
}

TEST(LwtCoroutine, SameTraceAsBind) {
  struct Case {
    const char* name;
    bool aFirst;  // which input is woken first
    int bValue;
  };
  const Case cases[] = {{"a then b", true, 2}, {"b then a", false, 2}, {"b fails later", true, -1}};
  for (const auto& c : cases) {
    std::vector<std::string> logs[2];
    std::string outcome[2];
    for (int form = 0; form < 2; form++) {
      auto a = Lwt::wait<int>(), b = Lwt::wait<int>();
      auto& log = logs[form];
      auto r = form == 0 ? stepsBind(a, b, log) : stepsCo(a, b, log);
      [[maybe_unused]] auto logged = Lwt::bind(r, [&log](int v) {
        log.push_back(labelled("done ", v));
        return Lwt::return_(0);
      });
      if (c.aFirst) {
        Lwt::wakeup(a, 1);
        log.push_back("woke a");
        Lwt::wakeup(b, c.bValue);
      } else {
        Lwt::wakeup(b, c.bValue);
        log.push_back("woke b");
        Lwt::wakeup(a, 1);
      }
      outcome[form] = r.isFailed() ? failureText(r) : std::to_string(r.value());
    }
    EXPECT_EQ(logs[0], logs[1]) << c.name;
    EXPECT_EQ(outcome[0], outcome[1]) << c.name;
  }
}

TEST(Lwt, AThreadAlwaysHasItsRecord) {
  // An empty record is refused where it could be passed.
  EXPECT_THROW(thread<int>(std::shared_ptr<thread<int>::node_type>()), Failure::InvalidArgument);
  static_assert(!std::is_constructible_v<thread<int>, std::nullptr_t>);
  // A moved-from thread is still the same thread.
  auto a = Lwt::wait<int>();
  auto b = std::move(a);
  EXPECT_TRUE(a.isSleeping());  // NOLINT(bugprone-use-after-move)
  Lwt::wakeup(b, 3);
  EXPECT_TRUE(a.isReturned());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
