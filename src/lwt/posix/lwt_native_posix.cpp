// The event loop's platform half on Linux: poll(2) over the loop's
// non-blocking descriptors, inherited pipes and sockets and a wake-up pipe,
// with helper threads for what cannot be polled.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lwt/lwt_native.h"
#include "system/posix/posix_util.h"

namespace Lwt_native {

namespace {

constexpr int kSlots = 64;
constexpr const char* kReadName = "read";
constexpr const char* kWriteName = "write";

// One blocking operation handed to a helper thread.
struct Request {
  std::uint64_t serial;
  Direction kind;
  char* buf;
  std::size_t len;
};

// Closes a descriptor number once the last helper that may still be inside
// a system call on it lets go; until then the number stays taken, so a
// newly opened file can never receive a stale helper's read or write.
struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() { ::close(fd); }
};

struct Helper {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Request> q;
  bool exit = false;
  bool busy = false;
  int fd = -1;
  std::shared_ptr<FdCloser> closer;
};

struct Result {
  std::uint64_t serial;
  long count;
  int err;
  std::exception_ptr exn;
};

// Shared with the helper threads; never freed, since detached helpers may
// still finish a request while the process exits.
struct Shared {
  std::mutex m;
  std::vector<Result> results;
  int wakeRead = -1;
  int wakeWrite = -1;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Written by the signal handler, on whatever thread takes the signal.
std::atomic<bool> gInterrupted{false};
// Set once checkInterrupt has raised an interruption: the run is ending,
// and every piece of its work must stop, not only the one that checked
// first. Only the checks look at it; waits go on serving the clean-up.
std::atomic<bool> gEnding{false};
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free flags");

void wake() {
  int fd = gWakeFd.load();
  if (fd >= 0) {
    ssize_t r = ::write(fd, "w", 1);
    (void)r;  // a full pipe already wakes the wait
  }
}

// Ctrl-C, and the requests to end that a user or the system sends (kill,
// a closed terminal): each ends the run the same way, through the program's
// logic, which restores the terminal and releases the archive locks.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onInterrupt(int sig) {
  int saved = errno;
  if (gInterrupted.exchange(true)) {
    // A second request before the program noticed the first: the program
    // is not reaching its checks, so it ends as it would have without the
    // handler.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  wake();
  errno = saved;
}

// Job-control signals caught but not yet served: Stop, Continue.
std::atomic<bool> gJobPending[2] = {false, false};

extern "C" void onJobSignal(int sig) {
  int saved = errno;
  gJobPending[sig == SIGTSTP ? 0 : 1].store(true);
  wake();
  errno = saved;
}

int jobIndex(JobSignal s) {
  return s == JobSignal::Stop ? 0 : 1;
}
int jobSignalNumber(JobSignal s) {
  return s == JobSignal::Stop ? SIGTSTP : SIGCONT;
}
std::function<void()>& jobHandler(int i) {
  static std::function<void()>* fs = new std::function<void()>[2];  // lives as long as the process
  return fs[i];
}

// On the loop's thread: the marked signals' functions, stop before
// continue, so that a stop served here and the continue that ends it are
// taken in the order they happened.
void serveJobSignals() {
  for (int i = 0; i < 2; i++) {
    if (!gJobPending[i].exchange(false)) continue;
    std::function<void()> f = jobHandler(i);  // f may replace the handlers
    if (f) f();
  }
}

}  // namespace

void catchJobSignal(JobSignal s, std::function<void()> f) {
  jobHandler(jobIndex(s)) = std::move(f);
  struct sigaction sa {};
  sa.sa_handler = onJobSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(jobSignalNumber(s), &sa, nullptr);
}

void defaultJobSignal(JobSignal s) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(jobSignalNumber(s), &sa, nullptr);
  gJobPending[jobIndex(s)].store(false);
  jobHandler(jobIndex(s)) = nullptr;
}

void raiseJobSignal(JobSignal s) {
  ::kill(::getpid(), jobSignalNumber(s));
}

struct PollOp {
  int id;
  char* buf;
  std::size_t len;
};

struct ChannelReader;

enum class Mode {
  Own,      // the loop's own, non-blocking
  Shared,   // inherited pipe or socket, polled, its blocking mode untouched
  Helper,   // served by helper threads
  Channel,  // reads from a channel on a helper thread
};

