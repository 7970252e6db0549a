// Loading both hosts' archives, locking them, committing new ones and
// recovering from a commit that was cut short. See update.h for why the
// commit takes two steps; every step's effect is synced to the disk (the
// file and its directory) before the next step relies on it.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "fpcache.h"
#include "globals.h"
#include "lock.h"
#include "lwt/lwt_unix.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "putil.h"
#include "recon.h"
#include "remote.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"
#include "update.h"

namespace Update {

namespace {

using Common::root;
using fileName = std::tuple<std::string, std::string, bool>;  // (file, host, exists)

// Process-wide state, created once by initArchive. The optional members are client handles for
// commands registered there; callers dereference them without a check, so initArchive must have
// run first.
struct ArchiveState {
  Prefs::pref<bool> ignorearchives;
  Prefs::pref<bool> ignorelocks;
  // This process's view of the locks: set when lockArchives succeeds and cleared as soon as
  // unlockArchives starts. The lock files themselves live on the hosts.
  bool locked = false;
  commitFlushHook flushHook;
  std::optional<Remote::rootCmdClient<archiveKind, fileName>> archiveName;
  std::optional<Remote::rootCmdClient<archiveKind, std::monostate>> removeArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> commitArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> postCommitArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> dumpArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> makeCaseSensitive;
  // The argument selects an optimistic load. An empty answer means the host could not give a
  // usable result without the full load.
  std::optional<Remote::rootCmdClient<bool, answer>> loadArchive;
  // An empty result means the lock was taken; a string says why it was not.
  std::optional<Remote::rootCmdClient<std::monostate, std::optional<std::string>>> lockArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> unlockArchive;
  // The pair is (main archive exists, new archive exists), an order that doArchiveCrashRecovery
  // depends on when it reads first and second.
  std::optional<Remote::rootCmdClient<std::monostate, std::pair<bool, bool>>> archivesExist;
  std::optional<Remote::rootCmdClient<std::string, std::uint32_t>> prepareCommit;
  std::optional<Remote::rootCmdClient<std::monostate, std::optional<std::string>>> headerNote;
};
ArchiveState* gArchive = nullptr;
// Stops on an assertion if initArchive has not run, instead of dereferencing a null pointer.
ArchiveState& ast() {
  PV_ASSERT(gArchive != nullptr);
  return *gArchive;
}

void debug(const std::function<void()>& f) {
  Util::debug("update", f);
}

System::fspath fileOf(const Fspath::t& root, archiveKind kind) {
  return Os::fileInParivoDir(Update::archiveName(root, kind).first);
}

bool isEnoent(const Failure::SyscallError& e) {
  return e.error().kind == Failure::ErrorKind::Enoent;
}

// A file that is already gone counts as removed, so a step that was cut short can be repeated from
// the start. Errors other than Enoent still reach the caller.
void unlinkIfPresent(const System::fspath& f) {
  try {
    System::ops().unlink(f);
  } catch (const Failure::SyscallError& e) {
    if (!isEnoent(e)) throw;
  }
}

// The directory's entries (a rename, a new link, a removal) on the disk.
void syncProgramDir() {
  System::ops().fsync(Os::parivoDir());
}

// Puts newlines between lines but not after the last: {"a", "b"} gives "a\nb", and an empty list
// gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A root command of this module, run on the root's host.
template <typename Arg, typename Res>
Remote::rootCmdClient<Arg, Res> rootCmd(const std::string& name,
                                        std::function<Res(const Fspath::t&, Arg)> f) {
  return Remote::registerRootCmd<Arg, Res>(
      name, [f](Fspath::t fspath, Arg a) -> Lwt::thread<Res> {
        // The handler is plain synchronous code. A throw from it becomes a failed thread, so the
        // caller meets the error when it awaits the result.
        try {
          return Lwt::return_(f(fspath, std::move(a)));
        } catch (...) {
          return Lwt::fail<Res>(std::current_exception());
        }
      });
}
template <typename Arg>
Remote::rootCmdClient<Arg, std::monostate> unitCmd(const std::string& name,
                                                   std::function<void(const Fspath::t&, Arg)> f) {
  // Wraps a handler without a result so that it fits rootCmd, which needs a value to return.
  return rootCmd<Arg, std::monostate>(name, [f](const Fspath::t& fspath, Arg a) {
    f(fspath, std::move(a));
    return std::monostate{};
  });
}

// Each root's answer, or the failure of its command; every root's command
// runs to its end, so that a caller can undo what the others did.
template <typename T>
struct outcome {
  // After capture exactly one of the two is set: value on success, failure otherwise.
  std::optional<T> value;
  std::exception_ptr failure;
};
template <typename T>
Lwt::thread<outcome<T>> capture(Lwt::thread<T> t) {
  // Turns a failure into an ordinary value. The mapping over the roots then sees no failed thread,
  // and the results of the other roots are kept.
  outcome<T> o;
  try {
    o.value = co_await t;
  } catch (...) {
    o.failure = std::current_exception();
  }
  co_return o;
}

template <typename Arg, typename Res>
Lwt::thread<std::vector<Res>> onEveryRoot(const Remote::rootCmdClient<Arg, Res>& cmd, Arg a) {
  // The lambda holds copies of the command and its argument, because it may still be needed after
  // this function has returned. A failure is not captured here, unlike in onEveryRootToTheEnd.
  return Globals::allRootsMap<Res>([cmd, a](root r) { return cmd(r, a); });
}

// Runs the command on every root, then fails with the first failure.
template <typename Arg, typename Res>
Lwt::thread<void> onEveryRootToTheEnd(Remote::rootCmdClient<Arg, Res> cmd, Arg a) {
  auto t = Globals::allRootsMap<outcome<Res>>(
      [cmd, a](root r) { return capture<Res>(cmd(r, a)); });
  std::vector<outcome<Res>> outs = co_await t;
  // "First" means first in the order of the result vector, not in time. Later failures are
  // dropped.
  for (const auto& o : outs)
    if (o.failure) std::rethrow_exception(o.failure);
}

}  // namespace

// ---- Preferences and hooks ----

const Prefs::pref<bool>& ignorearchivesPref() {
  return ast().ignorearchives;
}
const Prefs::pref<bool>& ignorelocksPref() {
  return ast().ignorelocks;
}

// After the swap f holds the previous hook, which is returned so that the caller can put it back
// or chain to it.
commitFlushHook setCommitFlushHook(commitFlushHook f) {
  std::swap(ast().flushHook, f);
  return f;
}

bool archivesLocked() {
  return ast().locked;
}

// Ends the process with status 99 when PARIVO_TEST_CRASH names this step, so that recovery can be
// exercised between two commit steps. Without PARIVO_CRASH_POINTS defined it does nothing.
void crashPoint(const char* step) {
#ifdef PARIVO_CRASH_POINTS
  std::string want;
  try {
    want = System::getenv("PARIVO_TEST_CRASH");
  } catch (const Failure::NotFound&) {
    return;
  }
  // As abrupt as a kill: no destructor, no flush, no clean-up of any kind.
  if (want == step) std::_Exit(99);
#else
  (void)step;
#endif
}

// ---- Loading on a host ----

bool fileUnchanged(const Fileinfo::t& oldInfo, const Fileinfo::t& newInfo) {
  // A path that is not a regular file is never "unchanged", even if it was equally absent both
  // times. The callers then go on to read the archive.
  if (oldInfo.kind != Fileinfo::typ::FILE || newInfo.kind != Fileinfo::typ::FILE) return false;
  if (!Props::same_time(oldInfo.props, newInfo.props)) return false;
  if (Props::length(oldInfo.props) != Props::length(newInfo.props)) return false;
  Fileinfo::fileStamp a = Fileinfo::stamp(oldInfo), b = Fileinfo::stamp(newInfo);
  if (a.index() != b.index()) return false;
  // Inode stamps must name the same inode, which catches a file replaced by another of equal time
  // and length. For stamps of another kind, matching kinds are enough once time and length agree.
  if (const auto* ia = std::get_if<Fileinfo::InodeStamp>(&a))
    return ia->inode == std::get<Fileinfo::InodeStamp>(b).inode;
  return true;
}

bool archiveUnchanged(const Fspath::t& root, const Fileinfo::t& newInfo) {
  // Compares against the file information recorded by the last load or commit in this process.
  // With no record the answer is false, which leads to a real read.
  std::optional<Fileinfo::t> old = getArchiveFileInfo(thisRootsGlobalName(root));
  return old && fileUnchanged(*old, newInfo);
}

namespace {
void saveFiles(const archive& a, const Path::local& p) {
  // Walks the tree depth first, extending the path by one name per level. Nodes that are neither
  // directories nor files have no fingerprint to save and are skipped.
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    for (const NameMapEntry& e : d->children) saveFiles(e.value.a, Path::child(p, e.name));
  } else if (const auto* f = std::get_if<ArchiveFile>(&a)) {
    Fpcache::save(p, Fpcache::entry{f->props, f->fingerprint, f->stamp, f->ressStamp});
  }
}
}  // namespace

