// Cooperative threads: a value resolved exactly once, later, with a result or
// a failure, to which continuations are attached. Nothing is preempted; to
// wait is to attach a continuation to a thread that is not yet resolved.
//
// The rule for coroutines: take every parameter by value, and hold no
// reference or pointer across a suspension (co_await) to anything the
// coroutine does not own. Its caller's stack is gone after the first
// suspension; a reference parameter then dangles. A lambda written as a
// coroutine reaches its captures through the closure object, which its
// frame does not own: every combinator here that calls a function returning
// a thread keeps that function, at the same address, until the thread it
// returned is resolved, so captures are safe to use in functions given to
// bind, catch_, try_bind and the Lwt_util combinators. A closure called
// directly must likewise outlive the thread it returned.
//
// Continuations run synchronously inside the call that resolves a thread,
// newest first. Lwt::thread<T> is also a C++20 coroutine return type and can
// be awaited with co_await, with the same rules: a coroutine runs at once
// when called, co_await on a resolved thread goes on without suspending, and
// on a sleeping one resumes inside the call that resolves it. One difference
// from bind: a failure that escapes a coroutine always fails its thread,
// also before its first suspension (bind on a resolved thread lets f's
// failure leave the bind call instead); the coroutine machinery offers no way
// to raise it out of the call.
//
// A coroutine suspended on a thread that is never resolved lives as long as
// that thread; when the frame itself holds the only reference to it, both
// stay allocated until the process ends.
//
// Stack safety: a continuation that finishes by handing its outcome on to
// another thread (the sequencing combinators, connect, coroutine returns)
// makes that hand-over a tail call through a trampoline, so a chain of a
// million sequenced sleeping threads resolves in constant stack.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "system/failure.h"

namespace Lwt {

// The value of a thread of nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename T>
class thread;

namespace detail {

template <typename T>
using Val = std::conditional_t<std::is_void_v<T>, Unit, T>;

enum class State { Sleeping, Returned, Failed };

// A callback on a sleeping thread. Tail-aware callbacks end by handing an
// outcome to another thread and nothing else; only they may be deferred to
// the trampoline.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void run() = 0;
  bool tail = false;
  Waiter* next = nullptr;
};

template <typename F>
struct FnWaiter final : Waiter {
  explicit FnWaiter(F&& f, bool t) : f_(std::move(f)) { tail = t; }
  void run() override { f_(); }
  F f_;
};

template <typename F>
Waiter* makeWaiter(F f, bool tail) {
  return new FnWaiter<F>(std::move(f), tail);
}

// Base of every thread's shared record.
struct NodeBase {
  State state = State::Sleeping;
  std::exception_ptr exn;
  Waiter* waiters = nullptr;  // newest first
  NodeBase() = default;
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;
  ~NodeBase();
  void push(Waiter* w) {
    w->next = waiters;
    waiters = w;
  }
  // Detaches the callback list.
  Waiter* take() { return std::exchange(waiters, nullptr); }
};

template <typename T>
struct Node final : NodeBase {
  std::optional<Val<T>> value;
};

// Trampoline and the tail-position flag.
// Runs a detached callback list (newest first): every callback runs even
// when one raises; the first failure is raised once all have run. A list of
// one is run as a tail call. keep holds the resolved thread alive meanwhile.
void runWaiters(Waiter* list, std::shared_ptr<NodeBase> keep);
// Runs user code that is not in tail position.
template <typename F>
auto nonTail(F&& f) -> decltype(f());
bool& inTailFlag();

struct TailGuard {
  bool old;
  TailGuard() : old(std::exchange(inTailFlag(), false)) {}
  ~TailGuard() { inTailFlag() = old; }
  TailGuard(const TailGuard&) = delete;
  TailGuard& operator=(const TailGuard&) = delete;
};

template <typename F>
auto nonTail(F&& f) -> decltype(f()) {
  TailGuard g;
  return f();
}

[[noreturn]] void invalidArg(const char* what);

template <typename T>
using NodePtr = std::shared_ptr<Node<T>>;

template <typename T>
void resolveValue(const NodePtr<T>& n, Val<T> v, const char* what) {
  if (n->state != State::Sleeping) invalidArg(what);
  n->value.emplace(std::move(v));
  n->state = State::Returned;
  runWaiters(n->take(), n);
}

template <typename T>
void resolveExn(const NodePtr<T>& n, std::exception_ptr e, const char* what) {
  if (n->state != State::Sleeping) invalidArg(what);
  n->exn = std::move(e);
  n->state = State::Failed;
  runWaiters(n->take(), n);
}

template <typename T>
struct is_thread : std::false_type {};
template <typename T>
struct is_thread<thread<T>> : std::true_type {
  using value_type = T;
};

// The value type of a callable's result thread.
template <typename F, typename... A>
using result_thread_t = std::invoke_result_t<F, A...>;

}  // namespace detail

