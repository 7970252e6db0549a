#include "remote.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "pbase/trace.h"
#include "projectinfo.h"
#include "system/system_generic.h"

namespace Remote {

namespace {

// ---------------------------------------------------------------------------
// Process-wide state, created by init().

struct State {
  int msgId = 1;
  double emitted = 0, received = 0;
  std::set<std::string> tags;
  template <typename F>
  struct Entry {
    F run;
    callers who;
  };
  std::map<std::string, Entry<serverSide>> serverCmds;
  std::map<std::string, Entry<streamHandler>> streamCmds;
  std::map<std::string, connection> connections;
  std::unique_ptr<unitCodec<msgType>> rsp;
  Bytearray::t normalKind;
  std::unique_ptr<Lwt_util::region> streamRegion;
  Prefs::pref<bool> stream, halfduplex;
  std::optional<serverCmd<std::monostate, void>> negociate;
  std::optional<rootCmdClient<std::string, bool>> commandAvailable;
  std::optional<serverCmd<std::string, void>> showWarning;
  std::optional<serverCmd<Trace::msg, void>> forwardMsg;
  std::string header;
  // The roots each client canonized on this process.
  std::map<std::weak_ptr<Connection>, std::set<std::string>, std::owner_less<>> served;
  // The remote shells this process started, reaped when their connections
  // end (see endShellConnections).
  std::vector<std::unique_ptr<System::Process>> shells;
  std::vector<std::function<void()>> sessionEnd;
};

State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

bool tracing(const char* category) {
  return Trace::enabled(category);
}

// The first 10 bytes of a payload, with "..." when it is longer.
std::string firstBytes(const chunks& cs, std::size_t from, std::size_t total) {
  std::string s;
  for (std::size_t i = from; i < cs.size() && s.size() < 10; i++) {
    std::size_t n = std::min(cs[i].len, 10 - s.size());
    s.append(reinterpret_cast<const char*>(cs[i].buf.data()) + cs[i].ofs, n);
  }
  if (total > 10) s += "...";
  return System_generic::escaped(s);
}

[[noreturn]] void protocolError(const std::string& what) {
  throw ProtocolError("Protocol error: " + what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Wire integers.

namespace {
unsigned char checkByte(std::uint32_t v) {
  std::uint32_t p = (v * 791538121u) & 0x7fffffffu;
  return static_cast<unsigned char>(((p >> 23) + 17) & 0xff);
}
}  // namespace

void encodeIntInto(unsigned char* p, int v) {
  std::uint32_t u = static_cast<std::uint32_t>(v) & 0x7fffffffu;
  p[0] = static_cast<unsigned char>(u & 0xff);
  p[1] = static_cast<unsigned char>((u >> 8) & 0xff);
  p[2] = static_cast<unsigned char>((u >> 16) & 0xff);
  p[3] = static_cast<unsigned char>((u >> 24) & 0x7f);
  p[4] = checkByte(u);
}

outputChunk encodeInt(int v) {
  Bytearray::t b = Bytearray::create(intSize);
  encodeIntInto(b.data(), v);
  return {std::move(b), 0, intSize};
}

int decodeInt(const unsigned char* p) {
  std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                    std::uint32_t(p[3] & 0x7f) << 24;
  // A 31-bit two's-complement number: bit 30 is the sign.
  int v = (u & 0x40000000u) ? static_cast<int>(u) - (1 << 30) - (1 << 30) : static_cast<int>(u);
  if (checkByte(u) != p[4])
    throw ProtocolError(
        "Protocol error: corrupted message received;\n"
        "if it happens to you in a repeatable way, \n"
        "please post a report on the bug tracker.");
  return v;
}

int decodeInt(const Bytearray::t& b, std::size_t ofs) {
  if (ofs > b.length() || b.length() - ofs < intSize)
    protocolError("a wire integer runs past the end of its unit");
  return decodeInt(b.data() + ofs);
}

int newMsgId() {
  int& n = st().msgId;
  n++;
  if (n == 1000000000) n = 2;
  return n;
}

void setMsgIdCounterForTesting(int v) {
  st().msgId = v;
}

double emittedBytes() {
  return st().emitted;
}
double receivedBytes() {
  return st().received;
}

Util::Fatal lostConnection() {
  return Util::Fatal("Lost connection with the server");
}

Bytearray::t registerTag(const std::string& tag) {
  if (!st().tags.insert(tag).second) throw Util::Fatal("tag " + tag + " is already registered");
  return Bytearray::of_string(tag);
}

namespace detail {

void debugSend(const Bytearray::t& tag, const chunks& out, std::size_t from, std::size_t payload) {
  if (!tracing("remote+")) return;
  Util::debug("remote+", [&] {
    Util::msg("send [%s] '%s' %d bytes\n", Bytearray::to_string(tag),
              firstBytes(out, from, payload), static_cast<long>(payload));
  });
}

void badTag(const Bytearray::t& tag, const Bytearray::t& unit) {
  std::size_t n = std::min(tag.length(), unit.length());
  throw ProtocolError("[safeUnmarshal] expected '" + System_generic::escaped(Bytearray::to_string(tag)) +
                      "' but got '" + System_generic::escaped(Bytearray::sub(unit, 0, n)) + "'");
}

void undecodable(const Bytearray::t& tag, const std::string& why) {
  protocolError("the value of a '" + System_generic::escaped(Bytearray::to_string(tag)) +
                "' unit cannot be read (" + why + ")");
}

void unitTooLong(const Bytearray::t& tag) {
  throw Util::Fatal("Message too long: a '" + System_generic::escaped(Bytearray::to_string(tag)) +
                    "' unit exceeds the " + std::to_string(kMaxUnitLength >> 20) +
                    " MiB a peer accepts");
}

}  // namespace detail

const unitCodec<msgType>& rspUnit() {
  return *st().rsp;
}

namespace detail {

Bytearray::t encodedKind(const msgType& kind) {
  chunks cs;
  rspUnit().write(kind, cs);
  std::size_t n = 0;
  for (const outputChunk& ch : cs) n += ch.len;
  Bytearray::t b = Bytearray::create(n);
  std::size_t at = 0;
  for (const outputChunk& ch : cs) {
    std::memcpy(b.data() + at, ch.buf.data() + ch.ofs, ch.len);
    at += ch.len;
  }
  return b;
}

outputChunk messageHead(int id, const Bytearray::t& kind) {
  Bytearray::t b = Bytearray::create(intSize + kind.length());
  encodeIntInto(b.data(), id);
  std::memcpy(b.data() + intSize, kind.data(), kind.length());
  return {std::move(b), 0, intSize + kind.length()};
}

}  // namespace detail

const std::string& connectionHeader() {
  return st().header;
}

// ---------------------------------------------------------------------------
// Connections.

namespace {

using Action = std::function<Lwt::thread<void>()>;

struct Pending {
  outputKind kind;
  Action action;
  Lwt::thread<void> done;
};

}  // namespace

class Connection {
 public:
  Lwt_unix::descr in, out;
  // Input: bytes inPos .. inLen of inbuf are held.
  std::shared_ptr<std::string> inbuf = std::make_shared<std::string>(bufferSize, '\0');
  std::size_t inPos = 0, inLen = 0;
  // Output: outLen bytes from the start of outbuf.
  Bytearray::t outbuf = Bytearray::create(bufferSize);
  std::size_t outLen = 0;

  // The output queue.
  bool available = true;
  bool canWrite = false;
  bool flowControl = true;
  bool pendingFlush = false;
  std::deque<Pending> writes, urgentWrites, idleWrites;

  MsgIdMap<Lwt::thread<Bytearray::t>> receivers;

  // Streams this side receives, and the abort of the one it sends. A
  // failed stream's abort is sent once; several streams may have failed
  // before their check-backs arrive, since a sender starts the next stream
  // without waiting for the last one's.
  struct StreamError {
    std::exception_ptr e;
    bool abortSent = false;
  };
  int streamAbortedId = 0;
  MsgIdMap<StreamError> streamErrors;

  // The peer is this server's client (else this is a client and the peer
  // its server): what the peer may ask for depends on it.
  bool peerIsClient = false;

  // What the connection holds for its peer: the cost of the answers not yet
  // written, and the requests being processed. The receive loop waits on
  // `drained` while the answers are over their bound.
  std::size_t unsentReplies = 0;
  std::size_t requestsInProgress = 0;
  std::optional<Lwt::thread<void>> drained;

  std::exception_ptr ended;  // set once the connection has ended
  connectionStats counts;
};

connection makeConnection(bool canWrite, Lwt_unix::descr in, Lwt_unix::descr out) {
  auto c = std::make_shared<Connection>();
  c->in = std::move(in);
  c->out = std::move(out);
  c->canWrite = canWrite;
  c->peerIsClient = canWrite;
  return c;
}

bool isClosed(const connection& c) {
  return c->ended != nullptr;
}

namespace {
// A descriptor that cannot be closed is gone all the same; its failure must
// not keep the connection's waiters from hearing why it ended.
void closeDescr(const Lwt_unix::descr& d) {
  try {
    Lwt_unix::close(d);
  } catch (const Failure::SyscallError& e) {
    Util::debug("remote", [&] { Util::msg("Closing a connection: %s\n", std::string(e.what())); });
  }
}
}  // namespace

void close(const connection& c, std::exception_ptr reason) {
  if (c->ended) return;
  if (!reason) reason = std::make_exception_ptr(lostConnection());
  c->ended = reason;
  Util::debug("remote",
              [&] { Util::msg("Connection closed: %s\n", Util::printException(reason)); });
  // Taken out first: waking a waiter runs its continuation, which may look
  // at the connection again.
  auto receivers = std::move(c->receivers);
  c->receivers.clear();
  std::vector<Pending> queued;
  for (auto* q : {&c->urgentWrites, &c->writes, &c->idleWrites}) {
    for (auto& p : *q) queued.push_back(std::move(p));
    q->clear();
  }
  c->streamErrors.clear();
  std::optional<Lwt::thread<void>> drained = std::move(c->drained);
  c->drained.reset();
  // Pending reads and writes on the descriptors fail once they are closed,
  // which ends the receive loop and any running output action.
  closeDescr(c->in);
  if (c->out != c->in) closeDescr(c->out);
  for (auto& [id, w] : receivers) Lwt::wakeup_exn(w, reason);
  for (auto& p : queued) Lwt::wakeup_exn(p.done, reason);
  if (drained) Lwt::wakeup_exn(*drained, reason);
}

void close(const connection& c) {
  close(c, std::make_exception_ptr(lostConnection()));
}

connectionStats stats(const connection& c) {
  connectionStats s = c->counts;
  s.waiters = c->receivers.size();
  s.unsentReplies = c->unsentReplies;
  s.requestsInProgress = c->requestsInProgress;
  s.canWrite = c->canWrite;
  s.flowControl = c->flowControl;
  return s;
}

namespace {

bool isLostConnection(const Failure::Error& e) {
  using K = Failure::ErrorKind;
  if (e.kind == K::Einval || e.kind == K::Epipe || e.kind == K::Econnreset) return true;
  return e.kind == K::Unknown && (e.code == -64 || e.code == -233);
}

// A failure of a read or write: after close(), the reason the connection
// ended; a broken connection, the lost-connection failure.
[[noreturn]] void ioFailed(const connection& c, std::exception_ptr e) {
  if (c->ended) std::rethrow_exception(c->ended);
  try {
    std::rethrow_exception(e);
  } catch (const Failure::SyscallError& se) {
    if (isLostConnection(se.error())) throw lostConnection();
    throw;
  }
}

Lwt::thread<void> fillInputBuffer(connection c) {
  if (c->ended) std::rethrow_exception(c->ended);
  long n = 0;
  try {
    n = co_await Lwt_unix::read(c->in, c->inbuf, 0, bufferSize);
  } catch (...) {
    ioFailed(c, std::current_exception());
  }
  if (c->ended) std::rethrow_exception(c->ended);
  if (n == 0) {
    Util::debug("remote_emit+", [] { Util::msg("grab: EOF\n"); });
    throw lostConnection();
  }
  if (tracing("remote_emit+"))
    Util::debug("remote_emit+", [&] {
      Util::msg("grab: %s\n", System_generic::escaped(std::string_view(*c->inbuf).substr(0, n)));
    });
  st().received += static_cast<double>(n);
  c->inPos = 0;
  c->inLen = static_cast<std::size_t>(n);
}

// Writes the output buffer once; the unwritten rest moves to its start.
Lwt::thread<void> sendOutput(connection c) {
  if (c->ended) std::rethrow_exception(c->ended);
  long n = 0;
  try {
    // In place: nothing touches the buffer until this write is done, since
    // only the one running output action writes.
    n = co_await Lwt_unix::write(c->out, c->outbuf, 0, c->outLen);
  } catch (...) {
    ioFailed(c, std::current_exception());
  }
  if (c->ended) std::rethrow_exception(c->ended);
  std::size_t w = static_cast<std::size_t>(n);
  if (tracing("remote_emit+"))
    Util::debug("remote_emit+", [&] {
      Util::msg("dump: %s\n",
                System_generic::escaped(std::string_view(reinterpret_cast<const char*>(c->outbuf.data()), w)));
    });
  st().emitted += static_cast<double>(w);
  c->counts.writes++;
  c->counts.largestWrite = std::max(c->counts.largestWrite, w);
  std::memmove(c->outbuf.data(), c->outbuf.data() + w, c->outLen - w);
  c->outLen -= w;
}

Lwt::thread<void> flushBuffer(connection c) {
  while (c->outLen > 0) co_await sendOutput(c);
}

// Copies the chunks to the output buffer, writing it out whenever it is full.
Lwt::thread<void> fillBuffer(connection c, chunks cs) {
  for (const outputChunk& ch : cs) {
    std::size_t ofs = ch.ofs, len = ch.len;
    while (len > 0) {
      if (c->outLen == bufferSize) co_await sendOutput(c);
      std::size_t l = std::min(len, bufferSize - c->outLen);
      std::memcpy(c->outbuf.data() + c->outLen, ch.buf.data() + ofs, l);
      c->outLen += l;
      ofs += l;
      len -= l;
    }
  }
}

Lwt::thread<void> fillAndFlush(connection c, chunks cs) {
  co_await fillBuffer(c, std::move(cs));
  co_await flushBuffer(c);
}

void startFlush(const connection& c);

// Picks the next entry: urgent output even without the permission, then
// normal and idle output with it.
std::optional<Pending> popOutputQueues(Connection& c) {
  std::deque<Pending>* q = nullptr;
  if (!c.urgentWrites.empty())
    q = &c.urgentWrites;
  else if (c.canWrite && !c.writes.empty())
    q = &c.writes;
  else if (c.canWrite && !c.idleWrites.empty())
    q = &c.idleWrites;
  if (!q) return std::nullopt;
  Pending p = std::move(q->front());
  q->pop_front();
  return p;
}

// The one running output action of a connection, and the ones it picks
// after it. Only this loop runs output, so actions never interleave.
Lwt::thread<void> drain(connection c, std::optional<Pending> first) {
  std::optional<Pending> p = std::move(first);
  if (!p) p = popOutputQueues(*c);
  while (p) {
    std::exception_ptr failed;
    if (c->ended) {
      failed = c->ended;
    } else {
      try {
        co_await p->action();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    if (failed) {
      Lwt::wakeup_exn(p->done, failed);
      close(c, failed);
      co_return;
    }
    Lwt::wakeup(p->done);
    if (c->ended) co_return;
    p = popOutputQueues(*c);
  }
  c->available = true;
  startFlush(c);
}

// Starts or queues output.
Lwt::thread<void> performOutput(const connection& c, outputKind kind, Action action) {
  if (c->ended) return Lwt::fail<void>(c->ended);
  Pending p{kind, std::move(action), Lwt::thread<void>()};
  Lwt::thread<void> done = p.done;
  if (c->available && (kind == outputKind::Urgent || c->canWrite)) {
    c->available = false;
    (void)drain(c, std::move(p));
  } else {
    switch (kind) {
      case outputKind::Normal:
        c->writes.push_back(std::move(p));
        break;
      case outputKind::Idle:
        c->idleWrites.push_back(std::move(p));
        break;
      case outputKind::Urgent:
        c->urgentWrites.push_back(std::move(p));
        break;
      case outputKind::Flush:
        PV_ASSERT(false);
    }
  }
  return done;
}

Lwt::thread<void> flushAction(connection c) {
  if (c->flowControl) {
    Util::debug("remote+", [] { Util::msg("Sending write token\n"); });
    c->canWrite = false;
    c->counts.tokensSent++;
    chunks tok;
    tok.push_back(encodeInt(0));
    co_await fillBuffer(c, std::move(tok));
  }
  co_await flushBuffer(c);
}

// After one turn of the loop, so that output queued meanwhile joins the
// burst: writes the buffer out and, under flow control, hands the
// permission over.
Lwt::thread<void> maybeFlush(connection c) {
  c->pendingFlush = true;
  co_await Lwt_unix::yield();
  c->pendingFlush = false;
  if (c->ended || !c->available || !c->canWrite) co_return;
  c->available = false;
  Pending p{outputKind::Flush, [c] { return flushAction(c); }, Lwt::thread<void>()};
  (void)drain(c, std::move(p));
}

void startFlush(const connection& c) {
  if (c->pendingFlush || c->ended) return;
  if (c->outLen > 0 || (c->flowControl && c->canWrite)) (void)maybeFlush(c);
}

Lwt::thread<void> drainAfterTurn(connection c) {
  co_await Lwt_unix::yield();
  (void)drain(c, std::nullopt);
}

}  // namespace

Lwt::thread<void> dump(const connection& c, chunks cs) {
  auto shared = std::make_shared<chunks>(std::move(cs));
  return performOutput(c, outputKind::Normal, [c, shared] { return fillBuffer(c, *shared); });
}

Lwt::thread<void> dumpIdle(const connection& c, chunks cs) {
  auto shared = std::make_shared<chunks>(std::move(cs));
  return performOutput(c, outputKind::Idle, [c, shared] { return fillBuffer(c, *shared); });
}

Lwt::thread<void> dumpUrgent(const connection& c, chunks cs) {
  auto shared = std::make_shared<chunks>(std::move(cs));
  return performOutput(c, outputKind::Urgent, [c, shared] { return fillAndFlush(c, *shared); });
}

void allowWrites(const connection& c) {
  if (c->canWrite) {
    // Only around the negotiation: the peer's token crossed its dropping
    // of flow control. Holding the permission already, there is nothing
    // to grant.
    Util::debug("remote+", [] { Util::msg("Ignoring a write token (permission held)\n"); });
    return;
  }
  c->canWrite = true;
  // An output action that is running (an urgent write) picks the next entry
  // itself when it ends; starting a second drain here would interleave the
  // two.
  if (c->available) {
    c->available = false;
    (void)drainAfterTurn(c);
  }
}

void disableFlowControl(const connection& c) {
  c->flowControl = false;
  if (!c->canWrite) allowWrites(c);
}

namespace {
Lwt::thread<void> negociate(connection c) {
  try {
    co_await (*st().negociate)(c, std::monostate{});
  } catch (...) {
    // The connection has ended; its waiters have their failure.
    co_return;
  }
  if (!c->ended) disableFlowControl(c);
}
}  // namespace

void negociateFlowControl(const connection& c) {
  if (st().halfduplex->value) return;
  (void)negociate(c);
}

Lwt::thread<void> grab(connection c, Bytearray::t b, std::size_t ofs, std::size_t n) {
  while (n > 0) {
    if (c->inPos == c->inLen) co_await fillInputBuffer(c);
    std::size_t l = std::min(n, c->inLen - c->inPos);
    std::memcpy(b.data() + ofs, c->inbuf->data() + c->inPos, l);
    c->inPos += l;
    ofs += l;
    n -= l;
  }
}

std::string peekWithoutBlocking(const connection& c) {
  return c->inbuf->substr(c->inPos, c->inLen - c->inPos);
}

namespace {

// A unit's buffer is reserved up to this size when its length arrives, and
// beyond it grows only as its bytes do: a peer that announces a gigabyte and
// sends nothing costs no more than this.
constexpr std::size_t kUnitReserve = std::size_t(1) << 17;

struct Growing {
  unsigned char* p = nullptr;
  std::size_t cap = 0;
  ~Growing() { std::free(p); }
  void reserve(std::size_t n) {
    void* q = std::realloc(p, n);
    if (!q) throw std::bad_alloc();
    p = static_cast<unsigned char*>(q);
    cap = n;
  }
};

Lwt::thread<int> receiveInt(connection c) {
  if (c->inLen - c->inPos >= intSize) {
    int v = decodeInt(reinterpret_cast<const unsigned char*>(c->inbuf->data()) + c->inPos);
    c->inPos += intSize;
    co_return v;
  }
  Bytearray::t b = Bytearray::create(intSize);
  co_await grab(c, b, 0, intSize);
  co_return decodeInt(b, 0);
}

}  // namespace

Lwt::thread<Bytearray::t> receivePacket(connection c) {
  int length = co_await receiveInt(c);
  if (length <= 0) protocolError("a unit of length " + std::to_string(length) + " received");
  std::size_t len = static_cast<std::size_t>(length);
  if (len > kMaxUnitLength)
    protocolError("a unit of " + std::to_string(len) + " bytes received, more than the " +
                  std::to_string(kMaxUnitLength >> 20) + " MiB accepted");
  auto g = std::make_unique<Growing>();
  g->reserve(std::min(len, kUnitReserve));
  std::size_t have = 0;
  while (have < len) {
    if (c->inPos == c->inLen) co_await fillInputBuffer(c);
    std::size_t l = std::min(len - have, c->inLen - c->inPos);
    if (have + l > g->cap) g->reserve(std::min(len, std::max(g->cap * 2, have + l)));
    std::memcpy(g->p + have, c->inbuf->data() + c->inPos, l);
    c->inPos += l;
    have += l;
  }
  if (tracing("remote+"))
    Util::debug("remote+", [&] {
      std::string s(reinterpret_cast<const char*>(g->p), std::min<std::size_t>(len, 10));
      if (len > 10) s += "...";
      Util::msg("receive '%s' %d bytes\n", System_generic::escaped(s), static_cast<long>(len));
    });
  Marshal::Writer::Bytes bytes(std::exchange(g->p, nullptr));
  co_return Bytearray::adopt(std::move(bytes), len);
}

Lwt::thread<void> checkHeader(connection c) {
  const std::string& h = connectionHeader();
  Bytearray::t b = Bytearray::create(1);
  std::string prefix;
  for (char expected : h) {
    co_await grab(c, b, 0, 1);
    prefix += static_cast<char>(b.get(0));
    if (b.get(0) != expected) {
      std::string received = prefix + peekWithoutBlocking(c);
      throw Util::Fatal("Received unexpected header from the server:\n expected \"" + System_generic::escaped(h) +
                        "\" but received \"" + System_generic::escaped(received) + "\", \nwhich differs at \"" +
                        System_generic::escaped(prefix) +
                        "\".\n"
                        "This can happen because you have different versions of Parivo\n"
                        "installed on the client and server machines, or because\n"
                        "your connection is failing and somebody is printing an error\n"
                        "message, or because your remote login shell is printing\n"
                        "something itself before starting Parivo.");
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace detail {

void addServerCmd(const std::string& name, serverSide s, callers who) {
  st().serverCmds.emplace(name, State::Entry<serverSide>{std::move(s), who});
}

void addStreamCmd(const std::string& name, streamHandler h, callers who) {
  st().streamCmds.emplace(name, State::Entry<streamHandler>{std::move(h), who});
}

bool hasServerCmd(const std::string& name) {
  return st().serverCmds.count(name) > 0;
}

Lwt::thread<Bytearray::t> waitForReply(const connection& c, int id) {
  if (c->ended) return Lwt::fail<Bytearray::t>(c->ended);
  Lwt::thread<Bytearray::t> w;
  c->receivers.emplace(id, w);
  return w;
}

void debugSending(int id) {
  Util::debug("remote+", [&] { Util::msg("Sending request (id: %d)\n", static_cast<long>(id)); });
}

void resultUndecodable(const connection& c, std::exception_ptr e) {
  close(c, e);
  std::rethrow_exception(e);
}

Lwt::thread<void> afterReplyTurn() {
  return Lwt_unix::yield();
}

bool streamAborted(const connection& c, int id) {
  return c->streamAbortedId == id;
}

void debugStreamChunk(int id) {
  Util::debug("remote+",
              [&] { Util::msg("Sending stream chunk (id: %d)\n", static_cast<long>(id)); });
}

void debugPingAfterError() {
  Util::debug("remote+", [] { Util::msg("Pinging remote end after streaming error\n"); });
}

Lwt::thread<void> pingLocal(connection c, int id) {
  auto it = c->streamErrors.find(id);
  if (it == c->streamErrors.end()) return Lwt::return_unit();
  std::exception_ptr e = it->second.e;
  c->streamErrors.erase(it);
  return Lwt::fail<void>(e);
}

}  // namespace detail

namespace {

// The command a peer asks for, if the peer may: anything else is a protocol
// error, for an honest peer asks only for what its side needs.
template <typename F>
const F& permitted(const connection& c, const std::map<std::string, State::Entry<F>>& table,
                   const std::string& name) {
  const char* peer = c->peerIsClient ? "client" : "server";
  auto it = table.find(name);
  if (it == table.end())
    protocolError(std::string("the ") + peer + " requested the unknown command \"" +
                  System_generic::escaped(name) + "\"");
  callers who = it->second.who;
  if (who != callers::Both && (who == callers::Client) != c->peerIsClient)
    protocolError(std::string("the ") + peer + " requested the command \"" +
                  System_generic::escaped(name) + "\", which a " +
                  (c->peerIsClient ? "server does not run for its client"
                                   : "client does not run for its server"));
  return it->second.run;
}

chunks replyHead(const Bytearray::t& idBytes, const msgType& kind) {
  chunks m;
  m.push_back({idBytes, 0, intSize});
  if (std::holds_alternative<NormalResult>(kind)) {
    // The kind of nearly every reply, encoded once.
    const Bytearray::t& k = st().normalKind;
    m.push_back({k, 0, k.length()});
  } else {
    rspUnit().write(kind, m);
  }
  return m;
}

// The answers of c have gone below their bound again: the receive loop
// may go on.
void noteReplyWritten(const connection& c, std::size_t cost) {
  c->unsentReplies -= cost;
  if (c->drained && c->unsentReplies <= kMaxUnsentReplies / 2) {
    Lwt::thread<void> w = *c->drained;
    c->drained.reset();
    Lwt::wakeup(w);
  }
}

// Counts a request of c as being processed for as long as it lives.
struct InProgress {
  connection c;
  explicit InProgress(connection conn) : c(std::move(conn)) { c->requestsInProgress++; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() { c->requestsInProgress--; }
};

Lwt::thread<void> processRequest(connection c, Bytearray::t idBytes, std::string name,
                                 Bytearray::t argUnit) {
  InProgress counted(c);
  co_await Lwt_unix::yield();
  if (c->ended) co_return;
  int id = decodeInt(idBytes, 0);
  chunks reply;
  bool fatal = false;
  bool closeAfter = false;
  std::string text;
  try {
    serverSide run = permitted(c, st().serverCmds, name);
    chunks res = co_await run(c, argUnit);
    Util::debug("remote+", [&] { Util::msg("Sending result (id: %d)\n", static_cast<long>(id)); });
    reply = replyHead(idBytes, NormalResult{});
    for (auto& ch : res) reply.push_back(std::move(ch));
  } catch (const Util::Transient& e) {
    Util::debug("remote+", [&] {
      Util::msg("Sending transient exception (id: %d)\n", static_cast<long>(id));
    });
    reply = replyHead(idBytes, TransientExn{e.message()});
  } catch (const ProtocolError& e) {
    // A request this side cannot read: the peer is told why, then the
    // connection ends.
    fatal = true;
    closeAfter = true;
    text = e.message();
  } catch (const Util::Fatal& e) {
    fatal = true;
    text = e.message();
  } catch (const Failure::AssertionFailure& e) {
    // A broken internal check fails this request only, as on the client it
    // fails the one item: the connection and the other requests go on.
    Util::debug("remote+", [&] {
      Util::msg("Sending a broken check as a transient exception (id: %d)\n",
                static_cast<long>(id));
    });
    reply = replyHead(idBytes, TransientExn{e.what()});
  } catch (...) {
    // Anything else is a fault of this side; the peer must not wait for an
    // answer that never comes.
    fatal = true;
    text = Util::printException(std::current_exception());
  }
  if (c->ended) co_return;
  if (fatal) {
    Util::debug("remote+",
                [&] { Util::msg("Sending fatal exception (id: %d)\n", static_cast<long>(id)); });
    reply = replyHead(idBytes, FatalExn{text});
  }
  std::size_t cost = kReplyOverhead;
  for (const outputChunk& ch : reply) cost += ch.len;
  c->unsentReplies += cost;
  try {
    if (closeAfter) {
      co_await dumpUrgent(c, std::move(reply));
      close(c, std::make_exception_ptr(ProtocolError(text)));
    } else {
      co_await dump(c, std::move(reply));
    }
  } catch (...) {
    // The connection ended meanwhile; its waiters have the reason.
  }
  noteReplyWritten(c, cost);
}

void abortStream(const connection& c, int id) {
  Connection::StreamError& err = c->streamErrors[id];
  if (err.abortSent) return;
  err.abortSent = true;
  c->counts.streamAbortsSent++;
  chunks m;
  m.push_back(encodeInt(id));
  rspUnit().write(StreamAbort{}, m);
  auto t = dumpUrgent(c, std::move(m));
  (void)t;
}

void processStream(const connection& c, const Bytearray::t& idBytes, const std::string& name,
                   const Bytearray::t& unit) {
  int id = decodeInt(idBytes, 0);
  if (c->streamErrors.count(id)) {
    abortStream(c, id);
    return;
  }
  // A stream the peer may not send ends the connection, as a request would.
  const streamHandler& handler = permitted(c, st().streamCmds, name);
  try {
    handler(c, unit);
  } catch (const ProtocolError&) {
    throw;  // a damaged chunk ends the connection
  } catch (...) {
    c->streamErrors[id].e = std::current_exception();
    abortStream(c, id);
  }
}

Lwt::thread<Bytearray::t> takeReceiver(const connection& c, int id) {
  auto it = c->receivers.find(id);
  if (it == c->receivers.end())
    protocolError("a reply to message " + std::to_string(id) + ", which nothing waits for");
  Lwt::thread<Bytearray::t> w = it->second;
  c->receivers.erase(it);
  return w;
}

// Reads nothing more while c holds too much for its peer: the peer must
// take its answers first. Only while this side may write, so that they can
// go; a write token, the only thing that could be waited for, comes from
// the peer.
Lwt::thread<void> waitForUnsentReplies(connection c) {
  while (c->unsentReplies > kMaxUnsentReplies && c->canWrite && !c->ended) {
    c->counts.pausesForUnsentReplies++;
    Util::debug("remote+", [] { Util::msg("Waiting for the peer to take its answers\n"); });
    if (!c->drained) c->drained.emplace();
    Lwt::thread<void> w = *c->drained;
    co_await w;
  }
}

Lwt::thread<void> receiveLoop(connection c) {
  for (;;) {
    if (c->unsentReplies > kMaxUnsentReplies && c->canWrite) co_await waitForUnsentReplies(c);
    Util::debug("remote+", [] { Util::msg("Waiting for next message\n"); });
    Bytearray::t idBytes = Bytearray::create(intSize);
    co_await grab(c, idBytes, 0, intSize);
    int id = decodeInt(idBytes, 0);
    if (id == 0) {
      Util::debug("remote+", [] { Util::msg("Received the write permission\n"); });
      c->counts.tokensReceived++;
      allowWrites(c);
      continue;
    }
    Util::debug("remote+",
                [&] { Util::msg("Message received (id: %d)\n", static_cast<long>(id)); });
    Bytearray::t kindUnit = co_await receivePacket(c);
    msgType kind = rspUnit().read(kindUnit);
    if (std::holds_alternative<NormalResult>(kind)) {
      Bytearray::t unit = co_await receivePacket(c);
      Lwt::wakeup(takeReceiver(c, id), std::move(unit));
    } else if (std::holds_alternative<StreamAbort>(kind)) {
      c->streamAbortedId = id;
    } else if (auto* t = std::get_if<TransientExn>(&kind)) {
      Util::debug("remote_emit+",
                  [&] { Util::msg("receive: Transient remote error '%s']", t->text); });
      Lwt::wakeup_exn(takeReceiver(c, id), std::make_exception_ptr(Util::Transient(t->text)));
    } else if (auto* f = std::get_if<FatalExn>(&kind)) {
      Util::debug("remote_emit+", [&] { Util::msg("receive: Fatal remote error '%s']", f->text); });
      Lwt::wakeup_exn(takeReceiver(c, id),
                      std::make_exception_ptr(Util::Fatal("Server: " + f->text)));
    } else if (auto* r = std::get_if<Request>(&kind)) {
      Bytearray::t unit = co_await receivePacket(c);
      c->counts.requestsReceived++;
      // Without the write permission the answers cannot go; a peer that
      // keeps asking all the same is not taking turns.
      if (c->unsentReplies > kMaxUnsentReplies && !c->canWrite)
        protocolError("the peer sends requests without letting this side answer them");
      if (c->requestsInProgress >= kMaxRequestsInProgress)
        protocolError("the peer has more than " + std::to_string(kMaxRequestsInProgress) +
                      " requests in progress");
      (void)processRequest(c, idBytes, r->name, std::move(unit));
    } else if (auto* s = std::get_if<Stream>(&kind)) {
      Bytearray::t unit = co_await receivePacket(c);
      c->counts.streamChunksReceived++;
      processStream(c, idBytes, s->name, unit);
    }
    if (c->ended) std::rethrow_exception(c->ended);
  }
}

}  // namespace

Lwt::thread<void> receive(connection c) {
  std::exception_ptr failed;
  try {
    co_await receiveLoop(c);
  } catch (...) {
    failed = std::current_exception();
  }
  close(c, failed);
  std::rethrow_exception(c->ended);
}

// ---------------------------------------------------------------------------
// Host connections.

void recordConnection(const std::string& host, const connection& c) {
  st().connections[host] = c;
}

connection hostConnection(const std::string& host) {
  auto it = st().connections.find(host);
  if (it == st().connections.end()) throw Util::Fatal("Remote.hostConnection");
  // A connection that ended says why (a lost server: "Lost connection with
  // the server"), to every command started after its end too.
  if (isClosed(it->second)) std::rethrow_exception(it->second->ended);
  return it->second;
}

void endShellConnections() noexcept {
  if (!statePtr()) return;
  State& s = st();
  try {
    for (auto& [host, c] : s.connections) close(c);
  } catch (...) {
    // Ending anyway: a shell that does not see its end is waited for below
    // and, if it stays, reaped by the system interface.
  }
  // Closed connections are the shells' cue to end; one that does not end
  // in a while is left to be reaped by the system interface.
  constexpr auto patience = std::chrono::seconds(5);
  constexpr auto step = std::chrono::milliseconds(10);
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (auto& p : s.shells) {
    while (!p->hasExited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(step);
    try {
      if (p->hasExited()) (void)p->wait();
    } catch (...) {
      // Its status is of no interest, only that it is not left behind.
    }
  }
  s.shells.clear();
}

Lwt_util::region& streamRegion() {
  return *st().streamRegion;
}

const Prefs::pref<bool>& stream() {
  return st().stream;
}
const Prefs::pref<bool>& halfduplex() {
  return st().halfduplex;
}

// ---------------------------------------------------------------------------

namespace Thread {

Lwt::thread<void> unwindProtect(std::function<Lwt::thread<void>()> action,
                                std::function<Lwt::thread<void>(std::exception_ptr)> cleanup) {
  std::exception_ptr failed;
  std::string text;
  try {
    co_await Lwt::apply(action);
    co_return;
  } catch (const Util::Transient& e) {
    failed = std::current_exception();
    text = e.message();
  } catch (const Util::Fatal& e) {
    failed = std::current_exception();
    text = e.message();
  }
  Util::debug("remote+",
              [&] { Util::msg("Exception caught by Thread.unwindProtect: %s\n", text); });
  std::exception_ptr cleanupFailed;
  try {
    co_await Lwt::apply(cleanup, failed);
  } catch (...) {
    cleanupFailed = std::current_exception();
  }
  if (cleanupFailed)
    Util::encodeException("Thread.unwindProtect", Util::FailureKind::Fatal, cleanupFailed);
  std::rethrow_exception(failed);
}

}  // namespace Thread

const rootCmdClient<std::string, bool>& detail::commandAvailableCmd() {
  return *st().commandAvailable;
}

Lwt::thread<void> showWarningOnClient(connection c, std::string text) {
  return (*st().showWarning)(std::move(c), std::move(text));
}

Lwt::thread<void> forwardMsgToClient(connection c, Trace::msg m) {
  return (*st().forwardMsg)(std::move(c), std::move(m));
}

// ---------------------------------------------------------------------------
// The roots a server serves to each client.

bool servesRoot(const connection& c, const Fspath::t& root) {
  auto& served = st().served;
  auto it = served.find(std::weak_ptr<Connection>(c));
  return it != served.end() && it->second.count(root.str()) > 0;
}

namespace detail {
void recordServedRoot(const connection& c, const Fspath::t& root) {
  auto& served = st().served;
  // Roots of clients that have gone are theirs no longer.
  std::erase_if(served, [](const auto& e) { return e.first.expired(); });
  served[std::weak_ptr<Connection>(c)].insert(root.str());
}

void serveRootForTesting(const connection& c, const Fspath::t& root) {
  recordServedRoot(c, root);
}

void checkServedRoot(const connection& c, const Fspath::t& root) {
  if (!servesRoot(c, root))
    throw Util::Fatal("The path " + root.str() +
                      " is not a root that this client set up on this server");
}
}  // namespace detail

void init() {
  if (statePtr()) return;
  statePtr() = new State();
  State& s = st();
  s.header = "Parivo " + ProjectInfo::myMajorVersion() + "\n";
  s.rsp = std::make_unique<unitCodec<msgType>>("rsp");
  s.normalKind = detail::encodedKind(NormalResult{});
  s.streamRegion = std::make_unique<Lwt_util::region>(Lwt_util::make_region(1));
  s.stream = Prefs::createBool(
      {.name = "stream",
       .dflt = true,
       .doc = "!use a streaming protocol for transferring file contents",
       .fulldoc = "File contents travel as a one-way stream of chunks, which is faster "
                  "than a request and an answer per chunk. On unless set to false."});
  s.halfduplex = Prefs::createBool(
      {.name = "halfduplex",
       .dflt = false,
       .doc = "!force half-duplex communication with the server",
       .fulldoc = "With this set, the client and the server take turns and never send at "
                  "the same time, which can help over an unreliable network link."});
  s.negociate = registerServerCmd<std::monostate, void>(
      "negociateFlowControl", [](connection c, std::monostate) -> Lwt::thread<void> {
        disableFlowControl(c);
        return Lwt::return_unit();
      });
  s.commandAvailable = registerRootCmd<std::string, bool>(
      "commandAvailable",
      [](Fspath::t, std::string name) { return Lwt::return_(st().serverCmds.count(name) > 0); });
  s.showWarning = registerServerCmd<std::string, void>(
      "showWarningOnClient",
      [](connection, std::string text) -> Lwt::thread<void> {
        Util::warn(text);
        return Lwt::return_unit();
      },
      callers::Server);
  s.forwardMsg = registerServerCmd<Trace::msg, void>(
      "forwardMsgToClient",
      [](connection, Trace::msg m) -> Lwt::thread<void> {
        Trace::displayMessageLocally(m);
        return Lwt::return_unit();
      },
      callers::Server);
}

}  // namespace Remote

// The connection set-up and the server loops of Remote: reaching a server
// through a remote shell or a socket, the greeting, canonizing roots on the
// server, and serving clients on standard input and output or a TCP port.
// They stand on the replica model and the system layer, the protocol core
// above on neither: the receive loop's fuzzer is built by clang from the
// core alone (PARIVO_REMOTE_CORE_ONLY), since clang 14 with this standard
// library refuses the replica model's recursive types, which GCC accepts.
#ifndef PARIVO_REMOTE_CORE_ONLY
#include "case.h"
#include "common.h"
#include "os.h"
#include "system/netdb.h"
#include "system/system.h"
#include "system/system_impl.h"
#include "terminal.h"
#include "xferhint.h"

namespace Remote {

namespace {

struct CanonizedRoot {
  Clroot::clroot root;
  std::string host;
  Fspath::t fspath;
  connection conn;
};

using canonizeArgs = std::pair<std::optional<std::string>, bool>;
using canonizeResult = std::pair<std::string, Fspath::t>;

struct ConnectState {
  Prefs::pref<std::string> sshcmd, rshcmd, sshargs, rshargs, servercmd;
  Prefs::pref<bool> addversionno, killserver;
  // Newest first; one entry per parsed root.
  std::vector<CanonizedRoot> canonizedRoots;
  std::optional<serverCmd<canonizeArgs, canonizeResult>> canonizeOnServer;
};

ConnectState*& connectStatePtr() {
  static ConnectState* s = nullptr;
  return s;
}
ConnectState& cst() {
  ConnectState* s = connectStatePtr();
  PV_ASSERT(s != nullptr);
  return *s;
}

bool isPortNumber(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  return v >= 1 && v <= 65535;
}

std::string joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

const Prefs::pref<std::string>& sshcmd() {
  return cst().sshcmd;
}
const Prefs::pref<std::string>& rshcmd() {
  return cst().rshcmd;
}
const Prefs::pref<std::string>& sshargs() {
  return cst().sshargs;
}
const Prefs::pref<std::string>& rshargs() {
  return cst().rshargs;
}
const Prefs::pref<std::string>& servercmd() {
  return cst().servercmd;
}
const Prefs::pref<bool>& addversionno() {
  return cst().addversionno;
}
const Prefs::pref<bool>& killserver() {
  return cst().killserver;
}

shellCommand shellCommandFor(const std::string& shell, const std::string& host,
                             const std::optional<std::string>& user,
                             const std::optional<std::string>& port) {
  // The root parser refuses these already; a root built some other way
  // must not reach the shell's options either.
  if (host.empty() || host[0] == '-')
    throw Util::Fatal("Illegal host name for a remote shell: " + host);
  if (user && (user->empty() || (*user)[0] == '-'))
    throw Util::Fatal("Illegal user name for a remote shell: " + *user);
  if (port && !isPortNumber(*port)) throw Util::Fatal("Illegal port for a remote shell: " + *port);
  const ConnectState& s = cst();
  std::string remote = s.servercmd->value.empty() ? ProjectInfo::myName() : s.servercmd->value;
  if (s.addversionno->value) remote += "-" + ProjectInfo::myMajorVersion();
  shellCommand c;
  // The program is the setting as a whole: a path with blanks stays one.
  c.program = shell == "ssh" ? s.sshcmd->value : shell == "rsh" ? s.rshcmd->value : shell;
  std::string extra = shell == "ssh" ? s.sshargs->value : shell == "rsh" ? s.rshargs->value : "";
  c.argv.push_back(c.program);
  if (user) {
    c.argv.push_back("-l");
    c.argv.push_back(*user);
  }
  if (port) {
    c.argv.push_back("-p");
    c.argv.push_back(*port);
  }
  c.argv.push_back(host);
  if (shell == "ssh") {
    c.argv.push_back("-e");
    c.argv.push_back("none");
  }
  for (std::string& w : Util::splitIntoWords(extra, ' ')) c.argv.push_back(std::move(w));
  c.argv.push_back(remote);
  c.argv.push_back("-server");
  return c;
}

Lwt::thread<connection> initConnection(Lwt_unix::descr in, Lwt_unix::descr out) {
  connection c = makeConnection(false, std::move(in), std::move(out));
  std::exception_ptr failed;
  try {
    co_await checkHeader(c);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    close(c, failed);
    std::rethrow_exception(failed);
  }
  // Runs by itself; its end reaches everything waiting on the connection.
  (void)receive(c);
  negociateFlowControl(c);
  co_return c;
}

namespace {

// What a remote shell writes on its error output, passed on to ours as it
// comes (a login failure or a warning is read while it matters), and kept
// until the server has greeted: a shell that ends before that (host not
// found, login refused, server program missing) has said why there, and the
// client's own failure would otherwise say only that the connection is lost.
struct ShellErrors {
  std::string said;
  bool keeping = true;
  Lwt::thread<void> ended;
};

// The most of the shell's words kept for the message.
constexpr std::size_t kShellErrorsKept = 4096;

Lwt::thread<void> relayShellErrors(Lwt_unix::descr d, std::shared_ptr<ShellErrors> e) {
  auto buf = std::make_shared<std::string>(4096, '\0');
  try {
    for (;;) {
      long n = co_await Lwt_unix::read(d, buf, 0, buf->size());
      if (n <= 0) break;
      std::string chunk = buf->substr(0, static_cast<std::size_t>(n));
      Util::msg("%s", chunk);
      if (e->keeping) {
        e->said += chunk;
        if (e->said.size() > kShellErrorsKept) e->said.erase(0, e->said.size() - kShellErrorsKept);
      }
    }
  } catch (...) {
    // Only the relay ends: the connection reports its own failures.
  }
  try {
    Lwt_unix::close(d);
  } catch (...) {
  }
}

// The shell's words without the blank lines and spaces around them.
std::string trimmed(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// How long the shell's error output may stay open once its standard output
// has ended: a process it left behind may hold it open for good.
constexpr double kShellErrorsGrace = 2.0;

}  // namespace

Lwt::thread<connection> buildShellConnection(std::string shell, std::string host,
                                             std::optional<std::string> user,
                                             std::optional<std::string> port, std::string rootText,
                                             std::optional<passwordCallback> cb) {
  shellCommand cmd = shellCommandFor(shell, host, user, port);
  auto out = Lwt_unix::pipe_out();
  auto in = Lwt_unix::pipe_in();
  auto err = Lwt_unix::pipe_in();
  Channel::OsFd childIn = out.first, childOut = in.second, childErr = err.second;
  Lwt_unix::descr toChild = out.second, fromChild = in.first, errFromChild = err.first;
  System::putenv("CYGWIN", "binmode");
  Util::debug("remote", [&] {
    Util::msg("Shell connection: %s (%s)\n", cmd.program, joined(cmd.argv, ", "));
  });
  std::exception_ptr failed;
  try {
    Util::convertUnixErrorsToFatal("starting shell connection", [&] {
      // Kept so that the program reaps the shell before it ends.
      if (!cb) {
        st().shells.push_back(
            System::ops().create_process(cmd.program, cmd.argv, childIn, childOut, childErr));
        return;
      }
      // The interface answers the shell's questions where a terminal can be
      // relayed to it; elsewhere the shell asks on the console.
      Terminal::session s =
          Terminal::create_session(cmd.program, cmd.argv, childIn, childOut, childErr);
      if (s.process) st().shells.push_back(std::move(s.process));
      if (s.terminal)
        (void)Terminal::handlePasswordRequests(
            *s.terminal,
            [cb = *cb, rootText](const std::string& prompt) { return cb(rootText, prompt); });
    });
  } catch (...) {
    failed = std::current_exception();
  }
  // The child's ends are the child's alone now.
  Channel::closeHandle(childIn);
  Channel::closeHandle(childOut);
  Channel::closeHandle(childErr);
  if (failed) {
    Lwt_unix::close(toChild);
    Lwt_unix::close(fromChild);
    Lwt_unix::close(errFromChild);
    std::rethrow_exception(failed);
  }
  auto errors = std::make_shared<ShellErrors>();
  errors->ended = relayShellErrors(errFromChild, errors);
  std::exception_ptr lost;
  connection c;
  try {
    c = co_await initConnection(fromChild, toChild);
  } catch (const Util::Fatal& e) {
    if (e.message() != lostConnection().message()) throw;
    lost = std::current_exception();
  }
  if (lost) {
    if (errors->ended.isSleeping()) {
      std::vector<Lwt::thread<void>> either{errors->ended, Lwt_unix::sleep(kShellErrorsGrace)};
      auto first = Lwt::choose(either);
      co_await first;
    }
    std::string said = trimmed(errors->said);
    if (said.empty()) std::rethrow_exception(lost);
    throw Util::Fatal(lostConnection().message() +
                      " before it started; the remote shell wrote on its error output:\n" + said);
  }
  errors->keeping = false;
  errors->said.clear();
  co_return c;
}

Lwt::thread<Lwt_unix::descr> buildSocket(std::string host, std::string port, socketKind kind) {
  auto noAddress = [&]() -> Util::Fatal {
    if (kind == socketKind::Connect)
      return Util::Fatal("Failed to connect to the server on host " + host + ":" + port);
    if (host.empty()) return Util::Fatal("Can't bind socket to port " + port);
    return Util::Fatal("Can't bind socket to port " + port + " on host " + host);
  };
  // A client without a host would reach whatever the system takes for it.
  if (kind == socketKind::Connect && host.empty()) throw noAddress();
  std::vector<System::StreamAddress> addrs;
  try {
    addrs = System::lookupStreamAddresses(host, port, kind == socketKind::Bind);
  } catch (const Failure::IoError& e) {
    if (kind == socketKind::Connect)
      Util::warn("Can't connect to server " + host + ":" + port + ": " + e.message() + "\n");
    else
      Util::warn("Can't bind socket to port " + port + " at address [" + host +
                 "]: " + e.message() + "\n");
  }
  for (const System::StreamAddress& a : addrs) {
    Lwt_unix::SockAddr sa{a.inet6 ? Lwt_unix::SocketDomain::Inet6 : Lwt_unix::SocketDomain::Inet,
                          a.addr, a.port};
    Lwt_unix::descr s;
    std::optional<Failure::Error> err;
    std::string why;
    try {
      s = Lwt_unix::socket(sa.domain, Lwt_unix::SocketType::Stream, 0);
      if (kind == socketKind::Connect) {
        co_await Lwt_unix::connect(s, sa);
      } else {
        Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::ReuseAddr, true);
        Lwt_unix::bind(s, sa);
        Lwt_unix::listen(s, 1);
      }
    } catch (const Failure::SyscallError& e) {
      err = e.error();
      why = Failure::errorMessage(e.error());
    }
    if (!err) co_return s;
    if (s) {
      try {
        Lwt_unix::close(s);
      } catch (const Failure::SystemFailure&) {
      }
    }
    using K = Failure::ErrorKind;
    if (err->kind == K::Einval || err->kind == K::Eprotonosupport || err->kind == K::Eafnosupport)
      continue;
    if (kind == socketKind::Connect)
      Util::warn("Can't connect to server " + host + "[" + a.addr + "]:" + std::to_string(a.port) +
                 ": " + why + "\n");
    else
      Util::warn("Can't bind socket to port " + port + " at address [" + a.addr + "]: " + why +
                 "\n");
  }
  throw noAddress();
}

Lwt::thread<connection> buildSocketConnection(std::string host, std::string port) {
  Lwt_unix::descr s = co_await buildSocket(host, port, socketKind::Connect);
  co_return co_await initConnection(s, s);
}

Lwt::thread<Common::root> canonizeRoot(std::string rootText, Clroot::clroot r,
                                       std::optional<passwordCallback> cb) {
  bool unicode = Case::useUnicode();
  if (const auto* l = std::get_if<Clroot::ConnectLocal>(&r)) {
    System_impl::setUnicodeEncoding(unicode);
    co_return Common::root{Common::LocalHost{}, Fspath::canonize(l->path)};
  }
  std::optional<std::string> path;
  connection c;
  for (const CanonizedRoot& e : cst().canonizedRoots)
    if (e.root == r && !isClosed(e.conn)) c = e.conn;
  if (const auto* s = std::get_if<Clroot::ConnectByShell>(&r)) {
    path = s->path;
    if (!c) c = co_await buildShellConnection(s->shell, s->host, s->user, s->port, rootText, cb);
  } else {
    const auto& k = std::get<Clroot::ConnectBySocket>(r);
    path = k.path;
    if (!c) c = co_await buildSocketConnection(k.host, k.port);
  }
  canonizeResult got = co_await (*cst().canonizeOnServer)(c, {path, unicode});
  auto& roots = cst().canonizedRoots;
  std::erase_if(roots, [&](const CanonizedRoot& e) { return e.root == r; });
  roots.insert(roots.begin(), CanonizedRoot{r, got.first, got.second, c});
  recordConnection(got.first, c);
  co_return Common::root{Common::RemoteHost{got.first}, got.second};
}

void forgetConnections() {
  cst().canonizedRoots.clear();
}

// ---------------------------------------------------------------------------
// Server loops.

Lwt::thread<void> commandLoop(Lwt_unix::descr in, Lwt_unix::descr out) {
  Trace::setRunningAsServer(true);
  connection c = makeConnection(true, std::move(in), std::move(out));
  const std::string& h = connectionHeader();
  chunks greeting;
  greeting.push_back({Bytearray::of_string(h), 0, h.size()});
  co_await dump(c, std::move(greeting));
  std::weak_ptr<Connection> weak = c;
  // A warning or message of the server returns once the client has shown
  // it; with no client, it is shown here.
  Util::setWarnPrinter([weak](const std::string& text) {
    connection cc = weak.lock();
    if (!cc || isClosed(cc)) return Util::msg("%s", text);
    Lwt_unix::run(showWarningOnClient(cc, text));
  });
  Trace::setMessageForwarder([weak](const Trace::msg& m) {
    connection cc = weak.lock();
    if (!cc || isClosed(cc)) return Trace::displayMessageLocally(m);
    Lwt_unix::run(forwardMsgToClient(cc, m));
  });
  bool lost = false;
  try {
    co_await receive(c);
  } catch (const ProtocolError&) {
    throw;
  } catch (const Util::Fatal& e) {
    if (e.message() != lostConnection().message()) throw;
    lost = true;
  }
  if (lost) {
    Util::debug("remote", [] { Util::msg("Connection closed by the client\n"); });
    // Work in progress may still finish; its replies are dropped.
    for (int i = 0; i < 10; i++) co_await Lwt_unix::yield();
  }
}

void atSessionEnd(std::function<void()> f) {
  st().sessionEnd.push_back(std::move(f));
}

namespace {
// Runs the session-end actions however the session ended.
struct SessionEnd {
  SessionEnd() = default;
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    for (const auto& f : st().sessionEnd) {
      try {
        f();
      } catch (...) {
        // The session is over; the others still run.
      }
    }
  }
};
}  // namespace

void beAServer() {
  std::optional<std::string> home;
  try {
    home = System::getenv("HOME");
  } catch (const Failure::NotFound&) {
  }
  if (home) {
    Util::convertUnixErrorsToFatal("changing working directory",
                                   [&] { System::ops().chdir(*home); });
  } else {
    Util::msg("%s", "Environment variable HOME unbound: executing server in current directory\n");
    Util::setHomeWhenUnbound(Util::convertUnixErrorsToFatal(
        "getting the current directory", [] { return System::ops().getcwd(); }));
  }
  Lwt_unix::descr in = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::In));
  Lwt_unix::descr out = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::Out));
  SessionEnd end;
  Lwt_unix::run(commandLoop(in, out));
}

void waitOnPort(const std::optional<std::string>& host, const std::string& port) {
  // The resolver takes a larger number modulo 65536 and 0 as any free port:
  // the server would listen where nobody was told to connect.
  if (!isPortNumber(port))
    throw Util::Fatal("Illegal port for a socket server: " + System_generic::escaped(port) +
                      " (a port is a number from 1 to 65535)");
  Util::convertUnixErrorsToFatal("waiting on port", [&] {
    // Clients are not authenticated: unless told otherwise, only this
    // machine may connect.
    std::string bindTo = host ? *host : "127.0.0.1";
    Lwt_unix::descr listening = Lwt_unix::run(buildSocket(bindTo, port, socketKind::Bind));
    if (host)
      Util::warn("This server does not authenticate its clients: anyone who can reach port " +
                 port + (host->empty() ? "" : " on " + *host) +
                 " can read and change the files that this server's account can.\n");
    else
      Util::warn(
          "This server does not authenticate its clients: any user of this machine can "
          "connect to port " +
          port + " and read and change the files that this server's account can.\n");
    Util::msg("%s", "server started\n");
    // What each client starts with: the server's own settings.
    std::vector<Prefs::dumpEntry> own = Prefs::dump();
    for (;;) {
      auto accepted = Lwt_unix::run(Lwt_unix::accept(listening));
      Lwt_unix::descr s = accepted.first;
      Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::KeepAlive, true);
      try {
        SessionEnd end;
        Lwt_unix::run(commandLoop(s, s));
      } catch (const ProtocolError&) {
        throw;
      } catch (const Util::Fatal& e) {
        if (e.message() != lostConnection().message()) throw;
      }
      // The connection has closed the socket.
      bool stop = Prefs::read(killserver());
      Prefs::load(own);
      Xferhint::clear();
      if (stop) break;
    }
    try {
      Lwt_unix::close(listening);
    } catch (const Failure::SystemFailure&) {
    }
  });
}

void initConnect() {
  if (connectStatePtr()) return;
  connectStatePtr() = new ConnectState();
  ConnectState& s = cst();
  const std::string& name = ProjectInfo::myName();
  s.sshcmd = Prefs::createString(
      {.name = "sshcmd",
       .dflt = "ssh",
       .doc = "!path to the ssh executable",
       .fulldoc = "This preference names the ssh program that reaches a remote server "
                  "(give a full path if it is not on the search path). The whole value is the "
                  "program's name."});
  s.rshcmd = Prefs::createString(
      {.name = "rshcmd",
       .dflt = "rsh",
       .doc = "*path to the rsh executable",
       .fulldoc = "This preference names the rsh program that reaches a remote server "
                  "(give a full path if it is not on the search path)."});
  s.sshargs = Prefs::createString(
      {.name = "sshargs",
       .dflt = "",
       .doc = "!other arguments (if any) for remote shell command",
       .fulldoc = "The words of this preference are passed to the ssh command as further "
                  "arguments, besides the host name and the remote program."});
  s.rshargs = Prefs::createString(
      {.name = "rshargs",
       .dflt = "",
       .doc = "*other arguments (if any) for remote shell command",
       .fulldoc = "The words of this preference are passed to the rsh command as further "
                  "arguments, besides the host name and the remote program."});
  s.servercmd = Prefs::createString(
      {.name = "servercmd",
       .dflt = "",
       .doc = "!name of " + name + " executable on remote server",
       .fulldoc = "This preference names the program to start on the server, for instance "
                  "with a full path when it is not on the server's search path."});
  s.addversionno = Prefs::createBool(
      {.name = "addversionno",
       .dflt = false,
       .doc = "!add version number to name of " + name + " on server",
       .fulldoc = "With this set, the program started on the server is the program name "
                  "followed by a hyphen and the major version, so that several versions can "
                  "be installed side by side on a server and the client picks its own."});
  s.killserver = Prefs::createBool(
      {.name = "killserver",
       .dflt = false,
       .doc = "!kill server when done (even when using sockets)",
       .fulldoc = "With this set, the server process stops when the synchronization is "
                  "finished. A server started through ssh does so anyway; a socket server "
                  "then serves this one run instead of waiting for further clients."});
  Prefs::alias(s.killserver, "killServer");
  s.canonizeOnServer = registerServerCmd<canonizeArgs, canonizeResult>(
      "canonizeOnServer", [](connection c, canonizeArgs a) -> Lwt::thread<canonizeResult> {
        System_impl::setUnicodeEncoding(a.second);
        Fspath::t f = Fspath::canonize(a.first);
        std::string host = Os::myCanonicalHostName();
        detail::recordServedRoot(c, f);
        return Lwt::return_(canonizeResult{host, f});
      });
}

}  // namespace Remote

#endif  // PARIVO_REMOTE_CORE_ONLY