void populateCacheFromArchive(const Fspath::t& root, const archive& a) {
  // The cache file must be opened by init before saveFiles adds entries, and finish ends the
  // sequence.
  Fpcache::init(true, Prefs::read(ast().ignorearchives),
                fileOf(root, archiveKind::FingerprintCache));
  saveFiles(a, Path::local{});
  Fpcache::finish();
}

answer setArchiveData(const std::string& globalName, const Fspath::t& root, const loaded& l,
                      const Fileinfo::t& info) {
  // The case mode comes from the magic string of the archive just read, not from the current run.
  // It is stored among the properties, where checkArchiveCaseSensitivity later compares it with
  // the current mode.
  std::string mode = archiveMode(l.magic);
  setArchiveLocal(globalName, l.a);
  setArchivePropsLocal(globalName, Proplist::add(caseModeKey(), mode, l.props));
  setArchiveFileInfo(globalName, info);
  // The next scan may convert or drop this archive for the new mode: keep
  // its fingerprints, so that it need not read every file again.
  if (mode != Case::ops().modeDesc()) populateCacheFromArchive(root, l.a);
  return std::pair{l.checksum, l.magic};
}

answer clearArchiveData(const std::string& globalName) {
  // Records an empty archive as the last known state. The current case mode is stored with it, so
  // the later case check finds no mismatch. Dropping the file information makes archiveUnchanged
  // false, so a later optimistic load cannot mistake this state for a loaded archive.
  setArchiveLocal(globalName, NoArchive{});
  setArchivePropsLocal(globalName,
                       Proplist::add(caseModeKey(), Case::ops().modeDesc(), Proplist::empty()));
  removeArchiveFileInfo(globalName);
  return std::pair{std::uint32_t{0}, std::string()};
}