struct Descr {
  int fd = -1;
  Mode mode = Mode::Own;
  bool socket = false;  // Shared: a socket, else a pipe
  std::shared_ptr<Channel::In> chan;
  std::shared_ptr<ChannelReader> reader;
  bool closed = false;
  bool active = false;
  std::deque<PollOp> reads, writes;
  std::deque<int> readies;
  std::shared_ptr<Helper> workers[2];
};

namespace {

struct LiveRequest {
  int id;
  Direction kind;
  DescrPtr d;
};

struct Slot {
  bool armed = false;
  SocketWait kind = SocketWait::Connect;
  DescrPtr d;
};

struct State {
  CompletionCallback cb = nullptr;
  std::vector<Completion> queue;
  std::vector<DescrPtr> active;
  std::vector<Slot> slots = std::vector<Slot>(kSlots);
  std::unordered_map<std::uint64_t, LiveRequest> live;
  std::uint64_t nextSerial = 1;
  // The reader of each channel that has or had an event-loop descriptor;
  // an entry whose channel is gone is stale (its address may be reused).
  std::unordered_map<const Channel::In*, std::shared_ptr<ChannelReader>> readers;
};

State& st() {
  static State* s = new State;
  return *s;
}

void queueDone(int id, long count, const char* name) {
  Completion c;
  c.id = id;
  c.count = count;
  c.name = name;
  st().queue.push_back(std::move(c));
}

void queueFailed(int id, int err, const char* name, std::exception_ptr exn = nullptr) {
  Completion c;
  c.id = id;
  c.count = -1;
  c.error = Failure::fromSystemCode(err);
  c.name = name;
  c.exn = std::move(exn);
  st().queue.push_back(std::move(c));
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) Failure::raiseLastError("fcntl", "");
}

void checkOpen(const DescrPtr& d, const char* name) {
  if (d->closed) Failure::raiseCode(EBADF, name, "");
}

void activate(const DescrPtr& d) {
  if (!d->active) {
    d->active = true;
    st().active.push_back(d);
  }
}

// ---- Helper threads ---------------------------------------------------------

void blockInterrupt();
void postResult(Result res);

void helperBody(std::shared_ptr<Helper> h) {
  blockInterrupt();
  // The blocking call works on a copy: once close has failed the request,
  // the loop hands its buffer to other operations while the call may still
  // be under way.
  std::vector<char> scratch;
  for (;;) {
    Request r;
    {
      std::unique_lock<std::mutex> lk(h->m);
      h->cv.wait(lk, [&] { return h->exit || !h->q.empty(); });
      if (h->exit) return;
      r = h->q.front();
      h->q.pop_front();
      h->busy = true;
      if (r.kind == Direction::Read)
        scratch.resize(r.len);
      else
        scratch.assign(r.buf, r.buf + r.len);
    }
    Result res{r.serial, 0, 0, nullptr};
    for (;;) {
      ssize_t k = r.kind == Direction::Read ? ::read(h->fd, scratch.data(), r.len)
                                            : ::write(h->fd, scratch.data(), r.len);
      if (k >= 0) {
        res.count = static_cast<long>(k);
        break;
      }
      if (errno != EINTR) {
        res.count = -1;
        res.err = errno;
        break;
      }
    }
    std::shared_ptr<FdCloser> closer;
    bool ex;
    {
      std::lock_guard<std::mutex> lk(h->m);
      h->busy = false;
      closer = std::move(h->closer);
      ex = h->exit;
      // Only close sets exit, and it has failed this request already.
      if (!ex && r.kind == Direction::Read && res.count > 0)
        std::memcpy(r.buf, scratch.data(), static_cast<std::size_t>(res.count));
    }
    postResult(std::move(res));
    closer.reset();
    if (ex) return;
  }
}

void blockInterrupt() {
  // Ctrl-C belongs to the loop's threads.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterruptSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void postResult(Result res) {
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.m);
    s.results.push_back(std::move(res));
  }
  wake();
}

