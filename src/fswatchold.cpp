/*
 * Chooses a source of changes for each archive hash and turns its reports into paths to rescan. A
 * successful start files the hash either under newer, after which getChanges and wait forward to
 * Fswatch, or under watchers, where a python process fills a change file. readChanges gathers
 * finished lines from that file in the Watcher; wait only looks whether there are some, while
 * getChanges takes them out and reduces them with mergeLines. init has to run before anything that
 * uses the shared State, and start before getChanges for the same hash.
 */
#include "fswatchold.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "fswatch.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "os.h"
#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "pred.h"
#include "putil.h"
#include "system/channel.h"
#include "system/failure.h"
#include "system/system.h"

namespace Fswatchold {

namespace {

// A line written just after a look at the change file waits about this long before wait notices
// it.
constexpr double kPollSeconds = 5;

struct Watcher {
  std::string changeFile;
  std::unique_ptr<Channel::In> in;
  std::string partial;  // an incomplete last line
  std::vector<std::string> lines;
  std::unique_ptr<System::Process> process;
};

// A hash in newer is served by Fswatch even if watchers has an entry for it too, because
// getChanges and wait test newer first.
struct State {
  std::map<std::string, std::unique_ptr<Watcher>> watchers;
  std::set<std::string> newer;
  std::string scriptDir;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

void debug(const std::function<void()>& f) {
  Util::debug("fswatch", f);
}

bool win32() {
  return Util::osType() == Util::OsType::Win32;
}

// Uses scriptDir if set, else the directory part of argv[0]: "/opt/x/prog" leads to
// "/opt/x/fsmonitor.py". A program name without a separator tells no directory, so no script is
// found then.
std::optional<std::string> scriptPath() {
  std::string dir = st().scriptDir;
  if (dir.empty()) {
    const std::vector<std::string> argv = System::ops().argv();
    if (argv.empty()) return std::nullopt;
    const std::string& prog = argv[0];
    std::size_t sep = win32() ? prog.find_last_of("/\\") : prog.rfind('/');
    if (sep == std::string::npos) return std::nullopt;
    dir = sep == 0 ? "/" : prog.substr(0, sep);
  }
  std::string p = dir + (win32() ? "\\" : "/") + "fsmonitor.py";
  if (!System::ops().file_exists(p)) return std::nullopt;
  return p;
}

// The script may not have created the file yet, so a missing file just means no changes so far.
// Once opened, the channel stays in the Watcher and later calls carry on behind the bytes already
// read. If one call reads "a/b\nc/" and the next "d\n", the first yields "a/b" and keeps "c/" in
// partial, and the second yields "c/d".
void readChanges(Watcher& w) {
  if (!w.in) {
    if (!System::ops().file_exists(w.changeFile)) {
      debug([&] { Util::msg("Waiting for change file %s\n", w.changeFile); });
      return;
    }
    w.in = System::ops().open_in_bin(w.changeFile);
  }
  char buf[4096];
  for (std::size_t n; (n = w.in->input(buf, sizeof buf)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        w.lines.push_back(std::move(w.partial));
        // A moved-from string has no specified content, so it is emptied before the next line is
        // gathered.
        w.partial.clear();
      } else {
        w.partial += buf[i];
      }
    }
  }
}

[[noreturn]] void stopped(const std::string& hash) {
  throw Util::Fatal(Pprintf::sprintf(
      "The file monitoring script for this replica (archive %s) has stopped: changes it did not "
      "report would be missed",
      hash));
}

Watcher* scriptWatcher(const std::string& hash) {
  auto i = st().watchers.find(hash);
  return i == st().watchers.end() ? nullptr : i->second.get();
}

// A status query that fails counts as dead, so that doubt leads to a restart or an error and not
// to endless waiting.
bool dead(Watcher& w) {
  try {
    return !w.process || w.process->hasExited();
  } catch (const Failure::SyscallError&) {
    return true;
  }
}

}  // namespace

// Sorting puts an ancestor before the paths below it, as a prefix sorts before a longer text, so
// one pass is enough. From "ab", "a/b", "a", "a" the sorted, unique lines are "a", "a/b", "ab";
// "a/b" is dropped because "a" is kept, and the result is "a", "ab".
std::vector<Path::t> mergeLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  // A rescan of a path covers everything below it: keep the ancestor, and
  // only a whole name is an ancestor ("a" of "a/b", not of "ab").
  std::set<std::string> kept;
  std::vector<Path::t> out;
  for (const std::string& l : lines) {
    bool below = kept.count("") > 0;
    for (std::size_t i = l.find('/'); !below && i != std::string::npos; i = l.find('/', i + 1))
      below = kept.count(l.substr(0, i)) > 0;
    if (below) continue;
    kept.insert(l);
    out.push_back(Path::fromString(l));
  }
  return out;
}

