// Combinators over lists of cooperative threads, and concurrency regions
// that bound how much work runs at once.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lwt/lwt.h"

namespace Lwt_util {

namespace detail {
// Keeps the callable f shared by threads it started until each of them is
// resolved (see the rule at the top of lwt/lwt.h).
template <typename F>
using Shared = std::conditional_t<Lwt::detail::kHasState<F>, std::shared_ptr<F>, F>;

template <typename F>
Shared<F> share(F&& f) {
  if constexpr (Lwt::detail::kHasState<F>)
    return std::make_shared<F>(std::move(f));
  else
    return std::move(f);
}

template <typename F>
F& shared(Shared<F>& s) {
  if constexpr (Lwt::detail::kHasState<F>)
    return *s;
  else
    return s;
}

template <typename F, typename V>
void keepWhileSleeping(const Lwt::thread<V>& t, const Shared<F>& s) {
  if constexpr (Lwt::detail::kHasState<F>)
    if (t.isSleeping()) t.addWaiter([s] {});
}
}  // namespace detail

// Starts f on every element, in order, then waits for all. It fails with the
// failure of the last failing thread in the list, once that thread has
// failed and every thread after it has succeeded.
template <typename X, typename F>
Lwt::thread<void> iter(F f, const std::vector<X>& xs) {
  auto sf = detail::share(std::move(f));
  std::vector<Lwt::thread<void>> ts;
  ts.reserve(xs.size());
  for (const auto& x : xs) {
    ts.push_back(detail::shared<F>(sf)(x));
    detail::keepWhileSleeping<F>(ts.back(), sf);
  }
  Lwt::thread<void> acc = Lwt::return_unit();
  for (auto& t : ts) {
    Lwt::thread<void> prev = acc;
    acc = Lwt::bind(t, [prev] { return prev; });
  }
  return acc;
}

inline Lwt::thread<void> join(const std::vector<Lwt::thread<void>>& ts) {
  return iter([](const Lwt::thread<void>& t) { return t; }, ts);
}

namespace detail {

// Waits for the threads in list order, in a loop: the first failure met
// fails the whole.
template <typename V>
struct Collect {
  // Emptied as each is waited for (a thread cannot be left empty itself).
  std::vector<std::optional<Lwt::thread<V>>> ts;
  std::vector<Lwt::detail::Val<V>> out;
  std::size_t i = 0;
  Lwt::thread<std::vector<Lwt::detail::Val<V>>> result;
};

// Advances as far as resolved threads allow. The thread waited for is moved
// out of the state first, so a dropped, never resolved input frees it all.
template <typename V>
void step(const std::shared_ptr<Collect<V>>& s) {
  while (s->i < s->ts.size()) {
    Lwt::thread<V> t = *s->ts[s->i];
    s->ts[s->i].reset();
    if (t.isSleeping()) {
      auto* raw = t.node().get();
      t.addWaiter([s, raw] {
        if (raw->state == Lwt::detail::State::Failed) {
          s->ts.clear();
          Lwt::wakeup_exn(s->result, raw->exn);
          return;
        }
        s->out.push_back(*raw->value);
        s->i++;
        step(s);
      });
      return;
    }
    if (t.isFailed()) {
      s->ts.clear();
      Lwt::wakeup_exn(s->result, t.failure());
      return;
    }
    s->out.push_back(t.value());
    s->i++;
  }
  s->ts.clear();
  Lwt::wakeup(s->result, std::move(s->out));
}

template <typename V>
Lwt::thread<std::vector<Lwt::detail::Val<V>>> collect(std::vector<Lwt::thread<V>> ts) {
  // Already resolved in full: a resolved result, as sequencing would give.
  std::size_t k = 0;
  while (k < ts.size() && ts[k].isReturned()) k++;
  if (k == ts.size()) {
    std::vector<Lwt::detail::Val<V>> out;
    out.reserve(ts.size());
    for (auto& t : ts) out.push_back(t.value());
    return Lwt::return_(std::move(out));
  }
  if (ts[k].isFailed()) return Lwt::fail<std::vector<Lwt::detail::Val<V>>>(ts[k].failure());
  auto s = std::make_shared<Collect<V>>();
  s->ts.assign(ts.begin(), ts.end());
  ts.clear();
  s->out.reserve(s->ts.size());
  auto r = s->result;
  step(s);
  return r;
}

}  // namespace detail

// Starts f on every element, then yields the values in list order; fails
// with the first failing thread in the list, once it has failed and every
// thread before it has succeeded.
template <typename X, typename F>
auto map(F f, const std::vector<X>& xs) {
  using R = std::invoke_result_t<F&, const X&>;
  using V = typename R::value_type;
  auto sf = detail::share(std::move(f));
  std::vector<Lwt::thread<V>> ts;
  ts.reserve(xs.size());
  for (const auto& x : xs) {
    ts.push_back(detail::shared<F>(sf)(x));
    detail::keepWhileSleeping<F>(ts.back(), sf);
  }
  return detail::collect<V>(std::move(ts));
}

// Like map; notify is called on the first element before anything else, and
// on element i+1 when element i's thread succeeds.
template <typename X, typename F, typename N>
auto map_with_waiting_action(F f, N notify, const std::vector<X>& xs) {
  using R = std::invoke_result_t<F&, const X&>;
  using V = typename R::value_type;
  if (!xs.empty()) notify(xs[0]);
  auto sf = detail::share(std::move(f));
  std::vector<Lwt::thread<V>> ts;
  ts.reserve(xs.size());
  for (const auto& x : xs) {
    ts.push_back(detail::shared<F>(sf)(x));
    detail::keepWhileSleeping<F>(ts.back(), sf);
  }
  auto shared = std::make_shared<std::vector<X>>(xs);
  for (std::size_t i = 0; i + 1 < ts.size(); i++) {
    if constexpr (std::is_void_v<V>) {
      ts[i] = Lwt::bind(ts[i], [shared, notify, i]() mutable {
        notify((*shared)[i + 1]);
        return Lwt::return_unit();
      });
    } else {
      ts[i] = Lwt::bind(ts[i], [shared, notify, i](const V& v) mutable {
        notify((*shared)[i + 1]);
        return Lwt::return_(v);
      });
    }
  }
  return detail::collect<V>(std::move(ts));
}

// A concurrency region: admits thunks while the weight admitted so far is
// below its size, and queues the others in arrival order.
class region {
 public:
  struct State {
    long size = 0;
    long count = 0;
    std::deque<std::pair<Lwt::thread<void>, long>> waiters;
  };
  explicit region(std::shared_ptr<State> s) : s_(std::move(s)) {}
  State& state() const { return *s_; }
  const std::shared_ptr<State>& shared() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

region make_region(long size);
// Replaces the size. When room appears (count below the new size), the
// oldest waiting requests are admitted at once, so a region that was of size
// 0, or that grows, never strands its queue.
void resize_region(const region& r, long size);

namespace detail {
// A thunk leaves with its weight: the oldest waiting request is admitted
// when there is room, inside this call.
void leave(const std::shared_ptr<region::State>& s, long weight);

// try_bind keeps the thunk until its thread is resolved.
template <typename Th>
auto runAdmitted(const std::shared_ptr<region::State>& s, long weight, Th thunk) {
  using R = std::invoke_result_t<Th&>;
  using U = typename R::value_type;
  if constexpr (std::is_void_v<U>) {
    return Lwt::try_bind(
        std::move(thunk),
        [s, weight] {
          leave(s, weight);
          return Lwt::return_unit();
        },
        [s, weight](std::exception_ptr e) {
          leave(s, weight);
          return Lwt::fail<void>(e);
        });
  } else {
    return Lwt::try_bind(
        std::move(thunk),
        [s, weight](const U& v) {
          leave(s, weight);
          return Lwt::return_(v);
        },
        [s, weight](std::exception_ptr e) {
          leave(s, weight);
          return Lwt::fail<U>(e);
        });
  }
}
}  // namespace detail

// Runs the thunk inside the region; the result has the thunk's outcome.
template <typename Th>
auto run_in_region(const region& r, long weight, Th thunk) -> std::invoke_result_t<Th&> {
  auto s = r.shared();
  if (s->count < s->size) {
    s->count += weight;
    return detail::runAdmitted(s, weight, std::move(thunk));
  }
  Lwt::thread<void> w;
  s->waiters.emplace_back(w, weight);
  return Lwt::bind(w, [s, weight, thunk = std::move(thunk)]() mutable {
    return detail::runAdmitted(s, weight, std::move(thunk));
  });
}

void init();

}  // namespace Lwt_util
