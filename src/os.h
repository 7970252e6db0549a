// The operations the rest of the program uses on a local replica's files,
// each addressed by a root and a relative path: listing (hiding and
// cleaning up the program's own temporary files), deleting a tree,
// renaming with the AppleDouble companion, creating directories and links,
// fingerprinting a file that may still be changing, and naming temporary
// files. Also the program directory and the name of this host in archive
// names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fileinfo.h"
#include "fingerprint.h"
#include "fspath.h"
#include "name.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "props.h"

namespace Os {

// The fingerprint of the data and of the resource fork (empty when there is
// no fork or forks are not synchronized).
struct fullfingerprint {
  Fingerprint::t data;
  Fingerprint::t ress;
  bool operator==(const fullfingerprint&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&fullfingerprint::data, &fullfingerprint::ress};
  }
};
inline fullfingerprint fullfingerprint_dummy() {
  return {Fingerprint::dummy(), Fingerprint::dummy()};
}

inline constexpr const char* tempFilePrefix = ".parivo.";
inline constexpr const char* tempFileSuffixFixed = ".parivo.tmp";
// Temporary files older than this, of this root pair, are removed when
// their directory is listed.
inline constexpr double kTempFileMaxAge = 2592000.0;  // 30 days
// A partial transfer at least this long is continued by the next transfer
// of its file rather than started over.
inline constexpr std::int64_t kMinResumableLength = 1048576;
// How deep a tree delete goes; deeper trees fail instead of exhausting
// descriptors or the stack.
inline constexpr int kMaxDeleteDepth = 256;

std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::local& path);
// The same, read through dir, the held directory fspath/path.
std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::local& path,
                                const System::DirAt* dir);
// While set (to the archive hashes of the roots whose locks the caller
// holds; none turns it off), the listings of childrenOf treat the temporary
// files carrying one of them as what an earlier run left (no other run of
// these roots is using them): the copy of a transfer or a tree moved aside
// for its deletion (the name without a counter) is removed unless it is a
// file long enough to be continued; a name with a counter (an old version
// moved aside, or a copy kept before an overwrite) may hold the only copy
// of its data: it is kept and the user is told where it is. Other temporary
// files keep the 30-day rule.
void setLeftoverCleanup(const std::vector<std::string>& hashes);
// Deletes whatever is at the path, recursively, never through a link. A
// directory is first moved to a temporary name beside it (unless its name is
// one already), so that an interrupted deletion never leaves a tree emptied
// in part at its place; a failed one puts what is left back.
void delete_(const Fspath::t& fspath, const Path::local& path);
void rename(const std::string& name, const Fspath::t& sourceFspath, const Path::local& source,
            const Fspath::t& targetFspath, const Path::local& target);
void createDir(const Fspath::t& fspath, const Path::local& path, const Props::t& props);
void symlink(const Fspath::t& fspath, const Path::local& path, const std::string& target);
std::string readLink(const Fspath::t& fspath, const Path::local& path);
bool exists(const Fspath::t& fspath, const Path::local& path);

fullfingerprint fingerprint(const Fspath::t& fspath, const Path::local& path,
                            const Fileinfo::t& info);
fullfingerprint pseudoFingerprint(const Path::t& path, std::int64_t size);
bool isPseudoFingerprint(const fullfingerprint& f);
// Fingerprints a file that may be written meanwhile: the result matches
// the returned stat record, or the transient failure after ten changes.
// held: the entry as a walk holding its directory reaches it, read and
// stat'ed through that directory.
std::pair<Fileinfo::t, fullfingerprint> safeFingerprint(
    const Fspath::t& fspath, const Path::local& path, const Fileinfo::t& info,
    const std::optional<fullfingerprint>& known, const Fileinfo::Held* held = nullptr);
std::string fullfingerprint_to_string(const fullfingerprint& f);
std::string reasonForFingerprintMismatch(const fullfingerprint& a, const fullfingerprint& b);
int fullfingerprintHash(const fullfingerprint& f);
bool fullfingerprintEqual(const fullfingerprint& a, const fullfingerprint& b);

Path::local tempPath(const Fspath::t& fspath, const Path::local& path, bool fresh = true);
void includeInTempNames(const std::string& s);
// A name of the full temporary form: the prefix, a non-empty name, and a
// suffix ending with ".parivo.tmp".
bool isTempFile(std::string_view name);

const std::string& parivoDir();
std::string fileInParivoDir(const std::string& name);
void createParivoDir();
std::string myCanonicalHostName();
const Prefs::pref<std::string>& clientHostName();

// Test seams: called just before a directory found by a delete is opened,
// and after each reading of a file by safeFingerprint.
void setDeleteHookForTesting(std::function<void(const Fspath::t&)> hook);
void setFingerprintHookForTesting(std::function<void()> hook);

// The test build's seam for events of a whole program run: at the step named
// by the environment variable PARIVO_TEST_CRASH the process stops at once,
// as a kill would; at the step named by PARIVO_TEST_RUN_AT the shell command
// PARIVO_TEST_RUN runs to its end first (once: the variable is cleared, so
// that a program the command starts does not run it again). The release
// program has no such points.
void testPoint(const char* step);

void init();

}  // namespace Os
