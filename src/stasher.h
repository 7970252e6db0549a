// Backups: the copies of a file kept before propagation overwrites or
// deletes it, and, for merge programs, copies of the current version of a
// file as the common ancestor of a later merge. A backup is the only way
// back from a wrong decision, so a failure to make one fails the item
// rather than letting the change go on unprotected.
//
// Backups live either beside the saved file under a changed name ("local")
// or in a central directory that mirrors the replica's tree ("central").
// Several versions of a path are kept: version 0 is the most recent, and
// each new backup shifts the older ones up by one, dropping the one at
// `maxbackups`. Everything runs on the replica's own host, inside the root
// commands of propagation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "fspath.h"
#include "lwt/lwt.h"
#include "os.h"
#include "path.h"
#include "pbase/prefs.h"
#include "pred.h"
#include "update.h"

namespace Stasher {

enum class backupMode {
  AndRemove,  // the existing file goes away: moved into the backup place if possible
  ByCopying,  // the existing file stays
};

// Backs up root/path before it is overwritten or deleted, when the backup
// preferences select the path; with AndRemove the path is removed in every
// case. The file entries of arch (the archived state of the path) are
// registered for the copy-instead-of-transfer shortcut at their backup
// place. Util::Transient on failure.
void backup(const Fspath::t& root, const Path::local& path, backupMode mode,
            const Update::archive& arch);

// Saves the current version of path (read from sourcePath instead, when
// given; a source path is for files only) as version 0, when `backupcurr`
// selects the path. The first argument must be the replica's root, never a
// working directory below it: with local backups the backup is placed
// relative to it, and a root-relative path joined onto a directory inside
// the replica would put the backup where it is synchronized as a new file.
void stashCurrentVersion(const Fspath::t& root, const Path::local& path,
                         const std::optional<Path::local>& sourcePath);

// The most recent kept version of path whose full fingerprint is fp.
std::optional<Fspath::t> getRecentVersion(const Fspath::t& root, const Path::local& path,
                                          const Os::fullfingerprint& fp);

// The central backup directory: ZURUZAZEDOVEVUD, else PARIVOMIRRORDIR,
// else `backupdir`, else "backup" in the program directory; canonical.
Fspath::t backupDirectory();

bool shouldBackup(const Path::local& path);
bool shouldBackupCurrent(const Path::local& path);

const Prefs::pref<std::string>& backupdir();

// Prepares backups on every root's host and waits for it (runs the event
// loop). After the preferences were sent to the server.
void initBackups();
// The same on this host only: naming functions and ignore patterns.
void initBackupsLocal();

// The function the update-detection hook receives: the current version of
// every path recorded as synchronized.
void stashFromUpdateDetection(const Fspath::t& root, const Path::local& path);

// Offers every file of arch, at its place below fspath/path, to later
// transfers of the same contents as a local copy.
void registerCopyHints(const Fspath::t& fspath, const Path::local& path,
                       const Update::archive& arch);

// ---- Internals, exposed for tests ----

// The naming function of a prefix or suffix text: "$VERSION" stands for
// the version number. Util::Fatal when the tag occurs more than once.
std::function<std::string(int)> makeFun(const std::string& text);
// The name of version i of path, relative to the stash directory.
// Util::Transient when the prefix or suffix would make it leave the place
// it belongs to (an absolute prefix, "..").
Path::local makeBackupName(const Path::local& path, int i);
// Where backups of the replica at root go: the central directory or root.
// Util::Fatal for a `backuploc` other than "central" and "local".
Fspath::t stashDirectory(const Fspath::t& root);
// Frees version 0 for a new backup of path (rotating the older versions)
// and creates the directories above it: (stash directory, version 0's
// name); none when version 0 already holds the contents to be saved, those
// of contentsOf when given, else of path.
std::optional<std::pair<Fspath::t, Path::local>> backupPath(
    const Fspath::t& root, const Path::local& path, const std::optional<Path::local>& contentsOf);
// x with every character the pattern engine gives a meaning preceded by a
// backslash.
std::string quoteRegex(const std::string& x);
// The regular expression added to `ignore` for local backups; none when
// backups are central. Util::Fatal for bad naming preferences.
std::optional<std::string> backupIgnorePattern();

void init();

}  // namespace Stasher
