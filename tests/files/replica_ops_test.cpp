// The replica operations of propagation, each run as a local call and as a
// command of a server process: deleting, copying properties, the steps a
// copy is built from, conflict copies, and the refusal to change a
// destination that changed after update detection.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_ops.h"
#include "files_fixture.h"
#include "props.h"
#include "system/failure.h"

namespace {

using namespace FilesTest;

using ReplicaOps = FilesFixture;

// Start of the expected failure text: the exception's kind, as failureOf puts it in front, and the
// first line of the message. Details follow after the line break, hence the comparison by prefix.
const std::string kUpdated = "Transient: Destination updated during synchronization\n";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The file is gone from a and unchanged on b, so the deletion runs from a to b. Only the path
// itself may go: the parent directory stays on disk and in b's archive.
TEST_P(ReplicaOps, DeleteRemovesTheDestinationAndForgetsThePathInBothArchives) {
  write("a/d/f", "x");
  write("b/d/f", "x");
  synced();
  fs::remove(abs("a/d/f"));
  Lwt_unix::run(Files::delete_(a_, g("d/f"), b_, g("d/f"), itemB("d/f"), false));
  EXPECT_FALSE(there("b/d/f"));
  EXPECT_TRUE(there("b/d"));
  // entryAt returns NoArchive for a name that is missing from its directory as well, so this holds
  // whether the entry was emptied or removed.
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(entryAt(storedA(), g("d/f"))));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(entryAt(storedB(), g("d/f"))));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveDir>(entryAt(storedB(), g("d"))));
}

TEST_P(ReplicaOps, DeleteWithABackupOnTheDestinationsHost) {
  prefs({"backup = Name *", "backuploc = local"});
  write("a/f", "x");
  write("b/f", "x");
  synced();
  fs::remove(abs("a/f"));
  Lwt_unix::run(Files::delete_(a_, g("f"), b_, g("f"), itemB("f"), false));
  EXPECT_FALSE(there("b/f"));
  // With a local backup location the old content is kept beside the file, inside replica b.
  EXPECT_EQ(read("b/.bak.0.f"), "x");
}

TEST_P(ReplicaOps, ADestinationChangedAfterDetectionIsNeitherDeletedNorForgotten) {
  write("a/f", "x");
  write("b/f", "x");
  write("a/d/g", "y");
  write("b/d/g", "y");
  synced();
  fs::remove(abs("a/f"));
  fs::remove_all(abs("a/d"));
  // These items must be taken before the edits below, since they stand for what detection saw.
  // Taken afterwards, they would describe the new state and the deletion would rightly go ahead.
  Common::updateItem seenF = itemB("f"), seenD = itemB("d");
  write("b/f", "edited meanwhile");
  write("b/d/new", "created meanwhile");
  std::string f =
      failureOf([&] { Lwt_unix::run(Files::delete_(a_, g("f"), b_, g("f"), seenF, false)); });
  std::string d =
      failureOf([&] { Lwt_unix::run(Files::delete_(a_, g("d"), b_, g("d"), seenD, false)); });
  EXPECT_TRUE(startsWith(f, kUpdated)) << f;
  EXPECT_TRUE(startsWith(d, kUpdated)) << d;
  EXPECT_EQ(read("b/f"), "edited meanwhile");
  EXPECT_EQ(read("b/d/new"), "created meanwhile");
  // Only d/new was added, and g is unchanged, yet the whole directory must be left alone. A
  // deletion that checked file by file could have removed g before noticing.
  EXPECT_EQ(read("b/d/g"), "y");
  // The entries have to survive the refusal, so that the next detection still compares the edited
  // file with the last synchronized state.
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(storedB(), g("f"))));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(storedA(), g("f"))));
}

