// A per-replica memory of the fingerprints computed in earlier runs, so
// that a file the archive cannot vouch for (a first run, a run after the
// archive was lost, a file whose time moved) need not be read again when
// its time, length and inode show that it did not change since.
//
// The cache is a hint, never a source of truth: a file that cannot be read
// or written, or one damaged anywhere, only costs the records after the
// damage. Each run reads the old file, rewrites it from scratch, and
// records every file fingerprinted through this module.
//
// File: a header line, then chunks of at most a few thousand records, each
// preceded by the MD5 of its encoded header and the MD5 of all of it, so a
// load can stop quietly at the first chunk that is cut or altered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "fileinfo.h"
#include "fspath.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/prefs.h"
#include "props.h"
#include "system/system_types.h"

namespace Fpcache {

inline constexpr const char* kHeaderLine = "Parivo fingerprint cache format 2";
// A chunk is written once its records exceed this count or their files'
// lengths exceed this many bytes.
inline constexpr std::size_t kChunkRecords = 5000;
inline constexpr std::int64_t kChunkFileBytes = 104857600;
// A chunk announcing more data than this is taken for damage: no chunk the
// writer makes comes near it, and a load must not allocate what a damaged
// length asks for.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 30;

// (properties, full fingerprint, fast-check stamp, resource-fork stamp).
using entry = std::tuple<Props::t, Os::fullfingerprint, Fileinfo::fileStamp, Osx::ressStamp>;
// One record of a chunk: (bytes shared with the previous path, the rest).
using record = std::tuple<int, std::string, entry>;

const Prefs::pref<bool>& fastercheckUNSAFE();

// Finishes any open cache, then, when useCache holds and ignoreArchives
// does not, loads the file (whatever of it is sound) and starts it afresh.
void init(bool useCache, bool ignoreArchives, const System::fspath& file);
// Writes what is pending, closes the file and forgets the loaded records.
void finish();

// The entry of a file whose contents must be known: from the cache when the
// recorded one is clearly unchanged, else by reading the file (a pseudo
// fingerprint for a new file under fastercheckUNSAFE). Saved either way.
// held: the entry as the walk holding its directory reaches it.
entry fingerprint(std::optional<bool> newFile, bool useCache, const Fspath::t& root,
                  const Path::local& path, const Fileinfo::t& info,
                  const std::optional<Os::fullfingerprint>& known,
                  const Fileinfo::Held* held = nullptr);
void save(const Path::local& path, const entry& e);
// Removes the path's record from the cache file (outside a scan, which
// rewrites the file): its contents were found to differ from the recorded
// fingerprint under an unchanged stat record, and the next scan must read
// the file instead of trusting the record again.
void forget(const System::fspath& file, const Path::local& path);

bool dataClearlyUnchanged(bool useCache, const Path::local& path, const Fileinfo::t& info,
                          const Props::t& props, const Fileinfo::fileStamp& stamp);
bool ressClearlyUnchanged(bool useCache, const Fileinfo::t& info, const Osx::ressStamp& rs,
                          bool dataUnchanged);
// Spreadsheets and project files may be rewritten keeping their time and
// length: they are never trusted by time and length alone.
bool excelFile(const Path::local& path);

// For tests: the records loaded by the last init.
std::size_t loadedCountForTesting();

void init();

}  // namespace Fpcache
