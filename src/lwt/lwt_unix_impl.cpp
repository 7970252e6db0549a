#include "lwt/lwt_unix_impl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "lwt/pqueue.h"

namespace Lwt_unix_impl {

namespace {

struct Sleeper {
  double time;
  long seq;
  Lwt::thread<void> t;
};

struct SleeperOrder {
  int operator()(const Sleeper& a, const Sleeper& b) const {
    if (a.time < b.time) return -1;
    if (a.time > b.time) return 1;
    return a.seq < b.seq ? -1 : a.seq > b.seq ? 1 : 0;
  }
};
using Heap = Pqueue::Make<Sleeper, SleeperOrder>;

using Buffer = std::unique_ptr<char[]>;

enum class OpKind { Read, Write, WaitRead };

struct Op {
  OpKind kind = OpKind::Write;
  std::shared_ptr<std::string> target;
  std::size_t off = 0;
  Buffer buf;
  // A write in place from a byte buffer keeps its storage until completion.
  std::optional<Bytearray::t> source;
  std::optional<Lwt::thread<long>> t;
  std::optional<Lwt::thread<void>> ready;
};

enum class WaitKind { Accept, CheckSocket };

struct SlotRecord {
  WaitKind kind;
  descr d;
  std::optional<Lwt::thread<std::pair<descr, SockAddr>>> acceptT;
  std::optional<Lwt::thread<void>> connectT;
  std::uint64_t gen = 0;
};

struct Loop {
  Heap::t heap;
  long sleeperCounter = 0;
  std::vector<std::optional<Op>> ops;
  std::vector<int> freeIds;
  int nextId = 0;
  std::vector<Buffer> buffers;
  int slotCount = 0;
  std::vector<std::optional<SlotRecord>> slots;
  std::vector<int> freeSlots;
  int inUse = 0;
  std::uint64_t nextGen = 1;
  std::deque<Lwt_native::Completion> completions;  // oldest first
};

Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

double clockNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int acquire_id() {
  Loop& l = loop();
  if (l.freeIds.empty()) {
    l.ops.emplace_back();
    return l.nextId++;
  }
  int id = l.freeIds.back();
  l.freeIds.pop_back();
  return id;
}
void release_id(int id) {
  loop().freeIds.push_back(id);
}

Buffer acquire_buffer() {
  Loop& l = loop();
  if (l.buffers.empty()) return Buffer(new char[kBufferSize]);
  Buffer b = std::move(l.buffers.back());
  l.buffers.pop_back();
  return b;
}
void release_buffer(Buffer b) {
  if (b) loop().buffers.push_back(std::move(b));
}

int acquire_event(const char* name) {
  Loop& l = loop();
  if (l.freeSlots.empty())
    throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eagain), name, "");
  int s = l.freeSlots.back();
  l.freeSlots.pop_back();
  l.inUse++;
  return s;
}
void release_event(int s) {
  Loop& l = loop();
  l.slots[s].reset();
  l.freeSlots.push_back(s);
  l.inUse--;
}

// The native layer only hands completions over; they are processed in the
// turn, oldest first.
void actionCompleted(const Lwt_native::Completion& c) {
  loop().completions.push_back(c);
}

void keepFirst(std::exception_ptr& first) {
  if (!first) first = std::current_exception();
}

void handleCompletionEvent(const Lwt_native::Completion& c) {
  Loop& l = loop();
  PV_ASSERT(c.id >= 0 && static_cast<std::size_t>(c.id) < l.ops.size() && l.ops[c.id]);
  Op op = std::move(*l.ops[c.id]);
  l.ops[c.id].reset();
  std::exception_ptr failure;
  if (c.count < 0) {
    failure = c.exn ? c.exn : std::make_exception_ptr(Failure::SyscallError(c.error, c.name, ""));
  } else if (op.kind == OpKind::Read && c.count > 0) {
    // The target may have shrunk since the read started.
    auto n = static_cast<std::size_t>(c.count);
    if (op.off > op.target->size() || n > op.target->size() - op.off)
      failure = std::make_exception_ptr(Failure::InvalidArgument("Lwt_unix.blit_buffer_to_string"));
    else
      std::memcpy(op.target->data() + op.off, op.buf.get(), n);
  }
  release_id(c.id);
  release_buffer(std::move(op.buf));
  op.source.reset();
  if (op.kind == OpKind::WaitRead) {
    if (failure)
      Lwt::wakeup_exn(*op.ready, failure);
    else
      Lwt::wakeup(*op.ready);
  } else if (failure) {
    Lwt::wakeup_exn(*op.t, failure);
  } else {
    Lwt::wakeup(*op.t, c.count);
  }
}

bool retryable(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Eagain || k == Failure::ErrorKind::Eintr ||
         k == Failure::ErrorKind::Ewouldblock;
}

