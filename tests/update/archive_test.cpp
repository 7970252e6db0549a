// Loading, locking, commit and recovery over two roots of this host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive_support.h"
#include "fault_ops.h"
#include "lock.h"
#include "recon.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "test_support.h"

namespace {

using namespace ArchiveTest;
using Update::archiveKind;

// Runs archive loading, locking, commit and crash recovery for two roots that both live on this
// host, with index 0 or 1 choosing the root throughout. A test puts archives on disk with store or
// in memory with setArchiveLocal, runs the Update call, and then reads the result back through
// load, exists and leftovers, with messages checked through warned and fatalText. The in-memory
// archives, the lock state, the found flag and the preferences belong to the process, so steps
// within a test build on each other and changed preferences are put back by hand. Recovery and
// commit rely on the order lock, recover or commit, unlock.
std::vector<Update::answer> loadAll(bool optimistic) {
  return Lwt_unix::run(Update::loadArchives(optimistic)).answers;
}

class ArchiveTest : public TwoRoots {};

TEST_F(ArchiveTest, FirstRunCreatesEqualArchivesAndAReloadReadsNothing) {
  // An empty path list still runs loading and locking but gives the scan nothing to do, so the
  // result is empty and the test sees the side effects of a first run alone.
  EXPECT_TRUE(Update::findUpdatesOnPaths(false, {}, std::nullopt).empty());
  EXPECT_TRUE(warned("No archive files were found for these roots"));
  EXPECT_FALSE(Update::foundArchives());
  // The run holds its locks from detection to its end, its commit included.
  EXPECT_TRUE(Update::archivesLocked());
  Update::commitUpdates();
  EXPECT_TRUE(Update::archivesLocked());
  // Commit leaves the locks in place, so they are dropped here by hand; the later checks for
  // leftovers and for a cleared lock state depend on it.
  Lwt_unix::run(Update::unlockArchives());
  auto a = load(0), b = load(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->checksum, b->checksum);
  EXPECT_EQ(a->magic, b->magic);
  // Two empty magics would also pass the equality above, so this makes sure one was really
  // written.
  EXPECT_NE(a->magic, "");
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  EXPECT_FALSE(Update::archivesLocked());
  // The same process knows both files as its own: nothing is read.
  TestSupport::OpsFaultScope ops;
  std::vector<Update::answer> again = loadAll(true);
  // An answer holds a checksum and a magic. For a file this process already knows, both roots give
  // zero and an empty string, so the answers still agree with each other without a checksum being
  // taken from disk.
  EXPECT_EQ(again, (std::vector<Update::answer>{std::pair{0u, std::string()},
                                                std::pair{0u, std::string()}}));
  // Searching backwards from position 0 can match at the very start only, so this is a test for
  // the prefix: no recorded call may be an open for reading.
  for (const std::string& c : ops.ops().calls())
    EXPECT_EQ(c.rfind("open_in_bin(", 0), std::string::npos) << c;
}

TEST_F(ArchiveTest, ACommitRecordsTheInMemoryArchivesOnBothHosts) {
  // Commit works from the in-memory archives, keyed by global root name, so no load is needed
  // first. Both get the same content because commit refuses archives that differ.
  Update::setArchiveLocal(global(0), tagged("x"));
  Update::setArchiveLocal(global(1), tagged("x"));
  std::vector<std::string> flushed;
  // The hook captures the local vector by reference, so the old one must be back before the test
  // returns.
  auto old = Update::setCommitFlushHook([&](const Fspath::t& r) {
    flushed.push_back(Fspath::toString(r));
    // Before the new archive is written.
    EXPECT_FALSE(fs::exists(Update::archiveName(r, archiveKind::ScratchArchive).first));
  });
  Update::commitUpdates();
  Update::setCommitFlushHook(old);
  // Both lists are sorted because the test does not fix which root is flushed first.
  std::sort(flushed.begin(), flushed.end());
  std::vector<std::string> want = {Fspath::toString(root(0)), Fspath::toString(root(1))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flushed, want);
  EXPECT_EQ(entryName(load(0)->a), "x");
  EXPECT_EQ(entryName(load(1)->a), "x");
  EXPECT_TRUE(leftovers().empty());
  // Reconciliation reaches the commit through its service.
  Update::setArchiveLocal(global(0), tagged("y"));
  Update::setArchiveLocal(global(1), tagged("y"));
  // Setting empty services hands back the installed ones, which the next line puts straight back;
  // the swap is how the test gets at the commit service.
  Recon::Services s = Recon::setServices({});
  Recon::setServices(s);
  ASSERT_TRUE(s.commitUpdates);
  s.commitUpdates();
  EXPECT_EQ(entryName(load(1)->a), "y");
}

// Each step is on the disk before the next relies on it.
TEST_F(ArchiveTest, EveryCommitStepIsSyncedBeforeTheNext) {
  PV_POSIX_ONLY("directories are synced on POSIX hosts");
  Update::setArchiveLocal(global(0), tagged("x"));
  Update::setArchiveLocal(global(1), tagged("x"));
  // Recording starts after the archives are set, so the list holds the calls of the commit itself.
  TestSupport::OpsFaultScope ops;
  Update::commitUpdates();
  const auto& calls = ops.ops().calls();
  // Gives the index of the first exact match, or the size of the list when the call never
  // happened. A missing call therefore sorts after every real one, and the comparisons below have
  // to rule that out.
  auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  std::string dirSync = "fsync(" + Os::parivoDir() + ")";
  // Finds the first directory sync strictly after position i, or the list size if there is none.
  // Both roots keep their archives in this one directory, so the text of the sync is the same for
  // both.
  auto syncAfter = [&](std::ptrdiff_t i) {
    for (auto j = i + 1; j < static_cast<std::ptrdiff_t>(calls.size()); ++j)
      if (calls[j] == dirSync) return j;
    return static_cast<std::ptrdiff_t>(calls.size());
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string sc = file(i, archiveKind::ScratchArchive), tm = file(i, archiveKind::NewArchive),
                ar = file(i, archiveKind::MainArchive);
    auto written = at("fsync(" + sc + ".tmp)");
    auto renamed = at("rename(" + sc + ")");
    auto linked = at("link(" + tm + ")");
    auto unlinkedTm = at("unlink(" + tm + ")");
    // The scratch archive is written under a .tmp name, and its data must be synced before the
    // rename makes it visible under the real name. Otherwise a crash could leave the final name on
    // incomplete data.
    ASSERT_LT(written, renamed);
    ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(calls.size()));
    EXPECT_LT(syncAfter(renamed), linked);
    // This also catches a link that never happened: linked would then be the list size, syncAfter
    // would return that size too, and no index is greater. A missing unlink fails the next line in
    // the same way.
    EXPECT_LT(syncAfter(linked), unlinkedTm);
    EXPECT_LT(syncAfter(unlinkedTm), static_cast<std::ptrdiff_t>(calls.size()));
    (void)ar;
  }
}