// The answer carries the checksum and magic that the client compares between hosts. An optimistic
// load gives up with an empty answer whenever the file may be in flux; a full load treats an
// archive it cannot load as an empty one.
answer loadArchiveOnHost(const Fspath::t& root, bool optimistic) {
  std::string g = thisRootsGlobalName(root);
  System::fspath f = fileOf(root, archiveKind::MainArchive);
  // Checked before any file is touched, so with this preference set the archives are neither read
  // nor compared.
  if (Prefs::read(ast().ignorearchives)) {
    setFoundArchives(false);
    return clearArchiveData(g);
  }
  if (optimistic) {
    // Either file is a sign of a commit in progress or one that was cut short, so the main archive
    // may be about to change.
    if (System::ops().file_exists(fileOf(root, archiveKind::NewArchive)) ||
        Lock::is_locked(fileOf(root, archiveKind::LockFile)))
      return std::nullopt;
    // Taken before the read, so that the second look after it can reveal a change made in between.
    Fileinfo::t info = Fileinfo::getOwn(f);
    // The copy in memory is still current, so it is kept and nothing is read. Zero and an empty
    // string stand for "nothing newly loaded".
    if (archiveUnchanged(root, info)) return std::pair{std::uint32_t{0}, std::string()};
    std::optional<loaded> l = loadArchiveLocal(f, g);
    if (!l) return std::nullopt;
    // Written while it was read: what was read may be neither version.
    if (!fileUnchanged(info, Fileinfo::getOwn(f))) return std::nullopt;
    return setArchiveData(g, root, *l, info);
  }
  std::optional<loaded> l = loadArchiveLocal(f, g);
  if (!l) return clearArchiveData(g);
  return setArchiveData(g, root, *l, Fileinfo::getOwn(f));
}

// ---- Locks on a host ----

std::optional<std::string> lockArchiveLocal(const Fspath::t& root) {
  // The lock file lives in this directory, which may not exist yet on a first run.
  Os::createParivoDir();
  System::fspath l = fileOf(root, archiveKind::LockFile);
  if (Lock::acquire(l)) return std::nullopt;
  std::string text = Pprintf::sprintf("The file %s on host %s should be deleted", l,
                                      Os::myCanonicalHostName());
  // A lock of a crashed run stays until deleted; the user needs to know
  // whether it is one, or a run still at work.
  if (std::optional<Lock::owner> o = Lock::holder(l)) {
    text += Lock::holderDescription(l);
    std::string here;
    try {
      here = System::hostName();
    } catch (const std::exception&) {
    }
    // A process number means something only on the host that issued it, hence the comparison of
    // names. If the lock names pid 4321 on "alpha" and this is "alpha" without such a process, the
    // note is added; on "beta", or when the host name could not be read, it is left out.
    if (!here.empty() && o->host == here && !System::processExists(o->pid))
      text += Pprintf::sprintf("; no process %s runs on that host now, so the lock was left by a "
                               "run that ended abnormally",
                               std::to_string(o->pid));
  }
  return text;
}

