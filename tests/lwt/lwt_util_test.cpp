#include "lwt/lwt_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lwt/lwt_test_support.h"
#include "lwt/lwt_unix.h"
#include "test_support.h"

using TestSupport::Boom;
using TestSupport::boom;
using TestSupport::labelled;

using Lwt::thread;

namespace {

using LwtTestSupport::failureText;

TEST(LwtUtil, JoinFailureOrder) {
  {
    // t2 fails at once: the result fails at once.
    auto t1 = Lwt::wait<void>();
    auto r = Lwt_util::join({t1, Lwt::fail<void>(boom("t2"))});
    EXPECT_EQ(failureText(r), "t2");
  }
  {
    // t1 fails first and t2 succeeds later: t1's failure, once t2 is done.
    auto t1 = Lwt::wait<void>(), t2 = Lwt::wait<void>();
    auto r = Lwt_util::join({t1, t2});
    Lwt::wakeup_exn(t1, boom("t1"));
    EXPECT_TRUE(r.isSleeping());
    Lwt::wakeup(t2);
    EXPECT_EQ(failureText(r), "t1");
  }
  {
    // Both fail: the last in the list wins.
    auto t1 = Lwt::wait<void>(), t2 = Lwt::wait<void>();
    auto r = Lwt_util::join({t1, t2});
    Lwt::wakeup_exn(t1, boom("t1"));
    Lwt::wakeup_exn(t2, boom("t2"));
    EXPECT_EQ(failureText(r), "t2");
  }
}

TEST(LwtUtil, MapOrderAndFailures) {
  auto t1 = Lwt::wait<int>(), t2 = Lwt::wait<int>();
  std::vector<thread<int>> ts = {t1, t2};
  auto r = Lwt_util::map([](const thread<int>& t) { return t; }, ts);
  Lwt::wakeup(t2, 2);
  EXPECT_TRUE(r.isSleeping());
  Lwt::wakeup(t1, 1);
  EXPECT_EQ(r.value(), (std::vector<int>{1, 2}));

  // t2 fails first and t1 later: t1's failure, when t1 fails.
  auto u1 = Lwt::wait<int>(), u2 = Lwt::wait<int>();
  auto r2 = Lwt_util::map([](const thread<int>& t) { return t; }, std::vector<thread<int>>{u1, u2});
  Lwt::wakeup_exn(u2, boom("u2"));
  EXPECT_TRUE(r2.isSleeping());
  Lwt::wakeup_exn(u1, boom("u1"));
  EXPECT_EQ(failureText(r2), "u1");

  // A failure raised by f itself leaves map at once.
  EXPECT_THROW(Lwt_util::map([](int) -> thread<int> { throw Boom("f"); }, std::vector<int>{1}),
               Boom);
  // Every f runs before any waiting.
  std::vector<int> started;
  auto w = Lwt::wait<int>();
  Lwt::ignore_result(Lwt_util::map(
      [&](int x) {
        started.push_back(x);
        return x == 1 ? w : Lwt::return_(x);
      },
      std::vector<int>{1, 2, 3}));
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
}

TEST(LwtUtil, MapWithWaitingAction) {
  std::vector<std::string> log;
  std::vector<thread<int>> ts = {Lwt::wait<int>(), Lwt::wait<int>(), Lwt::wait<int>()};
  std::vector<int> xs = {0, 1, 2};
  auto r = Lwt_util::map_with_waiting_action(
      [&](int i) {
        log.push_back(labelled("f", i));
        return ts[i];
      },
      [&](int i) { log.push_back(labelled("notify", i)); }, xs);
  EXPECT_EQ(log, (std::vector<std::string>{"notify0", "f0", "f1", "f2"}));
  // b succeeds while a still sleeps: c is announced anyway.
  Lwt::wakeup(ts[1], 11);
  EXPECT_EQ(log.back(), "notify2");
  Lwt::wakeup(ts[0], 10);
  EXPECT_EQ(log.back(), "notify1");
  Lwt::wakeup(ts[2], 12);
  EXPECT_EQ(r.value(), (std::vector<int>{10, 11, 12}));
  // A failed element announces nobody.
  log.clear();
  auto f0 = Lwt::wait<int>();
  [[maybe_unused]] auto failing = Lwt_util::map_with_waiting_action(
      [&](int) { return f0; }, [&](int i) { log.push_back(labelled("n", i)); },
      std::vector<int>{0, 1});
  Lwt::wakeup_exn(f0, boom("x"));
  EXPECT_EQ(log, (std::vector<std::string>{"n0"}));
}

TEST(LwtUtil, JoinAndMapOverManyThreads) {
  constexpr int n = 200000;
  std::vector<thread<void>> ws(n);
  auto j = Lwt_util::join(ws);
  for (auto& w : ws) Lwt::wakeup(w);
  EXPECT_TRUE(j.isReturned());
  std::vector<thread<int>> vs(n);
  std::vector<int> idx(n);
  for (int i = 0; i < n; i++) idx[i] = i;
  auto m = Lwt_util::map([&](int i) { return vs[i]; }, idx);
  for (int i = n - 1; i >= 0; i--) Lwt::wakeup(vs[i], i);
  ASSERT_TRUE(m.isReturned());
  EXPECT_EQ(m.value().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(m.value()[n - 1], n - 1);
  // Joined in reverse wake-up order as well.
  std::vector<thread<void>> ws2(n);
  auto j2 = Lwt_util::join(ws2);
  for (int i = n - 1; i >= 0; i--) Lwt::wakeup(ws2[i]);
  EXPECT_TRUE(j2.isReturned());
}

TEST(LwtRegion, SizeOneAdmitsTheNextBeforeTheFailureReachesTheCaller) {
  auto reg = Lwt_util::make_region(1);
  std::vector<std::string> log;
  auto w1 = Lwt::wait<void>();
  auto r1 = Lwt_util::run_in_region(reg, 1, [&] { return w1; });
  auto r2 = Lwt_util::run_in_region(reg, 1, [&] {
    log.push_back("second starts");
    return Lwt::wait<void>();
  });
  Lwt::ignore_result(Lwt::catch_([&] { return r1; },
                                 [&](std::exception_ptr) {
                                   log.push_back("first's failure seen");
                                   return Lwt::return_unit();
                                 }));
  EXPECT_TRUE(log.empty());
  Lwt::wakeup_exn(w1, boom("first"));
  EXPECT_EQ(log, (std::vector<std::string>{"second starts", "first's failure seen"}));
  EXPECT_EQ(failureText(r1), "first");
  EXPECT_EQ(reg.state().count, 1);
}

TEST(LwtRegion, WeightsAndAdmission) {
  auto reg = Lwt_util::make_region(2);
  auto a = Lwt::wait<void>();
  Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] { return a; }));
  auto heavy = Lwt::wait<void>();
  bool heavyStarted = false;
  Lwt::ignore_result(Lwt_util::run_in_region(reg, 5, [&] {
    heavyStarted = true;
    return heavy;
  }));
  EXPECT_TRUE(heavyStarted);  // count 1 < 2 admits any weight
  EXPECT_EQ(reg.state().count, 6);
  bool lightStarted = false;
  Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] {
    lightStarted = true;
    return Lwt::wait<void>();
  }));
  EXPECT_FALSE(lightStarted);
  Lwt::wakeup(a);  // 6 - 1 = 5, not below 2
  EXPECT_FALSE(lightStarted);
  EXPECT_EQ(reg.state().count, 5);
  Lwt::wakeup(heavy);  // 5 - 5 = 0 < 2
  EXPECT_TRUE(lightStarted);
  EXPECT_EQ(reg.state().count, 1);
}

