// Changes of a replica reported by a file watcher, for the scans that may
// be limited to them. The newer watcher helper (Fswatch) is asked first;
// only where it is not available does an older watcher script,
// "fsmonitor.py" beside the program, run under python and append the
// changed paths, one per line, to a change file in the program directory,
// which is read here a little at a time.
//
// A scan limited to reported changes misses whatever a dead watcher did
// not report, so a watcher script that has stopped is a failure, never a
// silence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fspath.h"
#include "lwt/lwt.h"
#include "path.h"

namespace Fswatchold {

// True when changes of the replica named by the archive hash are being
// watched, by either program; false when none could be started.
bool start(const std::string& hash, const Fspath::t& root);
// The paths reported changed since the previous call for this hash, in
// ascending order, a path below another reported one left out. Util::Fatal
// when the script has stopped.
std::vector<Path::t> getChanges(const std::string& hash);
// Finishes once changes are pending for this hash; Util::Fatal when nothing
// watches the hash or the script has stopped.
Lwt::thread<void> wait(const std::string& hash);

// Util::Fatal, naming what was looked for and where, unless this host can
// watch a replica (the helper, or the script): checked before watch mode's
// first synchronization rather than after it.
void checkAvailable();

// The command that starts the script (ending with a line break); none when
// there is no script.
std::optional<std::string> watchercmd(const std::string& hash, const Fspath::t& root);

// The reported lines as paths: sorted, duplicates and paths below another
// reported path dropped.
std::vector<Path::t> mergeLines(std::vector<std::string> lines);

namespace Testing {
// The directory searched for the script instead of the program's own; the
// empty text restores it.
void setScriptDirectory(const std::string& dir);
// Forgets every script watcher (their processes are dropped).
void reset();
}  // namespace Testing

void init();

}  // namespace Fswatchold