void startHelperOp(const DescrPtr& d, Direction kind, char* buf, std::size_t len, int id) {
  State& s = st();
  auto& w = d->workers[kind == Direction::Read ? 0 : 1];
  if (!w) {
    auto h = std::make_shared<Helper>();
    h->fd = d->fd;
    try {
      std::thread(helperBody, h).detach();
    } catch (const std::system_error& e) {
      Failure::raiseCode(e.code().value(), "createHelperThread", "");
    }
    w = h;
  }
  std::uint64_t serial = s.nextSerial++;
  s.live.emplace(serial, LiveRequest{id, kind, d});
  {
    std::lock_guard<std::mutex> lk(w->m);
    w->q.push_back(Request{serial, kind, buf, len});
  }
  w->cv.notify_one();
}

void collectHelperResults() {
  std::vector<Result> rs;
  {
    Shared& sh = shared();
    std::lock_guard<std::mutex> lk(sh.m);
    rs.swap(sh.results);
  }
  State& s = st();
  for (auto& r : rs) {
    auto it = s.live.find(r.serial);
    if (it == s.live.end()) continue;  // failed already by close
    LiveRequest lr = it->second;
    s.live.erase(it);
    const char* name = lr.kind == Direction::Read ? kReadName : kWriteName;
    if (r.count < 0)
      queueFailed(lr.id, r.err, name, r.exn);
    else
      queueDone(lr.id, r.count, name);
  }
}

void drainWake() {
  char buf[256];
  while (::read(shared().wakeRead, buf, sizeof buf) > 0) {
  }
}

// ---- Channel readers ---------------------------------------------------------

// The one reader of a channel. A read runs on a helper thread that owns the
// channel meanwhile; a read abandoned by close keeps what it obtains for the
// channel's next read, so that nothing is lost between two event-loop
// descriptors on the same channel.
}  // namespace

struct ChannelReader {
  std::mutex m;
  std::weak_ptr<Channel::In> chan;  // the channel this reader is for
  // Guarded by m.
  bool inFlight = false;
  std::uint64_t current = 0;  // the request in flight; 0 once abandoned
  char* currentBuf = nullptr;
  struct Waiting {
    std::uint64_t serial;
    char* buf;
    std::size_t len;
  };
  std::optional<Waiting> next;  // waits for the read in flight
  std::string carry;            // obtained for nobody yet, oldest first
  bool carryEnd = false;        // the end of input was seen
  std::exception_ptr carryExn;  // a failure obtained for nobody yet

  bool hasCarry() const { return !carry.empty() || carryEnd || carryExn; }
  // Serves a request from what was kept; lock held.
  Result serveFromCarry(std::uint64_t serial, char* buf, std::size_t len) {
    Result res{serial, 0, 0, nullptr};
    if (!carry.empty()) {
      std::size_t n = std::min(len, carry.size());
      std::memcpy(buf, carry.data(), n);
      carry.erase(0, n);
      res.count = static_cast<long>(n);
    } else if (carryExn) {
      res.count = -1;
      res.err = EIO;
      res.exn = std::exchange(carryExn, nullptr);
    }
    return res;
  }
};

