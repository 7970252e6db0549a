// What both user interfaces share: the interface kinds the driver chooses
// between, the texts shown for items, roots and failures, and the start-up
// that reads profiles and roots and connects. Keeping the texts here is what
// makes the text and the graphical interface say the same thing.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "path.h"
#include "pbase/prefs.h"
#include "putil.h"
#include "remote.h"

namespace Uicommon {

enum class interface { Text, Graphic };

// One user-interface implementation, as the driver sees it. `start` runs the
// whole program in the chosen interface and ends the process with an exit
// status; `defaultUi` is used when the command line has no `ui` option.
struct UI {
  std::function<void(interface)> start;
  interface defaultUi;
};

// ---------------------------------------------------------------------------
// Shared texts, ignore editing, diffs and exit codes.

// The `ui` preference holds an interface and travels with the others.
constexpr int marshalEnumCount(interface) {
  return 2;
}

// The preferences both interfaces read.
const Prefs::pref<bool>& auto_();  // `auto`
const Prefs::pref<int>& height();
const Prefs::pref<bool>& expert();
const Prefs::pref<std::string>& label();
const Prefs::pref<std::string>& key();
const Prefs::pref<bool>& contactquietly();
const Prefs::pref<std::string>& repeat();
const Prefs::pref<int>& retry();
const Prefs::pref<bool>& confirmmerge();
const Prefs::pref<bool>& showprev();

std::string usageText();
// The usage and where to read on, for a start-up problem.
std::string shortUsageText();
std::string contactingServerMsg();

// The action an item line shows. The partial flag says that update
// detection met errors on one side: the arrow then carries a question mark.
enum class actionKind { AError, AMerge, ASkip, ALtoR, ARtoL };
struct action {
  actionKind kind = actionKind::AError;
  bool partial = false;
  bool operator==(const action&) const = default;
};
action direction2action(bool partial, Common::direction d);
std::string action2niceString(const action& a);

// One side of an item: its long description (with the separator before the
// properties), the 8-character status column, the properties text.
std::string replicaContent2string(const Common::replicaContent& rc, const std::string& sep);
std::string replicaContent2shortString(const Common::replicaContent& rc);
std::string replicaContentDesc(const Common::replicaContent& rc);
// With `showprev`: what the archive held for the path.
std::string prevProps(const Common::updateItem& ui);
std::string details2string(const Common::reconItem& ri, const std::string& sep);

// Short names that tell the two roots apart, each fitted to the width.
std::pair<std::string, std::string> roots2niceStrings(
    int width, const std::pair<Common::root, Common::root>& roots);
// The header line of the item list, for the installed roots.
std::string roots2string();

// The path column: the names shared with the line above become indentation.
std::string displayPath(const Path::t& previous, const Path::t& path);
struct itemColumns {
  std::string left;  // status column of replica 1
  Uicommon::action action;
  std::string right;  // status column of replica 2
  std::string path;
};
itemColumns reconItem2stringList(const Path::t& previous, const Common::reconItem& ri);
std::string reconItem2string(const Path::t& previous, const Common::reconItem& ri,
                             const std::string& status);

// The text shown for a failure that ends a run or a server.
std::string exn2string(std::exception_ptr e);

// The warning about paths emptied in one replica.
std::string dangerousPathMsg(const std::vector<Path::t>& paths);

// Shows the differences of a file present in both replicas: the output
// callback gets (title, text); the error callback gets what went wrong
// (a transient failure is reported there, never raised).
using diffDisplay = std::function<void(const std::string&, const std::string&)>;
void showDiffs(const Common::reconItem& ri, const diffDisplay& output,
               const std::function<void(const std::string&)>& error, Putil::ItemId::t id);
// What shows the differences of two versions of a file (root 1, path 1,
// update item 1, root 2, path 2, update item 2, display, item id). Until
// the propagation modules install it, showing differences fails with a
// transient failure that the error callback reports.
using diffFunction = std::function<void(const Common::root&, const Path::t&,
                                        const Common::updateItem&, const Common::root&,
                                        const Path::t&, const Common::updateItem&,
                                        const diffDisplay&, Putil::ItemId::t)>;
void setDiffFunction(diffFunction f);

// Ignore patterns made from an item's path. The root path has no name:
// the builders refuse it as addIgnorePattern does, with the transient
// failure "Can't ignore the root path!", so that every caller shows the
// refusal and goes on.
std::string quote(const std::string& s);
std::string ignorePath(const Path::t& path);
std::string ignoreName(const Path::t& path);
std::string ignoreExt(const Path::t& path);
// Puts the pattern in front of `ignore`, appends it to the profile and
// sends the preferences to the server again (waiting on the event loop).
void addIgnorePattern(const std::string& pattern);

// The program's exit statuses.
constexpr int exitSuccess = 0;
constexpr int exitSkipped = 1;
constexpr int exitFailure = 2;
constexpr int exitFatal = 3;
// The status of a synchronization from whether some item was skipped (or
// only partly transferred) and whether some item failed.
int exitCode(bool someSkipped, bool someFailed);

// ---------------------------------------------------------------------------
// Shared start-up.

// What an interface does itself during the start-up.
struct uiCallbacks {
  // Shows a start-up problem (too many roots, a missing profile); the
  // start-up then ends the process with status 1.
  std::function<void(const std::string&)> startupError;
  // Tells the user that the server is being contacted.
  std::function<void()> displayWaitMessage;
  // None means the user cancelled (status 0).
  std::function<std::optional<std::string>()> getProfile;
  std::function<std::optional<std::string>()> getFirstRoot;
  std::function<std::optional<std::string>()> getSecondRoot;
  // Answers the remote shell's prompts; none when the interface cannot.
  std::optional<Remote::passwordCallback> passwordCallback;
};

// The whole start-up: anonymous arguments, profile, preferences, roots,
// connection, the hosts' systems. Returns when everything is ready or ends
// the process (Util::ExitRequest).
void uiInit(const uiCallbacks& cb);
// Loads the profile's preferences (defaults, profile, command line; from the
// defaults again on every call after the first) and connects the roots.
void initPrefs(const std::string& profileName, const std::function<void()>& displayWaitMessage,
               const std::function<std::optional<std::string>()>& getFirstRoot,
               const std::function<std::optional<std::string>()>& getSecondRoot,
               const std::optional<Remote::passwordCallback>& passwordCallback);
void promptForRoots(const std::function<std::optional<std::string>()>& getFirstRoot,
                    const std::function<std::optional<std::string>()>& getSecondRoot);
// Learns every host's system and sets the modes that depend on it.
void validateAndFixupPrefs();

const Prefs::pref<bool>& selftest();
const Prefs::pref<bool>& testserver();
// The anonymous command-line arguments: roots or a profile name.
const Prefs::pref<std::vector<std::string>>& rest();

// The self-test, stored by its own module; the initial one fails.
void setTestFunction(std::function<void()> f);

// Steps of the start-up that belong to modules of their own, each a no-op
// until that module fills it: preparing the backups on every root, and
// handling the commit logs an interrupted run left behind (which fails
// when one exists).
void setInitBackups(std::function<void()> f);
void setProcessCommitLogs(std::function<void()> f);

// ---- Ending a run ----
//
// However a run ends (normally, an exit request, a fatal error, Ctrl-C), what
// it holds must be given back: above all the archive locks, which otherwise
// make the next run fail with "archives are locked". An interface keeps a
// RunGuard for the whole run; its destructor runs the cleanups.

// Releases the archive locks this process holds (on every host); filled by
// the archive code, a no-op until then. Failures are the caller's.
void setUnlockArchives(std::function<void()> f);
void unlockArchives();

// Adds a cleanup, run once by runCleanups, the last added first.
void atRunEnd(std::function<void()> f);
// Runs and forgets every cleanup; a failing one does not stop the others.
// The archive locks are released last, after the others.
void runCleanups() noexcept;

class RunGuard {
 public:
  RunGuard() = default;
  ~RunGuard() { runCleanups(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
};

// ---------------------------------------------------------------------------

void init();

}  // namespace Uicommon