TEST_F(ArchiveTest, WithoutHardLinksTheMainArchiveIsAPrivateCopy) {
  PV_POSIX_ONLY("permission bits");
  Update::setArchiveLocal(global(0), tagged("x"));
  Update::setArchiveLocal(global(1), tagged("x"));
  TestSupport::OpsFaultScope ops;
  std::string tm0 = file(0, archiveKind::NewArchive), tm1 = file(1, archiveKind::NewArchive);
  // Only links from the two new archives are refused, as on a file system without hard links; a
  // link call with another argument goes through. Commit then has to fall back to copying.
  ops.ops().onCall("link", [&](int, const std::string& arg) {
    if (arg == tm0 || arg == tm1)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eperm), "link", arg);
  });
  Update::commitUpdates();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(entryName(load(i)->a), "x");
    // The mask keeps the nine read, write and execute bits, so the copy must be readable and
    // writable by its owner and closed to group and others.
    EXPECT_EQ(fs::status(file(i, archiveKind::MainArchive)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A link would share data that is already synced, but a copy is a new file, so its own
    // contents have to be synced as well.
    EXPECT_TRUE(std::count(ops.ops().calls().begin(), ops.ops().calls().end(),
                           "fsync(" + file(i, archiveKind::MainArchive) + ")"));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveTest, NewArchivesThatDisagreeAreDumpedAndTheOldOnesKept) {
  store(0, archiveKind::MainArchive, tagged("old"));
  store(1, archiveKind::MainArchive, tagged("old"));
  // The two roots get different contents, so their checksums differ and the commit must stop
  // before it touches the main archives, which still say "old".
  Update::setArchiveLocal(global(0), tagged("x"));
  Update::setArchiveLocal(global(1), tagged("y"));
  EXPECT_EQ(fatalText([] { Update::commitUpdates(); }),
            "Internal error: New archives are not identical.\nRetaining original archives.  "
            "Please run Parivo again to bring them up to date.\n");
  EXPECT_EQ(entryName(load(0)->a), "old");
  EXPECT_EQ(entryName(load(1)->a), "old");
  // A successful commit keeps the locks, but this failure ends the run, so they have to go. The
  // new archive goes too, or the next run's recovery would find it and act on it.
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(0, archiveKind::LockFile));
  EXPECT_FALSE(exists(0, archiveKind::NewArchive));
  EXPECT_TRUE(fs::exists(Util::fileInHomeDir("parivo.dump")));
}