namespace {

void channelReadBody(std::shared_ptr<ChannelReader> r, std::shared_ptr<Channel::In> ch,
                     std::uint64_t serial, std::size_t len) {
  blockInterrupt();
  std::vector<char> scratch;
  for (;;) {
    scratch.resize(len);
    Result res{serial, 0, 0, nullptr};
    try {
      res.count = static_cast<long>(ch->input(scratch.data(), len));
    } catch (...) {
      res.count = -1;
      res.err = EIO;
      res.exn = std::current_exception();
    }
    std::optional<Result> out, extra;
    bool again = false;
    {
      std::lock_guard<std::mutex> lk(r->m);
      if (r->current == serial) {
        if (res.count > 0)
          std::memcpy(r->currentBuf, scratch.data(), static_cast<std::size_t>(res.count));
        out = std::move(res);
      } else if (res.count > 0) {
        r->carry.append(scratch.data(), static_cast<std::size_t>(res.count));
      } else if (res.count == 0) {
        r->carryEnd = true;
      } else {
        r->carryExn = res.exn;
      }
      r->inFlight = false;
      r->current = 0;
      if (r->next) {
        ChannelReader::Waiting w = *r->next;
        r->next.reset();
        if (r->hasCarry()) {
          extra = r->serveFromCarry(w.serial, w.buf, w.len);
        } else {
          r->inFlight = true;
          r->current = w.serial;
          r->currentBuf = w.buf;
          serial = w.serial;
          len = w.len;
          again = true;
        }
      }
    }
    if (out) postResult(std::move(*out));
    if (extra) postResult(std::move(*extra));
    if (!again) break;
  }
}

std::shared_ptr<ChannelReader> readerOf(const std::shared_ptr<Channel::In>& ch) {
  auto& readers = st().readers;
  for (auto it = readers.begin(); it != readers.end();) {
    // A reader whose channel is gone has no read in flight either (that
    // read would own the channel).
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
  State& s = st();
  ChannelReader& r = *d->reader;
  std::uint64_t serial = s.nextSerial;
  std::unique_lock<std::mutex> lk(r.m);
  if (r.next) Failure::raiseCode(EBUSY, kReadName, "");  // a second reader
  s.nextSerial++;
  s.live.emplace(serial, LiveRequest{id, Direction::Read, d});
  if (r.hasCarry()) {
    Result res = r.serveFromCarry(serial, buf, len);
    lk.unlock();
    postResult(std::move(res));
    return;
  }
  if (r.inFlight) {
    r.next = ChannelReader::Waiting{serial, buf, len};
    return;
  }
  r.inFlight = true;
  r.current = serial;
  r.currentBuf = buf;
  try {
    std::thread(channelReadBody, d->reader, d->chan, serial, len).detach();
  } catch (const std::system_error& e) {
    r.inFlight = false;
    r.current = 0;
    s.live.erase(serial);
    Failure::raiseCode(e.code().value(), "createHelperThread", "");
  }
}

// Forgets the requests of a closed channel descriptor; the read in flight
// goes on for the channel's next reader.
void abandonChannelReads(const DescrPtr& d, const std::vector<std::uint64_t>& serials) {
  ChannelReader& r = *d->reader;
  std::lock_guard<std::mutex> lk(r.m);
  for (auto serial : serials) {
    if (r.current == serial) r.current = 0;
    if (r.next && r.next->serial == serial) r.next.reset();
  }
}

// ---- Inherited pipes and sockets ----------------------------------------------

// Whether preadv2/pwritev2 with RWF_NOWAIT work on pipes here (older
// kernels refuse the flag).
std::atomic<bool> gPipeNoWait{true};

// One read or write on a polled descriptor that does not block, whatever
// the descriptor's mode: errno EAGAIN when it would. once is set when only
// one call per readiness is safe.
ssize_t transfer(const Descr& d, Direction dir, char* buf, std::size_t len, bool& once) {
  once = false;
  if (d.mode == Mode::Own)
    return dir == Direction::Read ? ::read(d.fd, buf, len) : ::write(d.fd, buf, len);
  if (d.socket)
    return dir == Direction::Read ? ::recv(d.fd, buf, len, MSG_DONTWAIT)
                                  : ::send(d.fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (gPipeNoWait.load()) {
    iovec v{buf, len};
    ssize_t n = dir == Direction::Read ? ::preadv2(d.fd, &v, 1, -1, RWF_NOWAIT)
                                       : ::pwritev2(d.fd, &v, 1, -1, RWF_NOWAIT);
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL)) return n;
    gPipeNoWait.store(false);
  }
  // Readiness was seen: a read takes what is there, and a write of at most
  // PIPE_BUF bytes finds room, without blocking.
  once = true;
  return dir == Direction::Read ? ::read(d.fd, buf, len)
                                : ::write(d.fd, buf, std::min<std::size_t>(len, PIPE_BUF));
}

// ---- Addresses --------------------------------------------------------------

socklen_t toSockaddr(const SockAddr& a, sockaddr_storage& ss, const char* fn) {
  std::memset(&ss, 0, sizeof ss);
  switch (a.domain) {
    case SocketDomain::Unix: {
      auto* u = reinterpret_cast<sockaddr_un*>(&ss);
      u->sun_family = AF_UNIX;
      if (a.addr.size() >= sizeof u->sun_path) Failure::raiseCode(ENAMETOOLONG, fn, a.addr);
      std::memcpy(u->sun_path, a.addr.data(), a.addr.size());
      return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + a.addr.size() + 1);
    }
    case SocketDomain::Inet: {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<std::uint16_t>(a.port));
      if (a.port < 0 || a.port > 65535 || ::inet_pton(AF_INET, a.addr.c_str(), &in->sin_addr) != 1)
        throw Failure::InvalidArgument("bad socket address " + a.addr);
      return sizeof(sockaddr_in);
    }
    case SocketDomain::Inet6: {
      auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
      in->sin6_family = AF_INET6;
      in->sin6_port = htons(static_cast<std::uint16_t>(a.port));
      if (a.port < 0 || a.port > 65535 ||
          ::inet_pton(AF_INET6, a.addr.c_str(), &in->sin6_addr) != 1)
        throw Failure::InvalidArgument("bad socket address " + a.addr);
      return sizeof(sockaddr_in6);
    }
  }
  throw Failure::InvalidArgument("bad socket address");
}