void unlockArchiveLocal(const Fspath::t& root) {
  Lock::release(fileOf(root, archiveKind::LockFile));
}

std::pair<bool, bool> archivesExistLocal(const Fspath::t& root) {
  return {System::ops().file_exists(fileOf(root, archiveKind::MainArchive)),
          System::ops().file_exists(fileOf(root, archiveKind::NewArchive))};
}

// ---- Commit on a host ----

std::uint32_t prepareCommitLocal(const Fspath::t& root, const std::string& magic) {
  // The hook runs before the archive is fetched, so that changes it makes to the archive in memory
  // are part of both the checksum and the stored file.
  if (ast().flushHook) ast().flushHook(root);
  std::string g = thisRootsGlobalName(root);
  // A root without an archive in memory is committed as an empty one, with empty properties,
  // rather than failing the commit.
  archive a = NoArchive{};
  try {
    a = getArchive(g);
  } catch (const Failure::NotFound&) {
  }
  Proplist::t props = Proplist::empty();
  try {
    props = getArchiveProps(g);
  } catch (const Failure::NotFound&) {
  }
  std::uint32_t sum = checksum(a);
  Os::createParivoDir();
  // Writes under the scratch name only, leaving the main archive as it was. If the hosts turn out
  // to disagree, nothing has to be undone.
  storeArchiveLocal(fileOf(root, archiveKind::ScratchArchive), g, a, sum, magic, props);
  crashPoint("prepareCommit");
  return sum;
}

void commitArchiveLocal(const Fspath::t& root) {
  // The client sends this command only after the checksums of all roots matched. The presence of a
  // new archive therefore records that agreement, and crash recovery relies on it.
  Util::convertUnixErrorsToFatal("committing", [&] {
    System::ops().rename(fileOf(root, archiveKind::ScratchArchive),
                         fileOf(root, archiveKind::NewArchive));
    syncProgramDir();
  });
  crashPoint("commitArchive");
}

void postCommitArchiveLocal(const Fspath::t& root) {
  // Installs the new archive as the main one but leaves the new one in place. It can be repeated
  // after a crash at any point, since its source stays until removeArchive is sent for it.
  System::fspath tm = fileOf(root, archiveKind::NewArchive);
  System::fspath ar = fileOf(root, archiveKind::MainArchive);
  debug([&] { Util::msg("Copying archive %s to %s\n", tm, ar); });
  Util::convertUnixErrorsToFatal("copying archive", [&] {
    System::FullOps& ops = System::ops();
    // A hard link cannot be made over an existing name, so the old main archive goes first. For a
    // moment the host has no main archive; the new one, still present, lets recovery finish the
    // job.
    unlinkIfPresent(ar);
    syncProgramDir();
    crashPoint("postCommitRemoved");
    try {
      ops.link(tm, ar);
    } catch (const Failure::SyscallError&) {
      // No hard links on this file system: a copy, on the disk before the
      // new archive may go.
      auto out = ops.open_out_gen(
          {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
           System::ChannelOpenFlag::Trunc, System::ChannelOpenFlag::Binary},
          0600, ar);
      // The mode passed to open is used only when the file is created, and is cut down by the
      // umask. This sets it exactly.
      ops.chmod(ar, 0600);
      auto in = ops.open_in_bin(tm);
      Putil::readWrite(*in, *out, [](int) {});
      in->close();
      // Closing flushes the channel's buffer to the system. The sync that follows would otherwise
      // miss data still held in the process.
      out->close();
      ops.fsync(ar);
    }
    syncProgramDir();
  });
  // The next optimistic load in this process knows the file as its own.
  setArchiveFileInfo(thisRootsGlobalName(root), Fileinfo::getOwn(ar));
  crashPoint("postCommitArchive");
}

void removeArchiveLocal(const Fspath::t& root, archiveKind kind) {
  System::fspath f = fileOf(root, kind);
  debug([&] { Util::msg("Removing archive %s\n", f); });
  Util::convertUnixErrorsToFatal("removing archive", [&] {
    // A missing file is no error: recovery sends this command to every root, including those that
    // never had the file.
    unlinkIfPresent(f);
    syncProgramDir();
  });
  // Only the removal of a new archive is a step of the commit. Recovery also removes scratch
  // archives through this function, and that must not trigger the crash point.
  if (kind == archiveKind::NewArchive) crashPoint("removeArchive");
}

// ---- The client ----

