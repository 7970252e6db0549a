// The event loop's platform half on Windows: overlapped reads and writes
// whose completion routines run on the loop's thread while it waits
// alertably, helper threads for the handles that cannot do overlapped I/O
// (the console, inherited standard handles), and event objects for the
// socket waits.
//
// Safety: nothing that the system calls back (completion routines, the
// Ctrl-C handler) throws or allocates. A request record carries its own
// completion entry, so a completion routine only links it into the queue;
// helper threads hand their results over under a lock and wake the loop's
// thread with an empty procedure call. Every handle made here is
// non-inheritable.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <afunix.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lwt/lwt_native.h"
#include "lwt/win/lwt_native_win.h"
#include "system/win/win_util.h"

namespace Lwt_native {

namespace {

constexpr int kSlots = MAXIMUM_WAIT_OBJECTS;

// Operation kinds and the names their failures carry.
enum class Kind { Read, Write, ReadOverlapped, WriteOverlapped };
const char* nameOf(Kind k) {
  switch (k) {
    case Kind::Read:
      return "read";
    case Kind::Write:
      return "write";
    case Kind::ReadOverlapped:
      return "read(overlapped)";
    case Kind::WriteOverlapped:
      return "write(overlapped)";
  }
  return "";
}

HANDLE toH(Handle h) {
  return WinUtil::handleOf(h);
}

}  // namespace

struct Entry;

struct Helper {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Entry*> q;
  bool exit = false;
};

struct ChannelReader;

struct Descr {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool socket = false;
  bool helperMode = false;
  std::shared_ptr<Channel::In> chan;
  std::shared_ptr<ChannelReader> reader;
  bool closed = false;
  // Requests started and not yet completed, for close.
  int pending = 0;
  std::shared_ptr<Helper> workers[2];
};

namespace {}  // namespace

// An entry of the completion queue. Overlapped requests and helper requests
// both start with one, so the queue needs no memory of its own.
struct Entry {
  Entry* next = nullptr;
  int id = 0;
  Kind kind = Kind::Read;
  DWORD bytes = 0;
  DWORD err = 0;
  DescrPtr d;
  std::exception_ptr exn;
  // Helper reads land here first; the loop's buffer gets them on the loop's
  // thread, and only while the request is live.
  std::vector<char> scratch;
  char* target = nullptr;
  bool helper = false;
};

namespace {

struct OvRequest {
  WSAOVERLAPPED ov;  // first, so the record is found from it
  Entry e;
};

struct Queue {
  Entry* head = nullptr;
  Entry* tail = nullptr;
  void push(Entry* e) noexcept {
    e->next = nullptr;
    if (tail)
      tail->next = e;
    else
      head = e;
    tail = e;
  }
  Entry* pop() noexcept {
    Entry* e = head;
    if (e) {
      head = e->next;
      if (!head) tail = nullptr;
    }
    return e;
  }
  bool empty() const { return head == nullptr; }
};

struct Slot {
  HANDLE event = nullptr;
  DescrPtr d;
};

struct State {
  CompletionCallback cb = nullptr;
  Queue queue;  // the loop's thread only
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  HANDLE idle = nullptr;  // never signalled: waited on when no slot is armed
  DWORD loopThreadId = 0;
  unsigned long pipeCounter = 0;
  std::unordered_map<const Channel::In*, std::shared_ptr<ChannelReader>> readers;
};

State& st() {
  static State* s = new State;
  return *s;
}

// Shared with helper threads and the Ctrl-C handler; never freed, since
// detached helpers may still finish while the process exits.
struct Shared {
  std::mutex m;
  std::vector<Entry*> results;
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

std::atomic<bool> gInterrupted{false};
// Set once checkInterrupt has raised an interruption: the run is ending,
// and every piece of its work must stop, not only the one that checked
// first. Only the checks look at it; waits go on serving the clean-up.
std::atomic<bool> gEnding{false};
// The thread that waits last; what is handed to the loop is put in place
// first and this thread is woken after, so a wait that starts on another
// thread still finds it.
std::atomic<HANDLE> gLoopThread{nullptr};

void CALLBACK wakeOnly(ULONG_PTR) {}

void wakeLoop() noexcept {
  if (HANDLE t = gLoopThread.load()) ::QueueUserAPC(wakeOnly, t, 0);
}

std::atomic<long> gCtrlSeen{0};

BOOL WINAPI onCtrl(DWORD type) {
  gCtrlSeen++;
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // A second Ctrl-C before the loop noticed the first: the program is not
  // waiting in the loop, so it ends as it would have without the handler.
  if (gInterrupted.exchange(true)) return FALSE;
  wakeLoop();
  return TRUE;
}

void checkOpen(const DescrPtr& d, const char* name) {
  if (d->closed) WinUtil::raise(ERROR_INVALID_HANDLE, name, "");
}

// ---- Completion routines: only queue -----------------------------------------

void CALLBACK fileDone(DWORD err, DWORD bytes, LPOVERLAPPED ov) {
  auto* r = reinterpret_cast<OvRequest*>(ov);
  r->e.err = err;
  r->e.bytes = bytes;
  st().queue.push(&r->e);
}

void CALLBACK socketDone(DWORD err, DWORD bytes, LPWSAOVERLAPPED ov, DWORD) {
  fileDone(err, bytes, reinterpret_cast<LPOVERLAPPED>(ov));
}

// ---- Helper threads ----------------------------------------------------------

// Hands a finished request to the loop: put in place first, then the loop's
// thread is woken.
void postResult(Entry* e) {
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.m);
    s.results.push_back(e);
  }
  wakeLoop();
}

void helperBody(std::shared_ptr<Helper> h, HANDLE handle) {
  for (;;) {
    Entry* e;
    {
      std::unique_lock<std::mutex> lk(h->m);
      h->cv.wait(lk, [&] { return h->exit || !h->q.empty(); });
      if (h->q.empty()) return;
      e = h->q.front();
      h->q.pop_front();
    }
    DWORD n = 0;
    if (e->kind == Kind::Read) {
      if (::ReadFile(handle, e->scratch.data(), static_cast<DWORD>(e->scratch.size()), &n, nullptr))
        e->bytes = n;
      else
        e->err = ::GetLastError();
    } else {
      if (::WriteFile(handle, e->scratch.data(), static_cast<DWORD>(e->scratch.size()), &n,
                      nullptr))
        e->bytes = n;
      else
        e->err = ::GetLastError();
    }
    postResult(e);
  }
}

void startHelperOp(const DescrPtr& d, Kind kind, char* buf, std::size_t len, int id) {
  int dir = kind == Kind::Read ? 0 : 1;
  auto e = std::make_unique<Entry>();
  e->id = id;
  e->kind = kind;
  e->d = d;
  e->helper = true;
  e->target = buf;
  if (kind == Kind::Read)
    e->scratch.resize(len);
  else
    e->scratch.assign(buf, buf + len);
  auto& w = d->workers[dir];
  if (!w) {
    auto h = std::make_shared<Helper>();
    try {
      std::thread(helperBody, h, d->h).detach();
    } catch (const std::system_error&) {
      WinUtil::raise(ERROR_NOT_ENOUGH_MEMORY, "createHelperThread", "");
    }
    w = h;
  }
  {
    std::lock_guard<std::mutex> lk(w->m);
    w->q.push_back(e.release());
  }
  d->pending++;
  w->cv.notify_one();
}

}  // namespace

