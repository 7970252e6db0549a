// What the program remembers of one replica: for every path below the root,
// the state it had after the last successful synchronization. If this
// memory is wrong, the next run deletes or overwrites the user's files, so
// its bytes, names and checksum are the same on every host and word size.
//
// Here are the archive value, the in-memory stores keyed by a root's
// global name, how roots and their files are named, the archive file format
// with its checksum and commit magic, the case mode an archive was made in,
// and the text dump. Loading under locks, commit, and detection build on it.
//
// An archive can hold a million entries: a directory keeps its children in
// one flat vector sorted by name, not in a tree of nodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "case.h"
#include "common.h"
#include "fileinfo.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "name.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/mymap.h"
#include "pbase/prefs.h"
#include "pbase/proplist.h"
#include "pred.h"
#include "props.h"
#include "system/system_types.h"
#include "tree.h"

namespace Update {

struct NameMapEntry;
struct ArchiveValue;

// The children of a directory: keys in strictly ascending order under the
// current case mode, each kept in the exact form it was added under. A map
// read from a file is kept as read; validate() says whether it is ordered.
class NameMap {
 public:
  using Entry = NameMapEntry;
  NameMap() = default;

  bool is_empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  // A binding of an equal key is replaced, stored form included.
  void add(const Name::t& k, ArchiveValue v);
  // Failure::NotFound when absent.
  const ArchiveValue& find(const Name::t& k) const;
  const Entry* findi(const Name::t& k) const;
  // The same binding, for changing its value in place (never its key).
  Entry* findiMut(const Name::t& k);
  void remove(const Name::t& k);
  bool mem(const Name::t& k) const { return findi(k) != nullptr; }
  // In ascending key order.
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  MyMap::validateResult<Name::t> validate() const;
  MyMap::validateResult<Name::t> validateIn(const Case::modeOps& mode) const;
  bool operator==(const NameMap& o) const;

  // Bindings already in ascending order (a decoder's output, a builder's).
  static NameMap ofSorted(std::vector<Entry> v);
  // The bindings, in ascending order, taken out of the map (a walk that
  // consumes a tree holds each part once, not a copy at every level).
  std::vector<Entry> release() && { return std::move(v_); }

 private:
  std::size_t lowerBound(const Name::t& k) const;
  std::vector<Entry> v_;
};

// ---- The archive's packed fields ----
//
// An archive keeps an entry for every path of a replica, and a local run
// holds two, so each field of an entry is kept in as few bytes as it takes
// and with no alignment of its own: a file's entry packs into 62 bytes. Each
// field converts to and from the type it packs, so that code reads and
// writes entries in those types, and the bytes of the file and the wire are
// those of the unpacked types.

// Properties: the permissions, owners and Finder text that most entries
// share are numbered once for the process; the time and the length are
// kept as they are.
class PackedProps {
 public:
  // The default properties, without a look in the shared table: their
  // shared part is number 0 there, and their time and length are zero.
  PackedProps() = default;
  PackedProps(const Props::t& p);  // NOLINT: implicit, the properties themselves
  Props::t value() const;
  operator Props::t() const { return value(); }  // NOLINT: implicit, as above
  bool operator==(const PackedProps& o) const;
  bool operator==(const Props::t& o) const { return value() == o; }

 private:
  unsigned char time_[8] = {};
  unsigned char length_[8] = {};
  unsigned char shared_[4] = {};
};

// A value few entries carry (a pseudo or a resource-fork fingerprint, a
// ctime, a resource-fork stamp), kept once in a table of its kind with a
// count of its holders: an entry holds its 4-byte number, none by default.
template <typename T>
class RareRef {
 public:
  RareRef() = default;
  explicit RareRef(const T& v);
  RareRef(const RareRef& o);
  RareRef(RareRef&& o) noexcept;
  RareRef& operator=(const RareRef& o);
  RareRef& operator=(RareRef&& o) noexcept;
  ~RareRef();
  bool present() const;
  T get() const;
  // Whether both hold the same number, which is whether they hold the same
  // bytes: the table knows each value by its exact bytes. For a kind whose
  // equality is that of its bytes, the same as comparing the values.
  bool sameNumber(const RareRef& o) const;
  // The holder of one of the values a table keeps from its start (see
  // rareTable in the .cpp): nothing is counted, so it is made, copied and
  // dropped without a look in the table.
  static RareRef kept(std::uint32_t n);