// Dropping a thread unawaited loses its failure: Lwt::ignore_result is the
// explicit way to do it.
template <typename T>
class [[nodiscard]] thread {
 public:
  using value_type = T;
  using node_type = detail::Node<T>;
  struct promise_type;

  // A new sleeping thread.
  thread() : n_(std::make_shared<node_type>()) {}
  explicit thread(std::shared_ptr<node_type> n) : n_(std::move(n)) {
    if (n_ == nullptr) detail::invalidArg("Lwt::thread");
  }
  thread(std::nullptr_t) = delete;
  // A thread always has its record: a move copies, so that no moved-from
  // thread is left without one.
  thread(const thread&) = default;
  thread& operator=(const thread&) = default;

  bool isSleeping() const { return n_->state == detail::State::Sleeping; }
  bool isReturned() const { return n_->state == detail::State::Returned; }
  bool isFailed() const { return n_->state == detail::State::Failed; }
  // The value of a returned thread.
  const detail::Val<T>& value() const { return *n_->value; }
  std::exception_ptr failure() const { return n_->exn; }
  const std::shared_ptr<node_type>& node() const { return n_; }
  bool operator==(const thread& o) const { return n_ == o.n_; }

  // Adds a plain callback (not tail-aware).
  template <typename F>
  void addWaiter(F f) const {
    n_->push(detail::makeWaiter(std::move(f), false));
  }
  template <typename F>
  void addTailWaiter(F f) const {
    n_->push(detail::makeWaiter(std::move(f), true));
  }

  // co_await support.
  struct Awaiter;
  Awaiter operator co_await() const;

 private:
  std::shared_ptr<node_type> n_;
};

// ---- Basic operations ------------------------------------------------------

template <typename T>
thread<std::decay_t<T>> return_(T&& v) {
  using U = std::decay_t<T>;
  thread<U> t;
  t.node()->value.emplace(std::forward<T>(v));
  t.node()->state = detail::State::Returned;
  return t;
}
inline thread<void> return_unit() {
  thread<void> t;
  t.node()->value.emplace();
  t.node()->state = detail::State::Returned;
  return t;
}

template <typename T>
thread<T> fail(std::exception_ptr e) {
  thread<T> t;
  t.node()->exn = std::move(e);
  t.node()->state = detail::State::Failed;
  return t;
}
template <typename T, typename E>
thread<T> failWith(E e) {
  return fail<T>(std::make_exception_ptr(std::move(e)));
}

template <typename T>
thread<T> wait() {
  return thread<T>();
}

template <typename T>
void wakeup(const thread<T>& t, detail::Val<T> v) {
  detail::resolveValue<T>(t.node(), std::move(v), "wakeup");
}
inline void wakeup(const thread<void>& t) {
  detail::resolveValue<void>(t.node(), Unit{}, "wakeup");
}

template <typename T>
void wakeup_exn(const thread<T>& t, std::exception_ptr e) {
  detail::resolveExn<T>(t.node(), std::move(e), "wakeup_exn");
}

// Nothing while sleeping, the value when returned; raises the failure.
template <typename T>
std::optional<detail::Val<T>> poll(const thread<T>& t) {
  if (t.isSleeping()) return std::nullopt;
  if (t.isFailed()) std::rethrow_exception(t.failure());
  return t.value();
}

// Calls f(args...); a failure it raises becomes a failed thread.
template <typename F, typename... A>
auto apply(F&& f, A&&... a) -> detail::result_thread_t<F, A...> {
  using R = detail::result_thread_t<F, A...>;
  static_assert(detail::is_thread<R>::value, "the function must return a thread");
  try {
    return std::forward<F>(f)(std::forward<A>(a)...);
  } catch (...) {
    return fail<typename R::value_type>(std::current_exception());
  }
}

// Makes the sleeping target take the source's outcome, now or when the
// source is resolved.
template <typename T>
void connect(const thread<T>& target, const thread<T>& source) {
  auto& tn = target.node();
  if (tn->state != detail::State::Sleeping) detail::invalidArg("connect");
  auto& sn = source.node();
  if (sn->state == detail::State::Sleeping) {
    // The source's own record is not captured, so a sleeping chain holds no
    // cycle; the resolving call keeps the source alive while this runs.
    detail::Node<T>* raw = sn.get();
    source.addTailWaiter([tn, raw] {
      PV_ASSERT(tn->state == detail::State::Sleeping);
      if (raw->state == detail::State::Returned) {
        tn->value = raw->value;
        tn->state = detail::State::Returned;
      } else {
        tn->exn = raw->exn;
        tn->state = detail::State::Failed;
      }
      detail::runWaiters(tn->take(), tn);
    });
    return;
  }
  if (sn->state == detail::State::Returned) {
    tn->value = sn->value;
    tn->state = detail::State::Returned;
  } else {
    tn->exn = sn->exn;
    tn->state = detail::State::Failed;
  }
  detail::runWaiters(tn->take(), tn);
}

