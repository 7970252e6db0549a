// parivo-fsmonitor: the file-watcher helper for Linux, on inotify.
//
// The program (Fswatch) starts it with pipes as standard input and output
// and speaks a line protocol to it. Each line is one command; the helper
// answers exactly the commands that take an answer, writes nothing else
// except the change notice "CHANGES hash" after a WAIT, flushes every line,
// and exits when its input closes.
//
// What the helper reports is a list of paths, relative to a replica's root,
// below which something may have changed; the program rescans them. Missing
// a change would make the next synchronization blind to it, so every doubt
// is resolved by reporting more: an overflowed event queue, a directory it
// could not watch or a replica it never watched make it report the whole
// watched path. Extra reports only cost a rescan.
//
// Test hook: with PARIVO_FSMONITOR_TEST_OVERFLOW set and not empty, every
// batch of events is dropped and handled as a queue overflow, so that the
// overflow path can be exercised without filling the kernel's queue.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A command line longer than this is not one the program sends.
constexpr std::size_t kMaxLine = 1 << 20;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool debugging = false;
bool testOverflow = false;
int inotifyFd = -1;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The program is gone; nobody is left to report to.
      std::_Exit(1);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void debug(const std::string& s) {
  if (debugging) writeAll(2, "parivo-fsmonitor: " + s + "\n");
}

[[noreturn]] void die(const std::string& s) {
  writeAll(2, "parivo-fsmonitor: " + s + "\n");
  std::_Exit(2);
}

// One protocol line, written at once.
void send(const std::string& line) {
  debug("<< " + line);
  writeAll(1, line + "\n");
}

