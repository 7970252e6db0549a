#include "lwt/lwt.h"

#include <random>

namespace Lwt {
namespace detail {

namespace {

// The tail call a tail-aware callback left for the trampoline below it.
struct Trampoline {
  Waiter* pending = nullptr;
  std::shared_ptr<NodeBase> keep;
};

Trampoline& trampoline() {
  thread_local Trampoline t;
  return t;
}

// Runs w as the very last action of its caller.
void callLast(Waiter* w, std::shared_ptr<NodeBase> keep) {
  bool& inTail = inTailFlag();
  if (!w->tail) {
    std::unique_ptr<Waiter> own(w);
    TailGuard g;
    own->run();
    return;
  }
  Trampoline& tr = trampoline();
  if (inTail) {
    // A trampoline further down the stack runs it once this frame is gone.
    PV_ASSERT(tr.pending == nullptr);
    tr.pending = w;
    tr.keep = std::move(keep);
    return;
  }
  struct Exit {
    bool& flag;
    Trampoline& tr;
    ~Exit() {
      flag = false;
      delete std::exchange(tr.pending, nullptr);
      tr.keep.reset();
    }
  } exit{inTail, tr};
  inTail = true;
  std::unique_ptr<Waiter> cur(w);
  std::shared_ptr<NodeBase> curKeep = std::move(keep);
  for (;;) {
    cur->run();
    if (tr.pending == nullptr) break;
    Waiter* nx = std::exchange(tr.pending, nullptr);
    std::shared_ptr<NodeBase> nk = std::move(tr.keep);
    cur.reset(nx);
    curKeep = std::move(nk);
  }
}

}  // namespace

bool& inTailFlag() {
  thread_local bool flag = false;
  return flag;
}

void runWaiters(Waiter* list, std::shared_ptr<NodeBase> keep) {
  if (list == nullptr) return;
  if (list->next == nullptr) {
    callLast(list, std::move(keep));
    return;
  }
  // Every callback runs, even after one has raised; the first failure is
  // raised once they all have.
  TailGuard g;
  std::exception_ptr first;
  Waiter* w = list;
  while (w != nullptr) {
    std::unique_ptr<Waiter> own(w);
    w = w->next;
    try {
      own->run();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

NodeBase::~NodeBase() {
  if (waiters == nullptr) return;
  // Callbacks hold other threads, which hold callbacks: a long abandoned
  // chain is freed from one list here instead of by nested destructors.
  thread_local Waiter* grave = nullptr;
  thread_local bool draining = false;
  Waiter* last = waiters;
  while (last->next != nullptr) last = last->next;
  last->next = grave;
  grave = waiters;
  waiters = nullptr;
  if (draining) return;
  draining = true;
  while (grave != nullptr) {
    Waiter* x = grave;
    grave = x->next;
    delete x;
  }
  draining = false;
}

void invalidArg(const char* what) {
  throw Failure::InvalidArgument(what);
}

}  // namespace detail

namespace {
std::mt19937_64& generator() {
  static std::mt19937_64 g(0x5eed);
  return g;
}
}  // namespace

void setRandomSeed(std::uint64_t seed) {
  generator().seed(seed);
}

std::uint64_t randomBelow(std::uint64_t n) {
  PV_ASSERT(n > 0);
  std::uniform_int_distribution<std::uint64_t> d(0, n - 1);
  return d(generator());
}

void init() {
  generator();
}

}  // namespace Lwt