Lwt::thread<loadResult> loadArchives(bool optimistic) {
  auto t = onEveryRoot(*ast().loadArchive, optimistic);
  std::vector<answer> answers = co_await t;
  bool identical = archivesIdentical(answers);
  // After an optimistic load a mismatch is an ordinary result, left to the caller through the
  // identical flag. After a full load there is nothing further to try, so it is fatal.
  if (!optimistic && !identical) {
    // A host that set its archive aside for its header is the reason, and
    // the user must be told which one and why, not to look at host names.
    auto n = onEveryRoot(*ast().headerNote, std::monostate{});
    std::vector<std::optional<std::string>> notes = co_await n;
    std::string reasons;
    for (const auto& x : notes)
      if (x) reasons += *x + "\n";
    if (!reasons.empty())
      throw Util::Fatal(
          "The archives of these roots are not identical on the two hosts.\n" + reasons +
          "To synchronize from scratch, move the archive files of these roots on each machine to "
          "some other directory (or run " +
          Putil::programName() + " once with -ignorearchives).\n");
    throw Util::Fatal(
        std::string("Internal error: On-disk archives are not identical.\n") + "\n" +
        "This can happen when both machines have the same hostname.\n" +
        "It can also happen when the two copies of the program were built with\n" +
        "compilers of different major versions.\n" + "\n" +
        "If this is not the case and you get this message repeatedly, please:\n" +
        "  a) Report the problem to the users' mailing list, with the\n" +
        "     versions of the program and of the systems on both machines.\n" +
        "  b) Move the archive files on each machine to some other directory\n" +
        "     (in case they may be useful for debugging).\n" +
        "     The archive files on this machine are in the directory\n" +
        Pprintf::sprintf("       %s\n", Os::parivoDir()) + "     and have names of the form\n" +
        "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n" +
        "     where the X's are a hexidecimal number .\n" +
        "  c) Run parivo again to synchronize from scratch.\n");
  }
  co_return loadResult{identical, std::move(answers)};
}

