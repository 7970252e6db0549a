// The connection set-up and the server loops of Remote: reaching a server
// through a remote shell or a socket, the greeting, canonizing roots on the
// server, and serving clients on standard input and output or a TCP port.
// Kept apart from the protocol core, which stands on fewer modules.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "case.h"
#include "common.h"
#include "os.h"
#include "pbase/trace.h"
#include "projectinfo.h"
#include "remote.h"
#include "system/netdb.h"
#include "system/system.h"
#include "system/system_impl.h"
#include "terminal.h"
#include "xferhint.h"

namespace Remote {

namespace {

// One remembered remote root. canonizeRoot looks an entry up by its parsed root and takes over the
// connection if that is still open; host and fspath are the server's own answers from the last
// time it was asked.
struct CanonizedRoot {
  Clroot::clroot root;
  std::string host;
  Fspath::t fspath;
  connection conn;
};

using canonizeArgs = std::pair<std::optional<std::string>, bool>;
using canonizeResult = std::pair<std::string, Fspath::t>;

// Settings, remembered roots and the registered server command, held in one object that
// initConnect creates once and nothing here deletes. References handed out by the accessors below
// therefore stay valid until the process ends.
struct ConnectState {
  Prefs::pref<std::string> sshcmd, rshcmd, sshargs, rshargs, servercmd;
  Prefs::pref<bool> addversionno, killserver;
  // Newest first; one entry per parsed root.
  std::vector<CanonizedRoot> canonizedRoots;
  // Empty until the end of initConnect, because the command can only be made by registering it.
  // canonizeRoot dereferences it without a check and so relies on that set-up being complete.
  std::optional<serverCmd<canonizeArgs, canonizeResult>> canonizeOnServer;
};

// The pointer lives inside a function so that it is initialized on first use, whatever the order
// in which other static objects are built. It is returned by reference so that initConnect can set
// it.
ConnectState*& connectStatePtr() {
  static ConnectState* s = nullptr;
  return s;
}
// Each accessor and each use of the settings goes through here, so calling one before initConnect
// fails the assertion instead of following a null pointer.
ConnectState& cst() {
  ConnectState* s = connectStatePtr();
  PV_ASSERT(s != nullptr);
  return *s;
}

// Accepts decimal digits only, with no sign, blank or service name. The limit of five characters
// keeps v at 99999 or less, so it cannot overflow. For example, "65536" passes the digit test but
// fails the range, "0" is refused, and "00080" counts as 80.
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

// Builds the program and argument list without starting anything, and throws before that on
// unusable input. With the default settings, shell "ssh", host "h", user "u" and port "22" give:
// ssh -l u -p 22 h -e none, then the server program's name and -server.
shellCommand shellCommandFor(const std::string& shell, const std::string& host,
                             const std::optional<std::string>& user,
                             const std::optional<std::string>& port) {
  // The root parser refuses these already; a root built some other way
  // must not reach the shell's options either.
  if (host.empty() || host[0] == '-')
    throw Util::Fatal("Illegal host name for a remote shell: " + host);
  // A missing user is fine and simply leaves out -l, but one that is given must not be empty or
  // start with a hyphen, since the shell could take such a word for an option.
  if (user && (user->empty() || (*user)[0] == '-'))
    throw Util::Fatal("Illegal user name for a remote shell: " + *user);
  if (port && !isPortNumber(*port)) throw Util::Fatal("Illegal port for a remote shell: " + *port);
  const ConnectState& s = cst();
  // An empty setting means the server program has the same name as this one. The version suffix
  // below is added in either case, so a servercmd of "/opt/x" with major version "2" becomes
  // "/opt/x-2".
  std::string remote = s.servercmd->value.empty() ? ProjectInfo::myName() : s.servercmd->value;
  if (s.addversionno->value) remote += "-" + ProjectInfo::myMajorVersion();
  shellCommand c;
  // The program is the setting as a whole: a path with blanks stays one.
  c.program = shell == "ssh" ? s.sshcmd->value : shell == "rsh" ? s.rshcmd->value : shell;
  // Only ssh and rsh have settings for their program and extra arguments. Any other shell name is
  // used as the program itself and gets no extra words.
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
  // This turns off ssh's escape character, so that no byte sequence in the protocol stream can be
  // taken as a command to ssh itself.
  if (shell == "ssh") {
    c.argv.push_back("-e");
    c.argv.push_back("none");
  }
  // The extra words must come before the remote program's name, because ssh passes everything from
  // that name onward to the server as the command to run.
  for (std::string& w : Util::splitIntoWords(extra, ' ')) c.argv.push_back(std::move(w));
  c.argv.push_back(remote);
  c.argv.push_back("-server");
  return c;
}

// Turns a pair of descriptors into a working client connection. The greeting is checked first,
// then the receiving loop is started, then flow control is negotiated. If the greeting is wrong or
// cut short, the connection is closed with that error before the error goes on to the caller.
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
  // This must follow the greeting check, which has to find the header as the first thing on the
  // input.
  negociateFlowControl(c);
  co_return c;
}

// Starts the shell with pipes on its standard input and output and connects over them. The
// parameters are taken by value because this is a coroutine: references to the caller's strings
// could dangle once it suspends.
Lwt::thread<connection> buildShellConnection(std::string shell, std::string host,
                                             std::optional<std::string> user,
                                             std::optional<std::string> port, std::string rootText,
                                             std::optional<passwordCallback> cb) {
  // Done before the pipes are made, so a refused host, user or port throws while there is nothing
  // to close.
  shellCommand cmd = shellCommandFor(shell, host, user, port);
  // Each pipe has one end for the child and one for this process: the child reads from out.first
  // while we write to out.second, and the child writes to in.second while we read from in.first.
  auto out = Lwt_unix::pipe_out();
  auto in = Lwt_unix::pipe_in();
  Channel::OsFd childIn = out.first, childOut = in.second;
  Lwt_unix::descr toChild = out.second, fromChild = in.first;
  // Makes a Cygwin-based shell treat its pipes as binary, without newline translation that would
  // damage the protocol. It has to be set before the child is created, since the child inherits
  // the environment at that moment.
  System::putenv("CYGWIN", "binmode");
  Util::debug("remote", [&] {
    Util::msg("Shell connection: %s (%s)\n", cmd.program, joined(cmd.argv, ", "));
  });
  // The error is kept rather than thrown at once, so that the child's pipe ends are closed on
  // success and on failure alike.
  std::exception_ptr failed;
  try {
    Util::convertUnixErrorsToFatal("starting shell connection", [&] {
      // The child is reaped once it exits; the connection is what matters.
      Channel::OsFd childErr = Channel::stdHandle(Channel::StdStream::Err);
      if (!cb) {
        System::ops().create_process(cmd.program, cmd.argv, childIn, childOut, childErr);
        return;
      }
      // The interface answers the shell's questions where a terminal can be
      // relayed to it; elsewhere the shell asks on the console.
      Terminal::session s =
          Terminal::create_session(cmd.program, cmd.argv, childIn, childOut, childErr);
      // Without a terminal there is nothing to relay. The callback and root text are copied into
      // the handler because prompts may arrive after this block, and its local variables, are
      // gone.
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
  // If this process kept its copy of the child's output end, reading fromChild would never reach
  // end of file after the child exits, and a lost server would go unnoticed.
  Channel::closeHandle(childOut);
  // Nothing has taken over our own two ends yet, so they are closed here; after a successful start
  // they pass to initConnection.
  if (failed) {
    Lwt_unix::close(toChild);
    Lwt_unix::close(fromChild);
    std::rethrow_exception(failed);
  }
  co_return co_await initConnection(fromChild, toChild);
}

// Tries the addresses of the host in order and returns the first socket that connects, or that
// binds and listens. A name with both an IPv6 and an IPv4 address therefore yields one socket, not
// two. When no address works, the result is a Fatal error, after warnings for the individual
// failures worth reporting.
Lwt::thread<Lwt_unix::descr> buildSocket(std::string host, std::string port, socketKind kind) {
  // Builds the final error without throwing it; the callers do that. An empty host is left out of
  // the bind message, since it stands for no particular address.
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
    // A failed lookup is only warned about here. It leaves addrs empty, so the loop is skipped and
    // the final throw reports the failure.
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
    // Declared outside the try block so that a socket whose connect or bind failed can still be
    // closed below. It stays null when creating the socket was itself what failed.
    Lwt_unix::descr s;
    std::optional<Failure::Error> err;
    std::string why;
    try {
      s = Lwt_unix::socket(sa.domain, Lwt_unix::SocketType::Stream, 0);
      if (kind == socketKind::Connect) {
        co_await Lwt_unix::connect(s, sa);
      } else {
        // Has to be set before bind to take effect. It lets a restarted server take its port again
        // while old connections on it are still winding down.
        Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::ReuseAddr, true);
        Lwt_unix::bind(s, sa);
        // A short queue is enough, as waitOnPort serves one client at a time.
        Lwt_unix::listen(s, 1);
      }
    } catch (const Failure::SyscallError& e) {
      err = e.error();
      why = Failure::errorMessage(e.error());
    }
    if (!err) co_return s;
    if (s) {
      try {
        // A failure to close is ignored so that the remaining addresses still get their turn.
        Lwt_unix::close(s);
      } catch (const Failure::SystemFailure&) {
      }
    }
    using K = Failure::ErrorKind;
    // These errors mean that the system does not support this kind of address, as on a machine
    // without IPv6. The next address is tried without a warning, which would only be noise if that
    // one works.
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

// A socket carries both directions, so the same descriptor serves as input and output.
Lwt::thread<connection> buildSocketConnection(std::string host, std::string port) {
  Lwt_unix::descr s = co_await buildSocket(host, port, socketKind::Connect);
  co_return co_await initConnection(s, s);
}

// Gives a parsed root its canonical form. A local root is resolved in this process; for a remote
// one, an open connection is reused or a new one made, the server is asked, and the answer is
// remembered. The password callback matters only when a new shell connection is started.
Lwt::thread<Common::root> canonizeRoot(std::string rootText, Clroot::clroot r,
                                       std::optional<passwordCallback> cb) {
  bool unicode = Case::useUnicode();
  if (const auto* l = std::get_if<Clroot::ConnectLocal>(&r)) {
    // The encoding is set before the path is resolved, in the same order as the server's handler
    // in initConnect.
    System_impl::setUnicodeEncoding(unicode);
    co_return Common::root{Common::LocalHost{}, Fspath::canonize(l->path)};
  }
  std::optional<std::string> path;
  connection c;
  // At most one entry can match, since a root's old entry is erased before its new one is
  // inserted. An entry whose connection has closed is passed over, so a lost server is contacted
  // afresh.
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
  // The server is asked even when the connection is reused, so the path is resolved anew and the
  // current Unicode setting is sent along.
  canonizeResult got = co_await (*cst().canonizeOnServer)(c, {path, unicode});
  // The list is fetched only after the wait above, because other threads may change it while this
  // one is suspended. From here to the return nothing suspends, so erasing and inserting happen as
  // one step.
  auto& roots = cst().canonizedRoots;
  std::erase_if(roots, [&](const CanonizedRoot& e) { return e.root == r; });
  roots.insert(roots.begin(), CanonizedRoot{r, got.first, got.second, c});
  // The connection is filed under the name the server gives itself, which may differ from the host
  // the user typed. The returned root carries that same name.
  recordConnection(got.first, c);
  co_return Common::root{Common::RemoteHost{got.first}, got.second};
}

// Drops the remembered roots and their hold on the connections, without closing these explicitly.
// The next canonizeRoot of a remote root then opens a new connection.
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
  // The client's checkHeader expects this text first, so nothing may be written to the output
  // ahead of it.
  co_await dump(c, std::move(greeting));
  // The two handlers below are installed globally and outlive this function. A weak pointer keeps
  // them from holding a finished connection open; they then fall back to local output until the
  // next client's loop replaces them.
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
  // A flag is needed because a coroutine may not suspend inside a catch handler, and the waiting
  // below does.
  bool lost = false;
  try {
    co_await receive(c);
  } catch (const ProtocolError&) {
    throw;
  } catch (const Util::Fatal& e) {
    // A lost connection is an ordinary Fatal and is told apart by its message text alone. It
    // counts as a normal end of service, while other errors go on to the caller.
    if (e.message() != lostConnection().message()) throw;
    lost = true;
  }
  if (lost) {
    Util::debug("remote", [] { Util::msg("Connection closed by the client\n"); });
    // Work in progress may still finish; its replies are dropped.
    for (int i = 0; i < 10; i++) co_await Lwt_unix::yield();
  }
}

// Serves a single client on standard input and output, then returns. It first moves to the home
// directory, so relative paths are resolved from there; with HOME unset it stays where it was
// started.
void beAServer() {
  std::optional<std::string> home;
  try {
    home = System::getenv("HOME");
  } catch (const Failure::NotFound&) {
  }
  if (home) {
    // If HOME is set but cannot be entered, this ends in a Fatal error and no client is served.
    Util::convertUnixErrorsToFatal("changing working directory",
                                   [&] { System::ops().chdir(*home); });
  } else {
    Util::msg("%s", "Environment variable HOME unbound: executing server in current directory\n");
  }
  Lwt_unix::descr in = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::In));
  Lwt_unix::descr out = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::Out));
  Lwt_unix::run(commandLoop(in, out));
}

