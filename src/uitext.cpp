#include "uitext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "fswatchold.h"
#include "globals.h"
#include "os.h"
#include "recon.h"
#include "remote.h"
#include "transport.h"
#include "update.h"
#include "lwt/lwt_unix.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "system/channel.h"
#include "system/failure.h"
#include "system/system.h"
#include "system/system_generic.h"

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

State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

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
  // A peer's fatal error text can be of any length: it is cut for the
  // console and the log alike.
  std::string text = Util::cutForDisplay(Uicommon::exn2string(e));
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

// Everything the text interface shows goes out here: texts from a peer or
// a file among it cannot drive the terminal.
void alwaysDisplay(const std::string& s) {
  Channel::Out& out = Channel::stdOut();
  out.output(Util::displayable(s));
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

// Nobody is left to answer: a run fed from a file or a pipe that ran out,
// or a terminal that went away.
Util::Fatal inputEnded() {
  return Util::Fatal(
      "The standard input ended while a question was waiting for an answer.\n"
      "To run without questions, use -batch.");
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
    if (!any) throw inputEnded();
    line = Util::removeTrailingCR(line);
    return line.empty() ? std::string() : line.substr(0, 1);
  }
  s.terminalFunctions->beforeRead();
  std::optional<char> c = readByte();
  if (s.terminalFunctions) s.terminalFunctions->afterRead();
  if (!c) throw inputEnded();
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
      display("Unrecognized command '" + System_generic::escaped(a) + "': try again  [type '?' for help]\n");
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

// ---- The item loop ----

namespace {

const std::string& pathText(const Path::t& p) {
  return Path::toString(p);
}

bool isConflict(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d != nullptr && d->diff.direction == Common::direction::Conflict;
}

std::string arrowOf(const Common::reconItem& ri, const Uicommon::action& a) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  bool changed = d != nullptr && d->diff.direction != d->diff.defaultDirection;
  switch (a.kind) {
    case Uicommon::actionKind::AError:
      return "error";
    case Uicommon::actionKind::ASkip:
      return changed ? "<=?=>" : "<-?->";
    case Uicommon::actionKind::ALtoR:
      if (a.partial) return changed ? "==?=>" : "--?->";
      return changed ? "====>" : "---->";
    case Uicommon::actionKind::ARtoL:
      if (a.partial) return changed ? "<=?==" : "<-?--";
      return changed ? "<====" : "<----";
    case Uicommon::actionKind::AMerge:
      return changed ? "<=M=>" : "<-M->";
  }
  return "error";
}

void setDirection(Common::reconItem& ri, Common::direction dir) {
  if (auto* d = std::get_if<Common::Different>(&ri.replicas)) d->diff.direction = dir;
}

}  // namespace

void displayri(const Common::reconItem& ri) {
  Uicommon::itemColumns c = Uicommon::reconItem2stringList(Path::empty, ri);
  std::string line = Pprintf::sprintf("%s %s %s   %s  ", c.left, arrowOf(ri, c.action), c.right,
                                      c.path);
  bool always = std::holds_alternative<Common::Problem>(ri.replicas) || isConflict(ri);
  if (always)
    alwaysDisplay(line);
  else
    display(line);
}

void alwaysDisplayErrors(const std::string& prefix, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) alwaysDisplay(Pprintf::sprintf("%s%s\n", prefix, m));
}

void alwaysDisplayDetails(const Common::reconItem& ri) {
  alwaysDisplay(Uicommon::details2string(ri, "  ") + "\n");
  if (const auto* d = std::get_if<Common::Different>(&ri.replicas)) {
    alwaysDisplayErrors("[root 1]: ", d->diff.errors1);
    alwaysDisplayErrors("[root 2]: ", d->diff.errors2);
  }
}

void displayDetails(const Common::reconItem& ri) {
  if (!Prefs::read(st().silent)) alwaysDisplayDetails(ri);
}