Lwt::thread<void> lockArchives() {
  // The locks are not re-entrant: a second call before unlockArchives is a programming error.
  PV_ASSERT(!ast().locked);
  auto lock = *ast().lockArchive;
  auto t = Globals::allRootsMap<outcome<std::optional<std::string>>>(
      [lock](root r) { return capture<std::optional<std::string>>(lock(r, std::monostate{})); });
  std::vector<outcome<std::optional<std::string>>> outs = co_await t;
  std::exception_ptr failure;
  std::vector<std::string> texts;
  for (const auto& o : outs) {
    // Keeps the first failure in root order. A host that answered with a text did run the command,
    // but found the lock already taken.
    if (o.failure && !failure) failure = o.failure;
    if (o.value && *o.value) texts.push_back(**o.value);
  }
  // The ignorelocks preference overrides only locks that are already held. A command that failed
  // still aborts the attempt.
  if (failure || (!texts.empty() && !Prefs::read(ast().ignorelocks))) {
    // Release what this attempt took, whatever else failed.
    std::vector<root> rs = Globals::rootsList();
    // Results and roots are matched by position, so allRootsMap must return its results in the
    // order of rootsList.
    for (std::size_t i = 0; i < outs.size() && i < rs.size(); ++i) {
      // Skips roots where the command failed or the lock was refused; a refused lock belongs to
      // another run and must stay. If the first root locked and the second answered with a text,
      // only the first is unlocked.
      if (outs[i].failure || !outs[i].value || *outs[i].value) continue;
      try {
        // An error while releasing is swallowed, so that the user sees the reason the locking
        // failed and the remaining roots are still released.
        auto u = (*ast().unlockArchive)(rs[i], std::monostate{});
        co_await u;
      } catch (...) {
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<std::string> lines = {
        "Warning: the archives are locked.  ",
        "If no other instance of " + Putil::programName() +
            " is running, the locks should be removed."};
    lines.insert(lines.end(), texts.begin(), texts.end());
    lines.push_back("Please delete lock files as appropriate and try again.");
    throw Util::Fatal(joinLines(lines));
  }
  ast().locked = true;
}

Lwt::thread<void> unlockArchives() {
  // Makes a second call harmless. commitUpdatesThread needs this, because it may unlock early
  // inside underLocks, which unlocks again at its end.
  if (!ast().locked) co_return;
  // Cleared before the hosts are asked, so a release that fails is not tried again by underLocks,
  // and a later lockArchives does not trip its assertion.
  ast().locked = false;
  // Every host's lock goes, even when another host cannot be reached.
  co_await onEveryRootToTheEnd(*ast().unlockArchive, std::monostate{});
}

namespace {
// Runs the action under the locks it took, and releases them whatever
// happens; a failure of the release does not hide the action's.
Lwt::thread<void> underLocks(std::function<Lwt::thread<void>()> action) {
  // The locks must already be held on entry. The exception is stored rather than handled in place
  // because co_await is not allowed inside a catch block.
  std::exception_ptr failed;
  try {
    co_await Lwt::apply(action);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    co_await unlockArchives();
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
}

const char* const kNoArchivesClosing =
    "Parivo is free software, made by the people who use it. If it keeps your\n"
    "files in step, consider helping it along: see the project's web pages at\n"
    "https://parivo.org for how to take part.\n";
}  // namespace

Lwt::thread<void> doArchiveCrashRecovery() {
  // A scratch archive is never used: one left alone by a commit the hosts
  // did not finish agreeing on only takes room.
  co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::ScratchArchive);
  // Recovery decides from which files exist on which hosts, not from their contents.
  auto e = onEveryRoot(*ast().archivesExist, std::monostate{});
  std::vector<std::pair<bool, bool>> flags = co_await e;
  bool allNew = std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.second; });
  bool someNew = std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.second; });
  std::string prog = Putil::programName();
  if (allNew) {
    // New archives everywhere mean that the hosts had agreed and every rename was done, so the
    // commit is carried forward. Installing finishes on every root before the first new archive is
    // removed, as in a normal commit.
    Util::warn(Pprintf::sprintf("Warning: %s may have terminated abnormally last time.\nA new "
                                "archive exists on all hosts: I'll use them.\n",
                                prog));
    co_await onEveryRootToTheEnd(*ast().postCommitArchive, std::monostate{});
    co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
  } else if (someNew) {
    // Ignoring the rest is sound in both cases that lead here. If the renames were cut short, no
    // main archive has been replaced yet; if the removals were, every root has already installed
    // its new one.
    Util::warn(Pprintf::sprintf("Warning: %s may have terminated abnormally last time.\nA new "
                                "archive exists on some hosts only; it will be ignored.\n",
                                prog));
    co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
  }
  // Installing the new archives may have supplied a main archive that a
  // crash had removed: decide on what is there now.
  if (someNew) {
    // The flags in hand predate the steps above. This also runs after the case where all hosts had
    // a new archive, since someNew holds then too.
    auto again = onEveryRoot(*ast().archivesExist, std::monostate{});
    flags = co_await again;
  }
  bool allMain = std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.first; });
  bool someMain = std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.first; });
  if (allMain) {
    setFoundArchives(true);
  } else if (someMain) {
    // With a main archive on some hosts only, there is no common last state to compare against.
    // Nothing is deleted here; with the file on host A but not on B, the message lists A's as to
    // be deleted and B's as missing.
    auto n = onEveryRoot(*ast().archiveName, archiveKind::MainArchive);
    std::vector<fileName> names = co_await n;
    std::vector<std::string> lines = {"Warning: inconsistent state.  ",
                                      "The archive file is missing on some hosts.",
                                      "For safety, the remaining copies should be deleted."};
    for (const auto& [file, host, exists] : names)
      lines.push_back(Pprintf::sprintf("  Archive %s on host %s %s", file, host,
                                       exists ? "should be DELETED" : "is MISSING"));
    lines.push_back("Please delete archive files as appropriate and try again");
    lines.push_back("or invoke Parivo with -ignorearchives flag.");
    throw Util::Fatal(joinLines(lines));
  } else {
    // No host has an archive, which is consistent: the run goes on as a first synchronization,
    // with a warning instead of an error.
    setFoundArchives(false);
    std::string roots;
    for (const root& r : Globals::rootsList())
      roots += (roots.empty() ? "" : "\n\t") + Common::root2string(r);
    Util::warn(
        "No archive files were found for these roots, whose canonical names are:\n\t" + roots +
        "\nThis can happen either\n" +
        "because this is the first time you have synchronized these roots, \n" +
        "or because you have upgraded Parivo to a new version with a different\n" +
        "archive format.  \n\n" +
        "Update detection may take a while on this run if the replicas are \n" + "large.\n\n" +
        "Parivo will assume that the 'last synchronized state' of both replicas\n" +
        "was completely empty.  This means that any files that are different\n" +
        "will be reported as conflicts, and any files that exist only on one\n" +
        "replica will be judged as new and propagated to the other replica.\n" +
        "If the two replicas are identical, then no changes will be reported.\n\n" +
        "If you see this message repeatedly, it may be because one of your machines\n" +
        "is getting its address from DHCP, which is causing its host name to change\n" +
        "between synchronizations.  See the documentation for the PARIVOLOCALHOSTNAME\n" +
        "environment variable for advice on how to correct this.\n" + "\n" + kNoArchivesClosing);
  }
}