// Temporary and main archives present on both hosts, on one, or on none:
// each state an interrupted commit can leave, and some it cannot.
TEST_F(ArchiveTest, RecoveryTable) {
  // The first four fields say which files exist before recovery: tm is the new archive and ar the
  // main one, each for root 0 and root 1. New archives hold "new" and main ones "old", so the
  // surviving name tells which file won.
  struct Case {
    bool tm0, tm1, ar0, ar1;
    std::string warning;  // "all", "some" or ""
    std::string result;   // "new", "old", "none" (no archives), or the failure's start
  };
  const std::vector<Case> cases = {
      {true, true, true, true, "all", "new"},
      // Cut between removing the old main archive and linking the new one:
      // the new archives complete the state.
      {true, true, true, false, "all", "new"},
      {true, true, false, true, "all", "new"},
      {true, true, false, false, "all", "new"},
      {true, false, true, true, "some", "old"},
      {false, true, true, true, "some", "old"},
      {true, false, false, false, "some", "none"},
      {false, true, false, false, "some", "none"},
      {false, false, true, true, "", "old"},
      {false, false, false, false, "", "none"},
      {false, false, true, false, "", "Warning: inconsistent state."},
      {true, false, true, false, "some", "Warning: inconsistent state."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<bool>{c.tm0, c.tm1, c.ar0, c.ar1}));
    // The rows share the two roots, so files left by the previous row are removed and its warnings
    // cleared; otherwise a later row could pass on an earlier row's state.
    for (int i = 0; i < 2; ++i)
      for (archiveKind k : {archiveKind::NewArchive, archiveKind::MainArchive})
        fs::remove(file(i, k));
    warnings_.clear();
    if (c.tm0) store(0, archiveKind::NewArchive, tagged("new"));
    if (c.tm1) store(1, archiveKind::NewArchive, tagged("new"));
    if (c.ar0) store(0, archiveKind::MainArchive, tagged("old"));
    if (c.ar1) store(1, archiveKind::MainArchive, tagged("old"));
    // Recovery runs with the locks held, as it does in a run. For {true, false, true, true} it
    // finds a new archive on root 0 only, drops it with the "some hosts" warning and leaves "old"
    // on both roots.
    std::string failure = fatalText([] {
      Lwt_unix::run(Update::lockArchives());
      Lwt_unix::run(Update::doArchiveCrashRecovery());
    });
    // Runs after a failed recovery too, so each row ends with no locks whichever way it went.
    Lwt_unix::run(Update::unlockArchives());
    // Comparing two booleans checks both directions: the warning must appear in the rows that name
    // it and must stay away in the others.
    EXPECT_EQ(warned("A new archive exists on all hosts"), c.warning == "all");
    EXPECT_EQ(warned("A new archive exists on some hosts only"), c.warning == "some");
    EXPECT_FALSE(exists(0, archiveKind::NewArchive));
    EXPECT_FALSE(exists(1, archiveKind::NewArchive));
    EXPECT_FALSE(exists(0, archiveKind::LockFile));
    EXPECT_FALSE(exists(1, archiveKind::LockFile));
    // Both rows with this result have a main archive on root 0 and none on root 1, so the advice
    // must be to delete the first and must report the second as missing.
    if (c.result.rfind("Warning", 0) == 0) {
      EXPECT_TRUE(contains(failure, c.result)) << failure;
      EXPECT_TRUE(contains(failure, "Archive " + Update::archiveName(root(0), archiveKind::MainArchive).first +
                                        " on host " + Os::myCanonicalHostName() +
                                        " should be DELETED"))
          << failure;
      EXPECT_TRUE(contains(failure, "Archive " + Update::archiveName(root(1), archiveKind::MainArchive).first +
                                        " on host " + Os::myCanonicalHostName() + " is MISSING"))
          << failure;
      continue;
    }
    ASSERT_EQ(failure, "no failure");
    // With no main archive on either root, a single new archive is dropped and the state counts as
    // a first run, not as an inconsistency.
    if (c.result == "none") {
      EXPECT_FALSE(Update::foundArchives());
      EXPECT_TRUE(warned("No archive files were found"));
      EXPECT_FALSE(exists(0, archiveKind::MainArchive));
      EXPECT_FALSE(exists(1, archiveKind::MainArchive));
    } else {
      EXPECT_TRUE(Update::foundArchives());
      EXPECT_EQ(entryName(load(0)->a), c.result);
      EXPECT_EQ(entryName(load(1)->a), c.result);
    }
    // The full load that follows recovery agrees.
    EXPECT_TRUE(Lwt_unix::run(Update::loadArchives(false)).identical);
  }
}