 private:
  void drop();
  unsigned char n_[4] = {};
};

// A full fingerprint: a digest in place, anything else (the empty one
// too) by number.
class PackedFingerprint {
 public:
  // The empty one, without a look in the table (every entry loaded or
  // received starts so before its value is read in).
  PackedFingerprint();
  PackedFingerprint(const Os::fullfingerprint& f);  // NOLINT: implicit, the fingerprint
  Os::fullfingerprint value() const;
  operator Os::fullfingerprint() const { return value(); }  // NOLINT: implicit, as above
  // Fingerprints are equal when their bytes are, and a digest is kept as
  // its bytes and anything else by the number its bytes have: equal values
  // have equal fields, with nothing decoded.
  bool operator==(const PackedFingerprint& o) const {
    return std::memcmp(digest_, o.digest_, sizeof digest_) == 0 && other_.sameNumber(o.other_) &&
           ress_.sameNumber(o.ress_);
  }
  bool operator==(const Os::fullfingerprint& o) const { return value() == o; }

 private:
  unsigned char digest_[16] = {};
  RareRef<Fingerprint::t> other_;  // the data's when not a digest
  RareRef<Fingerprint::t> ress_;   // none: the empty one
};

// A file stamp: an inode number, or a ctime (by number: this program
// writes only 0.0 there).
class PackedStamp {
 public:
  PackedStamp() : PackedStamp(Fileinfo::fileStamp{}) {}
  PackedStamp(const Fileinfo::fileStamp& s);  // NOLINT: implicit, the stamp
  PackedStamp(const Fileinfo::InodeStamp& s) : PackedStamp(Fileinfo::fileStamp(s)) {}  // NOLINT
  PackedStamp(const Fileinfo::CtimeStamp& s) : PackedStamp(Fileinfo::fileStamp(s)) {}  // NOLINT
  Fileinfo::fileStamp value() const;
  operator Fileinfo::fileStamp() const { return value(); }  // NOLINT: implicit, as above
  bool operator==(const PackedStamp& o) const { return value() == o.value(); }

 private:
  unsigned char inode_[4] = {};
  RareRef<double> ctime_;  // present for a ctime stamp
};

// A resource-fork stamp; almost every file has none.
class RessStampBox {
 public:
  RessStampBox() = default;
  RessStampBox(const Osx::ressStamp& s);  // NOLINT: implicit, the stamp itself
  RessStampBox(Osx::NoRess) {}             // NOLINT: implicit, each kind as well
  RessStampBox(const Osx::HfsRess& s) : RessStampBox(Osx::ressStamp(s)) {}  // NOLINT
  RessStampBox(const Osx::AppleDoubleStamp& s)                              // NOLINT
      : RessStampBox(Osx::ressStamp(s)) {}
  Osx::ressStamp value() const;
  operator Osx::ressStamp() const { return value(); }  // NOLINT: implicit, as above
  bool operator==(const RessStampBox& o) const { return value() == o.value(); }