Lwt::thread<bool> canMakeCaseSensitive() {
  // Asks each host whether it knows the command, because a conversion on only some of them would
  // leave the archives different.
  auto t = Globals::allRootsMap<bool>(
      [](root r) { return Remote::commandAvailable(r, "makeCaseSensitive"); });
  std::vector<bool> all = co_await t;
  co_return std::all_of(all.begin(), all.end(), [](bool b) { return b; });
}

Lwt::thread<void> checkArchiveCaseSensitivity() {
  root local = Globals::localRoot();
  std::string g = thisRootsGlobalName(local.fspath);
  std::string current = Case::ops().modeDesc();
  // Starting from the current mode means that an archive without a recorded mode counts as
  // matching.
  std::string recorded = current;
  try {
    recorded = Proplist::find(caseModeKey(), getArchiveProps(g));
  } catch (const Failure::NotFound&) {
  }
  if (recorded == current) co_return;
  // The only mismatch handled without an error is an archive recorded as case sensitive, and only
  // if every host can run the conversion. Otherwise control falls through to the fatal message,
  // which names the archive file of each host.
  if (recorded == Case::caseSensitiveModeDesc) {
    auto c = canMakeCaseSensitive();
    if (co_await c) {
      co_await onEveryRootToTheEnd(*ast().makeCaseSensitive, std::monostate{});
      co_return;
    }
  }
  auto n = onEveryRoot(*ast().archiveName, archiveKind::MainArchive);
  std::vector<fileName> names = co_await n;
  std::vector<std::pair<std::string, std::string>> fh;
  for (const auto& [file, host, exists] : names) fh.emplace_back(file, host);
  throw Util::Fatal(incompatibleCaseModesText(current, recorded, fh));
}

Lwt::thread<void> dumpArchives() {
  return onEveryRootToTheEnd(*ast().dumpArchive, std::monostate{});
}

Lwt::thread<void> commitUpdatesThread() {
  debug([] { Util::msg("Updating archives\n"); });
  // Taken outside underLocks: if locking fails, lockArchives has already released what it took,
  // and there is nothing left to unlock.
  co_await lockArchives();
  co_await underLocks([]() -> Lwt::thread<void> {
    // Built once on the client and sent to every root, so that the hosts store the same magic.
    std::string magic = commitMagic();
    auto p = onEveryRoot(*ast().prepareCommit, magic);
    std::vector<std::uint32_t> sums = co_await p;
    // Each sum is compared with that of the first root; one difference is enough to abandon the
    // commit before any rename.
    bool same = std::all_of(sums.begin(), sums.end(), [&](std::uint32_t s) { return s == sums[0]; });
    if (same) {
      // Each step must finish on every root before the next starts, and a failure stops the
      // sequence. If host A removed its new archive while B had not yet installed its own, a crash
      // then would make recovery discard B's, leaving A with the new state and B with the old.
      co_await onEveryRootToTheEnd(*ast().commitArchive, std::monostate{});
      co_await onEveryRootToTheEnd(*ast().postCommitArchive, std::monostate{});
      co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
      co_return;
    }
    // Released before the dump, which does not need the locks; the unlock at the end of underLocks
    // then does nothing. The main archives are untouched, and the scratch files remain until
    // recovery removes them.
    co_await unlockArchives();
    Util::msg("Dumping archives to ~/parivo.dump on both hosts\n");
    co_await onEveryRootToTheEnd(*ast().dumpArchive, std::monostate{});
    Util::msg("Finished dumping archives\n");
    throw Util::Fatal(std::string("Internal error: New archives are not identical.\n") +
                      "Retaining original archives.  " +
                      "Please run Parivo again to bring them up to date.\n");
  });
}

void commitUpdates() {
  // Blocks until the whole commit is done, and a failure of the thread surfaces here.
  Lwt_unix::run(commitUpdatesThread());
}