SockAddr fromSockaddr(const sockaddr_storage& ss, socklen_t len) {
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
    if (len > off) a.addr.assign(u->sun_path, strnlen(u->sun_path, len - off));
  }
  return a;
}

DescrPtr makeDescr(int fd, Mode mode) {
  auto d = std::make_shared<Descr>();
  d->fd = fd;
  d->mode = mode;
  return d;
}

bool isPolled(const Descr& d) {
  return d.mode == Mode::Own || d.mode == Mode::Shared;
}

}  // namespace

// ---- Interface --------------------------------------------------------------

int init(CompletionCallback cb) {
  State& s = st();
  if (s.cb == nullptr) {
    // A write to a vanished reader fails with EPIPE instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    PosixUtil::Pipe p = PosixUtil::makePipe();
    setNonBlocking(p.read);
    setNonBlocking(p.write);
    shared().wakeRead = p.read;
    shared().wakeWrite = p.write;
    gWakeFd = p.write;
    // Ctrl-C, SIGTERM and SIGHUP are caught for the program's life, so
    // that each always reaches the program's logic, which restores the
    // terminal and releases the locks on its way out; a signal ignored at
    // start-up (SIGINT of a background job, SIGHUP under nohup) stays
    // ignored. Interrupted system calls elsewhere restart; the wait is
    // woken through the pipe.
    for (int sig : kInterruptSignals) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = onInterrupt;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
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
  if (gInterrupted.exchange(false)) throw Failure::Interrupted();
  serveJobSignals();
  collectHelperResults();
  bool shortened = false;
  if (!s.queue.empty() && timeoutMs != 0) {
    timeoutMs = 0;
    shortened = true;
  }
  // A socket wait on a closed descriptor is signalled already.
  int signalled = -1;
  for (int i = 0; i < kSlots; i++)
    if (s.slots[i].armed && s.slots[i].d->closed) {
      signalled = i;
      break;
    }
  if (signalled >= 0) timeoutMs = 0;

  std::vector<pollfd> fds;
  fds.push_back(pollfd{shared().wakeRead, POLLIN, 0});
  std::vector<DescrPtr> polled;
  for (auto& d : s.active) {
    if (d->closed || d->fd < 0) continue;
    short ev = 0;
    if (!d->readies.empty() || (isPolled(*d) && !d->reads.empty())) ev |= POLLIN;
    if (isPolled(*d) && !d->writes.empty()) ev |= POLLOUT;
    if (ev == 0) continue;
    fds.push_back(pollfd{d->fd, ev, 0});
    polled.push_back(d);
  }
  std::size_t slotBase = fds.size();
  std::vector<int> slotOf;
  for (int i = 0; i < kSlots; i++) {
    const Slot& sl = s.slots[i];
    if (!sl.armed || sl.d->closed) continue;
    fds.push_back(
        pollfd{sl.d->fd, static_cast<short>(sl.kind == SocketWait::Accept ? POLLIN : POLLOUT), 0});
    slotOf.push_back(i);
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r < 0 && errno != EINTR) Failure::raiseLastError("poll", "");
  bool woke = false;
  if (r > 0 && fds[0].revents != 0) {
    drainWake();
    woke = true;
  }
  collectHelperResults();
  if (r > 0) {
    for (std::size_t k = 0; k < polled.size(); k++) {
      short re = fds[k + 1].revents;
      if (re == 0) continue;
      Descr& d = *polled[k];
      if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        while (!d.readies.empty()) {
          queueDone(d.readies.front(), 0, "wait_read");
          d.readies.pop_front();
        }
        while (isPolled(d) && !d.reads.empty()) {
          PollOp op = d.reads.front();
          bool once;
          ssize_t n = transfer(d, Direction::Read, op.buf, op.len, once);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          d.reads.pop_front();
          if (n < 0)
            queueFailed(op.id, errno, kReadName);
          else
            queueDone(op.id, static_cast<long>(n), kReadName);
          if (once) break;
        }
      }
      if (re & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) {
        while (isPolled(d) && !d.writes.empty()) {
          PollOp op = d.writes.front();
          bool once;
          ssize_t n = transfer(d, Direction::Write, op.buf, op.len, once);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          d.writes.pop_front();
          if (n < 0)
            queueFailed(op.id, errno, kWriteName);
          else
            queueDone(op.id, static_cast<long>(n), kWriteName);
          if (once) break;
        }
      }
    }
    if (signalled < 0)
      for (std::size_t k = 0; k < slotOf.size(); k++)
        if (fds[slotBase + k].revents != 0) {
          signalled = slotOf[k];
          break;
        }
  }
  // Forget descriptors with nothing left to poll.
  std::vector<DescrPtr> still;
  for (auto& d : s.active) {
    bool busy = !d->closed && (!d->readies.empty() || !d->reads.empty() || !d->writes.empty());
    if (busy)
      still.push_back(d);
    else
      d->active = false;
  }
  s.active.swap(still);
  if (gInterrupted.exchange(false)) throw Failure::Interrupted();
  serveJobSignals();
  bool had = !s.queue.empty();
  std::vector<Completion> q;
  q.swap(s.queue);
  for (std::size_t i = 0; i < q.size(); i++) {
    try {
      s.cb(q[i]);
    } catch (...) {
      // What was not handed over stays queued for the next wait.
      s.queue.insert(s.queue.begin(), q.begin() + static_cast<long>(i) + 1, q.end());
      throw;
    }
  }
  if (signalled >= 0) return signalled;
  if (had || woke || shortened || r < 0) return -2;
  return -1;
}