 private:
  RareRef<Osx::ressStamp> s_;  // none: NoRess
};

// ---- The archive ----

struct NoArchive {
  bool operator==(const NoArchive&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct ArchiveDir {
  PackedProps props;  // its length holds the directory change flag
  NameMap children;
  // Made up in memory only to reach a path below it, and gone again once
  // nothing is left below it. Neither stored nor compared: a loaded or
  // received directory is a real one.
  bool madeUp = false;
  bool operator==(const ArchiveDir& o) const { return props == o.props && children == o.children; }
  static constexpr auto marshalFields() {
    return std::tuple{&ArchiveDir::props, &ArchiveDir::children};
  }
};
struct ArchiveFile {
  PackedProps props;
  PackedFingerprint fingerprint;
  PackedStamp stamp;
  RessStampBox ressStamp;
  bool operator==(const ArchiveFile&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&ArchiveFile::props, &ArchiveFile::fingerprint, &ArchiveFile::stamp,
                      &ArchiveFile::ressStamp};
  }
};
struct ArchiveSymlink {
  std::string target;
  bool operator==(const ArchiveSymlink&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&ArchiveSymlink::target}; }
};
// The order of the alternatives is the file format's.
using archive = std::variant<NoArchive, ArchiveDir, ArchiveFile, ArchiveSymlink>;

// The archive variant as a complete type the children can hold.
struct ArchiveValue {
  archive a;
  ArchiveValue() = default;
  ArchiveValue(archive x) : a(std::move(x)) {}  // NOLINT: implicit, a value of the variant
  bool operator==(const ArchiveValue&) const = default;
};
struct NameMapEntry {
  Name::t name;
  ArchiveValue value;
  bool operator==(const NameMapEntry& o) const {
    return Name::toString(name) == Name::toString(o.name) && value == o.value;
  }
};

std::string archive2string(const archive& a);

// ---- Stores, keyed by a root's global name ----

// Failure::NotFound when none is set.
const archive& getArchive(const std::string& globalName);
void setArchiveLocal(const std::string& globalName, archive a);
const Proplist::t& getArchiveProps(const std::string& globalName);
void setArchivePropsLocal(const std::string& globalName, Proplist::t props);
std::optional<Fileinfo::t> getArchiveFileInfo(const std::string& globalName);
void setArchiveFileInfo(const std::string& globalName, const Fileinfo::t& info);

bool foundArchives();
void setFoundArchives(bool b);

// The keys of the property list kept with an archive.
const Proplist::key<Marshal::Int64>& unchangedDirStampKey();
const Proplist::key<std::string>& caseModeKey();
using updatePredicates = std::vector<std::pair<std::string, std::vector<std::string>>>;
const Proplist::key<updatePredicates>& updatePredicatesKey();
const Proplist::key<bool>& rsrcPrefKey();

// ---- Names ----

inline constexpr int kArchiveFormat = 22;
const std::string& formatLine();

enum class archiveKind { MainArchive, NewArchive, ScratchArchive, LockFile, FingerprintCache };
constexpr int marshalEnumCount(archiveKind) {
  return 5;
}

const Prefs::pref<std::string>& rootsNamePref();
const Prefs::pref<std::vector<std::string>>& rootAliasPref();
const Prefs::pref<bool>& showArchivePref();
const Prefs::pref<bool>& dumpArchivesPref();

// The root's text, or what the first `rootalias` entry naming it maps it to.
std::string root2stringOrAlias(const Common::root& r);
// The global name of a root of this host: always the remote form, so that a
// replica has one name whether it is reached locally or from elsewhere.
std::string thisRootsGlobalName(const Fspath::t& root);
// The name of a pair of roots, from the installed roots and the canonical
// name of this host (which stands for a local root's host): the same for
// both hosts and for both orders of the roots.
std::string rootsNameOf(const std::vector<Common::root>& roots, const std::string& thisHost);
// Sets `rootsName` from the installed roots.
void storeRootsName(const std::vector<Common::root>& installedRoots);
const std::string& getRootsName();
// The hash naming a root's files for a pair of roots: 32 lowercase
// hexadecimal digits, the first 6 on Windows hosts.
std::string archiveHashOf(const std::string& globalName, const std::string& rootsName);
std::string archiveHash(const Fspath::t& root);
// (file name in the program directory, global name).
std::pair<std::string, std::string> archiveName(const Fspath::t& root, archiveKind kind);
std::string verboseArchiveName(const std::string& globalName);

// ---- Files ----

// The three values of an archive file's body.
using body = std::tuple<archive, std::uint32_t, std::string>;

struct loaded {
  archive a;
  std::uint32_t checksum = 0;
  std::string magic;
  Proplist::t props;
};

// The bytes of an archive file, line 3 saying it was written at `writtenAt`.
std::string archiveFileBytes(const std::string& globalName, const std::string& writtenAt,
                             const archive& a, std::uint32_t checksum, const std::string& magic,
                             const Proplist::t& props);
// Writes an archive file so that a crash leaves either the old file or the
// new one: the bytes go to a temporary name, are synced, renamed into
// place, and the directory is synced. Util::Fatal of "saving archive".
void storeArchiveLocal(const System::fspath& file, const std::string& globalName, const archive& a,
                       std::uint32_t checksum, const std::string& magic, const Proplist::t& props);
// Nothing when there is no file or its first two lines are not the expected
// ones (with a warning). A body that cannot be decoded, is out of order, or
// does not match the checksum stored with it is a damaged archive
// (Util::Fatal).
std::optional<loaded> loadArchiveLocal(const System::fspath& file, const std::string& globalName);

// The checksum fold: an unsigned value of at most 30 bits, the same on every
// host for equal archives. Util::Fatal when a children map is corrupted.
std::uint32_t checkArchive(bool top, const std::vector<Name::t>& reversedPath, const archive& a,
                           std::uint32_t h);
std::uint32_t checksum(const archive& a);
// The same, with names compared and hashed in the given case mode.
std::uint32_t checksumInMode(const archive& a, const Case::modeOps& mode);

using answer = std::optional<std::pair<std::uint32_t, std::string>>;
bool archivesIdentical(const std::vector<answer>& answers);

// ---- Loading, locking and commit ----
//
// Both hosts must end every commit with the same archive, and a crash at
// any instant must leave a state the next run recovers from. A host writes
// its new archive under the scratch name; only when every host's checksum
// agrees does each rename it to the new name, and only from a new archive
// is the main one replaced. Each of these steps is on the disk (file and
// directory synced) before the next relies on it.

const Prefs::pref<bool>& ignorearchivesPref();
const Prefs::pref<bool>& ignorelocksPref();

// The archive file information table loses the root.
void removeArchiveFileInfo(const std::string& globalName);
// Why the last load of that root's archive file set it aside (its header
// names another format or another pair of roots); none when it did not.
std::optional<std::string> headerMismatch(const std::string& globalName);

bool fileUnchanged(const Fileinfo::t& oldInfo, const Fileinfo::t& newInfo);
bool archiveUnchanged(const Fspath::t& root, const Fileinfo::t& newInfo);
answer setArchiveData(const std::string& globalName, const Fspath::t& root, loaded l,
                      const Fileinfo::t& info);
answer clearArchiveData(const std::string& globalName);
void populateCacheFromArchive(const Fspath::t& root, const archive& a);

// This host's side of the root commands.
answer loadArchiveOnHost(const Fspath::t& root, bool optimistic);
// None when the lock was taken, else the text that names the lock file,
// its host, and who made it.
std::optional<std::string> lockArchiveLocal(const Fspath::t& root);
void unlockArchiveLocal(const Fspath::t& root);
// (main archive exists, new archive exists).
std::pair<bool, bool> archivesExistLocal(const Fspath::t& root);
std::uint32_t prepareCommitLocal(const Fspath::t& root, const std::string& magic);
void commitArchiveLocal(const Fspath::t& root);
void postCommitArchiveLocal(const Fspath::t& root);
void removeArchiveLocal(const Fspath::t& root, archiveKind kind);

// Run on each replica's host at the start of every commit, before its new
// archive is written: whatever propagation wrote into the replica must be
// on the disk before an archive records it as synchronized. Does nothing
// until set; returns the function it replaces.
using commitFlushHook = std::function<void(const Fspath::t& root)>;
commitFlushHook setCommitFlushHook(commitFlushHook f);

// The client's side, over every root.
struct loadResult {
  bool identical = false;
  std::vector<answer> answers;  // in the user's order of the roots
};
[[nodiscard]] Lwt::thread<loadResult> loadArchives(bool optimistic);
[[nodiscard]] Lwt::thread<void> lockArchives();
[[nodiscard]] Lwt::thread<void> unlockArchives();
// A run holds the locks of its roots from loading its archives to its end:
// taken here unless held already (the locks of other roots, as after a
// change of profile, are released first); the interface ends the hold with
// unlockArchives. Whether the locks of the current roots are held.
[[nodiscard]] Lwt::thread<void> holdArchiveLocks();
bool holdsLocksOfTheseRoots();
[[nodiscard]] Lwt::thread<void> doArchiveCrashRecovery();
[[nodiscard]] Lwt::thread<bool> canMakeCaseSensitive();
[[nodiscard]] Lwt::thread<void> checkArchiveCaseSensitivity();
// Every host writes the dump of its archive.
[[nodiscard]] Lwt::thread<void> dumpArchives();
// Commits the in-memory archives of both roots; runs the event loop.
void commitUpdates();
[[nodiscard]] Lwt::thread<void> commitUpdatesThread();
// Whether this process holds the locks of the current run.
bool archivesLocked();
// Gives reconciliation its commit, sizes and marks; run after
// reconciliation's init.
void initCommitService();

// The test build stops the process at once, as a crash would, at the step
// named by the environment variable PARIVO_TEST_CRASH: "prepareCommit"
// (scratch archive written), "commitArchive" (new archive in place),
// "postCommitRemoved" (old main archive deleted, new not yet linked),
// "postCommitArchive" (new main archive installed), "removeArchive" (new
// archive removed). The release program has no such points.
void crashPoint(const char* step);

// The test build holds the process, the first time it reaches the step
// named by PARIVO_TEST_PAUSE, until an interruption arrives (a minute at
// most), after writing "[test] paused at <step>" on standard error, so that
// a test can interrupt or kill the run at that step: "walk" (each path of
// update detection) and "copyBlock" (each block a copy writes: a local
// copy, or a file received from the other host). `done` is what the step
// has done so far (the bytes the copy wrote); the pause waits until it
// reaches PARIVO_TEST_PAUSE_AFTER (0 when unset). The release program has
// no such points.
void pausePoint(const char* step, std::int64_t done = 0);

// ---- Case modes ----

// The magic every archive written in one commit carries.
std::string commitMagic();
// The description of the case mode an archive with this magic was made in.
std::string archiveMode(const std::string& magic);
// The mode of that description; none for one no mode has.
const Case::modeOps* modeOfDescription(const std::string& desc);

// What to do about a root whose archive was made in another mode.
enum class caseModeVerdict { Same, Convert, Incompatible };
caseModeVerdict caseModeCheck(const std::string& recordedMode);
// The fatal text for incompatible modes, with (archive file, host) of each
// root in the users' order.
std::string incompatibleCaseModesText(
    const std::string& current, const std::string& recorded,
    const std::vector<std::pair<std::string, std::string>>& archivesAndHosts);

// Rebuilds every directory's children in the current case mode: names badly
// encoded in it are dropped, and names that collide in it are all dropped.
archive convertToCurrentCaseMode(const archive& a);
// Converts the in-memory archive of that root and records the current mode.
void makeCaseSensitive(const std::string& globalName);

// ---- Debug output ----

std::string showArchive(const archive& a);
// Writes "parivo.dump" in the home directory.
void dumpArchiveLocal(const Fspath::t& root);

// ---- Detection walk ----
//
// Compares a replica with its archive on the replica's own host and
// describes every difference as an update item; a file-system failure of
// one path becomes that path's error item. It also returns the archive
// corrected where only time stamps moved, so that the next run's fast
// check passes.

// A directory whose entry changes in nothing but its properties (its
// unchanged mark, its time): the path as walked and the new properties.
struct dirMark {
  Path::local path;
  Props::t props;
};

struct scanInfo {
  bool fastCheck = true;
  // Trust a directory's unchanged mark instead of listing it (Unix only).
  bool dirFastCheck = false;
  std::int64_t dirStamp = 0;
  std::string archHash;
  bool showStatus = false;
  // When set, such directories are listed here, in the order the walk
  // leaves them, and their entries are not rebuilt: a walk that only marks
  // directories then copies nothing (applyDirMarks puts the marks in).
  // When not set, their entries are rebuilt with the new properties.
  std::vector<dirMark>* marks = nullptr;
};

// Puts the marks a walk listed into the archive it returned (or the one it
// was given, when it returned none), in their order. Each path names a
// directory of that archive; a directory marked becomes a real one.
void applyDirMarks(archive& a, const std::vector<dirMark>& marks);

enum class childStatus { Ok, Dup, BadEnc, BadName, Abs };

// The part of a path to rescan: everything below (a leaf), or only the
// named children, each with its own tree (ascending by name).
struct pathTree {
  bool leaf = true;
  std::vector<std::pair<Name::t, pathTree>> children;
};

// ---- Detection entry ----
//
// The client loads and checks both archives, then has each replica's host
// walk its replica below the paths to synchronize. A host whose scan may be
// limited to what its file watcher reported walks only those paths.

const Prefs::pref<std::vector<std::string>>& mountpointPref();

// One replica's result for one path: the path as spelled in that replica,
// its update item, and the properties of the root and the directories above
// the path (none when the path's parent is missing).
struct findResult {
  Path::local path;
  Common::updateItem ui;
  std::optional<std::vector<Props::t>> parentProps;
  static constexpr auto marshalFields() {
    return std::tuple{&findResult::path, &findResult::ui, &findResult::parentProps};
  }
};
// Paths to rescan besides the reported changes; only the first list is used.
using subpathsArg = std::optional<std::pair<std::vector<Path::t>, std::vector<Path::t>>>;

// Both roots' results, one pair per path, the roots in the user's order.
std::vector<std::pair<findResult, findResult>> findUpdates(bool wantWatch,
                                                          const subpathsArg& subpaths);
std::vector<std::pair<findResult, findResult>> findUpdatesOnPaths(
    bool wantWatch, const std::vector<Path::t>& paths, const subpathsArg& subpaths);
[[nodiscard]] Lwt::thread<std::vector<std::pair<findResult, findResult>>> findUpdatesThread(
    bool wantWatch, std::vector<Path::t> paths, subpathsArg subpaths);
std::vector<findResult> findLocal(bool wantWatch, const Fspath::t& root,
                                  const std::vector<Path::t>& paths, const subpathsArg& subpaths);
std::int64_t checkNoUpdatePredicateChange(const std::string& globalName);
void abortIfAnyMountpointsAreMissing(const Fspath::t& root);

std::optional<pathTree> addPathToTree(const Path::t& p, const std::optional<pathTree>& t);
std::optional<pathTree> pathTreeOfList(const std::vector<Path::t>& paths);
std::optional<pathTree> removePathFromTree(const Path::t& p, const pathTree& t);
std::optional<pathTree> getSubTree(const Path::t& p, const std::optional<pathTree>& t);
std::vector<std::pair<Path::t, std::optional<pathTree>>> filterPaths(
    const std::vector<Path::t>& paths, const std::vector<Path::t>& changes);

const Prefs::pref<Prefs::boolWithDefault>& fastcheckPref();
bool useFastChecking();

// What the walk needs of the installed roots: whether a path is ignored
// (the `ignore` and `ignorenot` patterns unless a test replaces them; an
// empty function puts those back), and whether a Windows host takes part
// (none until the roots say so).
void setShouldIgnore(std::function<bool(const Path::t&)> f);
void setSomeHostIsRunningWindows(bool b);
bool isIgnored(const Path::t& p);
const Pred::t& immutablePred();
const Pred::t& immutablenotPred();

using buildResult = std::pair<std::optional<archive>, Common::updateItem>;

Common::prevState oldInfoOf(const archive& a);
childStatus checkFilename(const Name::t& n);
std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::local& path);
Common::updateItem checkPropChange(const Props::t& props, const archive& entry,
                                   const Props::t& archived);