namespace {

bool batchMode() {
  return Prefs::read(Globals::batch());
}

// Output of a diff: through the pager when one is named.
void showDiffOutput(const std::string& title, const std::string& text) {
  std::string pager;
  try {
    pager = System::getenv("PAGER");
  } catch (const Failure::NotFound&) {
  }
  std::string body = Pprintf::sprintf("\n%s\n\n%s\n\n", title, text);
  if (pager.empty()) {
    alwaysDisplay(body);
    return;
  }
  restoreTerminal();
  std::unique_ptr<System::Process> p = System::ops().open_process_out(pager);
  try {
    p->in->output(body);
    p->in->flush();
  } catch (const Util::ExitRequest&) {
    throw;
  } catch (...) {
    // A pager that quits early stops reading; what it showed is enough.
  }
  System::ops().close_process_out(std::move(p));
  if (interactive()) setupTerminal();
}

struct loopResult {
  proceedMode mode = proceedMode::ConfirmFirst;
  std::vector<Common::reconItem> items;
};

loopResult itemLoop(std::vector<Common::reconItem> all) {
  auto [r1, r2] = Globals::roots();
  std::string h1 = Common::root2hostname(r1), h2 = Common::root2hostname(r2);
  std::string toRight = h1 == h2 ? "left to right" : h1 + " to " + h2;
  std::string toLeft = h1 == h2 ? "right to left" : h2 + " to " + h1;
  if (!batchMode()) display("\n" + Uicommon::roots2string() + "\n");
  const std::string& prog = Putil::programName();
  // The items in their order; `cur` is the current one, those before it
  // have been passed.
  std::vector<Common::reconItem> items = std::move(all);
  std::size_t cur = 0;
  while (cur < items.size()) {
    Common::reconItem& c = items[cur];
    displayri(c);
    // A problem or conflict line is written even under `silent`: it gets
    // its line end there too, or the next one would run into it.
    bool always = std::holds_alternative<Common::Problem>(c.replicas) || isConflict(c);
    auto endLine = [always] {
      if (always && Prefs::read(st().silent))
        alwaysDisplay("\n");
      else
        display("\n");
    };
    if (const auto* pr = std::get_if<Common::Problem>(&c.replicas)) {
      endLine();
      display(pr->message);
      display("\n");
      cur++;
      continue;
    }
    if (Prefs::read(Uicommon::auto_()) && !isConflict(c)) {
      endLine();
      cur++;
      continue;
    }
    if (batchMode()) {
      endLine();
      if (!Prefs::read(Trace::terse())) displayDetails(c);
    }
    enum class next { Pass, Same, Back, Stay, Proceed };
    auto rewrite = [&] {
      overwrite();
      displayri(items[cur]);
      display("\n");
    };
    auto ignore = [&](const std::function<std::string(const Path::t&)>& make,
                      const std::string& words) -> next {
      newLine();
      display("  ");
      Uicommon::addIgnorePattern(make(items[cur].path1));
      display("  Permanently ignoring " + words + "\n");
      display("  To un-ignore, edit " +
              std::string(Prefs::profilePathname(Prefs::profileName().value_or("default"))) +
              " and restart " + prog + "\n");
      Common::reconItem current = items[cur];
      std::vector<Common::reconItem> kept;
      std::size_t newCur = 0;
      bool curKept = false;
      for (std::size_t i = 0; i < items.size(); i++) {
        if (Globals::shouldIgnore(items[i].path1)) continue;
        if (i < cur) newCur++;
        if (i == cur) curKept = true;
        kept.push_back(std::move(items[i]));
      }
      (void)curKept;
      items = std::move(kept);
      cur = newCur;
      return next::Stay;
    };
    bool conflictAsked = isConflict(c) && !batchMode();
    std::vector<std::string> followKeys =
        conflictAsked ? std::vector<std::string>{"f"} : std::vector<std::string>{"", "f", " "};
    std::vector<command<next>> cmds = {
        {followKeys, "follow " + prog + "'s recommendation (if any)",
         [&] {
           newLine();
           if (isConflict(items[cur]) && !batchMode()) {
             display("No default action [type '?' for help]\n");
             return next::Same;
           }
           return next::Pass;
         }},
        {{"I"}, "ignore this path permanently",
         [&] { return ignore(Uicommon::ignorePath, "this path"); }},
        {{"E"}, "permanently ignore files with this extension",
         [&] { return ignore(Uicommon::ignoreExt, "files with this extension"); }},
        {{"N"}, "permanently ignore paths ending with this name",
         [&] { return ignore(Uicommon::ignoreName, "files with this name"); }},
        {{"m"}, "merge the versions",
         [&] {
           setDirection(items[cur], Common::direction::Merge);
           rewrite();
           return next::Pass;
         }},
        {{"d"}, "show differences",
         [&] {
           newLine();
           Uicommon::showDiffs(
               items[cur], showDiffOutput,
               [](const std::string& t) { alwaysDisplay(Pprintf::sprintf("%s\n", t)); },
               Putil::ItemId::dummy);
           return next::Same;
         }},
        {{"x"}, "show details",
         [&] {
           display("\n");
           displayDetails(items[cur]);
           return next::Same;
         }},
        {{"L"}, "list all suggested changes tersely",
         [&] {
           display("\n");
           for (std::size_t i = cur; i < items.size(); i++) {
             displayri(items[i]);
             display("\n  ");
           }
           display("\n");
           return next::Same;
         }},
        {{"l"}, "list all suggested changes with details",
         [&] {
           display("\n");
           for (std::size_t i = cur; i < items.size(); i++) {
             displayri(items[i]);
             display("\n  ");
             alwaysDisplayDetails(items[i]);
           }
           display("\n");
           return next::Same;
         }},
        {{"p", "b"}, "go back to previous item",
         [&] {
           newLine();
           return next::Back;
         }},
        {{"g"}, "proceed immediately to propagating changes", [&] { return next::Proceed; }},
        {{"q"}, "exit " + prog + " without propagating any changes",
         []() -> next { throw Failure::Interrupted(); }},
        {{"/"}, "skip",
         [&] {
           setDirection(items[cur], Common::direction::Conflict);
           rewrite();
           return next::Pass;
         }},
        {{">", "."}, "propagate from " + toRight,
         [&] {
           setDirection(items[cur], Common::direction::Replica1ToReplica2);
           rewrite();
           return next::Pass;
         }},
        {{"<", ","}, "propagate from " + toLeft,
         [&] {
           setDirection(items[cur], Common::direction::Replica2ToReplica1);
           rewrite();
           return next::Pass;
         }},
    };
    std::optional<std::string> dflt;
    if (batchMode()) dflt = " ";
    next n;
    try {
      n = selectAction<next>(dflt, cmds, [&] { displayri(items[cur]); });
    } catch (const Util::Transient& e) {
      // The root path cannot be ignored: the refusal is shown and the
      // question asked again.
      newLine();
      alwaysDisplay(e.message() + "\n");
      n = next::Same;
    }
    switch (n) {
      case next::Pass:
        cur++;
        break;
      case next::Same:
      case next::Stay:
        break;
      case next::Back:
        if (cur > 0) cur--;
        break;
      case next::Proceed:
        return {proceedMode::ProceedNow, std::move(items)};
    }
  }
  return {proceedMode::ConfirmFirst, std::move(items)};
}

}  // namespace

