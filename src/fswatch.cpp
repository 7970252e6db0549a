/*
 * Talks to a separate helper program that watches the file system, sending it command lines on its
 * standard input and reading lines from its standard output. Callers send a command and block for
 * its reply, while one background coroutine, reader, takes in the helper's lines, wakes threads
 * waiting for changes and hands replies over one at a time through pending. They share a single
 * State, which init must create first and which holds at most one connection. startScanning does
 * nothing until start has made a connection, and scanDirectory and followLink act only between
 * startScanning and stopScanning. A connection that ends is dropped from the State, so a later
 * start launches a new process.
 */
#include "fswatch.h"

#include <exception>
#include <memory>
#include <variant>

#include "lwt/lwt_unix.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "putil.h"
#include "system/channel.h"
#include "system/system.h"

namespace Fswatch {

namespace {

// Threads waiting for something to happen; signal wakes them all, newest
// first.
class Condition {
 public:
  // A signal is not remembered: a thread must be registered here before the event it waits for can
  // happen, or it misses it.
  Lwt::thread<void> wait() {
    Lwt::thread<void> t;
    waiters_.insert(waiters_.begin(), t);
    return t;
  }
  void signal() {
    // The list is emptied before the first wakeup, because a woken thread may call wait again at
    // once; it then belongs to the next signal, not to this round.
    std::vector<Lwt::thread<void>> ws = std::move(waiters_);
    waiters_.clear();
    for (const auto& t : ws) Lwt::wakeup(t);
  }