// The one reader of a channel. A read runs on a helper thread that owns the
// channel meanwhile; a read abandoned by close keeps what it obtains for the
// channel's next read, so that nothing is lost between two event-loop
// descriptors on the same channel.
struct ChannelReader {
  std::mutex m;
  std::weak_ptr<Channel::In> chan;
  // Guarded by m.
  bool inFlight = false;
  Entry* current = nullptr;  // the request in flight; null once abandoned
  Entry* next = nullptr;     // waits for the read in flight
  std::string carry;         // obtained for nobody yet, oldest first
  bool carryEnd = false;
  std::exception_ptr carryExn;

  bool hasCarry() const { return !carry.empty() || carryEnd || carryExn; }
  // Serves a request from what was kept; lock held.
  void serveFromCarry(Entry* e) {
    if (!carry.empty()) {
      std::size_t n = std::min(e->scratch.size(), carry.size());
      std::memcpy(e->scratch.data(), carry.data(), n);
      carry.erase(0, n);
      e->bytes = static_cast<DWORD>(n);
    } else if (carryExn) {
      e->err = ERROR_READ_FAULT;
      e->exn = std::exchange(carryExn, nullptr);
    }
  }
};

namespace {

void channelReadBody(std::shared_ptr<ChannelReader> r, std::shared_ptr<Channel::In> ch, Entry* e) {
  std::vector<char> scratch;
  for (;;) {
    std::size_t len = e->scratch.size();
    scratch.resize(len);
    long count = 0;
    std::exception_ptr exn;
    try {
      count = static_cast<long>(ch->input(scratch.data(), len));
    } catch (...) {
      count = -1;
      exn = std::current_exception();
    }
    Entry* out = nullptr;
    Entry* extra = nullptr;
    bool again = false;
    {
      std::lock_guard<std::mutex> lk(r->m);
      if (r->current == e) {
        if (count > 0)
          std::memcpy(e->scratch.data(), scratch.data(), static_cast<std::size_t>(count));
        if (count >= 0) {
          e->bytes = static_cast<DWORD>(count);
        } else {
          e->err = ERROR_READ_FAULT;
          e->exn = exn;
        }
        out = e;
      } else if (count > 0) {
        r->carry.append(scratch.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        r->carryEnd = true;
      } else {
        r->carryExn = exn;
      }
      r->inFlight = false;
      r->current = nullptr;
      if (r->next) {
        Entry* w = std::exchange(r->next, nullptr);
        if (r->hasCarry()) {
          r->serveFromCarry(w);
          extra = w;
        } else {
          r->inFlight = true;
          r->current = w;
          e = w;
          again = true;
        }
      }
    }
    if (out) postResult(out);
    if (extra) postResult(extra);
    if (!again) break;
  }
}

std::shared_ptr<ChannelReader> readerOf(const std::shared_ptr<Channel::In>& ch) {
  auto& readers = st().readers;
  for (auto it = readers.begin(); it != readers.end();) {
    if (it->second->chan.expired())
      it = readers.erase(it);
    else
      ++it;
  }
  auto& r = readers[ch.get()];
  if (!r) {
    r = std::make_shared<ChannelReader>();
    r->chan = ch;
  }
  return r;
}

void startChannelRead(const DescrPtr& d, char* buf, std::size_t len, int id) {
  ChannelReader& r = *d->reader;
  std::unique_lock<std::mutex> lk(r.m);
  if (r.next) WinUtil::raise(ERROR_BUSY, "read", "");  // a second reader
  auto owned = std::make_unique<Entry>();
  Entry* e = owned.get();
  e->id = id;
  e->kind = Kind::Read;
  e->d = d;
  e->helper = true;
  e->target = buf;
  e->scratch.resize(len);
  d->pending++;
  if (r.hasCarry()) {
    r.serveFromCarry(e);
    lk.unlock();
    owned.release();
    postResult(e);
    return;
  }
  if (r.inFlight) {
    r.next = owned.release();
    return;
  }
  r.inFlight = true;
  r.current = e;
  try {
    std::thread(channelReadBody, d->reader, d->chan, e).detach();
  } catch (const std::system_error&) {
    r.inFlight = false;
    r.current = nullptr;
    d->pending--;
    WinUtil::raise(ERROR_NOT_ENOUGH_MEMORY, "createHelperThread", "");
  }
  owned.release();
}

void collectHelperResults() {
  std::vector<Entry*> rs;
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.m);
    rs.swap(s.results);
  }
  for (Entry* e : rs) st().queue.push(e);
}