// ---- Sequencing ------------------------------------------------------------

namespace detail {
template <typename T, typename F>
auto callWith(F& f, const thread<T>& t) {
  if constexpr (std::is_void_v<T>)
    return f();
  else
    return f(t.value());
}
template <typename T, typename F>
struct BindResult {
  using type = std::invoke_result_t<F&, const Val<T>&>;
};
template <typename F>
struct BindResult<void, F> {
  using type = std::invoke_result_t<F&>;
};
template <typename T, typename F>
using bind_result_t = typename BindResult<T, F>::type;

// A callable that a combinator calls and whose thread may still run after
// the call: a coroutine lambda's frame reaches its captures through the
// closure's address, so a closure with state is moved to the heap once and
// kept there until the thread it returned is resolved. A closure without
// state has nothing to keep.
template <typename F>
inline constexpr bool kHasState = !(std::is_empty_v<F> || std::is_pointer_v<F>);

template <typename F>
using Held = std::conditional_t<kHasState<F>, std::unique_ptr<F>, F>;

template <typename F>
Held<F> hold(F&& f) {
  if constexpr (kHasState<F>)
    return std::make_unique<F>(std::move(f));
  else
    return std::move(f);
}

template <typename F>
F& held(Held<F>& h) {
  if constexpr (kHasState<F>)
    return *h;
  else
    return h;
}

// Makes the sleeping target take the source's outcome; keep lives until the
// source is resolved. The hand-over is tail-aware, as connect's.
template <typename U, typename K>
void connectKeeping(const NodePtr<U>& tn, const thread<U>& source, K keep) {
  PV_ASSERT(tn->state == State::Sleeping);
  auto& sn = source.node();
  if (sn->state == State::Sleeping) {
    Node<U>* raw = sn.get();
    source.addTailWaiter([tn, raw, keep = std::move(keep)] {
      PV_ASSERT(tn->state == State::Sleeping);
      if (raw->state == State::Returned) {
        tn->value = raw->value;
        tn->state = State::Returned;
      } else {
        tn->exn = raw->exn;
        tn->state = State::Failed;
      }
      runWaiters(tn->take(), tn);
    });
    return;
  }
  if (sn->state == State::Returned) {
    tn->value = sn->value;
    tn->state = State::Returned;
  } else {
    tn->exn = sn->exn;
    tn->state = State::Failed;
  }
  runWaiters(tn->take(), tn);
}

// The thread r that f returned, with f kept until r is resolved.
template <typename R, typename F>
R keepUntilResolved(R r, Held<F> h) {
  if constexpr (!kHasState<F>) {
    return r;
  } else {
    if (!r.isSleeping()) return r;
    R out;
    connectKeeping(out.node(), r, std::move(h));
    return out;
  }
}
}  // namespace detail

// Sequencing: f runs on t's value. On a returned t, f runs at once and a
// failure it raises leaves bind; on a sleeping t it runs later and its
// failure fails the result.
template <typename T, typename F>
auto bind(const thread<T>& t, F f) -> detail::bind_result_t<T, F> {
  using R = detail::bind_result_t<T, F>;
  using U = typename R::value_type;
  if (t.isFailed()) return fail<U>(t.failure());
  auto h = detail::hold(std::move(f));
  if (t.isReturned()) {
    R res = detail::nonTail([&] { return detail::callWith<T>(detail::held<F>(h), t); });
    return detail::keepUntilResolved<R, F>(std::move(res), std::move(h));
  }
  R r;
  detail::Node<T>* raw = t.node().get();
  auto rn = r.node();
  t.addTailWaiter([rn, raw, h = std::move(h)]() mutable {
    R res;
    if (raw->state == detail::State::Failed) {
      res = fail<U>(raw->exn);
    } else {
      res = detail::nonTail([&]() -> R {
        try {
          if constexpr (std::is_void_v<T>)
            return detail::held<F>(h)();
          else
            return detail::held<F>(h)(*raw->value);
        } catch (...) {
          return fail<U>(std::current_exception());
        }
      });
    }
    detail::connectKeeping(rn, res, std::move(h));
  });
  return r;
}