 private:
  std::vector<Lwt::thread<void>> waiters_;
};

using Pending = std::variant<std::monostate, std::string, std::exception_ptr>;

// Shared by the State, the reader and whoever is in the middle of an exchange, so it outlives its
// removal from the State. pending is the one-place mailbox between reader and readLine: empty, one
// reply line, or the failure that ended the reader.
struct Connection {
  Lwt_unix::descr output;  // to the helper's standard input
  Lwt_unix::descr input;   // from its standard output
  bool outputClosed = false;
  // Dropped once the connection ends: the child is reaped when it exits.
  std::unique_ptr<System::Process> process;
  Condition activity, responseReady, responseTaken;
  Pending pending;
};

// helper means something only once searched is set; scanPath only while scanning is set.
struct State {
  Prefs::pref<bool> watch;
  bool searched = false;
  std::optional<std::string> helper;
  std::shared_ptr<Connection> current;
  bool scanning = false;
  Path::local scanPath;
};

State* state = nullptr;

State& st() {
  PV_ASSERT(state != nullptr);
  return *state;
}

// For cleanup steps, where a second failure must not replace the one being reported.
template <typename F>
void ignoringFailures(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// Once closed, the helper sees the end of its input and exits. The reader
// goes on to the end of the helper's output, dropping what it reads, so
// that it never waits for a response nobody will take.
void closeConnection(std::shared_ptr<Connection> c) {
  // The parameter is a copy, so callers can pass st().current itself and the connection stays
  // alive after this reset. The comparison keeps the end of an old connection from dropping a
  // newer one.
  if (st().current == c) st().current.reset();
  if (!c->outputClosed) {
    c->outputClosed = true;
    ignoringFailures([&] { Lwt_unix::close(c->output); });
  }
  c->process.reset();
  // The reader may be suspended until its reply is taken; discarding the reply and signalling lets
  // it run on to the end of the input. A stored failure is left in place, so a readLine still
  // waiting on this connection gets it.
  if (std::holds_alternative<std::string>(c->pending)) {
    c->pending = std::monostate{};
    c->responseTaken.signal();
  }
}

std::shared_ptr<Connection> currentConnection() {
  if (!st().current) throw Util::Fatal("File monitoring helper program not running");
  return st().current;
}

// ---- Finding and starting the helper --------------------------------------

bool win32() {
  return Util::osType() == Util::OsType::Win32;
}

std::vector<std::string> candidateDirectories() {
  std::vector<std::string> dirs;
  const std::vector<std::string> argv = System::ops().argv();
  // A program started through PATH has no directory in its name; the PATH
  // search below finds it where the shell did.
  if (!argv.empty()) {
    const std::string& prog = argv[0];
    std::size_t sep = win32() ? prog.find_last_of("/\\") : prog.rfind('/');
    // "/opt/bin/prog" gives "/opt/bin"; for "/prog" the separator is at 0 and the empty prefix is
    // replaced by "/".
    if (sep != std::string::npos) dirs.push_back(sep == 0 ? "/" : prog.substr(0, sep));
  }
  std::string path;
  try {
    path = System::getenv("PATH");
  } catch (const Failure::NotFound&) {
    return dirs;
  }
  // An empty entry would put the helper's name at the top of the file
  // system or in the working directory, where anyone who can write there
  // would choose the program we start.
  for (auto& d : Util::splitIntoWordsByString(path, win32() ? ";" : ":"))
    if (!d.empty()) dirs.push_back(std::move(d));
  return dirs;
}

std::vector<std::string> helperNames() {
  const std::string exe = win32() ? ".exe" : "";
  return {"parivo-fsmonitor-" + Putil::majorVersion() + exe, "parivo-fsmonitor" + exe};
}

// Names are the outer loop: the name with the major version wins in whichever directory it is
// found, even when the plain name exists in an earlier one.
std::optional<std::string> search() {
  const std::vector<std::string> dirs = candidateDirectories();
  const std::string sep = win32() ? "\\" : "/";
  for (const std::string& name : helperNames()) {
    for (const auto& d : dirs) {
      std::string p = d + sep + name;
      if (System::file_exists(p)) return p;
    }
  }
  return std::nullopt;
}

// The names looked for and where, for the message that none was found.
std::string searchedText() {
  std::string names, dirs;
  for (const std::string& n : helperNames()) names += (names.empty() ? "" : " or ") + n;
  for (const std::string& d : candidateDirectories()) dirs += (dirs.empty() ? "" : ", ") + d;
  return names + " in " + (dirs.empty() ? std::string("no directory") : dirs);
}

// The search runs once and its result is kept, also when nothing was found; a helper installed
// later is not noticed until searched is cleared.
const std::optional<std::string>& helperProgram() {
  State& s = st();
  if (!s.searched) {
    s.helper = search();
    s.searched = true;
    Util::debug("fswatch", [&] {
      if (s.helper)
        Util::msg("file monitoring helper program found: %s\n", *s.helper);
      else
        Util::msg("no file monitoring helper program found\n");
    });
  }
  return s.helper;
}

// ---- Lines ------------------------------------------------------------------

Lwt::thread<void> writeAll(Lwt_unix::descr d, std::string s) {
  // A write may accept only part of the line, so the loop resumes at the first unsent byte. The
  // string is taken by value because it must live in the coroutine across each suspension.
  std::size_t off = 0;
  while (off < s.size()) {
    long n = co_await Lwt_unix::write(d, s, off, s.size() - off);
    off += static_cast<std::size_t>(n);
  }
}

// The helper's lines, in order. Unsolicited change notices only wake the
// waiters; any other line waits in pending until readLine takes it, so at
// most one response is ever buffered here.
Lwt::thread<void> reader(std::shared_ptr<Connection> c) {
  // The loop below has no normal exit: end of input, an overlong line and a read error all arrive
  // as exceptions, and this one is what readLine finally throws.
  std::exception_ptr failure;
  try {
    auto chunk = std::make_shared<std::string>(160, '\0');
    std::string buffered;
    while (true) {
      std::size_t nl;
      while ((nl = buffered.find('\n')) == std::string::npos) {
        // Tested before each read, so an unfinished line can grow the buffer by at most one
        // 160-byte chunk beyond kMaxLine.
        if (buffered.size() > kMaxLine)
          throw Util::Fatal(Pprintf::sprintf("Filesystem watcher sent a line longer than %d bytes",
                                             static_cast<long>(kMaxLine)));
        long n = co_await Lwt_unix::read(c->input, chunk, 0, chunk->size());
        if (n == 0) throw Util::Fatal("Filesystem watcher died unexpectively");
        buffered.append(chunk->data(), static_cast<std::size_t>(n));
      }
      std::string line = buffered.substr(0, nl);
      // What follows the newline stays buffered: one read may bring several lines, or the start of
      // the next.
      buffered.erase(0, nl + 1);
      Util::debug("fswatch+", [&] { Util::msg(">> %s\n", line); });
      // Every line counts as activity, replies included, so a thread from wait can wake without a
      // change having been reported.
      c->activity.signal();
      if (c->outputClosed || split_on_space(line).first == "CHANGES") continue;
      c->pending = std::move(line);
      // Registered before responseReady is signalled: the reply could be taken during that signal,
      // and a wait started afterwards would sleep on. Until it is taken, nothing more is read from
      // the helper.
      Lwt::thread<void> taken = c->responseTaken.wait();
      c->responseReady.signal();
      co_await taken;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  closeConnection(c);
  // The input is closed only here, once reading is over; closeConnection leaves it alone because
  // the reader may still be using it.
  ignoringFailures([&] { Lwt_unix::close(c->input); });
  c->activity.signal();
  // Stored before the signal, since readLine goes back to sleep if it wakes and finds pending
  // empty. It also follows closeConnection, so new callers already see no current connection.
  c->pending = failure;
  c->responseReady.signal();
}

// Blocks by running the event loop until the reader has filled pending, so other threads, the
// reader among them, make progress meanwhile. The local pointer keeps the connection readable if
// it is closed during the wait, and the reader's failure is then thrown here.
std::string readLine() {
  std::shared_ptr<Connection> c = currentConnection();
  while (std::holds_alternative<std::monostate>(c->pending)) Lwt_unix::run(c->responseReady.wait());
  if (auto* e = std::get_if<std::exception_ptr>(&c->pending)) std::rethrow_exception(*e);
  // The line is moved out and pending emptied before the signal, because the reader it wakes may
  // store the next reply straight away.
  std::string line = std::move(std::get<std::string>(c->pending));
  c->pending = std::monostate{};
  c->responseTaken.signal();
  return line;
}

// A command without arguments that cannot be sent leaves the helper in an
// unknown state and closes the connection; one with arguments leaves that
// to the caller.
void emitCmd(const std::string& cmd, bool withArgs) {
  std::shared_ptr<Connection> c = currentConnection();
  std::string line = cmd + "\n";
  Util::debug("fswatch+", [&] { Util::msg("<< %s", line); });
  try {
    Util::convertUnixErrorsToFatal("sending command to filesystem watcher",
                                   [&] { Lwt_unix::run(writeAll(c->output, line)); });
  } catch (...) {
    if (!withArgs) closeConnection(c);
    throw;
  }
}

[[noreturn]] void badResponse(const std::string& cmd, const std::string& rest,
                              const std::string& expected) {
  // After an unexpected reply, commands and answers can no longer be matched up, so the connection
  // is given up before the error is raised.
  if (st().current) closeConnection(st().current);
  if (cmd == "ERROR") {
    std::string text = rest;
    // If the text is badly quoted, the assignment does not take place and the raw text is shown
    // instead.
    ignoringFailures([&] { text = unquote(rest); });
    throw Util::Fatal("Filesystem watcher error: " + text +
                      "\nThe watcher can be disabled by setting preference 'watch' to false");
  }
  throw Util::Fatal(
      Pprintf::sprintf("Unexpected response '%s %s' from the filesystem watcher (expected %s)", cmd,
                       rest, expected));
}

void expectOk() {
  auto [cmd, rest] = split_on_space(readLine());
  if (cmd != "OK") badResponse(cmd, rest, "OK");
}

void exchangeVersions() {
  emitCmd("VERSION 1", false);
  if (Trace::enabled("fswatch")) {
    Util::msg("debugging enabled\n");
    // Sent before the version reply is read, and no reply of its own is awaited; the next line
    // must still be the answer to VERSION.
    emitCmd("DEBUG", false);
  }
  auto [cmd, rest] = split_on_space(readLine());
  if (cmd != "VERSION") badResponse(cmd, rest, "VERSION");
}

// Returns false only when no helper was found; a failure to launch one is thrown after our pipe
// ends are closed.
bool startProcess() {
  const std::optional<std::string>& helper = helperProgram();
  if (!helper) return false;
  auto c = std::make_shared<Connection>();
  // The helper's ends are closed here once it has them, or on any failure;
  // ours are close-on-exec, so no other child holds the helper's input open.
  auto [childIn, output] = Lwt_unix::pipe_out();
  Channel::OwnedFd helperIn(childIn);
  c->output = output;
  try {
    auto [input, childOut] = Lwt_unix::pipe_in();
    // Our copy of the helper's output end must be closed as well: while it is open, the reader
    // would see no end of input after the helper exits.
    Channel::OwnedFd helperOut(childOut);
    c->input = input;
    Lwt_unix::set_close_on_exec(c->output);
    Lwt_unix::set_close_on_exec(c->input);
    c->process = Util::convertUnixErrorsToFatal("starting filesystem watcher", [&] {
      return System::ops().create_process(*helper, {*helper}, helperIn.get(), helperOut.get(),
                                          Channel::stdHandle(Channel::StdStream::Err));
    });
  } catch (...) {
    closeConnection(c);
    // The input is still unset if creating the second pipe was what failed. No reader exists yet
    // to close it.
    if (c->input) ignoringFailures([&] { Lwt_unix::close(c->input); });
    throw;
  }
  // Set before the reader starts, since it can run at once: if it failed immediately, its
  // closeConnection would have to find this connection here to remove it.
  st().current = c;
  Lwt::ignore_result(reader(c));
  return true;
}

// With a scan of "a/b", "a/b/c" becomes "c" and "a/b" itself becomes the empty string. "a/bc"
// fails the assertion, because the byte after the prefix is not '/'. An empty scan path leaves
// paths unchanged.
std::string relativeToScan(const Path::local& p) {
  const std::string& b = st().scanPath.str();
  const std::string& s = p.str();
  if (b.empty()) return s;
  if (s == b) return "";
  PV_ASSERT(s.size() > b.size() && s.compare(0, b.size(), b) == 0 && s[b.size()] == '/');
  return s.substr(b.size() + 1);
}

// The helper's paths come from outside: never absolute, never through "..".
Path::t receivedPath(const std::string& rest) {
  std::string s;
  std::optional<std::string> problem;
  try {
    s = unquote(rest);
    problem = Path::foreignProblem(s);
  } catch (const Failure::InvalidArgument&) {
    problem = "badly quoted";
  }
  if (problem) {
    if (st().current) closeConnection(st().current);
    throw Util::Fatal(
        Pprintf::sprintf("Filesystem watcher reported an unusable path '%s' (%s)", rest, *problem));
  }
  return Path::fromWire(std::move(s));
}

}  // namespace

const Prefs::pref<bool>& watchPref() {
  return st().watch;
}

// Spaces, control bytes and bytes from 127 up are escaped too, so a quoted argument can neither
// split a command at a space nor end its line. "a b%" becomes "a%20b%25".
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  auto special = [](unsigned char c) {
    switch (c) {
      case '"':
      case '%':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return true;
      default:
        return c < 33 || c >= 127;
    }
  };
  std::size_t n = 0;
  for (char c : s)
    if (special(static_cast<unsigned char>(c))) n++;
  if (n == 0) return std::string(s);
  std::string r;
  // An escaped byte takes three characters instead of one, hence two more for each.
  r.reserve(s.size() + 2 * n);
  for (char ch : s) {
    // As a plain char, a byte from 128 up may be negative, and the shift below would index before
    // the start of hex.
    auto c = static_cast<unsigned char>(ch);
    if (special(c)) {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += ch;
    }
  }
  return r;
}

// Accepts hex digits in either case, although quote writes capitals. "%41" gives 4 * 16 + 1 = 65,
// the letter 'A'; "a%2" is refused as an invalid argument.
std::string unquote(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw Failure::InvalidArgument("unquote");
  };
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // A '%' too near the end is as malformed as one before a non-digit.
    if (i + 2 >= s.size()) throw Failure::InvalidArgument("unquote");
    int hi = digit(s[i + 1]);
    int lo = digit(s[i + 2]);
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return r;
}

// Only the first space splits; later ones stay in the second part. A line without a space, such as
// "DONE", gives an empty second part.
std::pair<std::string, std::string> split_on_space(std::string_view line) {
  std::size_t i = line.find(' ');
  if (i == std::string_view::npos) return {std::string(line), std::string()};
  return {std::string(line.substr(0, i)), std::string(line.substr(i + 1))};
}

std::optional<std::string> missingHelper() {
  if (helperProgram()) return std::nullopt;
  return searchedText();
}

// False means monitoring is unavailable, by preference or for want of a helper. A running helper
// is reused and told to reset for this hash; a new process gets the version exchange instead,
// without the hash.
bool start(const std::string& hash) {
  if (!Prefs::read(st().watch)) return false;
  if (st().current) {
    emitCmd("RESET " + quote(hash), true);
    return true;
  }
  if (!startProcess()) return false;
  exchangeVersions();
  return true;
}

void startScanning(const std::string& hash, const Fspath::t& root, const Path::local& path) {
  if (!st().current) return;
  emitCmd("START " + quote(hash) + " " + quote(Fspath::toString(root)) + " " + quote(path.str()),
          true);
  expectOk();
  // Set only after the helper has agreed, so that a refused START leaves scanDirectory, followLink
  // and stopScanning without effect.
  st().scanning = true;
  st().scanPath = path;
}

void scanDirectory(const Path::local& path) {
  if (!st().scanning) return;
  emitCmd("DIR " + quote(relativeToScan(path)), true);
  expectOk();
}

void followLink(const Path::local& path) {
  if (!st().scanning) return;
  emitCmd("LINK " + quote(relativeToScan(path)), true);
  expectOk();
}

void stopScanning() {
  if (!st().scanning) return;
  // Cleared first, so the scan is over on our side even if sending DONE throws.
  st().scanning = false;
  emitCmd("DONE", false);
}

Lwt::thread<void> wait(const std::string& hash) {
  std::shared_ptr<Connection> c = currentConnection();
  // Registered before the command goes out: sending runs the event loop, and a notice that arrived
  // in that time would otherwise be lost. The thread also wakes when the connection ends, and it
  // carries no paths; those come from getChanges.
  Lwt::thread<void> w = c->activity.wait();
  emitCmd("WAIT " + quote(hash), true);
  return w;
}

// Collects one path for each RECURSIVE line until DONE. An unusable path or an unexpected line
// closes the connection and throws, so a partial list is not returned.
std::vector<Path::t> getChanges(const std::string& hash) {
  if (!st().current) throw Util::Fatal("No file monitoring helper program found");
  emitCmd("CHANGES " + quote(hash), true);
  std::vector<Path::t> paths;
  while (true) {
    auto [cmd, rest] = split_on_space(readLine());
    if (cmd == "RECURSIVE")
      paths.push_back(receivedPath(rest));
    else if (cmd == "DONE")
      return paths;
    else if (cmd != "CHANGES")
      badResponse(cmd, rest, "RECURSIVE or DONE");
  }
}

namespace Testing {
std::optional<std::string> searchHelper() {
  return search();
}
void forgetHelperSearch() {
  st().searched = false;
  st().helper.reset();
}
bool connected() {
  return st().current != nullptr;
}
void disconnect() {
  if (st().current) closeConnection(st().current);
  st().scanning = false;
}
}  // namespace Testing

void init() {
  // A repeated call keeps the existing state and does not register the preference twice.
  if (state != nullptr) return;
  state = new State;
  state->watch = Prefs::createBool(
      {.name = "watch",
       .dflt = true,
       .doc = "!when set, use a file watcher process to detect changes",
       .fulldoc = "Unless this preference is set to false, a file watcher process is used to "
                  "detect changes on each replica: update detection is then faster, and "
                  "continuous synchronization is possible by setting {\\tt repeat} to "
                  "{\\tt watch}."});
}

}  // namespace Fswatch