TEST(LwtRegion, OneDepartureAdmitsOneRequest) {
  auto reg = Lwt_util::make_region(2);
  auto a = Lwt::wait<void>(), b = Lwt::wait<void>();
  Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] { return a; }));
  Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] { return b; }));
  int started = 0;
  for (int i = 0; i < 2; i++)
    Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] {
      started++;
      return Lwt::wait<void>();
    }));
  reg.state().size = 10;  // room for both, but only departures admit
  Lwt::wakeup(a);
  EXPECT_EQ(started, 1);
  Lwt::wakeup(b);
  EXPECT_EQ(started, 2);
}

TEST(LwtRegion, ResizeAdmitsWhenRoomAppears) {
  // A region of size 0 would otherwise hold its requests forever.
  auto reg = Lwt_util::make_region(0);
  int started = 0;
  std::vector<thread<void>> rs;
  for (int i = 0; i < 3; i++)
    rs.push_back(Lwt_util::run_in_region(reg, 1, [&] {
      started++;
      return Lwt::return_unit();
    }));
  EXPECT_EQ(started, 0);
  Lwt_util::resize_region(reg, 1);
  EXPECT_EQ(started, 3);
  for (auto& r : rs) EXPECT_TRUE(r.isReturned());
  EXPECT_EQ(reg.state().count, 0);

  // Shrinking to 0 and growing again.
  auto reg2 = Lwt_util::make_region(1);
  auto w = Lwt::wait<void>();
  Lwt::ignore_result(Lwt_util::run_in_region(reg2, 1, [&] { return w; }));
  bool second = false;
  Lwt::ignore_result(Lwt_util::run_in_region(reg2, 1, [&] {
    second = true;
    return Lwt::wait<void>();
  }));
  Lwt_util::resize_region(reg2, 0);
  Lwt::wakeup(w);
  EXPECT_FALSE(second);
  EXPECT_EQ(reg2.state().count, 0);
  Lwt_util::resize_region(reg2, 2);
  EXPECT_TRUE(second);
  // Growing beyond the count lets a new request in at once; the queue was
  // emptied by the resize, so no one is overtaken.
  bool third = false;
  Lwt::ignore_result(Lwt_util::run_in_region(reg2, 1, [&] {
    third = true;
    return Lwt::wait<void>();
  }));
  EXPECT_TRUE(third);
}

TEST(LwtRegion, SizeOneRunsManyQueuedThunksToTheEnd) {
  constexpr int n = 200000;
  // Thunks that finish at once admit the next one inside their own
  // departure; this nests as deep as the queue is long.
  Lwt_unix::runOnLogicStack([n] {
    auto reg = Lwt_util::make_region(1);
    auto first = Lwt::wait<void>();
    Lwt::ignore_result(Lwt_util::run_in_region(reg, 1, [&] { return first; }));
    int ran = 0;
    thread<void> last;
    for (int i = 0; i < n; i++)
      last = Lwt_util::run_in_region(reg, 1, [&ran] {
        ran++;
        return Lwt::return_unit();
      });
    Lwt::wakeup(first);
    EXPECT_EQ(ran, n);
    EXPECT_TRUE(last.isReturned());
    EXPECT_EQ(reg.state().count, 0);
  });
  // Thunks that wait: each departure happens from a later wake-up.
  auto reg = Lwt_util::make_region(1);
  std::vector<thread<void>> ws(n);
  std::vector<thread<void>> rs;
  rs.reserve(n);
  for (int i = 0; i < n; i++)
    rs.push_back(Lwt_util::run_in_region(reg, 1, [&ws, i] { return ws[i]; }));
  for (auto& w : ws) Lwt::wakeup(w);
  EXPECT_TRUE(rs.back().isReturned());
}

}  // namespace