template <typename T, typename F>
auto operator>>=(const thread<T>& t, F f) {
  return bind(t, std::move(f));
}

// Runs the thunk and recovers from its failure with the handler.
template <typename Th, typename H>
auto catch_(Th thunk, H handler) -> detail::result_thread_t<Th> {
  using R = detail::result_thread_t<Th>;
  using U = typename R::value_type;
  auto ht = detail::hold(std::move(thunk));
  auto hh = detail::hold(std::move(handler));
  R t = detail::nonTail([&] { return apply(detail::held<Th>(ht)); });
  if (t.isReturned()) return t;
  if (t.isFailed()) {
    R res = detail::nonTail([&]() -> R { return detail::held<H>(hh)(t.failure()); });
    return detail::keepUntilResolved<R, H>(std::move(res), std::move(hh));
  }
  R r;
  auto rn = r.node();
  auto* raw = t.node().get();
  t.addTailWaiter([rn, raw, ht = std::move(ht), hh = std::move(hh)]() mutable {
    R res;
    if (raw->state == detail::State::Returned) {
      res = R();
      res.node()->value = raw->value;
      res.node()->state = detail::State::Returned;
    } else {
      auto e = raw->exn;
      res = detail::nonTail([&]() -> R {
        try {
          return detail::held<H>(hh)(e);
        } catch (...) {
          return fail<U>(std::current_exception());
        }
      });
    }
    detail::connectKeeping(rn, res, std::move(hh));
  });
  return r;
}

// Runs the thunk and continues with f on its value or g on its failure.
template <typename Th, typename F, typename G>
auto try_bind(Th thunk, F f, G g) {
  using T0 = typename detail::result_thread_t<Th>::value_type;
  using R = detail::bind_result_t<T0, F>;
  using U = typename R::value_type;
  auto ht = detail::hold(std::move(thunk));
  auto hf = detail::hold(std::move(f));
  auto hg = detail::hold(std::move(g));
  thread<T0> t = detail::nonTail([&] { return apply(detail::held<Th>(ht)); });
  if (t.isReturned()) {
    R res = detail::nonTail([&] { return detail::callWith<T0>(detail::held<F>(hf), t); });
    return detail::keepUntilResolved<R, F>(std::move(res), std::move(hf));
  }
  if (t.isFailed()) {
    R res = detail::nonTail([&]() -> R {
      try {
        return detail::held<G>(hg)(t.failure());
      } catch (...) {
        return fail<U>(std::current_exception());
      }
    });
    return detail::keepUntilResolved<R, G>(std::move(res), std::move(hg));
  }
  R r;
  auto rn = r.node();
  auto* raw = t.node().get();
  t.addTailWaiter([rn, raw, ht = std::move(ht), hf = std::move(hf), hg = std::move(hg)]() mutable {
    R res = detail::nonTail([&]() -> R {
      try {
        if (raw->state == detail::State::Returned) {
          if constexpr (std::is_void_v<T0>)
            return detail::held<F>(hf)();
          else
            return detail::held<F>(hf)(*raw->value);
        }
        return detail::held<G>(hg)(raw->exn);
      } catch (...) {
        return fail<U>(std::current_exception());
      }
    });
    detail::connectKeeping(rn, res, std::make_pair(std::move(hf), std::move(hg)));
  });
  return r;
}

// ---- Choice and dropping ---------------------------------------------------

// The program's shared pseudo-random generator, used by choose; seedable so
// that tests and reproductions can fix its draws.
void setRandomSeed(std::uint64_t seed);
// A uniform draw from 0 to n - 1 (n > 0).
std::uint64_t randomBelow(std::uint64_t n);

template <typename T>
thread<T> choose(const std::vector<thread<T>>& ts) {
  std::size_t n = 0;
  for (const auto& t : ts)
    if (!t.isSleeping()) n++;
  if (n > 0) {
    std::uint64_t k = randomBelow(n);
    for (const auto& t : ts)
      if (!t.isSleeping() && k-- == 0) return t;
  }
  thread<T> r;
  auto rn = r.node();
  for (const auto& t : ts) {
    auto* raw = t.node().get();
    t.addWaiter([rn, raw] {
      if (rn->state != detail::State::Sleeping) return;
      if (raw->state == detail::State::Returned) {
        rn->value = raw->value;
        rn->state = detail::State::Returned;
      } else {
        rn->exn = raw->exn;
        rn->state = detail::State::Failed;
      }
      detail::runWaiters(rn->take(), rn);
    });
  }
  return r;
}