void read(const DescrPtr& d, char* buf, std::size_t len, int id) {
  checkOpen(d, kReadName);
  if (d->mode == Mode::Channel) {
    startChannelRead(d, buf, len, id);
    return;
  }
  if (d->mode == Mode::Helper) {
    startHelperOp(d, Direction::Read, buf, len, id);
    return;
  }
  d->reads.push_back(PollOp{id, buf, len});
  activate(d);
}

void write(const DescrPtr& d, const char* buf, std::size_t len, int id) {
  checkOpen(d, kWriteName);
  if (d->mode == Mode::Channel) Failure::raiseCode(EBADF, kWriteName, "");
  if (d->mode == Mode::Helper) {
    startHelperOp(d, Direction::Write, const_cast<char*>(buf), len, id);
    return;
  }
  d->writes.push_back(PollOp{id, const_cast<char*>(buf), len});
  activate(d);
}

bool supportsWaitRead() {
  return true;
}

void waitReadable(const DescrPtr& d, int id) {
  checkOpen(d, "wait_read");
  PV_ASSERT(d->fd >= 0);
  d->readies.push_back(id);
  activate(d);
}

void registerWait(const DescrPtr& d, SocketWait kind, int slot) {
  PV_ASSERT(slot >= 0 && slot < kSlots);
  checkOpen(d, kind == SocketWait::Accept ? "accept" : "connect");
  Slot& sl = st().slots[slot];
  sl.armed = true;
  sl.kind = kind;
  sl.d = d;
}

void checkConnection(const DescrPtr& d, SocketWait kind, int slot) {
  PV_ASSERT(slot >= 0 && slot < kSlots);
  Slot& sl = st().slots[slot];
  sl.armed = false;
  sl.d.reset();
  if (d->closed) Failure::raiseCode(EBADF, "check_connection", "");
  if (kind == SocketWait::Connect) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(d->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) Failure::raiseCode(err, "check_connection", "");
  }
}