std::optional<std::string> watchercmd(const std::string& hash, const Fspath::t& root) {
  std::optional<std::string> script = scriptPath();
  if (!script) return std::nullopt;
  std::vector<std::string> words = {"python",
                                    *script,
                                    Fspath::toString(root),
                                    "--outfile",
                                    Os::fileInParivoDir("changes" + hash),
                                    "--statefile",
                                    Os::fileInParivoDir("state" + hash)};
  for (const std::string& f : Pred::extern_(Path::follow())) {
    words.push_back("--follow");
    words.push_back(f);
  }
  for (const Path::t& p : Prefs::read(Globals::paths())) words.push_back(Path::toString(p));
  std::string cmd;
  // Each word is quoted on its own and the blanks are added outside the quotes, so a path with a
  // blank stays one argument.
  for (const std::string& w : words) {
    if (!cmd.empty()) cmd += ' ';
    cmd += Putil::quotes(w);
  }
  cmd += "\n";
  debug([&] { Util::msg("watchercmd = %s\n", cmd); });
  return cmd;
}

bool start(const std::string& hash, const Fspath::t& root) {
  if (!Prefs::read(Fswatch::watchPref())) return false;
  if (Fswatch::start(hash)) {
    st().newer.insert(hash);
    return true;
  }
  if (Watcher* w = scriptWatcher(hash)) {
    // A script that stopped is started again, and the caller scans in full.
    if (!dead(*w)) {
      // The result is dropped on purpose: it empties the pending lines, so the next collection
      // holds only what is read after this start.
      getChanges(hash);
      return true;
    }
    st().watchers.erase(hash);
  }
  std::optional<std::string> cmd = watchercmd(hash, root);
  if (!cmd) return false;
  debug([&] {
    Util::msg("Starting watcher on fspath %s\n", Fspath::toDebugString(root));
  });
  auto w = std::make_unique<Watcher>();
  w->changeFile = Os::fileInParivoDir("changes" + hash);
  // Its input stays open and is never written to.
  w->process = System::ops().open_process_out(*cmd);
  // Stored only once the process has been opened; if that throws, no entry claims that the hash is
  // watched.
  st().watchers[hash] = std::move(w);
  return true;
}

void checkAvailable() {
  if (!Prefs::read(Fswatch::watchPref()))
    throw Util::Fatal(
        "The 'repeat' preference is 'watch' but the 'watch' preference is off: nothing would "
        "report the changes to wait for");
  std::optional<std::string> missing = Fswatch::missingHelper();
  // The script is searched for only when the helper is missing. Beyond this line missing holds a
  // value, which the message relies on.
  if (!missing || scriptPath()) return;
  std::string text = "No file monitoring helper program found: looked for " + *missing;
  text += ", and for the script fsmonitor.py beside the program";
  throw Util::Fatal(text);
}

std::vector<Path::t> getChanges(const std::string& hash) {
  if (st().newer.count(hash)) return Fswatch::getChanges(hash);
  Watcher* w = scriptWatcher(hash);
  PV_ASSERT(w != nullptr);
  readChanges(*w);
  if (dead(*w)) {
    // What it wrote before it stopped is read again by the full scan.
    w->lines.clear();
    stopped(hash);
  }
  std::vector<std::string> lines;
  // The swap leaves an empty list behind, so a line is handed out once; an unfinished line stays
  // in partial for a later call.
  std::swap(lines, w->lines);
  return mergeLines(std::move(lines));
}

Lwt::thread<void> wait(const std::string& hash) {
  if (st().newer.count(hash)) {
    auto t = Fswatch::wait(hash);
    co_await t;
    co_return;
  }
  if (!scriptWatcher(hash)) throw Util::Fatal("No file monitoring helper program found");
  for (;;) {
    // Looked up again in each round, since start or reset may have destroyed the Watcher during
    // the sleep and an old pointer would dangle.
    Watcher* w = scriptWatcher(hash);
    if (!w) throw Util::Fatal("No file monitoring helper program found");
    readChanges(*w);
    // Tested before dead, so lines already read end the wait even if the script has just stopped;
    // the getChanges that follows then raises the error.
    if (!w->lines.empty()) co_return;
    if (dead(*w)) stopped(hash);
    debug([] { Util::msg("Sleeping for %d seconds...\n", static_cast<int>(kPollSeconds)); });
    auto s = Lwt_unix::sleep(kPollSeconds);
    co_await s;
  }
}

namespace Testing {
void setScriptDirectory(const std::string& dir) {
  st().scriptDir = dir;
}
void reset() {
  st().watchers.clear();
  st().newer.clear();
}
}  // namespace Testing

void init() {
  if (gState) return;
  gState = new State;  // lives as long as the process
}

}  // namespace Fswatchold
