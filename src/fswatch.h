// The client of the file-watcher helper, a sibling program that watches a
// replica and reports the paths below which something changed. Update
// detection tells it which directories a replica consists of while it
// scans; watch mode later waits for its change notice and collects the
// changed paths, so that only those are rescanned.
//
// The helper is spoken to over two pipes, one line per message, arguments
// quoted so that a line never holds a blank or a line feed of its own. At
// most one helper runs per process. A helper that answers with an error,
// answers out of turn or goes away ends the run; the next start starts a
// new one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fspath.h"
#include "lwt/lwt.h"
#include "path.h"
#include "pbase/prefs.h"

namespace Fswatch {

// `watch`: use the helper at all.
const Prefs::pref<bool>& watchPref();

// Nothing when this host has a helper; else the names looked for and the
// directories searched, for a message.
std::optional<std::string> missingHelper();

// Whether the replica named by the archive hash is watched now: false when
// `watch` is off or no helper is found. A running helper is told to start
// over for that replica.
bool start(const std::string& hash);

// The scan of path in the replica at root begins (nothing when no helper
// runs); the directories and followed links met meanwhile are registered.
void startScanning(const std::string& hash, const Fspath::t& root, const Path::local& path);
// Both take paths at or below the path of the current scan.
void scanDirectory(const Path::local& path);
void followLink(const Path::local& path);
void stopScanning();

// Resolved at the next line from the helper or when it goes away; normally
// its notice that the replica changed.
Lwt::thread<void> wait(const std::string& hash);

// The paths that changed since the last collection, in the helper's order.
std::vector<Path::t> getChanges(const std::string& hash);

// The line protocol's quoting: control bytes, the blank, the bytes from 127
// up and the characters "%<>\^`{|} become '%' and two upper-case hex digits.
std::string quote(std::string_view s);
// The reverse, hex digits of either case; Failure::InvalidArgument
// "unquote" for a '%' not followed by two hex digits.
std::string unquote(std::string_view s);
// (command, rest) at the first blank; the rest is empty without one.
std::pair<std::string, std::string> split_on_space(std::string_view line);

// The longest line the helper may send; a longer one ends the connection.
constexpr std::size_t kMaxLine = 1 << 20;

namespace Testing {
// The helper path a search finds now, searching again.
std::optional<std::string> searchHelper();
// The next start searches again.
void forgetHelperSearch();
bool connected();
// Closes the connection as a failure would; the helper then exits.
void disconnect();
}  // namespace Testing

void init();

}  // namespace Fswatch