std::pair<DescrPtr, Handle> pipeIn() {
  PosixUtil::Pipe p = PosixUtil::makePipe();
  try {
    setNonBlocking(p.read);
  } catch (...) {
    ::close(p.read);
    ::close(p.write);
    throw;
  }
  return {makeDescr(p.read, Mode::Own), PosixUtil::osFd(p.write)};
}

std::pair<Handle, DescrPtr> pipeOut() {
  PosixUtil::Pipe p = PosixUtil::makePipe();
  try {
    setNonBlocking(p.write);
  } catch (...) {
    ::close(p.read);
    ::close(p.write);
    throw;
  }
  return {PosixUtil::osFd(p.read), makeDescr(p.write, Mode::Own)};
}

DescrPtr socket(SocketDomain d, SocketType t, int protocol) {
  int dom = d == SocketDomain::Unix ? AF_UNIX : d == SocketDomain::Inet ? AF_INET : AF_INET6;
  int ty = t == SocketType::Stream  ? SOCK_STREAM
           : t == SocketType::Dgram ? SOCK_DGRAM
           : t == SocketType::Raw   ? SOCK_RAW
                                    : SOCK_SEQPACKET;
  int fd = ::socket(dom, ty | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) Failure::raiseLastError("socket", "");
  return makeDescr(fd, Mode::Own);
}

