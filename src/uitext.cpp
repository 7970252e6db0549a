#include "uitext.h"

#include <exception>
#include <memory>
#include <utility>

#include "globals.h"
#include "lwt/lwt_unix.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "system/channel.h"
#include "system/failure.h"
#include "system/system.h"

namespace Uitext {
namespace {

struct State {
  Prefs::pref<bool> dumbtty, silent;
  // Holds the saved console state while in single-key mode.
  std::optional<System::TerminalState> terminalFunctions{};
  bool hasJobControl = false;
  std::string lastMajorStatus{};
  Lwt_unix::descr stdinDescr{};
};

State*& statePtr() {
  static State* s = nullptr;
  return s;
}
State& st() {
  PV_ASSERT(statePtr() != nullptr);
  return *statePtr();
}

// ---- Terminal ----

void applyIfSet(const std::function<void()> System::TerminalState::*op) {
  State& s = st();
  if (s.terminalFunctions) (*s.terminalFunctions.*op)();
}

void suspend();

// After a stop, and when single-key mode starts: Ctrl-Z must again put the
// terminal back before the process stops.
void resume() {
  if (st().hasJobControl) Lwt_unix::catchJobSignal(Lwt_unix::JobSignal::Stop, suspend);
  applyIfSet(&System::TerminalState::raw);
}

// Ctrl-Z: the shell gets a sane terminal, then the process stops as it
// would have without the handler; `fg` continues it and resume() runs.
void suspend() {
  try {
    applyIfSet(&System::TerminalState::restore);
  } catch (...) {
    // Stopping matters more than the terminal's mode.
  }
  Lwt_unix::defaultJobSignal(Lwt_unix::JobSignal::Stop);
  Lwt_unix::raiseJobSignal(Lwt_unix::JobSignal::Stop);
}

const Lwt_unix::descr& stdinDescr() {
  State& s = st();
  if (!s.stdinDescr) s.stdinDescr = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::In));
  return s.stdinDescr;
}

// One byte of standard input, read on the event loop so that Ctrl-C ends
// the wait; none at the end of input.
std::optional<char> readByte() {
  auto buf = std::make_shared<std::string>(1, '\0');
  auto t = Lwt_unix::read(stdinDescr(), buf, 0, 1);
  long n = Lwt_unix::run(t);
  if (n <= 0) return std::nullopt;
  return (*buf)[0];
}

bool interactive() {
  return !Prefs::read(Globals::batch());
}

[[noreturn]] void handleException(std::exception_ptr e) {
  try {
    restoreTerminal();
  } catch (...) {
  }
  std::string text = Uicommon::exn2string(e);
  try {
    Trace::log(text + "\n");
  } catch (...) {
  }
  if (!Trace::sendLogToStderr()) alwaysDisplay("\n" + text + "\n");
  throw Util::ExitRequest{3};
}

}  // namespace

const Prefs::pref<bool>& dumbtty() {
  return st().dumbtty;
}
const Prefs::pref<bool>& silent() {
  return st().silent;
}

void setupTerminal() {
  State& s = st();
  if (Prefs::read(s.dumbtty)) return;
  try {
    s.terminalFunctions = System::ops().terminalStateFunctions();
    if (s.hasJobControl) Lwt_unix::catchJobSignal(Lwt_unix::JobSignal::Continue, resume);
    resume();
  } catch (const Util::ExitRequest&) {
    throw;
  } catch (...) {
    // Not a terminal, or one that refuses: answers are whole lines.
    try {
      restoreTerminal();
    } catch (...) {
      s.terminalFunctions.reset();
    }
  }
}

void restoreTerminal() {
  State& s = st();
  if (s.hasJobControl && !Prefs::read(s.dumbtty)) {
    Lwt_unix::defaultJobSignal(Lwt_unix::JobSignal::Continue);
    Lwt_unix::defaultJobSignal(Lwt_unix::JobSignal::Stop);
  }
  std::optional<System::TerminalState> t = std::move(s.terminalFunctions);
  s.terminalFunctions.reset();
  if (t) t->restore();
}