// ---- Addresses ----------------------------------------------------------------

int toSockaddr(const SockAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  switch (a.domain) {
    case SocketDomain::Unix: {
      auto* u = reinterpret_cast<sockaddr_un*>(&ss);
      u->sun_family = AF_UNIX;
      if (a.addr.size() >= sizeof u->sun_path)
        throw Failure::InvalidArgument("bad socket address " + a.addr);
      std::memcpy(u->sun_path, a.addr.data(), a.addr.size());
      return static_cast<int>(offsetof(sockaddr_un, sun_path) + a.addr.size() + 1);
    }
    case SocketDomain::Inet: {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<u_short>(a.port));
      if (a.port < 0 || a.port > 65535 || ::inet_pton(AF_INET, a.addr.c_str(), &in->sin_addr) != 1)
        throw Failure::InvalidArgument("bad socket address " + a.addr);
      return sizeof(sockaddr_in);
    }
    case SocketDomain::Inet6: {
      auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(static_cast<u_short>(a.port));
      if (a.port < 0 || a.port > 65535 ||
          ::inet_pton(AF_INET6, a.addr.c_str(), &in->sin6_addr) != 1)
        throw Failure::InvalidArgument("bad socket address " + a.addr);
      return sizeof(sockaddr_in6);
    }
  }
  throw Failure::InvalidArgument("bad socket address");
}