buildResult checkContentsChange(const Fspath::t& fspath, const Path::local& path,
                                const Fileinfo::t& info, const archive& entry,
                                const Props::t& archived, const Os::fullfingerprint& fp,
                                const Fileinfo::fileStamp& stamp, const Osx::ressStamp& rs,
                                const scanInfo& settings);
struct childrenResult {
  std::optional<NameMap> children;  // when some entry changed
  std::vector<std::pair<Name::t, Common::updateItem>> items;
  bool emptied = false;
  bool ignoredArchived = false;
};
childrenResult buildUpdateChildren(const Fspath::t& fspath, const Path::local& path,
                                   const NameMap& archived, bool clear, const scanInfo& settings);
buildResult buildUpdateRec(const archive& entry, const Fspath::t& fspath, const Path::local& path,
                           const scanInfo& settings);
buildResult buildUpdatePathTree(const archive& entry, const Fspath::t& fspath,
                                const Path::local& path, const pathTree& tree,
                                const scanInfo& settings);
struct walkResult {
  std::optional<archive> root;  // none: the archive given, unchanged
  Common::updateItem item;
  Path::local translated;
  std::optional<std::vector<Props::t>> parentProps;  // the root's first
};
walkResult buildUpdate(const archive& root, const Fspath::t& fspath, const Path::t& fullPath,
                       const Path::local& walked, const Path::t& rest, const pathTree& tree,
                       const scanInfo& settings);