void bind(const DescrPtr& d, const SockAddr& a) {
  checkOpen(d, "bind");
  sockaddr_storage ss;
  socklen_t len = toSockaddr(a, ss, "bind");
  if (::bind(d->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    Failure::raiseLastError("bind", "");
}

void listen(const DescrPtr& d, int backlog) {
  checkOpen(d, "listen");
  if (::listen(d->fd, backlog) != 0) Failure::raiseLastError("listen", "");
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
  int val = v ? 1 : 0;
  if (::setsockopt(d->fd, level, name, &val, sizeof val) != 0)
    Failure::raiseLastError("setsockopt", "");
}

bool connectStart(const DescrPtr& d, const SockAddr& a) {
  checkOpen(d, "connect");
  sockaddr_storage ss;
  socklen_t len = toSockaddr(a, ss, "connect");
  for (;;) {
    if (::connect(d->fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    Failure::raiseLastError("connect", "");
  }
}

std::pair<DescrPtr, SockAddr> acceptNow(const DescrPtr& d) {
  checkOpen(d, "accept");
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd = ::accept4(d->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) Failure::raiseLastError("accept", "");
  return {makeDescr(fd, Mode::Own), fromSockaddr(ss, len)};
}

SockAddr getsockname(const DescrPtr& d) {
  checkOpen(d, "getsockname");
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(d->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    Failure::raiseLastError("getsockname", "");
  return fromSockaddr(ss, len);
}

DescrPtr wrapFd(Handle h) {
  int fd = PosixUtil::fdOf(h);
  struct stat sb {};
  if (::fstat(fd, &sb) == 0 && (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode))) {
    auto d = makeDescr(fd, Mode::Shared);
    d->socket = S_ISSOCK(sb.st_mode);
    return d;
  }
  return makeDescr(fd, Mode::Helper);
}

DescrPtr wrapChannel(std::shared_ptr<Channel::In> ch) {
  PV_ASSERT(ch != nullptr);
  auto d = makeDescr(-1, Mode::Channel);
  d->reader = readerOf(ch);
  d->chan = std::move(ch);
  return d;
}

void giveBack(const DescrPtr& d, std::string bytes) {
  PV_ASSERT(d->mode == Mode::Channel);
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> lk(d->reader->m);
  d->reader->carry.insert(0, bytes);
}

DescrPtr wrapPollable(Handle h) {
  setNonBlocking(PosixUtil::fdOf(h));
  return makeDescr(PosixUtil::fdOf(h), Mode::Own);
}

Handle handle(const DescrPtr& d) {
  return PosixUtil::osFd(d->fd);
}

void setCloseOnExec(const DescrPtr& d) {
  checkOpen(d, "set_close_on_exec");
  int fl = ::fcntl(d->fd, F_GETFD);
  if (fl < 0 || ::fcntl(d->fd, F_SETFD, fl | FD_CLOEXEC) < 0)
    Failure::raiseLastError("set_close_on_exec", "");
}

void close(const DescrPtr& d) {
  checkOpen(d, "close");
  State& s = st();
  d->closed = true;
  // Everything pending on it fails; nothing follows the number to a file
  // opened later under it.
  for (auto& op : d->reads) queueFailed(op.id, EBADF, kReadName);
  for (auto& op : d->writes) queueFailed(op.id, EBADF, kWriteName);
  for (int id : d->readies) queueFailed(id, EBADF, "wait_read");
  d->reads.clear();
  d->writes.clear();
  d->readies.clear();
  std::vector<std::uint64_t> dead;
  for (auto& [serial, lr] : s.live)
    if (lr.d == d) dead.push_back(serial);
  std::sort(dead.begin(), dead.end());
  if (d->mode == Mode::Channel) abandonChannelReads(d, dead);
  for (auto serial : dead) {
    const LiveRequest& lr = s.live.at(serial);
    queueFailed(lr.id, EBADF, lr.kind == Direction::Read ? kReadName : kWriteName);
    s.live.erase(serial);
  }
  bool busy = false;
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& w : d->workers)
    if (w) {
      locks.emplace_back(w->m);
      w->exit = true;
      w->q.clear();
      busy = busy || w->busy;
    }
  int fd = d->fd;
  int closeErr = 0;
  if (fd >= 0 && d->mode != Mode::Channel) {
    if (busy) {
      // A helper is inside a blocking call on the number: park the number
      // on /dev/null until the last such helper lets go of it.
      int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (nul >= 0) {
        ::dup2(nul, fd);
        ::close(nul);
      }
      auto closer = std::make_shared<FdCloser>(fd);
      for (auto& w : d->workers)
        if (w && w->busy) w->closer = closer;
    } else if (::close(fd) != 0 && errno != EINTR) {
      closeErr = errno;
    }
  }
  for (auto& w : d->workers)
    if (w) w->cv.notify_one();
  locks.clear();
  for (auto& w : d->workers) w.reset();
  d->chan.reset();
  d->reader.reset();
  if (!s.queue.empty()) wake();
  if (closeErr != 0) Failure::raiseCode(closeErr, "close", "");
}

void runOnStack(std::size_t stackBytes, const std::function<void()>& f) {
  // The waiting thread takes no interruption: delivered to it, the handler
  // could run after the logic's loop had already served what the signal
  // caused (a remote shell killed by the same Ctrl-C, its connection
  // ended). The new thread starts with the caller's own mask.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int sig : kInterruptSignals) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  struct Restore {
    const sigset_t* mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&before};
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr e;
    const sigset_t* mask;
  } job{&f, nullptr, &before};
  // Reserved address space only: pages are committed as the stack grows
  // into them, and a guard at the low end stops an overflow.
  std::size_t guard = 64 * 1024;
  std::size_t size = (stackBytes + guard + 4095) & ~std::size_t(4095);
  void* mem = MAP_FAILED;
  // Where the system will not reserve that much (strict overcommit, a small
  // address space), a smaller stack still runs all but extreme regions.
  const std::size_t smallest = std::size_t(64) << 20;
  for (;;) {
    mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED || errno != ENOMEM || size / 2 < smallest) break;
    size = (size / 2 + 4095) & ~std::size_t(4095);
  }
  if (mem == MAP_FAILED) Failure::raiseLastError("mmap", "");
  struct Unmap {
    void* mem;
    std::size_t size;
    ~Unmap() { ::munmap(mem, size); }
  } unmap{mem, size};
  ::mprotect(mem, guard, PROT_NONE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstack(&attr, static_cast<char*>(mem) + guard, size - guard);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    Failure::raiseCode(rc, "pthread_attr_setstack", "");
  }
  pthread_t th;
  rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_sigmask(SIG_SETMASK, j->mask, nullptr);
        try {
          (*j->f)();
        } catch (...) {
          j->e = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) Failure::raiseCode(rc, "pthread_create", "");
  pthread_join(th, nullptr);
  if (job.e) std::rethrow_exception(job.e);
}

}  // namespace Lwt_native