TEST_P(ReplicaOps, ConflictCopiesOnlyWhenAskedAndTheDirectionWasOverridden) {
  write("a/report.txt", "r");
  write("b/report.txt", "r");
  write("b/keep.txt", "k");
  write("a/keep.txt", "k");
  synced();
  fs::remove(abs("a/report.txt"));
  fs::remove(abs("a/keep.txt"));
  // The default direction, or the preference off: no copy.
  prefs({"copyonconflict = true"});
  // Here the preference is on but the last argument, false, says that the direction was not
  // overridden, so keep.txt goes without a copy.
  Lwt_unix::run(Files::delete_(a_, g("keep.txt"), b_, g("keep.txt"), itemB("keep.txt"), false));
  EXPECT_EQ(listing("b"), std::vector<std::string>{"report.txt"});
  prefs({"copyonconflict = true"});
  // The copy's name holds the current date, so the test derives it from the local time too.
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::tm tm = Util::localtime(Util::time());
  std::string taken = Path::toString(
      Files::conflictCopyName(p("report.txt"), 0, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  // Occupies the name for retry 0, which forces the deletion to move on to the name with #1.
  write("b/" + taken, "an older copy");
  Lwt_unix::run(
      Files::delete_(a_, g("report.txt"), b_, g("report.txt"), itemB("report.txt"), true));
  std::string second = Path::toString(
      Files::conflictCopyName(p("report.txt"), 1, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  std::vector<std::string> both{taken, second};
  // The # of the second name sorts before the o of "on" in the first, so the list is sorted to
  // match the order of the listing.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listing("b"), both);
  EXPECT_EQ(read("b/" + second), "r");
  EXPECT_EQ(read("b/" + taken), "an older copy");
}

// Retry 0 carries no number, and later ones are written as #1, #12 and so on. Month and day are
// padded to two digits, the directory part is kept, and a name without an extension gets the text
// at its end.
TEST(ConflictCopyNames, TheDateAndTheRetryGoBeforeTheExtension) {
  EXPECT_EQ(Path::toString(Files::conflictCopyName(FilesTest::p("d/report.txt"), 0, 2012, 3, 4)),
            "d/report (copy: conflict on 2012-03-04).txt");
  EXPECT_EQ(Path::toString(Files::conflictCopyName(FilesTest::p("d/report.txt"), 1, 2012, 3, 4)),
            "d/report (copy: conflict #1 on 2012-03-04).txt");
  EXPECT_EQ(Path::toString(Files::conflictCopyName(FilesTest::p("README"), 12, 2026, 12, 26)),
            "README (copy: conflict #12 on 2026-12-26)");
}

TEST_P(ReplicaOps, SetPropChangesTheDestinationAndRecordsBothSides) {
  PV_POSIX_ONLY("permission bits");
  write("a/f", "x");
  write("b/f", "x");
  synced();
  fs::permissions(abs("a/f"), fs::perms(0600));
  Common::updateItem ui = itemA("f");
  // The old properties come from b's archive as synchronized, while the new ones come from the
  // item detected on a.
  Props::t oldProps = archivedProps(entryAt(archB_, g("f")));
  Lwt_unix::run(Files::setProp(a_, g("f"), b_, g("f"), propsOf(ui), oldProps, ui, itemB("f")));
  EXPECT_EQ(perms("b/f"), 0600);
  EXPECT_EQ(perms("a/f"), 0600);
  // The mask drops any bits above the nine permission bits before the comparison.
  EXPECT_EQ(Props::perms(archivedProps(entryAt(storedB(), g("f")))) & 0777, 0600);
  EXPECT_EQ(Props::perms(archivedProps(entryAt(storedA(), g("f")))) & 0777, 0600);
}

// Setting properties resets the file's time: an edit that kept the length
// would then pass every later fast check and never be propagated.
TEST_P(ReplicaOps, SetPropRefusesADestinationEditedAfterDetection) {
  PV_POSIX_ONLY("permission bits");
  write("a/f", "same length");
  write("b/f", "same length");
  synced();
  fs::permissions(abs("a/f"), fs::perms(0600));
  // Both items are taken before the edit, so seen describes the old content of b.
  Common::updateItem ui = itemA("f"), seen = itemB("f");
  Props::t oldProps = archivedProps(entryAt(archB_, g("f")));
  write("b/f", "SAME LENGTH");
  // Moves the time ten seconds on, so the file's time differs from the detected one even if both
  // writes fell within one tick of the file system's clock. The length stays at 11 characters.
  fs::last_write_time(abs("b/f"), fs::last_write_time(abs("b/f")) + std::chrono::seconds(10));
  std::string f = failureOf([&] {
    Lwt_unix::run(Files::setProp(a_, g("f"), b_, g("f"), propsOf(ui), oldProps, ui, seen));
  });
  EXPECT_TRUE(startsWith(f, kUpdated)) << f;
  EXPECT_NE(perms("b/f"), 0600);
  EXPECT_EQ(read("b/f"), "SAME LENGTH");
  // The refusal must leave b's archive entry as it was, or the edit could be mistaken for a
  // recorded state.
  EXPECT_EQ(entryAt(storedB(), g("f")), entryAt(archB_, g("f")));
}

TEST_P(ReplicaOps, ParentsAreCreatedOutermostFirstWithTheSourcesPermissions) {
  PV_POSIX_ONLY("permission bits");
  synced();
  Props::t outer = Props::setLength(Props::dirDefault(), 0), inner = outer;
  outer.perm.bits = 0711;
  inner.perm.bits = 0750;
  // The properties are listed from the innermost parent outwards, the reverse of the order of
  // creation: y takes inner with 0750, and x takes outer with 0711.
  Files::targetPaths t = Lwt_unix::run(
      Files::setupTargetPathsAndCreateParentDirectory(b_, g("x/y/z"), {inner, outer}));
  EXPECT_EQ(perms("b/x"), 0711);
  EXPECT_EQ(perms("b/x/y"), 0750);
  // workingDir is the absolute parent directory, realPath is relative to it, and localPath is
  // relative to the replica's root.
  EXPECT_EQ(Fspath::toString(t.workingDir), abs("b/x/y"));
  EXPECT_EQ(Path::toString(t.realPath), "z");
  EXPECT_EQ(Path::toString(t.localPath), "x/y/z");
  EXPECT_TRUE(Os::isTempFile(Path::toString(t.tempPath))) << Path::toString(t.tempPath);
  // The temporary name is the same for every attempt.
  Files::targetPaths again = Lwt_unix::run(Files::setupTargetPaths(b_, g("x/y/z")));
  EXPECT_EQ(Path::toString(again.tempPath), Path::toString(t.tempPath));
  // A parent that cannot be created fails before anything is transferred.
  write("b/file", "not a directory");
  // b/file is a regular file, so file/q cannot be created below it.
  std::string f = failureOf([&] {
    Lwt_unix::run(
        Files::setupTargetPathsAndCreateParentDirectory(b_, g("file/q/z"), {inner, outer}));
  });
  EXPECT_TRUE(startsWith(f, "Transient: Error in creating parent directories:\n")) << f;
}

TEST_P(ReplicaOps, TheStepsACopyIsBuiltFrom) {
  PV_POSIX_ONLY("permission bits");
  write("b/d/file", "x");
  write("b/d/ro/inside", "y");
  write("b/d/keep/k", "k");
  write("b/d/drop", "z");
  synced();
  // Asked for d/n only to obtain b/d as a working directory. The steps below accept just a
  // directory handed out this way; n itself is not created.
  Files::targetPaths t = Lwt_unix::run(Files::setupTargetPaths(b_, g("d/n")));
  Fspath::t w = t.workingDir;
  // A file where a directory is wanted is replaced by one.
  auto [existed, props] = Lwt_unix::run(Files::mkdir(b_, w, p("file")));
  EXPECT_FALSE(existed);
  EXPECT_TRUE(fs::is_directory(abs("b/d/file")));
  // An existing read-only directory is reused and made writable.
  fs::permissions(abs("b/d/ro"), fs::perms(0500));
  auto [existed2, props2] = Lwt_unix::run(Files::mkdir(b_, w, p("ro")));
  EXPECT_TRUE(existed2);
  EXPECT_EQ(perms("b/d/ro") & 0700, 0700);
  // The returned properties are those from before the directory was made writable: 0500, although
  // the owner bits on disk are now 0700. setDirProp below receives them along with the wanted
  // ones.
  EXPECT_EQ(Props::perms(props2) & 0777, 0500);
  Props::t wanted = props2;
  wanted.perm = {0750, 0777};
  Lwt_unix::run(Files::setDirProp(b_, w, p("ro"), props2, wanted));
  EXPECT_EQ(perms("b/d/ro"), 0750);
  // Children not kept go; temporary files of the program stay.
  write("b/d/.parivo.x.parivo.tmp", "t");
  // The empty path means the working directory itself. Of its children, drop and file go, while
  // keep and ro stay with their contents.
  Lwt_unix::run(Files::deleteSpuriousChildren(b_, w, Path::local(),
                                              {Name::fromString("keep"), Name::fromString("ro")}));
  EXPECT_EQ(listing("b/d"), (std::vector<std::string>{".parivo.x.parivo.tmp", "keep", "keep/k",
                                                      "ro", "ro/inside"}));
  // An empty list keeps nothing, so k is deleted.
  Lwt_unix::run(Files::deleteSpuriousChildren(b_, w, p("keep"), {}));
  EXPECT_EQ(listing("b/d/keep"), std::vector<std::string>{});
}

TEST_P(ReplicaOps, MakeSymlinkReplacesWhatIsThere) {
  PV_POSIX_ONLY("symbolic links");
  write("b/d/l", "a file");
  synced();
  Files::targetPaths t = Lwt_unix::run(Files::setupTargetPaths(b_, g("d/l")));
  Lwt_unix::run(Files::makeSymlink(b_, t.workingDir, p("l"), "../elsewhere"));
  // read_symlink returns the stored text without following it, so the target need not exist.
  EXPECT_EQ(fs::read_symlink(abs("b/d/l")).string(), "../elsewhere");
}

// The steps that take a working directory from the peer may not be pointed
// at any other place of the host.
TEST_P(ReplicaOps, AWorkingDirectoryNotHandedOutIsRefused) {
  write("a/victim/f", "precious");
  synced();
  // The directory exists and holds a file, but no setup call returned it. The refusal therefore
  // rests on that alone, and without it the empty keep list below would delete f.
  Fspath::t elsewhere = Fspath::canonize(abs("a/victim"));
  std::string f = failureOf(
      [&] { Lwt_unix::run(Files::deleteSpuriousChildren(b_, elsewhere, Path::local(), {})); });
  EXPECT_NE(f.find("is not a place where this host was asked to copy a path"), std::string::npos)
      << f;
  EXPECT_EQ(read("a/victim/f"), "precious");
}

TEST_P(ReplicaOps, UpdateSourceArchiveForgetsTheFailedPaths) {
  synced();
  write("b/d/ok", "1");
  write("b/d/bad", "2");
  // The failed path is given from the replica's root, not relative to d. Leaving d/bad out of the
  // archive lets a later detection report it as new again, while d/ok counts as synchronized.
  Lwt_unix::run(Files::updateSourceArchive(b_, p("d"), itemB("d"), {p("d/bad")}));
  Update::archive now = storedB();
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(now, g("d/ok"))));
  EXPECT_TRUE(std::holds_alternative<Update::NoArchive>(entryAt(now, g("d/bad"))));
}

TEST_P(ReplicaOps, UpdatePropsRecordsWithoutTouchingTheFile) {
  PV_POSIX_ONLY("permission bits");
  write("b/f", "x");
  synced();
  fs::permissions(abs("b/f"), fs::perms(0640));
  Common::updateItem ui = itemB("f");
  Props::t wanted = propsOf(ui);
  // Disk and wanted value differ on purpose, 0640 against 0604, so the checks can tell recording
  // from changing the file.
  wanted.perm.bits = 0604;
  Lwt_unix::run(Files::updateProps(b_, g("f"), wanted, ui));
  EXPECT_EQ(perms("b/f"), 0640);
  EXPECT_EQ(Props::perms(archivedProps(entryAt(storedB(), g("f")))) & 0777, 0604);
}

TEST_P(ReplicaOps, ALeftOverCommitLogStopsEveryStart) {
  synced();
  // Must pass while no log exists, which shows that the failure below is due to the planted file.
  Files::processCommitLogs();
  // With a server the log is put in the server's home, so the check has to cover the remote host
  // as well. Its message then carries the "Server: " prefix.
  write((remote() ? "serverhome/" : "home/") + std::string("DANGER.README.4242"), "left over");
  std::string f = failureOf([] { Files::processCommitLogs(); });
  EXPECT_EQ(f, std::string("Fatal: ") + (remote() ? "Server: " : "") +
                   "Warning: the previous run of " + Putil::programName() +
                   " terminated in a dangerous state.\n            Please consult the file " +
                   (remote() ? home() + "/DANGER.README.4242"
                             : Util::fileInHomeDir("DANGER.README.4242")) +
                   ", delete it, and try again.");
}

// The alias ReplicaOps is the suite's name here as in each TEST_P above, and the two must agree.
// Each of those tests runs once per side.
INSTANTIATE_TEST_SUITE_P(Hosts, ReplicaOps, ::testing::Values(Side::Local, Side::Server), sideName);

}  // namespace