SockAddr fromSockaddr(const sockaddr_storage& ss, int len) {
  SockAddr a;
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    a.domain = SocketDomain::Inet;
    a.addr = text;
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    a.domain = SocketDomain::Inet6;
    a.addr = text;
    a.port = ntohs(in->sin6_port);
  } else {
    const auto* u = reinterpret_cast<const sockaddr_un*>(&ss);
    a.domain = SocketDomain::Unix;
    std::size_t off = offsetof(sockaddr_un, sun_path);
    if (static_cast<std::size_t>(len) > off)
      a.addr.assign(u->sun_path, strnlen(u->sun_path, static_cast<std::size_t>(len) - off));
  }
  return a;
}

SOCKET sockOf(const DescrPtr& d) {
  return reinterpret_cast<SOCKET>(d->h);
}

DescrPtr makeDescr(HANDLE h, bool helperMode, bool socket) {
  auto d = std::make_shared<Descr>();
  d->h = h;
  d->helperMode = helperMode;
  d->socket = socket;
  return d;
}

// Whether a socket is ready now (kind 1: a connection to accept; kind 0:
// the connection attempt has finished).
bool readyNow(SOCKET s, int kind) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (kind == 1) {
    FD_SET(s, &rd);
  } else {
    FD_SET(s, &wr);
    FD_SET(s, &ex);
  }
  timeval zero{0, 0};
  return ::select(0, &rd, &wr, &ex, &zero) > 0;
}

}  // namespace

// ---- Interface ----------------------------------------------------------------

int init(CompletionCallback cb) {
  State& s = st();
  if (s.cb == nullptr) {
    WSADATA wsa;
    int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa);
    if (rc != 0) WinUtil::raise(static_cast<DWORD>(rc), "WSAStartup", "");
    s.idle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.idle == nullptr) WinUtil::raiseLast("CreateEvent", "");
    // Ctrl-C is caught for the program's life: it ends the current or the
    // next wait.
    ::SetConsoleCtrlHandler(onCtrl, TRUE);
  }
  s.cb = cb;
  return kSlots;
}

bool interruptPending() {
  return gInterrupted.load() || gEnding.load();
}

void checkInterrupt() {
  if (gInterrupted.exchange(false)) gEnding = true;
  if (gEnding.load()) throw Failure::Interrupted();
}