void initArchive() {
  // Repeated calls return at once, so the preferences and commands are registered a single time.
  if (gArchive) return;
  gArchive = new ArchiveState;  // lives as long as the process
  ArchiveState& s = *gArchive;
  s.ignorearchives = Prefs::createBool(
      {.name = "ignorearchives",
       .dflt = false,
       .doc = "!ignore existing archive files",
       .fulldoc = "When this preference is set, Parivo will ignore any existing archive files "
                  "and behave as though it were being run for the first time on these "
                  "replicas.  It is not a good idea to set this option in a profile: it is "
                  "intended for command-line use."});
  s.ignorelocks = Prefs::createBool(
      {.name = "ignorelocks",
       .dflt = false,
       .doc = "!ignore locks left over from previous run (dangerous!)",
       .fulldoc = "When this preference is set, Parivo will ignore any lock files that may "
                  "have been left over from a previous run of Parivo that was interrupted "
                  "while reading or writing archive files; by default, when Parivo sees "
                  "these lock files it will stop and request manual intervention.  This "
                  "option should be set only if you are positive that no other instance of "
                  "Parivo might be concurrently accessing the same archive files (e.g., "
                  "because there was only one instance of Parivo running and it has just "
                  "crashed or you have just killed it).  It is probably not a good idea to "
                  "set this option in a profile: it is intended for command-line use."});
  // Reports the name even when the file does not exist, because the recovery message also has to
  // name the missing ones.
  s.archiveName = rootCmd<archiveKind, fileName>(
      "archiveName", [](const Fspath::t& r, archiveKind k) {
        std::string file = Update::archiveName(r, k).first;
        return fileName{file, Os::myCanonicalHostName(),
                        System::ops().file_exists(Os::fileInParivoDir(file))};
      });
  s.removeArchive = unitCmd<archiveKind>("removeArchive", removeArchiveLocal);
  s.commitArchive = unitCmd<std::monostate>(
      "commitArchive", [](const Fspath::t& r, std::monostate) { commitArchiveLocal(r); });
  s.postCommitArchive = unitCmd<std::monostate>(
      "postCommitArchive", [](const Fspath::t& r, std::monostate) { postCommitArchiveLocal(r); });
  s.dumpArchive = unitCmd<std::monostate>(
      "dumpArchive", [](const Fspath::t& r, std::monostate) { dumpArchiveLocal(r); });
  // canMakeCaseSensitive looks this command up by the same string, so the two must be changed
  // together.
  s.makeCaseSensitive = unitCmd<std::monostate>(
      "makeCaseSensitive",
      [](const Fspath::t& r, std::monostate) { makeCaseSensitive(thisRootsGlobalName(r)); });
  s.loadArchive = rootCmd<bool, answer>("loadArchive", loadArchiveOnHost);
  s.lockArchive = rootCmd<std::monostate, std::optional<std::string>>(
      "lockArchive", [](const Fspath::t& r, std::monostate) { return lockArchiveLocal(r); });
  s.unlockArchive = unitCmd<std::monostate>(
      "unlockArchive", [](const Fspath::t& r, std::monostate) { unlockArchiveLocal(r); });
  s.archivesExist = rootCmd<std::monostate, std::pair<bool, bool>>(
      "archivesExist", [](const Fspath::t& r, std::monostate) { return archivesExistLocal(r); });
  // Runs on the host of each root and returns the checksum that the client compares before it lets
  // the commit go on.
  s.prepareCommit = rootCmd<std::string, std::uint32_t>("prepareCommit", prepareCommitLocal);
  s.headerNote = rootCmd<std::monostate, std::optional<std::string>>(
      "archiveHeaderMismatch",
      [](const Fspath::t& r, std::monostate) -> std::optional<std::string> {
        // No text means that the header gave no reason to reject the archive. loadArchives asks
        // for this only after a full load found the archives different.
        std::optional<std::string> why = headerMismatch(thisRootsGlobalName(r));
        if (!why) return std::nullopt;
        return Pprintf::sprintf("The archive file %s on host %s was not used: %s.",
                                Update::archiveName(r, archiveKind::MainArchive).first,
                                Os::myCanonicalHostName(), *why);
      });
}

void initCommitService() {
  // Reconciliation commits, measures and marks through this module; the
  // services another module installed stay.
  Recon::Services s = Recon::setServices({});
  // Always replaced, while the two services below are filled in only if nobody has set them. The
  // call above emptied the installed set to get hold of it, so the final setServices is needed to
  // put it back.
  s.commitUpdates = [] { commitUpdates(); };
  if (!s.updateSize)
    s.updateSize = [](const Path::t& p, const Common::updateItem& ui) {
      size z = updateSize(p, ui);
      return std::pair<int, std::int64_t>(z.first, z.second);
    };
  if (!s.markEqual) s.markEqual = [](const Recon::equalTree& t) { markEqual(t); };
  Recon::setServices(std::move(s));
}

Lwt::thread<std::tuple<std::string, std::string, bool>> archiveNameOnRoot(Common::root root,
                                                                          archiveKind kind) {
  return (*ast().archiveName)(root, kind);
}
Lwt::thread<void> dumpArchiveOnRoot(Common::root root) {
  // Awaiting the result and dropping it turns the command's placeholder value into a plain void
  // thread, while a failure still reaches the caller.
  auto t = (*ast().dumpArchive)(root, std::monostate{});
  co_await t;
}
Lwt::thread<void> makeCaseSensitiveOnRoot(Common::root root) {
  auto t = (*ast().makeCaseSensitive)(root, std::monostate{});
  co_await t;
}

}  // namespace Update