std::pair<proceedMode, std::vector<Common::reconItem>> interact(
    std::vector<Common::reconItem> items) {
  loopResult r = itemLoop(std::move(items));
  return {r.mode, std::move(r.items)};
}

bool verifyMerge(const std::string& title, const std::string& text) {
  (void)title;
  alwaysDisplay(Pprintf::sprintf("%s\n", text));
  if (batchMode()) return true;
  if (!Prefs::read(Uicommon::confirmmerge())) return true;
  auto again = [] { display("Commit results of merge? "); };
  again();
  return selectAction<bool>(std::nullopt,
                            {{{"y", "g"}, "Yes: commit", [] { return true; }},
                             {{"n"}, "No: leave this file unchanged", [] { return false; }}},
                            again);
}

// ---- The run ----

void showStatus(const std::string& path) {
  if (path.empty()) {
    Util::set_infos("");
    return;
  }
  std::string s = path;
  if (s.size() > 70) s = s.substr(0, 34) + "..." + s.substr(s.size() - 33);
  static const char spin[] = "-\\|/";
  int i = static_cast<int>(std::fmod(4.0 * Util::time(), 4.0));
  if (i < 0 || i > 3) i = 0;
  Util::set_infos(Pprintf::sprintf("%c %s", spin[i], s));
}

void checkForDangerousPath(const std::vector<Path::t>& dangerous) {
  if (!Prefs::read(Globals::confirmbigdel()) || dangerous.empty()) return;
  alwaysDisplayAndLog(Uicommon::dangerousPathMsg(dangerous));
  auto leave = [] {
    restoreTerminal();
    throw Util::ExitRequest{3};
  };
  if (batchMode()) {
    alwaysDisplay("Aborting...\n");
    leave();
  }
  auto again = [] { display("Do you really want to proceed? "); };
  again();
  selectAction<void>(std::nullopt,
                     {{{"y"}, "Continue", [] {}},
                      {{"n", "q", "x", ""}, "Exit",
                       [&] {
                         alwaysDisplay("\n");
                         leave();
                       }}},
                     again);
}