// Finishes the socket wait of a signalled slot.
void handle_wait_event(int s, std::uint64_t gen) {
  Loop& l = loop();
  // A nested run may have finished this wait, and the slot may even serve a
  // new one: the readiness seen by this turn is then stale.
  if (!l.slots[s] || l.slots[s]->gen != gen) return;
  SlotRecord& rec = *l.slots[s];
  auto kind = rec.kind == WaitKind::Accept ? Lwt_native::SocketWait::Accept
                                           : Lwt_native::SocketWait::Connect;
  descr d = rec.d;
  std::exception_ptr failure;
  std::optional<std::pair<descr, SockAddr>> accepted;
  try {
    Lwt_native::checkConnection(d, kind, s);
    if (rec.kind == WaitKind::Accept) accepted = Lwt_native::acceptNow(d);
  } catch (const Failure::SyscallError& e) {
    if (retryable(e)) {
      try {
        Lwt_native::registerWait(d, kind, s);
        return;
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  SlotRecord done = std::move(rec);
  release_event(s);
  if (done.kind == WaitKind::Accept) {
    if (failure)
      Lwt::wakeup_exn(*done.acceptT, failure);
    else
      Lwt::wakeup(*done.acceptT, std::move(*accepted));
  } else {
    if (failure)
      Lwt::wakeup_exn(*done.connectT, failure);
    else
      Lwt::wakeup(*done.connectT);
  }
}

}  // namespace

namespace detail {

void turn() {
  Loop& l = loop();
  std::optional<double> now;
  auto getTime = [&] {
    if (!now) now = clockNow();
    return *now;
  };
  std::optional<double> delay;
  std::optional<double> reading;
  if (!Heap::is_empty(l.heap)) {
    const Sleeper& m = Heap::find_min(l.heap);
    if (m.time == 0) {
      delay = 0;
    } else {
      reading = getTime();
      delay = std::max(0.0, m.time - *reading);
    }
  }
  int timeout = -1;
  if (delay) {
    // A far sleeper is waited for in steps the wait can express.
    double ms = std::ceil(*delay * 1000);
    if (!(ms < static_cast<double>(INT_MAX))) {
      timeout = INT_MAX;
    } else {
      timeout = static_cast<int>(ms);
    }
  }
  // Completions an outer turn has not reached yet are due now.
  if (!l.completions.empty() && timeout != 0) timeout = 0;
  int r;
  try {
    r = Lwt_native::wait(timeout, l.inUse);
  } catch (const Failure::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    Failure::assertionFailed(__FILE__, __LINE__, std::string("wait failed: ") + e.what());
  }
  std::uint64_t gen = 0;
  if (r >= 0 && l.slots[r]) gen = l.slots[r]->gen;
  // The time after the wait is read afresh: a wait may end a little before
  // its time-out (the system's timer ticks), and a sleeper must never be
  // woken before its time.
  now.reset();

  // Every step runs even when a continuation raises; the first failure
  // leaves the loop once the turn is done.
  std::exception_ptr first;
  long limit = l.sleeperCounter;
  while (!Heap::is_empty(l.heap)) {
    const Sleeper& m = Heap::find_min(l.heap);
    if (m.time != 0 && m.time > getTime()) break;
    if (m.seq > limit) break;
    Lwt::thread<void> t = m.t;
    l.heap = Heap::remove_min(l.heap);
    try {
      Lwt::wakeup(t);
    } catch (...) {
      keepFirst(first);
    }
  }
  // Taken one at a time from the shared list, so that a nested run started
  // by a continuation finds the completions this turn has not reached yet.
  while (!l.completions.empty()) {
    Lwt_native::Completion c = std::move(l.completions.front());
    l.completions.pop_front();
    try {
      handleCompletionEvent(c);
    } catch (...) {
      keepFirst(first);
    }
  }
  if (r >= 0) {
    try {
      handle_wait_event(r, gen);
    } catch (...) {
      keepFirst(first);
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace detail

Lwt::thread<void> sleep(double d) {
  Loop& l = loop();
  l.sleeperCounter++;
  // NaN counts as no delay, so it cannot upset the heap's order.
  double time = d > 0 ? clockNow() + d : 0;
  Lwt::thread<void> t;
  l.heap = Heap::add(Sleeper{time, l.sleeperCounter, t}, l.heap);
  return t;
}

Lwt::thread<void> yield() {
  return sleep(0);
}

// Registers a read or write under its id and hands it to the native layer;
// a refusal there takes the registration back.
template <typename Start>
Lwt::thread<long> startOp(Loop& l, int id, Op op, Start&& start) {
  op.t = Lwt::thread<long>();
  char* raw = op.buf.get();
  Lwt::thread<long> t = *op.t;
  l.ops[id] = std::move(op);
  try {
    start(raw);
  } catch (...) {
    release_buffer(std::move(l.ops[id]->buf));
    l.ops[id].reset();
    release_id(id);
    throw;
  }
  return t;
}

Lwt::thread<long> read(const descr& d, std::shared_ptr<std::string> buf, std::size_t off,
                       std::size_t len) {
  PV_ASSERT(buf != nullptr);
  // Checked at the call: a read that could not be delivered would leave its
  // thread waiting forever.
  if (off > buf->size() || len > buf->size() - off)
    throw Failure::InvalidArgument("Lwt_unix.blit_buffer_to_string");
  len = std::min(len, kBufferSize);
  Loop& l = loop();
  int id = acquire_id();
  Op op;
  op.kind = OpKind::Read;
  op.target = std::move(buf);
  op.off = off;
  op.buf = acquire_buffer();
  return startOp(l, id, std::move(op), [&](char* raw) { Lwt_native::read(d, raw, len, id); });
}

Lwt::thread<long> write(const descr& d, const std::string& s, std::size_t off, std::size_t len) {
  if (off > s.size() || len > s.size() - off)
    throw Failure::InvalidArgument("Lwt_unix.blit_string_to_buffer");
  len = std::min(len, kBufferSize);
  Loop& l = loop();
  int id = acquire_id();
  Op op;
  op.buf = acquire_buffer();
  std::memcpy(op.buf.get(), s.data() + off, len);
  return startOp(l, id, std::move(op), [&](char* raw) { Lwt_native::write(d, raw, len, id); });
}

Lwt::thread<long> write(const descr& d, const Bytearray::t& b, std::size_t off, std::size_t len) {
  if (off > b.length() || len > b.length() - off) throw Failure::InvalidArgument("Lwt_unix.write");
  len = std::min(len, kBufferSize);
  Loop& l = loop();
  int id = acquire_id();
  Op op;
  op.source = b;
  const char* from = reinterpret_cast<const char*>(op.source->data()) + off;
  return startOp(l, id, std::move(op), [&](char*) { Lwt_native::write(d, from, len, id); });
}

Lwt::thread<void> wait_read(const descr& d) {
  PV_ASSERT(Lwt_native::supportsWaitRead());
  Loop& l = loop();
  int id = acquire_id();
  Op op;
  op.kind = OpKind::WaitRead;
  op.ready = Lwt::thread<void>();
  Lwt::thread<void> t = *op.ready;
  l.ops[id] = std::move(op);
  try {
    Lwt_native::waitReadable(d, id);
  } catch (...) {
    l.ops[id].reset();
    release_id(id);
    throw;
  }
  return t;
}

std::pair<descr, Channel::OsFd> pipe_in() {
  return Lwt_native::pipeIn();
}
std::pair<Channel::OsFd, descr> pipe_out() {
  return Lwt_native::pipeOut();
}

descr socket(SocketDomain d, SocketType t, int protocol) {
  return Lwt_native::socket(d, t, protocol);
}
void bind(const descr& d, const SockAddr& a) {
  Lwt_native::bind(d, a);
}
void setsockopt(const descr& d, SocketBoolOption o, bool v) {
  Lwt_native::setsockopt(d, o, v);
}
void listen(const descr& d, int backlog) {
  Lwt_native::listen(d, backlog);
}
SockAddr getsockname(const descr& d) {
  return Lwt_native::getsockname(d);
}

namespace {
int armSlot(const descr& d, SlotRecord rec, Lwt_native::SocketWait kind, const char* name) {
  Loop& l = loop();
  int s = acquire_event(name);
  rec.gen = l.nextGen++;
  l.slots[s] = std::move(rec);
  try {
    Lwt_native::registerWait(d, kind, s);
  } catch (...) {
    release_event(s);
    throw;
  }
  return s;
}
}  // namespace

Lwt::thread<std::pair<descr, SockAddr>> accept(const descr& d) {
  SlotRecord rec{WaitKind::Accept, d, {}, {}, 0};
  rec.acceptT = Lwt::thread<std::pair<descr, SockAddr>>();
  auto t = *rec.acceptT;
  armSlot(d, std::move(rec), Lwt_native::SocketWait::Accept, "accept");
  return t;
}

Lwt::thread<void> connect(const descr& d, const SockAddr& a) {
  try {
    if (Lwt_native::connectStart(d, a)) return Lwt::return_unit();
  } catch (...) {
    return Lwt::fail<void>(std::current_exception());
  }
  // check_socket: the connection is in progress.
  SlotRecord rec{WaitKind::CheckSocket, d, {}, {}, 0};
  rec.connectT = Lwt::thread<void>();
  auto t = *rec.connectT;
  armSlot(d, std::move(rec), Lwt_native::SocketWait::Connect, "connect");
  return t;
}

void close(const descr& d) {
  Lwt_native::close(d);
}
void set_close_on_exec(const descr& d) {
  Lwt_native::setCloseOnExec(d);
}

int slotsInUse() {
  return loop().inUse;
}
std::size_t pendingOperations() {
  std::size_t n = 0;
  for (const auto& o : loop().ops)
    if (o) n++;
  return n;
}

void init() {
  Loop& l = loop();
  if (l.slotCount != 0) return;
  l.slotCount = Lwt_native::init(&actionCompleted);
  l.slots.resize(l.slotCount);
  for (int i = l.slotCount - 1; i >= 0; i--) l.freeSlots.push_back(i);
}

}  // namespace Lwt_unix_impl