// Drops the value; a failure is raised now, or later inside whatever code
// resolves the thread.
template <typename T>
void ignore_result(const thread<T>& t) {
  if (t.isReturned()) return;
  if (t.isFailed()) std::rethrow_exception(t.failure());
  auto* raw = t.node().get();
  t.addWaiter([raw] {
    if (raw->state == detail::State::Failed) std::rethrow_exception(raw->exn);
  });
}

// ---- Coroutines ------------------------------------------------------------

namespace detail {

// A coroutine that reaches its end hands its outcome to its thread. When it
// was resumed by a callback, the hand-over is done by that callback as its
// last action, so chains of coroutines awaiting each other resolve in
// constant stack.
template <typename T>
struct PromiseBase {
  using value_kind = T;
  NodePtr<T> node = std::make_shared<Node<T>>();
  std::optional<Val<T>> result;
  std::exception_ptr exn;
  bool resumedByCallback = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exn = std::current_exception(); }
  void finish() {
    if (exn)
      resolveExn<T>(node, exn, "wakeup_exn");
    else
      resolveValue<T>(node, std::move(*result), "wakeup");
  }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      if (p.resumedByCallback) return;  // the resuming callback finishes
      // Completed within its first call: resolve now, before the call returns.
      NodePtr<T> n = p.node;
      std::optional<Val<T>> v = std::move(p.result);
      std::exception_ptr e = p.exn;
      h.destroy();
      // A failure of a continuation cannot cross the coroutine machinery; it
      // is recorded on the thread as the continuation would see it.
      try {
        if (e)
          resolveExn<T>(n, e, "wakeup_exn");
        else
          resolveValue<T>(n, std::move(*v), "wakeup");
      } catch (...) {
        std::terminate();
      }
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <typename T, typename P>
void resumeAsLastAction(std::coroutine_handle<P> h) {
  auto& p = h.promise();
  p.resumedByCallback = true;
  nonTail([&] { h.resume(); });
  if (!h.done()) {
    p.resumedByCallback = false;
    return;
  }
  NodePtr<T> n = p.node;
  std::optional<Val<T>> v = std::move(p.result);
  std::exception_ptr e = p.exn;
  h.destroy();
  if (e)
    resolveExn<T>(n, e, "wakeup_exn");
  else
    resolveValue<T>(n, std::move(*v), "wakeup");
}

// Resumes an awaiting coroutine; a coroutine whose awaited thread is dropped
// unresolved is destroyed with the callback.
template <typename T, typename P>
struct ResumeWaiter final : Waiter {
  explicit ResumeWaiter(std::coroutine_handle<P> h) : h_(h) { tail = true; }
  ~ResumeWaiter() override {
    if (h_) h_.destroy();
  }
  void run() override { resumeAsLastAction<T>(std::exchange(h_, nullptr)); }
  std::coroutine_handle<P> h_;
};

template <typename T>
struct Promise : PromiseBase<T> {
  template <typename V>
  void return_value(V&& v) {
    this->result.emplace(std::forward<V>(v));
  }
};
template <>
struct Promise<void> : PromiseBase<void> {
  void return_void() { this->result.emplace(); }
};

}  // namespace detail

template <typename T>
struct thread<T>::promise_type : detail::Promise<T> {
  thread get_return_object() { return thread(this->node); }
};

template <typename T>
struct thread<T>::Awaiter {
  std::shared_ptr<detail::Node<T>> n;
  bool await_ready() const noexcept { return n->state != detail::State::Sleeping; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    using PT = typename P::value_kind;
    n->push(new detail::ResumeWaiter<PT, P>(h));
  }
  T await_resume() const {
    if (n->state == detail::State::Failed) std::rethrow_exception(n->exn);
    if constexpr (!std::is_void_v<T>) return *n->value;
  }
};

template <typename T>
typename thread<T>::Awaiter thread<T>::operator co_await() const {
  return Awaiter{n_};
}

namespace detail {
template <typename T>
struct TakeAwaiter : thread<T>::Awaiter {
  T await_resume() const {
    if (this->n->state == State::Failed) std::rethrow_exception(this->n->exn);
    return std::move(*this->n->value);
  }
};
}  // namespace detail

// co_await take(t) gives t's value moved out of the thread instead of a
// copy, for a value too large to hold twice (a replica's update tree). Only
// for a thread whose value nobody else reads: whatever reads it afterwards
// finds the moved-from value.
template <typename T>
detail::TakeAwaiter<T> take(const thread<T>& t) {
  static_assert(!std::is_void_v<T>, "a thread without a value has nothing to take");
  return detail::TakeAwaiter<T>{{t.node()}};
}

void init();

}  // namespace Lwt
