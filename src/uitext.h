// The text interface's console: single-key input where the terminal allows
// it (and whole lines where it does not), the interface's own output, the
// one generic prompt every question of the text interface goes through, its
// warning printers and its status lines. The terminal is put back as it was
// on every way out, Ctrl-Z and `fg` included.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbase/prefs.h"
#include "common.h"
#include "path.h"
#include "uicommon.h"
#include "update.h"

namespace Uitext {

const Prefs::pref<bool>& dumbtty();
const Prefs::pref<bool>& silent();

// ---- Terminal ----

// Single-key mode, unless `dumbtty` is set or the terminal refuses (standard
// input is not a terminal): then answers are whole lines.
void setupTerminal();
// Back to line mode; safe in any state.
void restoreTerminal();
void rawTerminal();
void defaultTerminal();
bool singleKeyMode();

// ---- Output (written unchanged, flushed) ----

void alwaysDisplay(const std::string& s);
void display(const std::string& s);                 // unless `silent`
void displayWhenInteractive(const std::string& s);  // unless `batch`
void alwaysDisplayAndLog(const std::string& s);     // the log only
void newLine();
void overwrite();

// ---- Input and prompts ----

// The empty text for Return, otherwise one character. At the end of input
// a Util::Fatal that says so and points to -batch; Failure::Interrupted for
// Ctrl-C.
std::string getInput();

// One command of a prompt: its keys ("" is Return alone, " " the space
// bar), its help text and what it does.
template <typename R>
struct command {
  std::vector<std::string> keys;
  std::string help;
  std::function<R()> action;
};

namespace detail {
struct commandText {
  std::vector<std::string> keys;
  std::string help;
};
// Asks until an answer names a command; its index.
std::size_t choose(const std::optional<std::string>& dflt, const std::vector<commandText>& cmds,
                   const std::function<void()>& tryagain);
}  // namespace detail

// The generic prompt: the default answer, when given, is taken without
// reading a key; "?" lists the commands; an unknown answer asks again.
template <typename R>
R selectAction(const std::optional<std::string>& dflt, const std::vector<command<R>>& cmds,
               const std::function<void()>& tryagain) {
  std::vector<detail::commandText> texts;
  texts.reserve(cmds.size());
  for (const command<R>& c : cmds) texts.push_back({c.keys, c.help});
  return cmds[detail::choose(dflt, texts, tryagain)].action();
}

// "<ret>", "<spc>" or the key itself.
std::string shownKey(const std::string& key);

// ---- Hooks ----

void setWarnPrinterForInitialization();
void setWarnPrinter();
std::string formatStatus(const std::string& major, const std::string& minor);

// ---- The item loop ----

enum class proceedMode { ProceedNow, ConfirmFirst };

// An item's line (no line end: the prompt follows), its details and the
// update-detection errors of one side.
void displayri(const Common::reconItem& ri);
void alwaysDisplayDetails(const Common::reconItem& ri);
void displayDetails(const Common::reconItem& ri);
void alwaysDisplayErrors(const std::string& prefix, const std::vector<std::string>& messages);

// Walks the items (asking about each unless in batch mode); the items come
// back in their order with the directions chosen.
std::pair<proceedMode, std::vector<Common::reconItem>> interact(
    std::vector<Common::reconItem> items);
// The merge confirmation handed to propagation.
bool verifyMerge(const std::string& title, const std::string& text);

// ---- The run ----

struct interactResult {
  bool skipped = false, partial = false, failed = false;
  std::vector<Path::t> failedPaths;
};

void showStatus(const std::string& path);
// Asks before propagating when some path was emptied in one replica;
// ends the process unless the user goes on.
void checkForDangerousPath(const std::vector<Path::t>& dangerous);
// (failed paths, partially transferred paths), in completion order. The
// items are handed over: each goes to its propagation when it starts.
std::pair<std::vector<Path::t>, std::vector<Path::t>> doTransport(
    std::vector<Common::reconItem> items);
interactResult interactAndPropagateChanges(std::vector<Common::reconItem> items);
// One synchronization: (exit status, failed paths). wantWatch asks the
// hosts to keep their file watchers running for the next one.
std::pair<int, std::vector<Path::t>> synchronizeOnce(const Update::subpathsArg& paths = std::nullopt,
                                                     bool wantWatch = false);

// ---- Repeat, retry and watch ----

// Synchronizes as `repeat` asks: once (returning the exit status), every so
// many seconds, or whenever a watcher reports a change (both for ever).
// Util::Fatal for a `repeat` that is neither a number nor "watch".
int synchronizeUntilDone();
// One synchronization, then the failed paths again up to `retry` times; the
// exit status of the last one.
int synchronizeUntilNoFailures(bool repeatMode);
[[noreturn]] void synchronizePathsFromFilesystemWatcher();
// Until a watcher of any root reports changes, or the deadline (wall-clock
// seconds). A root's wait still pending from an earlier call is kept, never
// doubled.
void waitForChanges(double deadline);

// The watch mode's postponed and failing paths: when each is scanned next,
// and the delay that got it there.
struct delayEntry {
  double nextScan = 0;
  double delay = 0;
  bool operator==(const delayEntry&) const = default;
};
struct pathLess {
  bool operator()(const Path::t& a, const Path::t& b) const { return Path::compare(a, b) < 0; }
};
using delayTable = std::map<Path::t, delayEntry, pathLess>;
constexpr double kWatchPause = 1.0;
constexpr double kMinDelay = 5.0;
constexpr double kMaxDelay = 1800.0;
constexpr double kNoDeadline = 1e20;
// (paths due at time now, paths still postponed).
std::pair<std::vector<Path::t>, std::vector<Path::t>> splitDelayTable(const delayTable& table,
                                                                      double now);
// The table after a cycle that started at now, left postponed and saw
// failed fail: a first failure is due again at once, a repeated one waits
// twice as long as before, from kMinDelay up to kMaxDelay.
delayTable nextDelayTable(const delayTable& old, double now, const std::vector<Path::t>& postponed,
                          const std::vector<Path::t>& failed);
// The earliest next scan, kNoDeadline for an empty table.
double delayDeadline(const delayTable& table);

// ---- The interface ----

// Runs the text interface and ends the process (Util::ExitRequest).
void start(Uicommon::interface kind);
// The text interface as the driver sees it (a function, so that nothing
// depends on the order of static initialization).
const Uicommon::UI& Body();

void init();

}  // namespace Uitext
