// The contents of one regular file, from the source replica to a temporary
// file beside its destination: copied locally, sent whole or as a delta
// over the protocol, copied from a local file of the same contents, or
// continued from a partial temporary file left by an interrupted run. Every
// result is checked against the fingerprint update detection recorded, and
// the source is asked whether it changed meanwhile, so that no contents
// other than those update detection saw are ever handed on for installing.
// Renaming into place and the archives are the caller's business.
//
// Also: local copies of whole trees (backups, conflict copies) and the
// flush that makes propagated contents durable before an archive commit
// records them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common.h"
#include "fileinfo.h"
#include "files.h"
#include "fingerprint.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "lwt/lwt_util.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "props.h"
#include "putil.h"
#include "remote.h"

namespace Copy {

// ---- Outcome of producing the temporary file ------------------------------

// The temporary file has the expected fingerprint; its stat record.
struct TransferSucceeded {
  Fileinfo::t info;
  bool operator==(const TransferSucceeded&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&TransferSucceeded::info}; }
};
// The expected fingerprint was a pseudo fingerprint: the received file's
// real one, for a check against the source as it is now.
struct TransferNeedsSourceCheck {
  Fileinfo::t info;
  Os::fullfingerprint fp;
  bool operator==(const TransferNeedsSourceCheck&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&TransferNeedsSourceCheck::info, &TransferNeedsSourceCheck::fp};
  }
};
// The received file differs from the expected fingerprint; which part.
struct TransferMismatch {
  std::string reason;
  bool operator==(const TransferMismatch&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&TransferMismatch::reason}; }
};
using transferStatus = std::variant<TransferSucceeded, TransferNeedsSourceCheck, TransferMismatch>;

// ---- What is read and written ----------------------------------------------

