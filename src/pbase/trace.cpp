/*
 * Sends each message either to a forwarder or to local handling, which passes text and status
 * lines to a replaceable displayer and log entries to the console and a log file. The helpers such
 * as message() and log() only wrap their text with a kind; displayMessage() makes the choice.
 * Debug traces skip that route and go to standard error behind a prefix. Everything shares one
 * State, and init() must run first, because it creates the preferences and the default displayer
 * and formatter.
 */
#include "pbase/trace.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/channel.h"
#include "system/system.h"

namespace Trace {
namespace {

// The name is the one the channel was opened under; getLogch() compares it with the name wanted
// now to notice a changed preference.
struct LogChannel {
  std::unique_ptr<Channel::Out> ch;
  System::fspath name;
};

// The preference handles, displayer and formatter are empty until init(). major and minor keep the
// last status parts, so that a new detail can be shown behind the current major text. logch stays
// empty until the first entry is written to the file.
struct State {
  bool runningAsServer = false;
  Forwarder forwarder;
  Displayer displayer;
  StatusFormatter formatter;
  bool sendLogToStderr = true;
  std::string major, minor;
  std::optional<LogChannel> logch;
  Prefs::pref<std::vector<std::string>> debugmods;
  Prefs::pref<bool> debugtimes, log, terse, timers;
  Prefs::pref<System::fspath> logfile;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

}  // namespace

// `terse` silences this even while debugging. With any debug category on, the text goes through
// debug(), which also makes it appear in a server, there as "[server: ] text"; a client without
// time stamps gets no prefix.
void defaultMessageDisplayer(const std::string& t) {
  State& s = st();
  if (Prefs::read(s.terse)) return;
  if (enabled("")) {
    debug("", [&] {
      if (!t.empty()) Util::msg("%s\n", t);
    });
    return;
  }
  if (s.runningAsServer) return;
  if (!t.empty()) Util::msg("%s\n", t);
}

std::string defaultStatusFormatter(const std::string& major, const std::string& minor) {
  return major + " " + minor;
}

namespace {

Channel::Out& getLogch() {
  return Util::convertUnixErrorsToFatal("getLogch", [&]() -> Channel::Out& {
    State& s = st();
    System::fspath want = logFileName();
    if (s.logch && s.logch->name != want) {
      // The old channel leaves the state before it is closed, so a failing close cannot leave it
      // there for reuse. Its errors are dropped, since the new file can still be opened.
      std::optional<LogChannel> old = std::move(s.logch);
      s.logch.reset();
      try {
        old->ch->close();
      } catch (const Failure::IoError&) {
      } catch (const Failure::SyscallError&) {
      }
    }
    if (!s.logch) {
      using F = System::ChannelOpenFlag;
      // Append keeps the entries of earlier runs, and mode 0600 lets only the owner read or write
      // a newly created file. The state is set after the open has succeeded, so a failed open is
      // tried again at the next entry.
      auto ch = System::ops().open_out_gen({F::WrOnly, F::Create, F::Append}, 0600, want);
      s.logch = LogChannel{std::move(ch), want};
    }
    return *s.logch->ch;
  });
}

void writeLog(const std::string& t) {
  State& s = st();
  // With the console copy switched off, the text still shows while any debug category is on.
  if (s.sendLogToStderr) {
    Util::msg("%s", t);
  } else {
    debug("", [&] { Util::msg("%s", t); });
  }
  if (!Prefs::read(s.log)) return;
  // Outside the try below: failing to open the log is reported to the caller, while failing to
  // write to it is not.
  Channel::Out& ch = getLogch();
  // The console copy is already out; a full disk must not end the run.
  try {
    ch.output(t);
    ch.flush();
  } catch (const Failure::IoError&) {
  } catch (const Failure::SyscallError&) {
  }
}

}  // namespace

bool runningAsServer() {
  return st().runningAsServer;
}
void setRunningAsServer(bool b) {
  st().runningAsServer = b;
}
// An empty function brings back local handling.
void setMessageForwarder(Forwarder f) {
  st().forwarder = std::move(f);
}
void setMessageDisplayer(Displayer d) {
  st().displayer = std::move(d);
}
void setStatusFormatter(StatusFormatter f) {
  st().formatter = std::move(f);
}
bool sendLogToStderr() {
  return st().sendLogToStderr;
}
void setSendLogToStderr(bool b) {
  st().sendLogToStderr = b;
}

// A reference into the state, not a copy: one taken before init() sees the preference once init()
// has created it.
const Prefs::pref<std::vector<std::string>>& debugmods() {
  return st().debugmods;
}
const Prefs::pref<bool>& debugtimes() {
  return st().debugtimes;
}
const Prefs::pref<bool>& logging() {
  return st().log;
}
const Prefs::pref<System::fspath>& logfile() {
  return st().logfile;
}
const Prefs::pref<bool>& terse() {
  return st().terse;
}
const Prefs::pref<bool>& timers() {
  return st().timers;
}

System::fspath logFileName() {
  const System::fspath& f = Prefs::read(st().logfile);
  return f.empty() ? Util::fileInHomeDir("parivo.log") : f;
}

void displayMessageLocally(const msg& m) {
  State& s = st();
  switch (m.first) {
    case msgKind::Msg:
      s.displayer(m.second);
      break;
    // A new major text clears the detail of the previous one. With the default formatter, status
    // "A" and detail "b" show "A b", and a following status "C" shows "C " without the old "b".
    case msgKind::StatusMajor:
      s.major = m.second;
      s.minor = "";
      s.displayer(s.formatter(s.major, s.minor));
      break;
    case msgKind::StatusMinor:
      s.minor = m.second;
      s.displayer(s.formatter(s.major, s.minor));
      break;
    case msgKind::Log:
      writeLog(m.second);
      break;
  }
}

// A forwarder replaces local handling entirely: this process then neither displays the message nor
// writes it to its log.
void displayMessage(const msg& m) {
  State& s = st();
  if (s.forwarder) {
    s.forwarder(m);
  } else {
    displayMessageLocally(m);
  }
}

void message(const std::string& t) {
  displayMessage({msgKind::Msg, t});
}
void status(const std::string& t) {
  displayMessage({msgKind::StatusMajor, t});
}
void statusDetail(const std::string& t) {
  // Padding to 30 bytes lines up the tags: a 10-byte text gets 20 spaces before " [server]", while
  // one of 30 bytes or more gets none.
  std::string text = st().runningAsServer ? Util::padto(30, t) + " [server]" : t;
  displayMessage({msgKind::StatusMinor, text});
}
void log(const std::string& t) {
  displayMessage({msgKind::Log, t});
}

void logverbose(const std::string& t) {
  State& s = st();
  bool saved = s.sendLogToStderr;
  // The flag can only be switched off here, never on; under `terse` the entry still goes to the
  // log file. It is restored on both ways out, or one failed entry would silence the console copy
  // of later ones.
  s.sendLogToStderr = saved && !Prefs::read(s.terse);
  try {
    log(t);
  } catch (...) {
    s.sendLogToStderr = saved;
    throw;
  }
  s.sendLogToStderr = saved;
}

// The empty category asks whether any debugging is on. A trailing "+" marks extra detail: "all"
// covers "files" but not "files+", which needs "files+", "all+" or "verbose". Asking for "files+"
// turns on plain "files" too.
bool enabled(const std::string& c) {
  const std::vector<std::string>& l = Prefs::read(st().debugmods);
  auto has = [&](const std::string& x) { return std::find(l.begin(), l.end(), x) != l.end(); };
  if (l.empty()) return false;
  if (c.empty()) return true;
  if (has("verbose") || has("all+")) return true;
  if (has("all") && !Util::endswith(c, "+")) return true;
  return has(c) || has(c + "+");
}

// Enabling adds an entry without looking for an existing one; disabling removes every copy, so one
// call undoes several.
void enable(const std::string& c, bool flag) {
  const auto& p = st().debugmods;
  std::vector<std::string> l = Prefs::read(p);
  if (flag) {
    l.insert(l.begin(), c);
  } else {
    l.erase(std::remove(l.begin(), l.end(), c), l.end());
  }
  Prefs::set(p, l);
}

// The thunk runs only when the category is on, so costly text belongs inside it. With time stamps,
// a server tracing "files" writes "[12:03:04: server: files] "; a client with the empty category
// writes "[12:03:04] ", as nothing follows the time to need a colon.
void debug(const std::string& c, const std::function<void()>& thunk) {
  State& s = st();
  if (!enabled(c)) return;
  std::string sv = s.runningAsServer ? "server: " : "";
  std::string tm;
  if (Prefs::read(s.debugtimes)) {
    std::tm t = Util::localtime(Util::time());
    tm = Pprintf::sprintf("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    if (!sv.empty() || !c.empty()) tm += ": ";
  }
  Channel::Out& err = Channel::stdErr();
  if (!tm.empty() || !sv.empty() || !c.empty())
    err.output(Pprintf::sprintf("[%s%s%s] ", tm, sv, c));
  // Util::msg writes to the same channel, so the thunk's text lands right behind the prefix. The
  // flush afterwards gets the prefix out even if the thunk prints nothing.
  thunk();
  err.flush();
}

timer startTimer(const std::string& name) {
  if (!Prefs::read(st().timers)) return {name, 0.0};
  message(name + "...");
  return {name, Util::time()};
}

void showTimer(const timer& t) {
  if (st().runningAsServer) return;
  if (!Prefs::read(st().timers)) return;
  message(Pprintf::sprintf("%s (%.2f seconds)", t.name, Util::time() - t.start));
}

void init() {
  State& s = st();
  // A second call changes nothing. The first one overwrites the displayer and formatter, so
  // replacements must be set after it.
  if (s.debugmods) return;
  s.displayer = defaultMessageDisplayer;
  s.formatter = defaultStatusFormatter;
  s.debugmods = Prefs::createStringList(
      {.name = "debug",
       .doc = "!debug module xxx ('all' -> everything, 'verbose' -> more)",
       .fulldoc =
           "This preference is used to make Parivo print various sorts of information about what "
           "it is doing internally on the standard error stream.  It can be used many times, each "
           "time with the name of a module for which debugging information should be printed.  "
           "Possible arguments for \\verb|debug| can be found by looking for calls to "
           "\\verb|Util.debug| in the sources.  Setting \\verb|-debug all| causes information from "
           "{\\em all} modules to be printed (this mode of usage is the first one to try, if you "
           "are trying to understand something that Parivo seems to be doing wrong); "
           "\\verb|-debug verbose| turns on some additional debugging output from some modules."});
  s.debugtimes = Prefs::createBool(
      {.name = "debugtimes", .dflt = false, .doc = "*annotate debugging messages with timestamps"});
  s.log = Prefs::createBool({.name = "log",
                             .dflt = true,
                             .doc = "!record actions in logfile",
                             .fulldoc = "When this flag is set, Parivo will log all changes to "
                                        "the filesystems on a file."});
  // The home directory is looked up when the log is opened, not here: a
  // process without HOME that never logs must still start.
  s.logfile = Prefs::createFspath(
      {.name = "logfile",
       .doc = "!logfile name",
       .fulldoc =
           "By default, logging messages will be appended to the file \\verb|parivo.log| in your "
           "HOME directory.  Set this preference if you prefer another file."});
  s.terse = Prefs::createBool({.name = "terse",
                               .dflt = false,
                               .doc = "suppress status messages",
                               .fulldoc = "When this preference is set to {\\tt true}, the user "
                                          "interface will not print status messages."});
  s.timers =
      Prefs::createBool({.name = "timers", .dflt = false, .doc = "*print timing information"});
  Util::setDebugPrinter(debug);
  // The list is read at each call, so a category switched on later by enable() takes effect at
  // once.
  Util::setDebugEnabled([](std::string_view c) {
    // Tracing is off in almost every run: no text is built then.
    return !Prefs::read(st().debugmods).empty() && enabled(std::string(c));
  });
}

}  // namespace Trace