TEST_F(ArchiveTest, OptimisticLoadDefersToRecoveryForNewArchivesLocksAndChanges) {
  store(0, archiveKind::MainArchive, tagged("a"));
  store(1, archiveKind::MainArchive, tagged("a"));
  // These files are new to this process, so even the optimistic load reads them and answers with a
  // real checksum and magic, equal on both roots.
  auto first = loadAll(true);
  ASSERT_TRUE(first[0] && first[1]);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_NE(first[0]->second, "");
  store(1, archiveKind::NewArchive, tagged("b"));
  // An answer without a value means that root cannot be loaded optimistically. A new archive
  // waiting for recovery causes it here, and a lock file does below.
  EXPECT_FALSE(loadAll(true)[1]);
  fs::remove(file(1, archiveKind::NewArchive));
  std::ofstream(file(1, archiveKind::LockFile)) << "x";
  EXPECT_FALSE(loadAll(true)[1]);
  fs::remove(file(1, archiveKind::LockFile));
  // Rewritten behind this process's back: read again. (Of another length:
  // a host without inode numbers cannot tell a rewrite within the second.)
  store(1, archiveKind::MainArchive, tagged("cc"));
  auto changed = loadAll(true);
  ASSERT_TRUE(changed[1]);
  // The changed file was read again, so root 1 reports a nonzero checksum. The answers no longer
  // match and the caller has to take the slower path.
  EXPECT_NE(changed[1]->first, 0u);
  EXPECT_FALSE(Update::archivesIdentical(changed));
  EXPECT_EQ(entryName(Update::getArchive(global(1))), "cc");
}

TEST_F(ArchiveTest, IgnorearchivesClearsEveryHostsArchive) {
  store(0, archiveKind::MainArchive, tagged("a"));
  store(1, archiveKind::MainArchive, tagged("a"));
  Prefs::set(Update::ignorearchivesPref(), true);
  auto r = Lwt_unix::run(Update::loadArchives(true));
  EXPECT_TRUE(r.identical);
  // Both files are on disk, yet the answer is the one for nothing read, and the in-memory archive
  // is cleared as well.
  EXPECT_EQ(r.answers[0], (Update::answer{std::pair{0u, std::string()}}));
  EXPECT_FALSE(Update::foundArchives());
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(Update::getArchive(global(0))));
  Prefs::set(Update::ignorearchivesPref(), false);
  // The found flag belongs to the process and the load above cleared it, so it is set again for
  // what runs next.
  Update::setFoundArchives(true);
}

// A header of another root pair on one host: the failure says which
// archive and why, not that the hosts may share a name.
TEST_F(ArchiveTest, AHeaderMismatchOnOneHostNamesThatArchive) {
  store(1, archiveKind::MainArchive, tagged("a"));
  Os::createParivoDir();
  Update::archive a = tagged("a");
  // The checksum and magic are right for the content and only the root name in the header is
  // foreign, so a refusal can come from that name alone.
  Update::storeArchiveLocal(file(0, archiveKind::MainArchive), "//elsewhere//x", a,
                            Update::checksum(a), magic_, Proplist::empty());
  // The optimistic load only withholds its answer; the full load below turns the same mismatch
  // into a fatal error that gives the reason.
  EXPECT_FALSE(loadAll(true)[0]);
  std::string t = fatalText([] { Lwt_unix::run(Update::loadArchives(false)); });
  EXPECT_TRUE(contains(t, "The archive file " +
                              Update::archiveName(root(0), archiveKind::MainArchive).first +
                              " on host " + Os::myCanonicalHostName() +
                              " was not used: it was written for another root or pair of roots"))
      << t;
  EXPECT_FALSE(contains(t, "same hostname")) << t;
  EXPECT_FALSE(contains(t, Update::archiveName(root(1), archiveKind::MainArchive).first)) << t;
}