// ---- Archive changes asked for by propagation ----
//
// Between detection and commit the in-memory archive follows what
// propagation does to the replica, path by path, on the replica's own
// host, so that the commit records the state both replicas now share. The
// last guard before a destination is overwritten is checkNoUpdates: it
// reads the destination again, whole, and fails the item when anything
// changed there since detection.

// Keeps a copy of what is at (root, path) before its archive entry is
// marked equal; installed by the backup module. Its failures pass on.
using stasherFun = std::function<void(const Fspath::t&, const Path::local&)>;
void setStasherFun(stasherFun f);

// (number of items, bytes).
using size = std::pair<int, Putil::Filesize::t>;

// The path as the root's in-memory archive spells it: each name the
// archive holds in its own form, the names below the last one it holds as
// given.
Path::local translatePathLocal(const Fspath::t& fspath, const Path::t& path);
[[nodiscard]] Lwt::thread<Path::local> translatePath(Common::root root, Path::t path);

// The entry the path will have once the item is propagated there; the
// archive itself is not changed.
archive updateArchive(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui);

// Paths changed identically in both replicas: keys are (name in replica 1,
// name in replica 2), values the two new contents.
using equalTree = Tree::t<std::pair<Name::t, Name::t>,
                          std::pair<Common::updateContent, Common::updateContent>>;