struct DATA {
  bool operator==(const DATA&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct RESS {
  bool operator==(const RESS&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
// The data fork from this offset: a partial temporary file continued.
struct DATA_APPEND {
  Marshal::Int64 offset;
  bool operator==(const DATA_APPEND& o) const { return offset.value == o.offset.value; }
  static constexpr auto marshalFields() { return std::tuple{&DATA_APPEND::offset}; }
};
using kind = std::variant<DATA, RESS, DATA_APPEND>;

// ---- Entries ---------------------------------------------------------------

// The content transfer of one regular file into fspathTo/pathTo (realPathTo
// is its final name, both relative to the working directory fspathTo), with
// its properties set and its contents checked. Yields the temporary file's
// stat record; fails with Util::Transient. Runs on the client.
// checkDestination, when given, runs first when the copy does not match
// the fingerprint: it fails when the destination file is no longer what
// update detection saw.
using destinationCheck = std::function<Lwt::thread<void>()>;
Lwt::thread<Fileinfo::t> file(Common::root rootFrom, Path::local pathFrom, Common::root rootTo,
                              Fspath::t fspathTo, Path::local pathTo, Path::local realPathTo,
                              Files::copyMode update, Props::t desc, Os::fullfingerprint fp,
                              std::optional<Fileinfo::fileStamp> stamp, Osx::ressStamp ress,
                              Putil::ItemId::t id, destinationCheck checkDestination = {});

// A local copy (data, then the resource fork when ressLength > 0) to
// fspathTo/pathTo, replacing a stale temporary file there, with its
// properties set. Progress "l" is reported when an item id is given.
// Synchronous; fails with Util::Transient.
void localFile(const Fspath::t& fspathFrom, const Path::local& pathFrom, const Fspath::t& fspathTo,
               const Path::local& pathTo, const Path::local& realPathTo,
               const Files::copyMode& update, const Props::t& desc, std::int64_t ressLength,
               std::optional<Putil::ItemId::t> idOpt);

// A local file, link or directory tree copied to another local place, with
// no checks and no archive work. A source path that vanishes meanwhile is
// skipped. Synchronous.
void recursively(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                 const Fspath::t& fspathTo, const Path::local& pathTo);

// ---- Checks around a transfer ----------------------------------------------

// A partial temporary file shorter than this is not worth continuing.
inline constexpr std::int64_t kMinPrefixLength = Os::kMinResumableLength;
// Chunk length of prefix fingerprints: below the largest subfile digest.
inline constexpr std::int64_t kPrefixChunkLength = 1072693248;

// (stat record of fspath/path, not following links; complete), complete
// exactly when it is a regular file with desc's data length, ress's fork
// length and the full fingerprint fp.
std::pair<Fileinfo::t, bool> fileIsTransferred(const Fspath::t& fspath, const Path::local& path,
                                               const Props::t& desc, const Os::fullfingerprint& fp,
                                               const Osx::ressStamp& ress);

// How many leading bytes of the temporary file (stat record info) match the
// source and may be kept, or none. A failure on the source's side gives
// none; a failure reading the temporary file fails the thread.
Lwt::thread<std::optional<std::int64_t>> validFilePrefix(Remote::connection connFrom,
                                                         Fspath::t fspathFrom, Path::local pathFrom,
                                                         Fspath::t fspathTo, Path::local pathTo,
                                                         Fileinfo::t info, Props::t desc);

// The digests of consecutive kPrefixChunkLength chunks of length bytes from
// offset, the last chunk's first, in front of acc.
std::vector<Fingerprint::t> fingerprintPrefix(const Fspath::t& fspath, const Path::local& path,
                                              std::int64_t offset, std::int64_t length,
                                              std::vector<Fingerprint::t> acc);

// The status of the finished temporary file against the expected fp.
// seen: the file's record as this process found it just before, with
// nothing done to the file since (else it is looked up).
Lwt::thread<transferStatus> paranoidCheck(Fspath::t fspathTo, Path::local pathTo,
                                          Os::fullfingerprint fp,
                                          std::optional<Fileinfo::t> seen = std::nullopt);

// Whether the source changed since update detection; run on the source
// root's host. Fails with Util::Transient when it did.
Lwt::thread<void> checkForChangesToSource(Common::root root, Path::local pathFrom,
                                          Props::t recordedDesc, Os::fullfingerprint recordedFp,
                                          std::optional<Fileinfo::fileStamp> recordedStamp,
                                          Osx::ressStamp recordedRess,
                                          std::optional<Os::fullfingerprint> newFp, bool paranoid);
void checkForChangesToSourceLocal(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                                  const Props::t& recordedDesc,
                                  const Os::fullfingerprint& recordedFp,
                                  const std::optional<Fileinfo::fileStamp>& recordedStamp,
                                  const Osx::ressStamp& recordedRess,
                                  const std::optional<Os::fullfingerprint>& newFp, bool paranoid);

// Moves a badly received temporary file aside under a fresh temporary name
// made from its final name and "-bad", in the working directory, and fails
// with Util::Transient saying so.
[[noreturn]] void saveTempFileLocal(const Fspath::t& workingDir, const Path::local& tempPath,
                                    const Path::local& finalPath, const std::string& reason);

// Tells update detection not to trust the stamp of a source file that a
// paranoid check found changed under an unchanged stat record. Update
// detection installs it at start-up; without it nothing is marked.
using markPossiblyUpdatedFn = std::function<void(const Fspath::t&, const Path::local&)>;
void setMarkPossiblyUpdated(markPossiblyUpdatedFn f);

// ---- Durability -------------------------------------------------------------

// Makes the contents propagated so far into these roots' replicas, and the
// renames that installed them, durable: one flush of each replica's file
// system, run on its host. Must finish before an archive commit records
// propagated paths; a failure must stop that commit.
Lwt::thread<void> makeDurable(std::vector<Common::root> roots);
void makeDurableLocal(const Fspath::t& root);

// ---- The external copy program ---------------------------------------------

// On the destination host: whether a new file of desc's length goes
// through the external program (copyprog set, copythreshold >= 0, at least
// 1 byte and copythreshold x 1000 bytes, no file at the destination).
bool shouldUseExternalCopyprog(const Files::copyMode& update, const Props::t& desc);
// On the destination host: readies the temporary file; true when a partial
// one is there for the program to continue (it is made writable).
bool prepareExternalTransfer(const Fspath::t& fspathTo, const Path::local& pathTo);
// "user@host:" or "host:" of the remote root the user named first; "" for a
// local root.
std::string formatConnectionInfo(const Common::root& root);
// A remote root's path quoted for the remote shell, unless copyquoterem is
// false; a local root's path unchanged.
std::string addquotes(const Common::root& root, const std::string& text);
// The command line that copies pathFrom of rootFrom to fspathTo/pathTo on
// rootTo's host: copyprog (or copyprogrest when resuming), the source and
// the target, after the environment the program needs to reach the remote
// host as the connection does. Util::Transient when that cannot be given.
std::string externalCopyCommand(const Common::root& rootFrom, const Path::local& pathFrom,
                                const Common::root& rootTo, const Fspath::t& fspathTo,
                                const Path::local& pathTo, bool resume);

// ---- Limits and preferences ------------------------------------------------

const Prefs::pref<bool>& rsync();
// Client side: remote transfers in flight while `stream` is off.
Lwt_util::region& transferRegion();
// Destination host: signature memory of rsync transfers.
Lwt_util::region& rsyncRegion();
// Client side: external copy programs running at once (copymax).
Lwt_util::region& copyprogRegion();
// The weight of a transfer in transferRegion: 8 + min(64, ceil(n / 1024)).
long bufferSize(std::int64_t n);

// The working directories this host set up for copying a path into place
// (Files' target paths): a peer's request writes into no other directory.
// checkWorkingDir: a protocol error (Remote::ProtocolError, which ends the
// connection) "the peer asked to write under the path %s, which is not a
// place where this host was asked to copy a path".
void grantWorkingDir(const Fspath::t& w);
void checkWorkingDir(const Fspath::t& w);

// A directory of this host that is no root, whose files a peer may read as
// the source of a copy while the object lives: the merge's working files,
// which the other replica's host copies the result from.
class SourceDirGrant {
 public:
  explicit SourceDirGrant(Fspath::t dir);
  ~SourceDirGrant();
  SourceDirGrant(const SourceDirGrant&) = delete;
  SourceDirGrant& operator=(const SourceDirGrant&) = delete;

 private:
  Fspath::t dir_;
};

void init();

}  // namespace Copy