// The protocol's quoting: control bytes, the blank, the bytes from 127 up
// and "%<>\^`{|} become %XX.
bool needsQuote(unsigned char c) {
  return c < 33 || c >= 127 || std::strchr("\"%<>\\^`{|}", c) != nullptr;
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needsQuote(c)) {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += ch;
    }
  }
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unquote(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

std::string relJoin(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::string absJoin(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

bool isBelowOrAt(const std::string& p, const std::string& dir) {
  if (dir.empty()) return true;
  return p == dir ||
         (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

// A path a watch descriptor stands for: a directory of a replica, or, for a
// scan of a single file, its parent with only that name of interest.
struct Watch {
  std::string hash;
  std::string dir;  // relative to the root
  std::optional<std::string> onlyName;
  bool operator==(const Watch&) const = default;
};

struct Replica {
  std::string root;
  // The paths scans started at: what "everything" means for this replica.
  std::set<std::string> watchedPaths;
  std::map<std::string, int> dirs;  // watched directory -> descriptor
  std::set<std::string> pending;
  bool waiting = false;
};

// One inode can stand for several paths (overlapping replicas, followed
// links), and inotify gives it one descriptor.
std::map<int, std::vector<Watch>> byWd;
std::map<std::string, Replica> replicas;

struct Scan {
  std::string hash;
  std::string path;
};
std::optional<Scan> scan;

Replica& replica(const std::string& hash) {
  auto it = replicas.find(hash);
  if (it != replicas.end()) return it->second;
  Replica& r = replicas[hash];
  // Asked about a replica this helper never watched: it cannot know what
  // changed, so everything may have.
  r.pending.insert("");
  return r;
}

void report(const std::string& hash, const std::string& path) {
  debug("changed: " + hash + " " + path);
  replicas[hash].pending.insert(path);
}

void reportWhole(const std::string& hash) {
  Replica& r = replicas[hash];
  if (r.watchedPaths.empty()) r.pending.insert("");
  for (const auto& p : r.watchedPaths) r.pending.insert(p);
}

void removeEntry(int wd, const Watch& w) {
  auto it = byWd.find(wd);
  if (it == byWd.end()) return;
  auto& v = it->second;
  for (auto i = v.begin(); i != v.end();)
    if (*i == w)
      i = v.erase(i);
    else
      ++i;
  if (v.empty()) {
    byWd.erase(it);
    ::inotify_rm_watch(inotifyFd, wd);
  }
}

// Forgets the watches of dir and below: their paths no longer name them.
void dropBelow(const std::string& hash, const std::string& dir) {
  Replica& r = replicas[hash];
  auto it = dir.empty() ? r.dirs.begin() : r.dirs.lower_bound(dir);
  while (it != r.dirs.end() && isBelowOrAt(it->first, dir)) {
    removeEntry(it->second, Watch{hash, it->first, std::nullopt});
    it = r.dirs.erase(it);
  }
}

// The errno of the failed inotify_add_watch, or 0.
int addWatch(const std::string& hash, const std::string& dir, std::optional<std::string> onlyName,
             bool onlyDir) {
  Replica& r = replicas[hash];
  std::string target = absJoin(r.root, dir);
  int wd = ::inotify_add_watch(inotifyFd, target.c_str(), kMask | (onlyDir ? IN_ONLYDIR : 0));
  if (wd < 0) {
    int e = errno;
    debug("cannot watch " + target + ": " + std::strerror(e));
    return e;
  }
  Watch w{hash, dir, std::move(onlyName)};
  auto& v = byWd[wd];
  bool known = false;
  for (const auto& x : v) known = known || x == w;
  if (!known) v.push_back(w);
  if (!w.onlyName) {
    auto old = r.dirs.find(dir);
    if (old != r.dirs.end() && old->second != wd) removeEntry(old->second, w);
    r.dirs[dir] = wd;
  }
  return 0;
}

bool vanished(int e) {
  return e == ENOENT || e == ENOTDIR;
}

// Watches a directory that appeared after its parent was watched, and every
// directory below it (they may have been filled before the watch existed:
// the directory itself is reported, so its whole content is rescanned).
void watchTree(const std::string& hash, const std::string& top) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    int e = addWatch(hash, dir, std::nullopt, true);
    if (e != 0) {
      // Gone again: its parent's events tell of that. Any other failure
      // leaves a directory unwatched.
      if (!vanished(e)) reportWhole(hash);
      continue;
    }
    std::string abs = absJoin(replicas[hash].root, dir);
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) continue;
    while (struct dirent* de = ::readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::lstat(absJoin(abs, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir) todo.push_back(relJoin(dir, name));
    }
    ::closedir(d);
  }
}

void forgetDescriptor(int wd) {
  auto it = byWd.find(wd);
  if (it == byWd.end()) return;
  for (const auto& w : it->second) {
    if (w.onlyName) continue;
    auto& dirs = replicas[w.hash].dirs;
    auto d = dirs.find(w.dir);
    if (d != dirs.end() && d->second == wd) dirs.erase(d);
  }
  byWd.erase(it);
}

void handleEvent(const struct inotify_event* e) {
  if (e->mask & IN_Q_OVERFLOW) {
    debug("event queue overflow");
    for (auto& [hash, r] : replicas) reportWhole(hash);
    return;
  }
  auto it = byWd.find(e->wd);
  if (it == byWd.end()) return;
  std::string name = e->len > 0 ? std::string(e->name) : std::string();
  std::vector<Watch> entries = it->second;  // the handling below changes the table
  for (const auto& w : entries) {
    if (w.onlyName && !name.empty() && name != *w.onlyName) continue;
    std::string self = w.onlyName ? relJoin(w.dir, *w.onlyName) : w.dir;
    std::string p = name.empty() ? self : relJoin(w.dir, name);
    report(w.hash, p);
    if (!name.empty() && (e->mask & IN_ISDIR)) {
      if (e->mask & (IN_MOVED_FROM | IN_DELETE)) dropBelow(w.hash, p);
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) watchTree(w.hash, p);
    }
    if (name.empty() && (e->mask & IN_MOVE_SELF) && !w.onlyName) dropBelow(w.hash, w.dir);
  }
  if (e->mask & IN_IGNORED) forgetDescriptor(e->wd);
}

// Handles every event queued so far. The kernel queues an event before the
// call that caused it returns, so after this a reply covers every change
// made before the command was sent.
void drainEvents() {
  alignas(struct inotify_event) static char buf[65536];
  while (true) {
    ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      die(std::string("reading events: ") + std::strerror(errno));
    }
    if (n == 0) return;
    if (testOverflow) {
      struct inotify_event ov {};
      ov.wd = -1;
      ov.mask = IN_Q_OVERFLOW;
      handleEvent(&ov);
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
      handleEvent(e);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

void notifyWaiters() {
  for (auto& [hash, r] : replicas)
    if (r.waiting && !r.pending.empty()) {
      r.waiting = false;
      send("CHANGES " + quote(hash));
    }
}

// The pending paths without those below another pending path: a reported
// path is rescanned with everything under it.
std::vector<std::string> outermost(const std::set<std::string>& s) {
  std::vector<std::string> r;
  for (const auto& p : s) {
    bool covered = s.count("") > 0 && !p.empty();
    for (std::size_t i = p.find('/'); !covered && i != std::string::npos; i = p.find('/', i + 1))
      covered = s.count(p.substr(0, i)) > 0;
    if (!covered) r.push_back(p);
  }
  return r;
}

// A directory or followed link the scan registers: watched under its path.
// One that is gone by now is reported itself; one that cannot be watched
// makes the whole replica suspect.
void registerPath(const std::string& rel, bool onlyDir) {
  int e = addWatch(scan->hash, rel, std::nullopt, onlyDir);
  if (e == 0) return;
  if (vanished(e))
    report(scan->hash, rel);
  else
    reportWhole(scan->hash);
}

void startScan(const std::string& hash, const std::string& root, const std::string& path) {
  Replica& r = replicas[hash];
  r.root = root;
  r.watchedPaths.insert(path);
  scan = Scan{hash, path};
  struct stat st;
  std::string abs = absJoin(root, path);
  if (::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    registerPath(path, true);
    return;
  }
  // A single file, or nothing yet: its parent tells when it changes.
  if (path.empty()) {
    report(hash, path);
    return;
  }
  std::size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (addWatch(hash, parent, name, true) != 0) reportWhole(hash);
}

std::vector<std::string> splitArgs(std::string_view rest) {
  std::vector<std::string> r;
  while (true) {
    std::size_t i = rest.find(' ');
    r.emplace_back(rest.substr(0, i));
    if (i == std::string_view::npos) return r;
    rest.remove_prefix(i + 1);
  }
}

void handleCommand(const std::string& line) {
  debug(">> " + line);
  std::size_t sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  std::vector<std::string> args;
  if (sp != std::string::npos) {
    for (auto& a : splitArgs(std::string_view(line).substr(sp + 1))) {
      auto u = unquote(a);
      if (!u) {
        // Replying would break the protocol for commands without a reply;
        // a program that sends this is not one we speak with.
        die("badly quoted argument in: " + line);
      }
      args.push_back(std::move(*u));
    }
  }
  auto want = [&](std::size_t n) {
    if (args.size() != n) die("wrong number of arguments in: " + line);
  };
  if (cmd == "VERSION") {
    want(1);
    send("VERSION 1");
  } else if (cmd == "DEBUG") {
    want(0);
    debugging = true;
  } else if (cmd == "START") {
    want(3);
    if (args[1].empty() || args[1][0] != '/') {
      send("ERROR " + quote("root is not an absolute path: " + args[1]));
      return;
    }
    drainEvents();
    startScan(args[0], args[1], args[2]);
    send("OK");
  } else if (cmd == "DIR" || cmd == "LINK") {
    want(1);
    if (!scan) {
      send("ERROR " + quote(cmd + " outside a scan"));
      return;
    }
    drainEvents();
    registerPath(relJoin(scan->path, args[0]), cmd == "DIR");
    send("OK");
  } else if (cmd == "DONE") {
    want(0);
    scan.reset();
  } else if (cmd == "RESET") {
    // A full scan of the replica follows and registers its directories
    // again. The watches are kept: dropping one could lose a change if that
    // scan does not happen.
    want(1);
    replicas.try_emplace(args[0]);
  } else if (cmd == "WAIT") {
    want(1);
    drainEvents();
    replica(args[0]).waiting = true;
  } else if (cmd == "CHANGES") {
    want(1);
    drainEvents();
    Replica& r = replica(args[0]);
    std::string reply;
    for (const auto& p : outermost(r.pending)) reply += "RECURSIVE " + quote(p) + "\n";
    reply += "DONE";
    r.pending.clear();
    r.waiting = false;
    send(reply);
  } else {
    die("unknown command: " + line);
  }
  notifyWaiters();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const char* hook = std::getenv("PARIVO_FSMONITOR_TEST_OVERFLOW");
  testOverflow = hook != nullptr && *hook != '\0';
  inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) die(std::string("inotify_init1: ") + std::strerror(errno));

  std::string input;
  char buf[65536];
  while (true) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) {
      drainEvents();
      notifyWaiters();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        die(std::string("reading commands: ") + std::strerror(errno));
      }
      if (n == 0) return 0;  // the program closed the connection
      input.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1)
        handleCommand(input.substr(start, nl - start));
      input.erase(0, start);
      if (input.size() > kMaxLine) die("command line too long");
    }
  }
}