namespace {

struct transferEntry {
  // Until its propagation starts, which takes it over.
  std::optional<Common::reconItem> item;
  Path::t path1;
  Common::pass pass = Common::pass::Changes;
  bool partial = false;  // partly problematic: counted as partially transferred
  Putil::Filesize::t bytesDone = 0;
  Putil::Filesize::t bytesTotal = 0;
  long paths = 1;  // the paths its propagation creates or changes
};

struct transportState {
  std::vector<transferEntry> entries;
  std::size_t next = 0;  // the next entry a worker of the current pass takes
  // Items start in it weighed by their paths (see propagationWorker).
  std::optional<Lwt_util::region> started;
  Putil::Filesize::t totalDone = 0, totalToDo = 0;
  double t0 = 0;
  std::vector<Path::t> failed, partial;
};

std::string remainingTime(double v, double elapsed) {
  if (v <= 0) return "--:--";
  if (v >= 100) return "00:00";
  auto r = static_cast<std::int64_t>(elapsed * (100 - v) / v + 0.5);
  return Pprintf::sprintf("%02d:%02d", static_cast<long long>(r / 60),
                          static_cast<long long>(r % 60));
}

// The test build's seam for a path that fails a set number of times:
// PARIVO_TEST_FAIL_PATH names it, PARIVO_TEST_FAIL_TIMES how often (1 when
// unset). A build without the tests has no such seam.
void injectedItemFailure(const Path::t& path) {
#ifdef PARIVO_CRASH_POINTS
  static int failures = -1;
  std::string name;
  try {
    name = System::getenv("PARIVO_TEST_FAIL_PATH");
  } catch (const Failure::NotFound&) {
    return;
  }
  if (failures < 0) {
    failures = 1;
    try {
      failures = std::stoi(System::getenv("PARIVO_TEST_FAIL_TIMES"));
    } catch (...) {
    }
  }
  if (pathText(path) != name || failures == 0) return;
  failures--;
  throw Util::Transient("injected failure");
#else
  (void)path;
#endif
}

// The test build's seam between detection and propagation: the shell
// command PARIVO_TEST_BEFORE_PROPAGATION runs once, to completion, when the
// items are decided and before the first is propagated (a test changes the
// replicas there as a concurrent process would).
void beforePropagationHook() {
#ifdef PARIVO_CRASH_POINTS
  std::string cmd;
  try {
    cmd = System::getenv("PARIVO_TEST_BEFORE_PROPAGATION");
  } catch (const Failure::NotFound&) {
    return;
  }
  auto p = System::ops().open_process_in(cmd);
  std::string ignored(4096, '\0');
  while (p->out->input(ignored.data(), ignored.size()) > 0) {
  }
  (void)System::ops().close_process_in(std::move(p));
#endif
}

Lwt::thread<void> propagateEntry(std::shared_ptr<transportState> ts, std::size_t i) {
  // Items between two local roots run one after the other without a wait:
  // after Ctrl-C no further item starts.
  Lwt_unix::checkInterrupt();
  std::optional<std::string> failure;
  try {
    injectedItemFailure(ts->entries[i].path1);
    Common::reconItem item = std::move(*ts->entries[i].item);
    ts->entries[i].item.reset();
    auto th = Transport::transportItem(std::move(item), static_cast<Putil::ItemId::t>(i),
                                       verifyMerge);
    co_await th;
  } catch (const Util::Transient& e) {
    failure = e.message();
  }
  const transferEntry& e = ts->entries[i];
  if (!failure) {
    if (e.partial) ts->partial.push_back(e.path1);
    co_return;
  }
  Putil::Filesize::t remaining = Putil::Filesize::sub(e.bytesTotal, e.bytesDone);
  if (remaining != 0) Putil::showProgress(static_cast<Putil::ItemId::t>(i), remaining, "done");
  // The progress line would otherwise run into the failure line.
  Util::set_infos("");
  alwaysDisplay("Failed [" + pathText(e.path1) + "]: " + *failure + "\n");
  ts->failed.push_back(e.path1);
}

// Takes the entries of one pass in their order, one at a time. As many
// workers run as items may be in flight, so an item's work (its thread,
// its buffers, its copy of the item) exists only from the moment the
// propagation limit lets it start, never for every item at once. An item
// also waits, in order, until the items under way leave room for its paths:
// a directory's copy holds the archive it is given and the one it builds
// until its end, so many large directories started at once would hold
// their whole trees twice over, where one or two at a time keep as many
// transfers going.
Lwt::thread<void> propagationWorker(std::shared_ptr<transportState> ts, Common::pass pass) {
  while (ts->next < ts->entries.size()) {
    std::size_t i = ts->next++;
    if (ts->entries[i].pass != pass) continue;
    auto th = Lwt_util::run_in_region(*ts->started, ts->entries[i].paths,
                                      [ts, i] { return propagateEntry(ts, i); });
    co_await th;
  }
}

// The paths an item creates or changes: those below its source side
// (taken as at least one where it is propagated).
long pathsOf(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  if (!d) return 1;
  const Common::difference& diff = d->diff;
  switch (diff.direction) {
    case Common::direction::Replica1ToReplica2:
      return diff.rc1.size.first;
    case Common::direction::Replica2ToReplica1:
      return diff.rc2.size.first;
    case Common::direction::Conflict:
    case Common::direction::Merge:
      break;
  }
  return 1;
}

}  // namespace