int wait(int timeoutMs, int slotsInUse) {
  (void)slotsInUse;  // the armed slots are known here
  State& s = st();
  if (s.loopThreadId != ::GetCurrentThreadId()) {
    HANDLE me = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &me,
                           0, FALSE, DUPLICATE_SAME_ACCESS))
      WinUtil::raiseLast("DuplicateHandle", "");
    // The handle of a thread that waited before stays open: a late wake-up
    // may still be posted to it.
    gLoopThread.store(me);
    s.loopThreadId = ::GetCurrentThreadId();
  }
  if (gInterrupted.exchange(false)) throw Failure::Interrupted();
  collectHelperResults();
  bool shortened = false;
  if (!s.queue.empty() && timeoutMs != 0) {
    timeoutMs = 0;
    shortened = true;
  }
  // A socket wait on a closed descriptor is signalled already.
  int signalled = -1;
  for (int i = 0; i < kSlots; i++)
    if (s.slots[i].event != nullptr && s.slots[i].d->closed) {
      signalled = i;
      break;
    }
  if (signalled >= 0) timeoutMs = 0;

  HANDLE objs[MAXIMUM_WAIT_OBJECTS];
  int slotOf[MAXIMUM_WAIT_OBJECTS];
  DWORD n = 0;
  for (int i = 0; i < kSlots; i++)
    if (s.slots[i].event != nullptr && !s.slots[i].d->closed) {
      slotOf[n] = i;
      objs[n++] = s.slots[i].event;
    }
  bool idle = n == 0;
  if (idle) objs[n++] = s.idle;
  DWORD ms = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  DWORD r = ::WaitForMultipleObjectsEx(n, objs, FALSE, ms, TRUE);
  if (r == WAIT_FAILED) WinUtil::raiseLast("WaitForMultipleObjectsEx", "");
  bool woke = r == WAIT_IO_COMPLETION;
  if (signalled < 0 && !idle && r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n)
    signalled = slotOf[r - WAIT_OBJECT_0];
  collectHelperResults();
  if (gInterrupted.exchange(false)) throw Failure::Interrupted();

  bool had = !s.queue.empty();
  // Hand-over; what was not handed over when the callback fails stays
  // queued for the next wait.
  while (Entry* e = s.queue.pop()) {
    std::unique_ptr<OvRequest> ov;
    std::unique_ptr<Entry> owned;
    if (e->helper)
      owned.reset(e);
    else
      ov.reset(reinterpret_cast<OvRequest*>(reinterpret_cast<char*>(e) - offsetof(OvRequest, e)));
    e->d->pending--;
    Completion c;
    c.id = e->id;
    c.name = nameOf(e->kind);
    // A descriptor closed meanwhile fails what was pending on it.
    DWORD err = e->d->closed && !e->helper ? ERROR_INVALID_HANDLE : e->err;
    bool eofPipe = (e->kind == Kind::Read || e->kind == Kind::ReadOverlapped) &&
                   (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF);
    if (eofPipe) err = 0;
    if (err != 0) {
      c.count = -1;
      c.error = WinUtil::errorOf(err);
      c.exn = e->exn;
    } else {
      c.count = eofPipe ? 0 : static_cast<long>(e->bytes);
      if (e->helper && e->kind == Kind::Read && c.count > 0)
        std::memcpy(e->target, e->scratch.data(), static_cast<std::size_t>(c.count));
    }
    s.cb(c);
  }
  if (signalled >= 0) return signalled;
  if (had || woke || shortened) return -2;
  return -1;
}

void read(const DescrPtr& d, char* buf, std::size_t len, int id) {
  if (d->chan) {
    checkOpen(d, "read");
    startChannelRead(d, buf, len, id);
    return;
  }
  if (d->helperMode) {
    checkOpen(d, "read");
    startHelperOp(d, Kind::Read, buf, len, id);
    return;
  }
  checkOpen(d, "read(overlapped)");
  auto r = std::make_unique<OvRequest>();
  std::memset(&r->ov, 0, sizeof r->ov);
  r->e.id = id;
  r->e.kind = Kind::ReadOverlapped;
  r->e.d = d;
  BOOL ok;
  DWORD err = 0;
  if (d->socket) {
    WSABUF wb{static_cast<ULONG>(len), buf};
    DWORD flags = 0;
    ok = ::WSARecv(sockOf(d), &wb, 1, nullptr, &flags, &r->ov, socketDone) == 0;
    if (!ok) err = static_cast<DWORD>(::WSAGetLastError());
    if (err == WSA_IO_PENDING) ok = TRUE;
  } else {
    ok = ::ReadFileEx(d->h, buf, static_cast<DWORD>(len), reinterpret_cast<LPOVERLAPPED>(&r->ov),
                      fileDone);
    if (!ok) err = ::GetLastError();
    if (err == ERROR_IO_PENDING) ok = TRUE;
  }
  if (!ok) {
    // The writer has gone before the read could start: end of input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      r->e.err = err;
      d->pending++;
      st().queue.push(&r.release()->e);
      return;
    }
    WinUtil::raise(err, "ReadFileEx", "");
  }
  d->pending++;
  r.release();
}