TEST_F(ArchiveTest, ArchivesThatDisagreeWithoutAReasonKeepTheInternalErrorText) {
  // Both files have valid headers for their own root and differ only in content, so there is no
  // reason to report and the general text is used.
  store(0, archiveKind::MainArchive, tagged("a"));
  store(1, archiveKind::MainArchive, tagged("b"));
  std::string t = fatalText([] { Lwt_unix::run(Update::loadArchives(false)); });
  EXPECT_EQ(t.rfind("Internal error: On-disk archives are not identical.\n\nThis can happen when "
                    "both machines have the same hostname.\n",
                    0),
            0u)
      << t;
  EXPECT_TRUE(contains(t, "       " + Os::parivoDir() + "\n")) << t;
}

// ---- Locks ----

std::int64_t goneProcess() {
  auto p = System::ops().open_process_in("exit 0");
  // The id has to be read before the process object is moved into the close call.
  std::int64_t pid = p->pid();
  System::ops().close_process_in(std::move(p));
  return pid;
}

TEST_F(ArchiveTest, LockTable) {
  PV_POSIX_ONLY("process ids of a finished child");
  struct Case {
    // "none" means that the lock file exists but is empty, so no owner can be read from it.
    std::string owner;  // "none", "dead", "alive", "other host"
    bool ignorelocks;
  };
  const std::vector<Case> cases = {
      {"dead", false}, {"alive", false}, {"other host", false}, {"none", false}, {"dead", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + (c.ignorelocks ? " ignorelocks" : ""));
    Prefs::set(Update::ignorelocksPref(), c.ignorelocks);
    std::string lk = file(1, archiveKind::LockFile);
    // Rows other than "dead" use this test's own id, which is certainly running. For "other host"
    // that id says nothing, since a process on another host cannot be looked up here.
    std::int64_t pid = c.owner == "dead" ? goneProcess() : System::processId();
    {
      // The inner scope closes the stream, so the owner text is on disk before the lock attempt
      // reads it.
      std::ofstream out(lk, std::ios::binary);
      if (c.owner == "other host")
        out << Lock::ownerText({"some-other-host", pid});
      else if (c.owner != "none")
        out << Lock::ownerText({System::hostName(), pid});
    }
    std::string t = fatalText([] { Lwt_unix::run(Update::lockArchives()); });
    if (c.ignorelocks) {
      EXPECT_EQ(t, "no failure");
      EXPECT_TRUE(Update::archivesLocked());
      Lwt_unix::run(Update::unlockArchives());
      // The left-over lock goes with this run's.
      EXPECT_FALSE(fs::exists(lk));
      EXPECT_FALSE(exists(0, archiveKind::LockFile));
      continue;
    }
    EXPECT_FALSE(Update::archivesLocked());
    EXPECT_FALSE(exists(0, archiveKind::LockFile)) << "the other host's lock is released";
    // A lock this run did not make stays for the user to judge, while the one it had just taken on
    // root 0 is released.
    EXPECT_TRUE(fs::exists(lk));
    std::string head = "Warning: the archives are locked.  \nIf no other instance of " +
                       Putil::programName() + " is running, the locks should be removed.\n" +
                       "The file " + lk + " on host " + Os::myCanonicalHostName() +
                       " should be deleted";
    EXPECT_EQ(t.rfind(head, 0), 0u) << t;
    EXPECT_TRUE(contains(t, "\nPlease delete lock files as appropriate and try again.")) << t;
    std::string made = " (made by process " + std::to_string(pid) + " on host ";
    EXPECT_EQ(contains(t, made), c.owner != "none") << t;
    // Only a dead owner on this host earns this sentence. A live owner and one on another host are
    // named without it, and an empty lock names nobody.
    EXPECT_EQ(contains(t, "no process " + std::to_string(pid) + " runs on that host now"),
              c.owner == "dead")
        << t;
    fs::remove(lk);
  }
  Prefs::set(Update::ignorelocksPref(), false);
}