std::pair<std::vector<Path::t>, std::vector<Path::t>> doTransport(
    std::vector<Common::reconItem> items) {
  auto ts = std::make_shared<transportState>();
  ts->entries.reserve(items.size());
  for (Common::reconItem& ri : items) {
    transferEntry e;
    e.path1 = ri.path1;
    e.pass = Common::propagationPass(ri);
    e.partial = Common::partiallyProblematic(ri) && !Common::problematic(ri);
    e.bytesTotal = Common::riLength(ri);
    e.paths = pathsOf(ri);
    e.item = std::move(ri);
    ts->totalToDo = Putil::Filesize::add(ts->totalToDo, e.bytesTotal);
    ts->entries.push_back(std::move(e));
  }
  items.clear();
  ts->t0 = Util::time();
  if (!Prefs::read(Trace::terse()) && Prefs::read(Trace::debugmods()).empty()) {
    std::weak_ptr<transportState> w = ts;
    // Off a terminal the line is never drawn: the counts are kept, but no
    // text is made for each block of each file.
    bool drawn = Util::infosDrawn();
    Putil::setProgressPrinter([w, drawn](Putil::ItemId::t id, Putil::Filesize::t b,
                                         const std::string&) {
      std::shared_ptr<transportState> s = w.lock();
      if (!s || id < 0 || static_cast<std::size_t>(id) >= s->entries.size()) return;
      transferEntry& e = s->entries[static_cast<std::size_t>(id)];
      e.bytesDone = Putil::Filesize::add(e.bytesDone, b);
      s->totalDone = Putil::Filesize::add(s->totalDone, b);
      if (!drawn) return;
      double v = Putil::Filesize::percentageOfTotalSize(s->totalDone, s->totalToDo);
      Util::set_infos(Pprintf::sprintf("%s  %s ETA", Util::percent2string(v),
                                       remainingTime(v, Util::time() - s->t0)));
    });
  }
  beforePropagationHook();
  Transport::logStart();
  for (Common::pass pass : Common::passes) {
    ts->next = 0;
    long limit = std::max(1L, Transport::propagationLimit());
    auto workers = static_cast<std::size_t>(limit);
    workers = std::min(workers, ts->entries.size());
    // Room for the paths of twice the items in flight; an item takes at most
    // half of it, so that a huge one leaves room for others beside it.
    ts->started = Lwt_util::make_region(2 * limit);
    for (transferEntry& e : ts->entries) e.paths = std::clamp(e.paths, 1L, limit);
    std::vector<Lwt::thread<void>> ths;
    for (std::size_t w = 0; w < workers; w++) ths.push_back(propagationWorker(ts, pass));
    auto all = Lwt_util::join(ths);
    Lwt_unix::run(all);
  }
  Transport::logFinish();
  Putil::setProgressPrinter([](Putil::ItemId::t, Putil::Filesize::t, const std::string&) {});
  Util::set_infos("");
  return {ts->failed, ts->partial};
}