void write(const DescrPtr& d, const char* buf, std::size_t len, int id) {
  if (d->helperMode) {
    checkOpen(d, "write");
    if (d->chan) WinUtil::raise(ERROR_INVALID_HANDLE, "write", "");
    startHelperOp(d, Kind::Write, const_cast<char*>(buf), len, id);
    return;
  }
  checkOpen(d, "write(overlapped)");
  auto r = std::make_unique<OvRequest>();
  std::memset(&r->ov, 0, sizeof r->ov);
  r->e.id = id;
  r->e.kind = Kind::WriteOverlapped;
  r->e.d = d;
  BOOL ok;
  DWORD err = 0;
  if (d->socket) {
    WSABUF wb{static_cast<ULONG>(len), const_cast<char*>(buf)};
    ok = ::WSASend(sockOf(d), &wb, 1, nullptr, 0, &r->ov, socketDone) == 0;
    if (!ok) err = static_cast<DWORD>(::WSAGetLastError());
    if (err == WSA_IO_PENDING) ok = TRUE;
  } else {
    ok = ::WriteFileEx(d->h, buf, static_cast<DWORD>(len), reinterpret_cast<LPOVERLAPPED>(&r->ov),
                       fileDone);
    if (!ok) err = ::GetLastError();
    if (err == ERROR_IO_PENDING) ok = TRUE;
  }
  if (!ok) {
    // The reader has gone: the write fails as it would on completion.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == WSAECONNRESET ||
        err == WSAESHUTDOWN) {
      r->e.err = err;
      d->pending++;
      st().queue.push(&r.release()->e);
      return;
    }
    WinUtil::raise(err, "WriteFileEx", "");
  }
  d->pending++;
  r.release();
}

bool supportsWaitRead() {
  return false;
}

void waitReadable(const DescrPtr& d, int) {
  checkOpen(d, "wait_read");
  WinUtil::raise(ERROR_CALL_NOT_IMPLEMENTED, "wait_read", "");
}

void registerWait(const DescrPtr& d, SocketWait wait, int slot) {
  int kind = wait == SocketWait::Accept ? 1 : 0;
  PV_ASSERT(slot >= 0 && slot < kSlots && d->socket);
  checkOpen(d, kind == 1 ? "accept" : "connect");
  Slot& sl = st().slots[slot];
  PV_ASSERT(sl.event == nullptr);
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ev == nullptr) WinUtil::raiseLast("CreateEvent", "");
  if (::WSAEventSelect(sockOf(d), ev, kind == 1 ? FD_ACCEPT : FD_CONNECT) != 0) {
    DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ::CloseHandle(ev);
    WinUtil::raise(e, "WSAEventSelect", "");
  }
  // An event that happened before the selection may not signal it.
  if (readyNow(sockOf(d), kind)) ::SetEvent(ev);
  sl.event = ev;
  sl.d = d;
}

void checkConnection(const DescrPtr& d, SocketWait wait, int slot) {
  int kind = wait == SocketWait::Accept ? 1 : 0;
  PV_ASSERT(slot >= 0 && slot < kSlots);
  Slot& sl = st().slots[slot];
  HANDLE ev = sl.event;
  sl.event = nullptr;
  sl.d.reset();
  if (d->closed) {
    if (ev != nullptr) ::CloseHandle(ev);
    WinUtil::raise(ERROR_INVALID_HANDLE, "check_connection", "");
  }
  WSANETWORKEVENTS ne{};
  if (::WSAEnumNetworkEvents(sockOf(d), ev, &ne) != 0) {
    DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ::CloseHandle(ev);
    WinUtil::raise(e, "WSAEnumNetworkEvents", "");
  }
  if (::WSAEventSelect(sockOf(d), nullptr, 0) != 0) {
    DWORD e = static_cast<DWORD>(::WSAGetLastError());
    ::CloseHandle(ev);
    WinUtil::raise(e, "WSAEventSelect", "");
  }
  if (!::CloseHandle(ev)) WinUtil::raiseLast("CloseHandle", "");
  int code = 0;
  if (kind == 1 && (ne.lNetworkEvents & FD_ACCEPT)) code = ne.iErrorCode[FD_ACCEPT_BIT];
  if (kind == 0 && (ne.lNetworkEvents & FD_CONNECT)) code = ne.iErrorCode[FD_CONNECT_BIT];
  if (kind == 0 && code == 0 && !(ne.lNetworkEvents & FD_CONNECT)) {
    // Signalled by the check at arming: the attempt's own result.
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sockOf(d), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0)
      code = err;
  }
  if (code != 0) WinUtil::raise(static_cast<DWORD>(code), "check_connection", "");
}