void rawTerminal() {
  applyIfSet(&System::TerminalState::raw);
}
void defaultTerminal() {
  applyIfSet(&System::TerminalState::restore);
}
bool singleKeyMode() {
  return st().terminalFunctions.has_value();
}

void alwaysDisplay(const std::string& s) {
  Channel::Out& out = Channel::stdOut();
  out.output(s);
  out.flush();
}
void display(const std::string& s) {
  if (!Prefs::read(st().silent)) alwaysDisplay(s);
}
void displayWhenInteractive(const std::string& s) {
  if (interactive()) alwaysDisplay(s);
}
void alwaysDisplayAndLog(const std::string& s) {
  Trace::log(s + "\n");
}
void newLine() {
  if (singleKeyMode()) display("\n");
}
void overwrite() {
  if (singleKeyMode()) display("\r");
}

std::string getInput() {
  State& s = st();
  if (!s.terminalFunctions) {
    std::string line;
    bool any = false;
    for (;;) {
      std::optional<char> c = readByte();
      if (!c) break;
      any = true;
      if (*c == '\n') break;
      line += *c;
    }
    if (!any) throw Failure::EndOfFile();
    line = Util::removeTrailingCR(line);
    return line.empty() ? std::string() : line.substr(0, 1);
  }
  s.terminalFunctions->beforeRead();
  std::optional<char> c = readByte();
  if (s.terminalFunctions) s.terminalFunctions->afterRead();
  if (!c) throw Failure::EndOfFile();
  // A console that does not turn Ctrl-C into a signal hands it over as a byte.
  if (*c == 3) throw Failure::Interrupted();
  std::string a = (*c == '\n' || *c == '\r') ? std::string() : std::string(1, *c);
  display(a);
  return a;
}