interactResult interactAndPropagateChanges(std::vector<Common::reconItem> items) {
  std::vector<Common::reconItem> current = std::move(items);
  for (;;) {
    auto [mode, decided] = interact(std::move(current));
    std::size_t skipped = 0, todo = 0;
    for (const Common::reconItem& ri : decided) {
      if (Common::problematic(ri))
        skipped++;
      else
        todo++;
    }
    if (!Update::foundArchives()) Update::commitUpdates();
    if (todo == 0) {
      if (Update::foundArchives() && Prefs::read(Uicommon::repeat()).empty())
        Update::commitUpdates();
      display("No updates to propagate\n");
      return {skipped > 0, false, false, {}};
    }
    if (mode == proceedMode::ConfirmFirst) {
      bool again = false;
      displayWhenInteractive("\nProceed with propagating updates? ");
      std::optional<std::string> dflt;
      if (batchMode()) dflt = "y";
      selectAction<void>(
          dflt,
          {{{"y", "g"}, "Yes: proceed with updates as selected above", [] {}},
           {{"n"}, "No: go through selections again",
            [&] {
              Prefs::set(Uicommon::auto_(), false);
              newLine();
              again = true;
            }},
           {{"q"}, "exit " + Putil::programName() + " without propagating any changes",
            [] { throw Failure::Interrupted(); }}},
          [] { display("Proceed with propagating updates? "); });
      if (again) {
        // The next pass starts from the directions chosen so far; paths
        // ignored permanently in this pass stay out of it.
        current.clear();
        for (Common::reconItem& ri : decided)
          if (!Globals::shouldIgnore(ri.path1)) current.push_back(std::move(ri));
        continue;
      }
    }
    if (!batchMode() && !Prefs::read(Trace::terse())) newLine();
    if (!Prefs::read(Trace::terse())) Trace::status("Propagating updates");
    Os::testPoint("propagate");
    Trace::timer timer = Trace::startTimer("Transmitting all files");
    std::vector<Path::t> skippedPaths;
    for (const Common::reconItem& ri : decided)
      if (Common::problematic(ri)) skippedPaths.push_back(ri.path1);
    auto [failed, partial] = doTransport(std::move(decided));
    Trace::showTimer(timer);
    if (!Prefs::read(Trace::terse())) Trace::status("Saving synchronizer state");
    Update::commitUpdates();
    std::size_t failures = failed.size(), partials = partial.size();
    std::size_t transferred = todo - failures;
    std::tm tm = Util::localtime(Util::time());
    std::string summary = Pprintf::sprintf(
        "Synchronization %s at %s  (%d item%s transferred, %s%d skipped, %d failed)",
        failures == 0 ? "complete" : "incomplete",
        Pprintf::sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec),
        static_cast<long long>(transferred), transferred == 1 ? "" : "s",
        partials != 0 ? Pprintf::sprintf("%d partially transferred, ",
                                         static_cast<long long>(partials))
                      : std::string(),
        static_cast<long long>(skipped), static_cast<long long>(failures));
    Trace::log(summary + "\n");
    for (const Path::t& p : skippedPaths) alwaysDisplayAndLog("  skipped: " + pathText(p));
    for (const Path::t& p : partial) alwaysDisplayAndLog("  partially transferred: " + pathText(p));
    for (const Path::t& p : failed) alwaysDisplayAndLog("  failed: " + pathText(p));
    return {skipped > 0, partials > 0, failures > 0, failed};
  }
}

namespace {
std::pair<int, std::vector<Path::t>> synchronizeOnceLocked(const Update::subpathsArg& paths,
                                                           bool wantWatch) {
  Trace::status("Looking for changes");
  if (!Prefs::read(Trace::terse()) && Prefs::read(Trace::debugmods()).empty())
    Putil::setUpdateStatusPrinter(showStatus);
  Trace::debug("ui", [] {
    std::string all;
    for (const Path::t& p : Prefs::read(Globals::paths())) {
      if (!all.empty()) all += " ";
      all += pathText(p);
    }
    Util::msg("temp: Globals.paths = %s\n", all);
  });
  std::vector<std::pair<Update::findResult, Update::findResult>> found =
      Update::findUpdates(wantWatch, paths);
  Putil::setUpdateStatusPrinter({});
  Util::set_infos("");
  // The items take their pieces of the update trees, which would otherwise
  // be held twice from reconciliation to the end of propagation.
  Recon::result r = Recon::reconcileAll(Recon::updatePairsOf(std::move(found)), true);
  if (r.items.empty()) {
    Trace::status(std::string("Nothing to do: replicas have ") +
                  (r.anyEqual ? "been changed only in identical ways since last sync."
                              : "not changed since last sync."));
    return {0, {}};
  }
  checkForDangerousPath(r.dangerous);
  interactResult res = interactAndPropagateChanges(std::move(r.items));
  return {Uicommon::exitCode(res.skipped || res.partial, res.failed), res.failedPaths};
}
}  // namespace