// One replica's share of it.
using replicaEqualTree = Tree::t<Name::t, Common::updateContent>;
// Marks them synchronized on both roots' hosts; runs the event loop until
// both are done. An empty tree sends nothing.
void markEqual(const equalTree& t);
// All of the tree or, when the stasher or an entry fails, none of it.
void markEqualLocal(const Fspath::t& fspath, const replicaEqualTree& t);

[[nodiscard]] Lwt::thread<void> replaceArchive(Common::root root, Path::t path, archive entry);
void replaceArchiveLocal(const Fspath::t& fspath, const Path::t& path, archive entry);

// Records a change of properties only: the item's, then the given ones.
void updateProps(const Fspath::t& fspath, const Path::t& path, const std::optional<Props::t>& props,
                 const Common::updateItem& ui);

// Reads the path again, every file whole, and fails with Util::Transient
// when it is not what detection reported (item ui); otherwise the entry
// the path has. A change the fast check had missed also leaves the file's
// entry with a stamp that the next scan cannot trust.
archive checkNoUpdates(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui);

// The next scan fingerprints the file at the path.
void markPossiblyUpdated(const Fspath::t& fspath, const Path::t& path);
inline constexpr int kImpossibleInode = -1;

// What propagating the item moves, measured against the local root's
// in-memory archive.
size updateSize(const Path::t& path, const Common::updateItem& ui);