void waitOnPort(const std::optional<std::string>& host, const std::string& port) {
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
      // Lets the system notice a client that vanished without closing. Otherwise the loop could
      // wait on it indefinitely, with later clients left in the queue.
      Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::KeepAlive, true);
      try {
        Lwt_unix::run(commandLoop(s, s));
      } catch (const ProtocolError&) {
        throw;
      } catch (const Util::Fatal& e) {
        // commandLoop already handles a connection lost while receiving. This covers a loss at
        // another point, such as while the greeting is sent, so that one client's departure does
        // not end the server.
        if (e.message() != lostConnection().message()) throw;
      }
      // The connection has closed the socket.
      bool stop = Prefs::read(killserver());
      // killserver is read before this call because the client may have changed it, and loading
      // puts the server's own value back. Without the reload, one client's settings would carry
      // over to the next.
      Prefs::load(own);
      // Transfer hints belong to the client just served and must not reach the next one.
      Xferhint::clear();
      if (stop) break;
    }
    try {
      Lwt_unix::close(listening);
    } catch (const Failure::SystemFailure&) {
    }
  });
}

// Creates the settings and registers the server command. It must run before anything else here
// that uses the state, on the client and on the server alike, as both need the command known under
// the same name.
void initConnect() {
  // Repeated calls do nothing, which keeps the preferences and the command from being registered
  // twice.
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
  // The body runs on the server, with the path and Unicode flag that canonizeRoot sends. The
  // encoding is set before the path is resolved, and the root is recorded for this connection
  // before the reply goes out, so it is already known when the client's next request arrives.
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