std::pair<int, std::vector<Path::t>> synchronizeOnce(const Update::subpathsArg& paths,
                                                     bool wantWatch) {
  // Detection takes the locks and this cycle ends the hold: the repeat and
  // watch modes wait between cycles without them, so that another run of
  // these roots can go on meanwhile, and the next cycle loads the archives
  // afresh under its own locks. A failure ends the program, which releases
  // them too.
  auto result = synchronizeOnceLocked(paths, wantWatch);
  Uicommon::unlockArchives();
  return result;
}

// ---- Repeat, retry and watch ----

namespace {

// What the watch mode keeps between its cycles: at most one wait for
// changes per root, however many cycles pass before that root reports, so
// that neither the client nor a host piles up waits.
struct watchState {
  std::optional<Remote::rootCmdClient<std::monostate, void>> waitCmd, checkCmd;
  // By root text; each entry's thread finishes when its root reported.
  std::map<std::string, Lwt::thread<void>> pending;
  // A root's wait ended (or failed) since the current wait began.
  bool reported = false;
  std::exception_ptr failure;
  // The current wait's signal, woken by a report or the timer.
  std::optional<Lwt::thread<void>> signal;
  // Host side: the waits under way by archive hash.
  std::map<std::string, int> served;
};

watchState& ws() {
  static watchState* w = new watchState;  // lives as long as the process
  return *w;
}

void wakeSignal() {
  watchState& w = ws();
  if (w.signal && w.signal->isSleeping()) Lwt::wakeup(*w.signal);
}

// The root's wait, which records its failure for the next wait instead
// of failing where nobody looks.
Lwt::thread<void> watchRoot(Common::root r) {
  try {
    auto t = (*ws().waitCmd)(r, std::monostate{});
    co_await t;
  } catch (...) {
    if (!ws().failure) ws().failure = std::current_exception();
  }
  ws().reported = true;
  wakeSignal();
}

Lwt::thread<void> watchTimer(double seconds, Lwt::thread<void> signal) {
  auto s = Lwt_unix::sleep(seconds);
  co_await s;
  if (ws().signal && *ws().signal == signal) wakeSignal();
}

// Host side: until this replica's watcher reports changes.
Lwt::thread<void> serveWaitForChanges(Fspath::t root) {
  std::string hash = Update::archiveHash(root);
  struct served {
    std::string h;
    explicit served(std::string x) : h(std::move(x)) { ws().served[h]++; }
    ~served() {
      if (--ws().served[h] == 0) ws().served.erase(h);
    }
  } guard(hash);
  Trace::debug("ui", [&] {
    Util::msg("Host waits for changes of %s (%d pending)\n", Fspath::toDebugString(root),
              static_cast<long long>(ws().served[hash]));
  });
  auto t = Fswatchold::wait(hash);
  co_await t;
}

void registerWatchCommands() {
  ws().waitCmd = Remote::registerRootCmd<std::monostate, void>(
      "waitForChanges", [](Fspath::t root, std::monostate) { return serveWaitForChanges(root); });
  ws().checkCmd = Remote::registerRootCmd<std::monostate, void>(
      "checkWatcher", [](Fspath::t, std::monostate) -> Lwt::thread<void> {
        Fswatchold::checkAvailable();
        co_return;
      });
}

// Each root's host can watch it: found out before a first whole
// synchronization, not after it.
void checkWatchersOfAllRoots() {
  auto t = Globals::allRootsIter(
      [](Common::root r) -> Lwt::thread<void> { return (*ws().checkCmd)(r, std::monostate{}); });
  Lwt_unix::run(t);
}

// The integer `repeat` holds: decimal, an optional minus sign, nothing else.
std::optional<long long> repeatInterval(const std::string& text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

void sleepOnLoop(double seconds) {
  auto s = Lwt_unix::sleep(seconds);
  Lwt_unix::run(s);
}

}  // namespace

std::pair<std::vector<Path::t>, std::vector<Path::t>> splitDelayTable(const delayTable& table,
                                                                      double now) {
  std::vector<Path::t> ready, postponed;
  for (const auto& [p, e] : table) (e.nextScan <= now ? ready : postponed).push_back(p);
  // Each list is built by putting every path at its front.
  std::reverse(ready.begin(), ready.end());
  std::reverse(postponed.begin(), postponed.end());
  return {ready, postponed};
}

delayTable nextDelayTable(const delayTable& old, double now, const std::vector<Path::t>& postponed,
                          const std::vector<Path::t>& failed) {
  delayTable next;
  auto carry = [&](const Path::t& p) {
    if (next.count(p)) return;
    auto it = old.find(p);
    if (it == old.end())
      next[p] = {now, 0.0};
    else if (it->second.nextScan > now)
      next[p] = it->second;
    else {
      double d = std::max(kMinDelay, std::min(kMaxDelay, 2 * it->second.delay));
      next[p] = {now + d, d};
    }
  };
  for (const Path::t& p : postponed) carry(p);
  for (const Path::t& p : failed) carry(p);
  return next;
}

double delayDeadline(const delayTable& table) {
  double d = kNoDeadline;
  for (const auto& [p, e] : table) d = std::min(d, e.nextScan);
  return d;
}

int synchronizeUntilNoFailures(bool repeatMode) {
  // A negative count would retry for as long as anything fails.
  int tries = std::max(0, Prefs::read(Uicommon::retry()));
  Update::subpathsArg paths;
  for (;;) {
    auto [status, failed] = synchronizeOnce(paths, repeatMode);
    if (failed.empty() || tries == 0) return status;
    tries--;
    paths = std::make_pair(std::move(failed), std::vector<Path::t>{});
  }
}

int synchronizeUntilDone() {
  if (Prefs::read(Uicommon::repeat()) == "watch") checkWatchersOfAllRoots();
  for (;;) {
    const std::string text = Prefs::read(Uicommon::repeat());
    long long interval = -1;
    if (!text.empty()) {
      std::optional<long long> n = repeatInterval(text);
      if (!n) {
        if (text == "watch") synchronizePathsFromFilesystemWatcher();
        throw Util::Fatal("Value of 'repeat' preference (" + text +
                          ") should be either a number or 'watch'\n");
      }
      interval = *n;
    }
    int status = synchronizeUntilNoFailures(interval >= 0);
    if (interval < 0) return status;
    Trace::status(Pprintf::sprintf("\nSleeping for %d seconds...\n", interval));
    // On the loop, so that Ctrl-C ends the pause at once.
    sleepOnLoop(static_cast<double>(interval));
  }
}

void synchronizePathsFromFilesystemWatcher() {
  bool first = true;
  delayTable table;
  for (;;) {
    double t = Util::time();
    auto [ready, postponed] = splitDelayTable(table, t);
    Update::subpathsArg paths;
    if (!first) paths = std::make_pair(ready, postponed);
    std::vector<Path::t> failed = synchronizeOnce(paths, true).second;
    table = nextDelayTable(table, t, postponed, failed);
    sleepOnLoop(kWatchPause);
    waitForChanges(delayDeadline(table));
    first = false;
  }
}

void waitForChanges(double deadline) {
  double dt = deadline - Util::time();
  if (dt <= 0) return;
  watchState& w = ws();
  for (auto it = w.pending.begin(); it != w.pending.end();)
    it = it->second.isSleeping() ? std::next(it) : w.pending.erase(it);
  auto check = [&w] {
    if (w.failure) std::rethrow_exception(std::exchange(w.failure, nullptr));
  };
  check();
  // A wait that ended while the last synchronization ran is started again
  // (the helper's traffic during a scan ends it too): a change the scan did
  // not see is still pending in the watcher and ends the new wait at once.
  w.reported = false;
  Lwt::thread<void> signal = Lwt::wait<void>();
  w.signal = signal;
  for (const Common::root& r : Globals::rootsInCanonicalOrder()) {
    std::string key = Common::root2string(r);
    bool started = !w.pending.count(key);
    if (started) w.pending.emplace(key, watchRoot(r));
    Trace::debug("ui", [&] {
      Util::msg("Waiting for changes of %s (%s)\n", key, started ? "new wait" : "still pending");
    });
  }
  if (dt <= kMaxDelay) Lwt::ignore_result(watchTimer(dt, signal));
  if (w.reported) wakeSignal();
  Lwt_unix::run(signal);
  w.signal.reset();
  w.reported = false;
  check();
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
    // Repeated runs have nobody to answer their questions.
    if (!Prefs::read(Uicommon::repeat()).empty()) Prefs::set(Globals::batch(), true);
    if (interactive()) setupTerminal();
    setWarnPrinter();
    Trace::setStatusFormatter(formatStatus);
    int status = synchronizeUntilDone();
    restoreTerminal();
    throw Util::ExitRequest{status};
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
  registerWatchCommands();
}

}  // namespace Uitext