namespace {

// The program's pipes are named pipes, so that the loop's end can do
// overlapped I/O. overlappedRead: which end is the loop's.
std::pair<HANDLE, HANDLE> makePipe(bool overlappedRead) {
  State& s = st();
  wchar_t name[80];
  std::swprintf(name, 80, L"\\\\.\\Pipe\\ParivoAnonPipe.%08lx.%08lx",
                static_cast<unsigned long>(::GetCurrentProcessId()), s.pipeCounter);
  s.pipeCounter++;
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  HANDLE r =
      ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | (overlappedRead ? FILE_FLAG_OVERLAPPED : 0),
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 16384, 16384, 0, &sa);
  if (r == INVALID_HANDLE_VALUE) WinUtil::raiseLast("CreateNamedPipe", "");
  HANDLE w =
      ::CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | (overlappedRead ? 0 : FILE_FLAG_OVERLAPPED), nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    ::CloseHandle(r);
    WinUtil::raise(e, "CreateFile", "");
  }
  return {r, w};
}

}  // namespace

std::pair<DescrPtr, Handle> pipeIn() {
  auto [r, w] = makePipe(true);
  return {makeDescr(r, false, false), WinUtil::osFd(w)};
}

std::pair<Handle, DescrPtr> pipeOut() {
  auto [r, w] = makePipe(false);
  return {WinUtil::osFd(r), makeDescr(w, false, false)};
}

DescrPtr socket(SocketDomain d, SocketType t, int protocol) {
  if (d == SocketDomain::Inet6) WinUtil::raise(WSAEAFNOSUPPORT, "WSASocket", "");
  int af = d == SocketDomain::Unix ? 1 : 2;
  int ty = t == SocketType::Stream ? 1 : t == SocketType::Dgram ? 2 : t == SocketType::Raw ? 3 : 5;
  SOCKET s =
      ::WSASocketW(af, ty, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) WinUtil::raiseLastWsa("WSASocket", "");
  // Non-blocking, so that connect and accept only start.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return makeDescr(reinterpret_cast<HANDLE>(s), false, true);
}

