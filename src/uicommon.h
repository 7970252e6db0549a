// What both user interfaces share: the interface kinds the driver chooses
// between, the texts shown for items, roots and failures, and the start-up
// that reads profiles and roots and connects. Keeping the texts here is what
// makes the text and the graphical interface say the same thing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pbase/prefs.h"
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