TEST_F(ArchiveTest, AFailingLockAttemptReleasesTheOtherHostsLock) {
  std::string lk = file(1, archiveKind::LockFile);
  TestSupport::OpsFaultScope ops;
  ops.ops().onCall("open_out_gen", [&](int, const std::string& arg) {
    // Compares the prefix, so the fault hits the lock file and any longer name that starts with
    // it. Root 0's lock is still created normally.
    if (arg.rfind(lk, 0) == 0)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eio), "open", arg);
  });
  std::string t = fatalText([] { Lwt_unix::run(Update::lockArchives()); });
  // A failed attempt is reported as the error it is, not as archives locked by someone else.
  EXPECT_EQ(t.rfind("Transient: ", 0), 0u) << t;
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(0, archiveKind::LockFile));
  EXPECT_FALSE(exists(1, archiveKind::LockFile));
}

TEST_F(ArchiveTest, AFailureDuringCommitReleasesTheLocks) {
  Update::setArchiveLocal(global(0), tagged("x"));
  Update::setArchiveLocal(global(1), tagged("x"));
  TestSupport::OpsFaultScope ops;
  std::string sc = file(1, archiveKind::ScratchArchive);
  ops.ops().onCall("rename", [&](int, const std::string& arg) {
    // Root 1 fails while its scratch archive is put in place. No main archive existed before, so
    // finding none on root 0 afterwards shows that one root did not go ahead without the other.
    if (arg == sc)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Enospc), "rename", arg);
  });
  std::string t = fatalText([] { Update::commitUpdates(); });
  EXPECT_TRUE(contains(t, "committing")) << t;
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(0, archiveKind::LockFile));
  EXPECT_FALSE(exists(1, archiveKind::LockFile));
  EXPECT_FALSE(exists(0, archiveKind::MainArchive));
}

// ---- Case modes ----

TEST_F(ArchiveTest, ArchivesOfAnIncompatibleCaseModeAreFatal) {
  std::string magic = Case::latin1Insensitive().modeDesc();
  // The magic starts with the case mode's description, ended by a null character. It is appended
  // as a single character because a string literal would be cut off there.
  magic += '\0';
  magic += "1.1";
  store(0, archiveKind::MainArchive, tagged("a"), magic);
  store(1, archiveKind::MainArchive, tagged("a"), magic);
  // Loading compares the two archives with each other, so an equal but foreign case mode passes;
  // the mismatch with the current mode is found by the separate check that follows.
  ASSERT_TRUE(Lwt_unix::run(Update::loadArchives(false)).identical);
  std::string t = fatalText([] { Lwt_unix::run(Update::checkArchiveCaseSensitivity()); });
  EXPECT_EQ(t.rfind("Warning: incompatible case sensitivity settings.\nParivo is currently in " +
                        Case::ops().modeDesc() + " mode,\nwhile the archives were created in " +
                        Case::latin1Insensitive().modeDesc() + " mode.",
                    0),
            0u)
      << t;
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(contains(t, "    archive " +
                                Update::archiveName(root(i), archiveKind::MainArchive).first +
                                " on host " + Os::myCanonicalHostName()))
        << t;
}

class InsensitiveArchiveTest : public TwoRoots {
  // The fixture starts in a mode that ignores case, so the archives written below as case
  // sensitive differ from the running mode from the outset.
  std::vector<std::string> prefLines() override { return ModelSupport::caseModeLines(1); }
};

TEST_F(InsensitiveArchiveTest, CaseSensitiveArchivesAreConverted) {
  std::string magic = std::string(Case::caseSensitiveModeDesc) + '\0' + "1.1";
  store(0, archiveKind::MainArchive, tagged("a"), magic);
  store(1, archiveKind::MainArchive, tagged("a"), magic);
  ASSERT_TRUE(Lwt_unix::run(Update::loadArchives(false)).identical);
  // Unlike the insensitive archives in the test above, case-sensitive ones are no failure: they
  // are converted, and the current mode is recorded in each archive's properties.
  Lwt_unix::run(Update::checkArchiveCaseSensitivity());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Proplist::find(Update::caseModeKey(), Update::getArchiveProps(global(i))),
              Case::ops().modeDesc());
}

}  // namespace