std::string shownKey(const std::string& key) {
  if (key.empty()) return "<ret>";
  if (key == " ") return "<spc>";
  return key;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (c < 32 || c > 126)
          out += Pprintf::sprintf("\\%03d", static_cast<int>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

namespace detail {

std::size_t choose(const std::optional<std::string>& dflt, const std::vector<commandText>& cmds,
                   const std::function<void()>& tryagain) {
  if (dflt) {
    // A default answer is one of the prompt's own keys.
    for (std::size_t i = 0; i < cmds.size(); i++)
      for (const std::string& k : cmds[i].keys)
        if (k == *dflt) return i;
    PV_ASSERT(!"the default answer is no key of the prompt");
  }
  for (;;) {
    std::string header = "[";
    for (const commandText& c : cmds)
      if (c.keys.size() >= 2 && c.keys[0].empty()) header += shownKey(c.keys[1]);
    display(header + "] ");
    std::string a = getInput();
    if (a == "?") {
      newLine();
      display("Commands:\n");
      for (const commandText& c : cmds) {
        std::string joined;
        for (std::size_t i = 0; i < c.keys.size(); i++) {
          if (i > 0) joined += " or ";
          joined += shownKey(c.keys[i]);
        }
        std::size_t pad = joined.size() >= 20 ? 2 : 22 - joined.size();
        display("  " + joined + std::string(pad, ' ') + c.help + "\n");
      }
      if (tryagain) tryagain();
      continue;
    }
    for (std::size_t i = 0; i < cmds.size(); i++)
      for (const std::string& k : cmds[i].keys)
        if (k == a) return i;
    newLine();
    if (a.empty())
      display("No default command [type '?' for help]\n");
    else
      display("Unrecognized command '" + escaped(a) + "': try again  [type '?' for help]\n");
    if (tryagain) tryagain();
  }
}

}  // namespace detail

void setWarnPrinterForInitialization() {
  Util::setWarnPrinter([](const std::string& w) {
    alwaysDisplay("Error: " + w + "\n");
    throw Util::ExitRequest{3};
  });
}

void setWarnPrinter() {
  Util::setWarnPrinter([](const std::string& w) {
    // The status line would otherwise run into the warning.
    Util::set_infos("");
    alwaysDisplay("Warning: " + w);
    if (!interactive()) return;
    auto again = [] { display("Press return to continue."); };
    again();
    selectAction<void>(std::nullopt,
                       {{{"", " ", "y"}, "Continue", [] {}},
                        {{"n", "q", "x"},
                         "Exit",
                         [] {
                           alwaysDisplay("\n");
                           restoreTerminal();
                           // The run's guard releases the archive locks on
                           // the way out.
                           throw Util::ExitRequest{3};
                         }}},
                       again);
  });
}

std::string formatStatus(const std::string& major, const std::string& minor) {
  State& s = st();
  std::string line;
  if (major == s.lastMajorStatus)
    line = "  " + minor;
  else
    line = minor.empty() ? major : major + "\n  " + minor;
  s.lastMajorStatus = major;
  return line;
}

void start(Uicommon::interface kind) {
  if (kind != Uicommon::interface::Text)
    Util::msg("%s", "This Parivo binary only provides the text GUI...\n");
  // However the run ends, the terminal is put back and the archive locks
  // are released.
  Uicommon::RunGuard guard;
  Uicommon::atRunEnd([] { restoreTerminal(); });
  try {
    setWarnPrinterForInitialization();
    Uicommon::uiCallbacks cb;
    cb.startupError = [](const std::string& m) {
      Util::msg("%s\n%s\n", Uicommon::shortUsageText(), m);
      throw Util::ExitRequest{1};
    };
    cb.displayWaitMessage = [] {
      setWarnPrinter();
      if (Prefs::read(st().silent))
        Prefs::set(Trace::terse(), true);
      else
        Util::msg("%s\n", "Contacting server...");
    };
    cb.getProfile = [] { return std::optional<std::string>("default"); };
    auto noRoot = []() -> std::optional<std::string> {
      Util::msg("%s", Uicommon::shortUsageText());
      throw Util::ExitRequest{1};
    };
    cb.getFirstRoot = noRoot;
    cb.getSecondRoot = noRoot;
    Uicommon::uiInit(cb);
    if (Prefs::read(st().silent)) {
      Prefs::set(Globals::batch(), true);
      Prefs::set(Trace::terse(), true);
      Prefs::set(st().dumbtty, true);
      Trace::setSendLogToStderr(false);
    }
    if (interactive()) setupTerminal();
    setWarnPrinter();
    Trace::setStatusFormatter(formatStatus);
    restoreTerminal();
    Util::msg("%s", "Synchronization is not available yet in this version.\n");
    throw Util::ExitRequest{1};
  } catch (const Util::ExitRequest&) {
    throw;
  } catch (...) {
    handleException(std::current_exception());
  }
}

const Uicommon::UI& Body() {
  static const Uicommon::UI* body = new Uicommon::UI{start, Uicommon::interface::Text};
  return *body;
}

void init() {
  if (statePtr() != nullptr) return;
  std::string emacs;
  try {
    emacs = System::getenv("EMACS");
  } catch (const Failure::NotFound&) {
  }
  statePtr() = new State{
      .dumbtty = Prefs::createBool(
          {.name = "dumbtty",
           .dflt = !emacs.empty(),
           .doc = "!do not change terminal settings in text UI",
           .fulldoc = "When set to \\verb|true|, this flag makes the text mode user "
                      "interface avoid trying to change any of the terminal settings.  "
                      "(Normally, Parivo puts the terminal in `raw mode', so that it can "
                      "do things like overwriting the current line.) This is useful, for "
                      "example, when Parivo runs in a shell inside of Emacs.  "
                      "\n\n"
                      "When \\verb|dumbtty| is set, commands to the user interface need to "
                      "be followed by a carriage return before Parivo will execute them.  "
                      "(When it is off, Parivo "
                      "recognizes keystrokes as soon as they are typed.)\n\n"
                      "This preference has no effect on the graphical user "
                      "interface."}),
      .silent = Prefs::createBool(
          {.name = "silent",
           .dflt = false,
           .doc = "print nothing except error messages",
           .fulldoc = "When this preference is set to {\\tt true}, the textual user "
                      "interface will print nothing at all, except in the case of errors.  "
                      "Setting \\texttt{silent} to true automatically sets the "
                      "\\texttt{batch} preference to {\\tt true}."}),
  };
  statePtr()->hasJobControl = Util::osType() == Util::OsType::Unix || Util::isCygwin();
}

}  // namespace Uitext