// f for every file of the entry, in ascending order.
void iterFiles(
    const Fspath::t& fspath, const Path::local& path, const archive& entry,
    const std::function<void(const Fspath::t&, const Path::local&, const Os::fullfingerprint&)>& f);

// Whether the walk ignores the path (the hook of setShouldIgnore).
bool shouldIgnorePath(const Path::t& p);
// The stored archive of a root, changed in place by the operations above;
// Failure::NotFound when none is loaded.
archive& archiveForUpdate(const std::string& globalName);

// The module's other root commands, run on the root's host.
// (file name, that host's canonical name, whether the file exists there).
[[nodiscard]] Lwt::thread<std::tuple<std::string, std::string, bool>> archiveNameOnRoot(
    Common::root root, archiveKind kind);
[[nodiscard]] Lwt::thread<void> dumpArchiveOnRoot(Common::root root);
[[nodiscard]] Lwt::thread<void> makeCaseSensitiveOnRoot(Common::root root);
[[nodiscard]] Lwt::thread<void> inspectFilesystem(Common::root root);

// Registers the module's root commands; after init().
void initPropagate();

void init();

}  // namespace Update

// A children map travels as a balanced search tree: the empty tree is 0, a
// node the block (left, name, child, right, height). The writer builds the
// balanced tree of its sorted bindings, so equal maps give equal bytes.
template <>
struct Marshal::Codec<Update::NameMap> {
  static void write(Writer& w, const Update::NameMap& m);
  static void read(Reader& r, Update::NameMap& m);
};
// Each packed field travels and is stored as the type it packs.
namespace Update {
template <typename Packed, typename Unpacked>
struct PackedCodec {
  static void write(Marshal::Writer& w, const Packed& p) { w.write(p.value()); }
  static void read(Marshal::Reader& r, Packed& p) {
    Unpacked u;
    r.read(u);
    p = u;
  }
};
}  // namespace Update
template <>
struct Marshal::Codec<Update::PackedProps> : Update::PackedCodec<Update::PackedProps, Props::t> {};
template <>
struct Marshal::Codec<Update::PackedFingerprint>
    : Update::PackedCodec<Update::PackedFingerprint, Os::fullfingerprint> {};
template <>
struct Marshal::Codec<Update::PackedStamp>
    : Update::PackedCodec<Update::PackedStamp, Fileinfo::fileStamp> {};
template <>
struct Marshal::Codec<Update::RessStampBox> : Update::PackedCodec<Update::RessStampBox, Osx::ressStamp> {};
template <>
struct Marshal::Codec<Update::ArchiveValue> {
  static void write(Writer& w, const Update::ArchiveValue& v) { w.write(v.a); }
  static void read(Reader& r, Update::ArchiveValue& v) { r.read(v.a); }
};