void bind(const DescrPtr& d, const SockAddr& a) {
  checkOpen(d, "bind");
  sockaddr_storage ss;
  int len = toSockaddr(a, ss);
  if (::bind(sockOf(d), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    WinUtil::raiseLastWsa("bind", "");
}

void listen(const DescrPtr& d, int backlog) {
  checkOpen(d, "listen");
  if (::listen(sockOf(d), backlog) != 0) WinUtil::raiseLastWsa("listen", "");
}

void setsockopt(const DescrPtr& d, SocketBoolOption o, bool v) {
  checkOpen(d, "setsockopt");
  int level = SOL_SOCKET, name = 0;
  switch (o) {
    case SocketBoolOption::Debug:
      name = SO_DEBUG;
      break;
    case SocketBoolOption::Broadcast:
      name = SO_BROADCAST;
      break;
    case SocketBoolOption::ReuseAddr:
      name = SO_REUSEADDR;
      break;
    case SocketBoolOption::KeepAlive:
      name = SO_KEEPALIVE;
      break;
    case SocketBoolOption::DontRoute:
      name = SO_DONTROUTE;
      break;
    case SocketBoolOption::OobInline:
      name = SO_OOBINLINE;
      break;
    case SocketBoolOption::TcpNoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
  }
  BOOL val = v ? TRUE : FALSE;
  if (::setsockopt(sockOf(d), level, name, reinterpret_cast<const char*>(&val), sizeof val) != 0)
    WinUtil::raiseLastWsa("setsockopt", "");
}

bool connectStart(const DescrPtr& d, const SockAddr& a) {
  checkOpen(d, "connect");
  sockaddr_storage ss;
  int len = toSockaddr(a, ss);
  if (::connect(sockOf(d), reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
  int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return false;
  WinUtil::raise(static_cast<DWORD>(e), "connect", "");
}

std::pair<DescrPtr, SockAddr> acceptNow(const DescrPtr& d) {
  checkOpen(d, "accept");
  sockaddr_storage ss;
  int len = sizeof ss;
  SOCKET s = ::accept(sockOf(d), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) WinUtil::raiseLastWsa("accept", "");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return {makeDescr(reinterpret_cast<HANDLE>(s), false, true), fromSockaddr(ss, len)};
}

SockAddr getsockname(const DescrPtr& d) {
  checkOpen(d, "getsockname");
  sockaddr_storage ss;
  int len = sizeof ss;
  if (::getsockname(sockOf(d), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    WinUtil::raiseLastWsa("getsockname", "");
  return fromSockaddr(ss, len);
}

DescrPtr wrapFd(Handle h) {
  return makeDescr(toH(h), true, false);
}

DescrPtr wrapChannel(std::shared_ptr<Channel::In> ch) {
  PV_ASSERT(ch != nullptr);
  auto d = makeDescr(INVALID_HANDLE_VALUE, true, false);
  d->reader = readerOf(ch);
  d->chan = std::move(ch);
  return d;
}

void giveBack(const DescrPtr& d, std::string bytes) {
  PV_ASSERT(d->chan != nullptr);
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lk(d->reader->m);
  d->reader->carry.insert(0, bytes);
}

DescrPtr wrapPollable(Handle h) {
  return makeDescr(toH(h), false, false);
}

Handle handle(const DescrPtr& d) {
  return WinUtil::osFd(d->h);
}

void setCloseOnExec(const DescrPtr& d) {
  checkOpen(d, "set_close_on_exec");
  if (!::SetHandleInformation(d->h, HANDLE_FLAG_INHERIT, 0))
    WinUtil::raiseLast("set_close_on_exec", "");
}

void close(const DescrPtr& d) {
  checkOpen(d, "close");
  State& s = st();
  d->closed = true;
  // A channel's reads fail now; the one under way goes on for the channel's
  // next reader.
  if (d->reader) {
    std::lock_guard<std::mutex> lk(d->reader->m);
    ChannelReader& r = *d->reader;
    for (Entry** slot : {&r.current, &r.next}) {
      Entry* e = *slot;
      if (e != nullptr && e->d == d) {
        *slot = nullptr;
        e->err = ERROR_INVALID_HANDLE;
        e->bytes = 0;
        s.queue.push(e);
      }
    }
  }
  // Helper requests not started yet fail now; one under way is given up
  // (its result is dropped), and the helpers end after it.
  for (auto& w : d->workers) {
    if (!w) continue;
    std::deque<Entry*> left;
    {
      std::lock_guard<std::mutex> lk(w->m);
      left.swap(w->q);
      w->exit = true;
    }
    w->cv.notify_one();
    for (Entry* e : left) {
      e->err = ERROR_INVALID_HANDLE;
      e->bytes = 0;
      s.queue.push(e);
    }
    w.reset();
  }
  DWORD closeErr = 0;
  if (!d->chan && d->h != INVALID_HANDLE_VALUE) {
    if (d->socket) {
      // Pending overlapped operations complete as cancelled.
      if (::closesocket(sockOf(d)) != 0) closeErr = static_cast<DWORD>(::WSAGetLastError());
    } else {
      if (!d->helperMode) ::CancelIo(d->h);
      if (!::CloseHandle(d->h)) closeErr = ::GetLastError();
    }
  }
  if (closeErr != 0) WinUtil::raise(closeErr, "close", "");
}

// Windows has no job-control signals; the console has no stop key.
void catchJobSignal(JobSignal, std::function<void()>) {}
void defaultJobSignal(JobSignal) {}
void raiseJobSignal(JobSignal) {}

void runOnStack(std::size_t stackBytes, const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr e;
  } job{&f, nullptr};
  auto body = [](LPVOID p) -> DWORD {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->f)();
    } catch (...) {
      j->e = std::current_exception();
    }
    return 0;
  };
  // Reserved address space only; pages are committed as the stack grows.
  // Where the system will not reserve that much, a smaller stack still runs
  // all but extreme regions.
  const std::size_t smallest = std::size_t(64) << 20;
  HANDLE th = nullptr;
  for (std::size_t size = stackBytes;; size /= 2) {
    th = ::CreateThread(nullptr, size, body, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (th != nullptr || size / 2 < smallest) break;
  }
  if (th == nullptr) WinUtil::raiseLast("CreateThread", "");
  ::WaitForSingleObject(th, INFINITE);
  ::CloseHandle(th);
  if (job.e) std::rethrow_exception(job.e);
}

}  // namespace Lwt_native

namespace Lwt_native_win {

BOOL WINAPI consoleCtrl(DWORD type) {
  return Lwt_native::onCtrl(type);
}

long ctrlEventsSeen() {
  return Lwt_native::gCtrlSeen.load();
}

}  // namespace Lwt_native_win
