// Lifetimes of the callables the combinators call: a capturing lambda
// written as a coroutine reaches its captures through its closure after it
// has suspended, so the combinator must keep the closure until the thread
// it returned is resolved. Captures are long enough to live on the heap, so
// a freed closure is a read of freed memory under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "lwt/lwt.h"
#include "lwt/lwt_test_support.h"
#include "lwt/lwt_util.h"
#include "test_support.h"

using TestSupport::Boom;
using TestSupport::boom;

using Lwt::thread;

// A closure left in the frame of a call that has returned is then caught as
// a read of a freed frame.
extern "C" const char* __asan_default_options() {
  // The AddressSanitizer runtime finds this function by its unmangled C name at startup, hence the
  // extern "C". In a build without the sanitizer nothing calls it.
  return "detect_stack_use_after_return=1";
}

namespace {

using LwtTestSupport::failureText;

// Each case returns a thread whose coroutine is suspended on the gate. By then the case's function
// has returned and its temporary closures are gone, so the later wakeup reads the captured prefix
// from whatever the combinator kept.
TEST(LwtLifetime, SequencingKeepsCapturingCoroutineLambdas) {
  const std::string prefix(40, 'p');
  auto expected = [&](int v) { return prefix + std::to_string(v); };
  using Make = thread<std::string> (*)(const thread<void>&, const std::string&);
  struct Case {
    const char* name;
    Make run;
  };
  const Case cases[] = {
      {"bind on a sleeping thread",
       [](const thread<void>& gate, const std::string& p) {
         auto t = Lwt::wait<int>();
         // The closure is needed twice after bind has returned: when t wakes and the coroutine
         // starts, and again when the gate opens and it reads p.
         auto r = Lwt::bind(t, [p, gate](int v) -> thread<std::string> {
           co_await gate;
           co_return p + std::to_string(v);
         });
         Lwt::wakeup(t, 1);
         return r;
       }},
      {"bind on a returned thread",
       [](const thread<void>& gate, const std::string& p) {
         // Nothing wakes the first thread later, so the coroutine has to be started by the time
         // bind returns, and the closure must then outlast the bind call.
         return Lwt::bind(Lwt::return_(1), [p, gate](int v) -> thread<std::string> {
           co_await gate;
           co_return p + std::to_string(v);
         });
       }},
      {"catch_: the thunk",
       [](const thread<void>& gate, const std::string& p) {
         return Lwt::catch_(
             [p, gate]() -> thread<std::string> {
               co_await gate;
               co_return p + "1";
             },
             [](std::exception_ptr) { return Lwt::return_(std::string("handler")); });
       }},
      {"catch_: the handler",
       [](const thread<void>& gate, const std::string& p) {
         auto t = Lwt::wait<std::string>();
         // The thunk hands back a sleeping thread, so the handler is first called by wakeup_exn,
         // after catch_ has returned.
         auto r = Lwt::catch_([t] { return t; },
                              [p, gate](std::exception_ptr) -> thread<std::string> {
                                co_await gate;
                                co_return p + "1";
                              });
         Lwt::wakeup_exn(t, boom("x"));
         return r;
       }},
      {"try_bind: the thunk and f",
       [](const thread<void>& gate, const std::string& p) {
         // Both closures are under test: the thunk's is read when the gate opens, and f's is
         // called after that, long after try_bind has returned.
         return Lwt::try_bind(
             [p, gate]() -> thread<int> {
               co_await gate;
               // The prefix has 40 characters, so this gives 40 - 39 = 1, the number the shared
               // check expects f to append. Taking it from p makes the thunk read its capture
               // after the suspension.
               co_return static_cast<int>(p.size()) - 39;
             },
             [p, gate](int v) -> thread<std::string> {
               co_await gate;
               co_return p + std::to_string(v);
             },
             [](std::exception_ptr) { return Lwt::return_(std::string("g")); });
       }},
      {"try_bind: g on a failure at once",
       [](const thread<void>& gate, const std::string& p) {
         // The thunk has failed before try_bind returns, so g is started without a later wakeup
         // and then suspends on the gate.
         return Lwt::try_bind([] { return Lwt::fail<int>(std::make_exception_ptr(Boom("x"))); },
                              [](int) { return Lwt::return_(std::string("f")); },
                              [p, gate](std::exception_ptr) -> thread<std::string> {
                                co_await gate;
                                co_return p + "1";
                              });
       }},
  };
  for (const auto& c : cases) {
    auto gate = Lwt::wait<void>();
    auto r = c.run(gate, prefix);
    // Proves that the coroutine really suspended; had it run straight through, no capture would be
    // read late and the case would show nothing.
    EXPECT_TRUE(r.isSleeping()) << c.name;
    Lwt::wakeup(gate);
    // Waking the gate runs the waiting coroutines before wakeup returns, so no scheduler loop is
    // needed here.
    ASSERT_TRUE(r.isReturned()) << c.name;
    EXPECT_EQ(r.value(), expected(1)) << c.name;
  }
}

// Capturing coroutine lambdas given to the list combinators and regions:
// each closure must outlive every thread it started.
TEST(LwtLifetime, ListCombinatorsAndRegionsKeepCapturingCoroutineLambdas) {
  const std::string prefix(40, 'p');
  const std::vector<int> xs = {1, 2, 3};
  {
    auto gate = Lwt::wait<void>();
    std::set<std::string> seen;
    auto r = Lwt_util::iter(
        [prefix, gate, &seen](const int& x) -> thread<void> {
          // The parameter is a reference, and a coroutine's frame stores just the reference, not
          // the element behind it.
          int v = x;  // copied before the suspension
          co_await gate;
          // Reading prefix here goes through the closure after the gate has opened, once for each
          // of the three items.
          seen.insert(prefix.substr(0, 1) + std::to_string(v));
        },
        xs);
    Lwt::wakeup(gate);
    EXPECT_TRUE(r.isReturned());
    EXPECT_EQ(seen, (std::set<std::string>{"p1", "p2", "p3"}));
  }
  {
    auto gate = Lwt::wait<void>();
    auto r = Lwt_util::map(
        [prefix, gate](int x) -> thread<std::string> {
          co_await gate;
          co_return prefix.substr(0, 1) + std::to_string(x);
        },
        xs);
    Lwt::wakeup(gate);
    ASSERT_TRUE(r.isReturned());
    EXPECT_EQ(r.value(), (std::vector<std::string>{"p1", "p2", "p3"}));
  }
  {
    // A failure resolves the result while later threads still run.
    auto gate = Lwt::wait<void>(), late = Lwt::wait<void>();
    std::set<std::string> seen;
    auto r = Lwt_util::map(
        [prefix, gate, late, &seen](int x) -> thread<int> {
          // Item 1 waits on gate, items 2 and 3 on late, so the failure can be released on its
          // own.
          co_await (x == 1 ? gate : late);
          if (x == 1) throw Boom("first");
          seen.insert(prefix + std::to_string(x));
          co_return x;
        },
        xs);
    Lwt::wakeup(gate);
    EXPECT_EQ(failureText(r), "first");
    // The result has already failed, yet items 2 and 3 resume now and read prefix. Keeping the
    // closure just until the result resolves would be too short; it must last until the last
    // started thread ends.
    Lwt::wakeup(late);
    EXPECT_EQ(seen, (std::set<std::string>{prefix + "2", prefix + "3"}));
  }
  {
    auto gate = Lwt::wait<void>();
    std::vector<int> notified;
    auto r = Lwt_util::map_with_waiting_action(
        [prefix, gate](int x) -> thread<std::string> {
          co_await gate;
          co_return prefix.substr(0, 1) + std::to_string(x);
        },
        [&notified](int x) { notified.push_back(x); }, xs);
    Lwt::wakeup(gate);
    ASSERT_TRUE(r.isReturned());
    EXPECT_EQ(r.value(), (std::vector<std::string>{"p1", "p2", "p3"}));
    // The test leaves the order of the notifications open and checks that each item was reported
    // exactly once.
    std::sort(notified.begin(), notified.end());
    EXPECT_EQ(notified, xs);
  }
  // The region has room for 1. Without a blocker the closure starts at once; with one that takes
  // the whole room, it waits in the queue first and has to be kept there as well.
  for (bool queued : {false, true}) {
    auto reg = Lwt_util::make_region(1);
    auto first = Lwt::wait<void>();
    auto blocker =
        queued ? Lwt_util::run_in_region(reg, 1, [first] { return first; }) : Lwt::return_unit();
    auto gate = Lwt::wait<void>();
    auto r = Lwt_util::run_in_region(reg, 1, [prefix, gate]() -> thread<std::string> {
      co_await gate;
      co_return prefix + "!";
    });
    // Opened before the gate so that the queued closure starts and suspends on a gate that is
    // still closed; the other way round it would run through without suspending.
    if (queued) Lwt::wakeup(first);
    Lwt::wakeup(gate);
    ASSERT_TRUE(r.isReturned()) << queued;
    EXPECT_EQ(r.value(), prefix + "!") << queued;
    EXPECT_TRUE(blocker.isReturned());
    // Each run gave back the room of 1 it took, whether it was queued or not.
    EXPECT_EQ(reg.state().count, 0);
  }
}

}  // namespace
