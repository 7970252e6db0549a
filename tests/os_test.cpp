/*
 * Exercises the file operations on a replica in a temporary root: listing, temporary names,
 * deletion, renaming, links, fingerprints and the program's own directory. Most tests build a
 * small tree, call Os with the root and a relative path, then look at the disk directly, since
 * Os's own listing hides some names. Hooks let a test step into the middle of a deletion or a
 * fingerprint reading, and a fault double records or alters system calls. Hooks, the pretended
 * system and preferences are shared state, so the hooks are cleared after each fixture test.
 */
#include "os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fault_ops.h"
#include "fs.h"
#include "system/digest.h"
#include "system/system.h"
#include "temp_replica.h"
#include "test_support.h"

namespace {

namespace sfs = std::filesystem;
using TestSupport::expectFailure;

// Fixture that adds the clearing of hooks and a few helpers to the temporary replica. The helpers
// take paths relative to the root.
class OsTest : public TestSupport::TempReplica {
 protected:
  void TearDown() override {
    // The hooks capture locals of a test by reference, so one left installed would touch dead
    // variables when a later test deletes or fingerprints something. They are cleared here because
    // a failed assertion can leave a test early.
    Os::setDeleteHookForTesting(nullptr);
    Os::setFingerprintHookForTesting(nullptr);
    Fileinfo::setPauseForTesting(nullptr);
    TestSupport::TempReplica::TearDown();
  }
  std::vector<std::string> children(const std::string& rel = "") {
    std::vector<std::string> out;
    for (const Name::t& n : Os::childrenOf(root_, p(rel))) out.emplace_back(n.str());
    // Sorted so that the expected lists can be written in byte order, whatever order Os returns.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets the access and modification times the given number of days into the past, at 86400
  // seconds a day. Writing to the file afterwards would undo it.
  void age(const std::string& rel, double days) {
    double t = Util::time() - days * 86400.0;
    Fs::utimes(Fspath::localString2fspath(abs(rel)), t, t);
  }
  std::string tempName(const std::string& rel) { return Os::tempPath(root_, p(rel)).str(); }
  // Every name in the root, temporary ones included.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(abs(""))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OsTest, ListingHidesTemporaryAndAppleDoubleNames) {
  for (const char* n : {"a", "._a", ".parivo.x.parivo.tmp", ".parivo.y", ".parivo.tmp", "._"})
    write(n, "");
  // With the preference on, ._a is taken as the companion of a and hidden. The bare ._ has no name
  // after the prefix, so it stays in the list in both settings.
  Prefs::set(Osx::rsrcAux(), true);
  // A bare suffix is not the temporary form: it is listed like any file.
  EXPECT_EQ(children(), (std::vector<std::string>{"._", ".parivo.tmp", ".parivo.y", "a"}));
  Prefs::set(Osx::rsrcAux(), false);
  EXPECT_EQ(children(), (std::vector<std::string>{"._", "._a", ".parivo.tmp", ".parivo.y", "a"}));
  // A missing directory gives an empty list rather than a failure.
  EXPECT_TRUE(children("missing").empty());
}

TEST_F(OsTest, TemporaryNames) {
  // The form needs the prefix .parivo., at least one character, and the suffix .parivo.tmp, which
  // makes 20 characters or more. With .parivo..parivo.tmp the middle is empty at 19, and in
  // .parivo.parivo.tmp, 18 long, prefix and suffix would have to share a dot.
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".parivo.x.parivo.tmp", true},   {".parivo.x.h.parivo.tmp", true},
      {".parivo..parivo.tmp", false},   {".parivo.tmp", false},
      {".parivo.parivo.tmp", false},    {".parivo.x.parivo.tmpx", false},
      {"x.parivo.x.parivo.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Os::isTempFile(c.name), c.temp) << c.name;
}

// The 30-day clean-up: before the root pair is known every temporary file
// qualifies, afterwards only this pair's; bare suffixes never do.
TEST_F(OsTest, OldTemporaryFilesOfThisRootPairAreRemoved) {
  PV_POSIX_ONLY("setting a directory's times, which the Windows interface refuses");
  write(".parivo.old.parivo.tmp", "");
  age(".parivo.old.parivo.tmp", 31);
  write(".parivo.tmp", "");
  age(".parivo.tmp", 31);
  // Called for its side effect: listing a directory is what removes the old temporary files in it.
  children();
  EXPECT_FALSE(there(".parivo.old.parivo.tmp"));
  EXPECT_TRUE(there(".parivo.tmp"));

  // From here on the tag h stands before the suffix in new temporary names, and the clean-up takes
  // it as the mark of this root pair.
  Os::includeInTempNames("h");
  struct Case {
    const char* name;
    double days;
    bool dir;
    bool remains;
  } cases[] = {
      {".parivo.a.h.parivo.tmp", 31, false, false},
      {".parivo.b.h.parivo.tmp", 29, false, true},
      {".parivo.c.h.parivo.tmp..001..h.parivo.tmp", 31, false, false},
      {".parivo.d.other.parivo.tmp", 31, false, true},  // another root pair's
      {".parivo..h.parivo.tmp", 31, false, true},       // no name inside
      {".parivo.tmp", 31, false, true},
      {".parivo.e.h.parivo.tmp", 31, true, false},  // a temporary copy of a directory
      {".h.parivo.tmp", 31, true, true},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      sfs::create_directory(abs(c.name));
      // Gives the directory some content, so removing it takes a recursive deletion and not a bare
      // rmdir.
      write(std::string(c.name) + "/inside", "x");
    } else {
      write(c.name, "");
    }
    // Comes last because creating the file inside a directory renews that directory's modification
    // time.
    age(c.name, c.days);
  }
  std::vector<std::string> listed = children();
  for (const Case& c : cases) EXPECT_EQ(there(c.name), c.remains) << c.name;
  // Fewer names than remain on disk. The files of b, of the other root pair and the one with no
  // name inside all survive, but they still have the general temporary form and stay hidden.
  EXPECT_EQ(listed, (std::vector<std::string>{".h.parivo.tmp", ".parivo.tmp"}));
  // A link of the temporary form is removed as a link. The link's own time
  // cannot be set portably, so the double ages it.
  sfs::create_directory(abs("keep"));
  write("keep/file", "x");
  sfs::create_symlink(abs("keep"), abs(".parivo.l.h.parivo.tmp"));
  auto old = static_cast<std::int64_t>(Util::time() - 40 * 86400.0);
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  // Alters one answer: the link keeps its real stats except for a modification time 40 days back.
  // For other paths the double gives no answer of its own.
  d.lstatAnswer = [&](const System::fspath& f) -> std::optional<System::Stats> {
    if (f != abs(".parivo.l.h.parivo.tmp")) return std::nullopt;
    System::Stats s = System::ops().lstat(f);
    s.mtime = {old, 0};
    return s;
  };
  children();
  EXPECT_FALSE(there(".parivo.l.h.parivo.tmp"));
  // Had the link been followed, the file in keep would have gone with it.
  EXPECT_TRUE(there("keep/file"));
}

TEST_F(OsTest, TempPaths) {
  Os::includeInTempNames("h");
  sfs::create_directory(abs("d"));
  EXPECT_EQ(tempName("d/f.txt"), "d/.parivo.f.txt.h.parivo.tmp");
  write("d/.parivo.f.txt.h.parivo.tmp", "");
  // The plain temporary name is taken, so a counter goes in before the tag, and the search moves
  // on to 002 once 001 exists as well.
  EXPECT_EQ(tempName("d/f.txt"), "d/.parivo.f.txt..001..h.parivo.tmp");
  // With false as the last argument the plain name comes back although a file already has it.
  EXPECT_EQ(Os::tempPath(root_, p("d/f.txt"), false).str(), "d/.parivo.f.txt.h.parivo.tmp");
  write("d/.parivo.f.txt..001..h.parivo.tmp", "");
  EXPECT_EQ(tempName("d/f.txt"), "d/.parivo.f.txt..002..h.parivo.tmp");

  // Cuts the directory, the 8 characters of .parivo. and the tagged suffix off a temporary path,
  // leaving the part made from the original name.
  auto inner = [](const std::string& temp) {
    std::string n = temp.substr(temp.rfind('/') + 1);
    return n.substr(8, n.size() - 8 - std::string(".h.parivo.tmp").size());
  };
  std::string a100(100, 'a');
  // A name over 64 bytes is cut and followed by the digest of the whole name, so two long names
  // with the same beginning still get different temporary names.
  EXPECT_EQ(inner(tempName("d/" + a100)),
            std::string(64, 'a') + Digest::toHex(Digest::string(a100)));
  std::string a64(64, 'a');
  // Exactly 64 bytes is still within the limit: the name is kept whole, with no digest.
  EXPECT_EQ(inner(tempName("d/" + a64)), a64);
  std::string e = "\xc3\xa9";                              // a two-byte character
  std::string starts = std::string(64, 'a') + e + "bbbb";  // byte 65 starts it
  ASSERT_EQ(starts.size(), 70u);
  EXPECT_EQ(inner(tempName("d/" + starts)),
            std::string(64, 'a') + Digest::toHex(Digest::string(starts)));
  std::string splits = std::string(63, 'a') + e + "bbbbb";  // byte 65 is its second byte
  ASSERT_EQ(splits.size(), 70u);
  // The character takes bytes 64 and 65, so a cut after 64 would split it. The cut moves back to
  // 63 and the character is left out entirely.
  EXPECT_EQ(inner(tempName("d/" + splits)),
            std::string(63, 'a') + Digest::toHex(Digest::string(splits)));
  // Several continuation bytes in a row (a four-byte character).
  std::string four = std::string(62, 'a') + "\xf0\x9f\x98\x80" + "cccc";
  // The four-byte character fills bytes 63 to 66. Byte 65 is its third, so the cut has to step
  // back over two bytes, to 62.
  EXPECT_EQ(inner(tempName("d/" + four)),
            std::string(62, 'a') + Digest::toHex(Digest::string(four)));
}

TEST_F(OsTest, DeleteTrees) {
  PV_POSIX_ONLY("symbolic links");
  sfs::create_directories(abs("t/a/b"));
  write("t/a/b/f", "x");
  write("t/._g", "x");
  // Listing hides a name of this form, but deletion has to find it all the same, or the directory
  // could not be removed.
  write("t/.parivo.g.parivo.tmp", "x");
  sfs::create_symlink(abs("t/a"), abs("t/link"));
  // Without write permission on the directory an ordinary user cannot unlink f, so the deletion
  // has to grant it first.
  sfs::permissions(abs("t/a/b"), sfs::perms(0500));
  Os::delete_(root_, p("t"));
  EXPECT_FALSE(there("t"));
  // Looks at the raw directory, so a temporary name left behind by the deletion would show up too.
  EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
  Os::delete_(root_, p("t"));  // absent: nothing
  // A link is removed, never what it points to.
  sfs::create_directory(abs("target"));
  write("target/f", "x");
  sfs::create_symlink(abs("target"), abs("l"));
  Os::delete_(root_, p("l"));
  EXPECT_FALSE(there("l"));
  EXPECT_TRUE(there("target/f"));
}

TEST_F(OsTest, DeleteTakesTheAppleDoubleCompanionWithTheFile) {
  write("f", "x");
  write("._f", "x");
  Prefs::set(Osx::rsrcAux(), true);
  Os::delete_(root_, p("f"));
  EXPECT_FALSE(there("._f"));
  write("f", "x");
  write("._f", "x");
  // The same two files again, now with the preference off: the companion counts as a file of its
  // own and stays.
  Prefs::set(Osx::rsrcAux(), false);
  Os::delete_(root_, p("f"));
  EXPECT_TRUE(there("._f"));
}

// A directory swapped for a link to somewhere else between the look at it
// and the descent: nothing outside the tree is removed.
TEST_F(OsTest, DirectorySwappedForALinkDuringADelete) {
  PV_POSIX_ONLY("symbolic links");
  sfs::create_directories(abs("outside/deep"));
  write("outside/precious", "x");
  write("outside/deep/precious", "x");
  // By its final name: the tree is deleted under a temporary name of its
  // own, which the hook sees for what is inside.
  for (const char* swapped : {"sub", "t"}) {
    sfs::create_directories(abs("t/sub/inner"));
    write("t/sub/inner/f", "x");
    write("t/f", "x");
    bool swappedOnce = false;
    // The hook gets a directory's path just before the deletion goes into it. On the first match
    // it moves the real directory aside and puts a link to outside in its place.
    Os::setDeleteHookForTesting([&](const Fspath::t& dir) {
      sfs::path d = Fspath::toString(dir);
      if (swappedOnce || d.filename() != swapped) return;
      swappedOnce = true;
      sfs::rename(d, abs("aside"));
      sfs::create_directory_symlink(abs("outside"), d);
    });
    Os::delete_(root_, p("t"));
    EXPECT_TRUE(swappedOnce) << swapped;
    EXPECT_TRUE(there("outside/precious")) << swapped;
    EXPECT_TRUE(there("outside/deep/precious")) << swapped;
    // The planted link is removed along with the tree, though its target is left alone.
    EXPECT_FALSE(there("t")) << swapped;
    // The real directory was moved out of the tree and so escaped the deletion. It is cleared here
    // for the check below and the next round.
    sfs::remove_all(abs("aside"));
    EXPECT_EQ(entries(), (std::vector<std::string>{"outside"})) << swapped;
  }
}

TEST_F(OsTest, DeleteDepthIsBounded) {
  std::string path = "t";
  // Builds a chain five levels deeper than the bound, so the deletion has to give up partway down.
  for (int i = 0; i < Os::kMaxDeleteDepth + 5; ++i) path += "/d";
  sfs::create_directories(abs(path));
  try {
    Os::delete_(root_, p("t"));
    ADD_FAILURE() << "a tree deeper than the bound was deleted";
  } catch (const Util::Transient& e) {
    EXPECT_NE(e.message().find("nested too deeply"), std::string::npos) << e.message();
  }
  // Back at its name, and nothing left beside it.
  EXPECT_TRUE(there(path));
  EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
}

// A tree is deleted under a temporary name beside its own; a deletion that
// fails in the middle puts what is left back at the name, unless something
// else took the name meanwhile.
TEST_F(OsTest, ATreeIsDeletedAsideAndAFailedDeletionPutsTheRestBack) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "name taken" : "name free");
    sfs::create_directories(abs("t/sub"));
    for (const char* f : {"t/a", "t/b", "t/sub/c"}) write(f, "x");
    // Asked for before the deletion, while the name is free, so it is the same name the deletion
    // will choose for the tree.
    std::string aside = tempName("t");
    std::vector<std::string> seen;
    // The failure of an entry inside, as the system would give it.
    Os::setDeleteHookForTesting([&](const Fspath::t& dir) {
      seen.push_back(Fspath::toString(dir));
      if (sfs::path(seen.back()).filename() != "sub") return;
      // At this point the tree has already moved to its temporary name, which is why a plain file
      // can be created as t.
      if (taken) write("t", "new");
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), "openDirAt",
                                  seen.back());
    });
    // The system error thrown inside the hook reaches the caller as a Transient failure.
    EXPECT_THROW(Os::delete_(root_, p("t")), Util::Transient);
    Os::setDeleteHookForTesting(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    // The top directory is reported under its own name, before the move; what lies below it is
    // reported under the temporary one.
    EXPECT_EQ(seen[0], abs("t"));
    EXPECT_EQ(seen[1], abs(aside + "/sub"));
    if (taken) {
      EXPECT_EQ(read("t"), "new");
      // The newcomer keeps the name, and the remains stay under the temporary name instead of
      // overwriting it.
      EXPECT_EQ(entries(), (std::vector<std::string>{aside, "t"}));
      EXPECT_TRUE(there(aside + "/sub/c"));
      sfs::remove_all(abs(aside));
      sfs::remove(abs("t"));
      continue;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
    EXPECT_TRUE(there("t/sub/c"));
    sfs::remove_all(abs("t"));
  }
}

TEST_F(OsTest, DeleteOnWindowsClearsReadOnlyFirst) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  sfs::create_directory(abs("t"));
  write("t/f", "x");
  write("g", "x");
  sfs::permissions(abs("g"), sfs::perms(0444));
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  Os::delete_(root_, p("g"));
  // Windows refuses to delete a read-only file, so the mode has to be changed between the look at
  // the file and the unlink.
  std::vector<std::string> want = {call("lstat", "g"), call("chmod", "g"), call("unlink", "g")};
  EXPECT_EQ(only(d.calls(), {"lstat", "chmod", "unlink"}), want);
  // Bits are cleared on the tree's own files, never through a link.
  write("outside", "x");
  sfs::permissions(abs("outside"), sfs::perms(0444));
  // chmod follows links, so clearing the bit through this one would make the file outside
  // writable; its mode is checked to be 0444 still.
  sfs::create_symlink(abs("outside"), abs("t/link"));
  Os::delete_(root_, p("t"));
  EXPECT_FALSE(there("t"));
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("outside"))).perm, 0444);
}

TEST_F(OsTest, RenameWithAppleDoubleCompanions) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  Prefs::set(Osx::rsrcAux(), true);
  write("a", "1");
  write("._a", "ad");
  Os::rename("test", root_, p("a"), root_, p("b"));
  EXPECT_EQ(read("b"), "1");
  EXPECT_EQ(read("._b"), "ad");
  EXPECT_FALSE(there("._a"));
  // A stale companion of the target goes.
  write("c", "2");
  // c has no companion, so b must end up without one. The old ._b belonged to the contents just
  // replaced.
  Os::rename("test", root_, p("c"), root_, p("b"));
  EXPECT_EQ(read("b"), "2");
  EXPECT_FALSE(there("._b"));
  // Renaming a file to itself is refused before anything is touched; b still holds its contents
  // afterwards.
  expectFailure<Util::Transient>([&] { Os::rename("moving", root_, p("b"), root_, p("b")); },
                                 "Rename (moving): identical source and target " + abs("b"));
  EXPECT_EQ(read("b"), "2");
  // A name so long that no companion can exist beside it.
  std::string longest(255, 'n');
  // With the two characters of ._ in front, the companion's name would be 257 bytes, over the
  // usual limit of 255, and 256 for the target. Looking for it must not make the rename or the
  // deletion fail.
  write(longest, "3");
  Os::rename("test", root_, p(longest), root_, p(std::string(254, 'm')));
  EXPECT_EQ(read(std::string(254, 'm')), "3");
  write(longest, "4");
  Os::delete_(root_, p(longest));
  EXPECT_FALSE(there(longest));
  // Without forks, companions are left alone.
  Prefs::set(Osx::rsrcAux(), false);
  write("._b", "ad");
  Os::rename("test", root_, p("b"), root_, p("e"));
  EXPECT_TRUE(there("._b"));
  EXPECT_FALSE(there("._e"));
}

TEST_F(OsTest, LinksAndDirectories) {
  PV_POSIX_ONLY("symbolic links");
  Os::symlink(root_, p("l"), "somewhere");
  EXPECT_EQ(Os::readLink(root_, p("l")), "somewhere");
  EXPECT_TRUE(Os::exists(root_, p("l")));
  EXPECT_FALSE(Os::exists(root_, p("none")));
  Props::t perms = Props::dummy();
  perms.perm = {0750, -1};
  Os::createDir(root_, p("d"), perms);
  // Compares the owner's bits alone, since the umask may take away some of the group's.
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("d"))).perm & 0700, 0700);
  // An existing directory is an error here, unlike in createParivoDir.
  EXPECT_THROW(Os::createDir(root_, p("d"), perms), Util::Transient);
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  expectFailure<Util::Transient>(
      [&] { Os::symlink(root_, p("w"), "x"); },
      "Cannot create symlink \"" + abs("w") + "\": symlinks are not supported under Windows");
  // The second argument marks the system as Cygwin, where symbolic links are allowed although the
  // kind is still Win32.
  Util::setOsTypeForTesting(Util::OsType::Win32, true);
  Os::symlink(root_, p("w"), "x");
  EXPECT_TRUE(there("w"));
}

TEST_F(OsTest, SafeFingerprintOfAFileThatKeepsChanging) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  write("f", "abc");
  age("f", 1);
  // Replaces the pause with one that returns at once, so the repeated readings below take no time.
  Fileinfo::setPauseForTesting([] {});
  Fileinfo::t info = Fileinfo::get(false, root_, p("f"));
  auto [after, ff] = Os::safeFingerprint(root_, p("f"), info, std::nullopt);
  EXPECT_EQ(ff.data, Fingerprint::ofDigest(Digest::string("abc")));
  EXPECT_EQ(ff.ress, Fingerprint::dummy());
  EXPECT_EQ(after, info);
  // A known fingerprint is trusted while the file does not change.
  Os::fullfingerprint known{Fingerprint::ofDigest(Digest::string("zzz")), Fingerprint::dummy()};
  // The known value is the digest of zzz while the file holds abc. Getting it back shows that the
  // contents were not read.
  EXPECT_EQ(Os::safeFingerprint(root_, p("f"), info, known).second, known);
  int readings = 0;
  Os::setFingerprintHookForTesting([&] {
    ++readings;
    write("f", "abc" + std::to_string(readings));
    // Moves the time to 1, 2 and so on up to 10 days ago, so no two readings see the same file and
    // the result can never settle.
    age("f", readings);  // a new time on every reading
  });
  expectFailure<Util::Transient>(
      [&] { Os::safeFingerprint(root_, p("f"), info, std::nullopt); },
      "Failed to fingerprint file \"" + abs("f") + "\": the file keeps on changing");
  // The limit is ten readings; after that the call fails instead of trying for ever.
  EXPECT_EQ(readings, 10);
  // One change, then quiet: the second reading is the answer.
  readings = 0;
  Os::setFingerprintHookForTesting([&] {
    if (++readings == 1) {
      write("f", "new");
      age("f", 2);
    }
  });
  // The file changes during the first reading, so the known fingerprint passed in may no longer be
  // used and the new contents have to be read.
  auto [s2, f2] = Os::safeFingerprint(root_, p("f"), Fileinfo::get(false, root_, p("f")), known);
  EXPECT_EQ(f2.data, Fingerprint::ofDigest(Digest::string("new")));
  EXPECT_EQ(readings, 2);
  // The returned information describes the file after the change: 3 bytes for new, where the
  // information passed in described the 5 bytes of abc10.
  EXPECT_EQ(Props::length(s2.props), 3);
}

TEST(OsFingerprints, TextsAndComparison) {
  Fingerprint::t a = Fingerprint::ofDigest(Digest::string("a"));
  Fingerprint::t b = Fingerprint::ofDigest(Digest::string("b"));
  Fingerprint::t none = Fingerprint::dummy();
  // A missing resource fork is written as nothing after the comma.
  EXPECT_EQ(Os::fullfingerprint_to_string({a, none}),
            "(" + Digest::toHex(Digest::string("a")) + ",)");
  EXPECT_EQ(Os::reasonForFingerprintMismatch({a, none}, {a, b}), "resource fork");
  EXPECT_EQ(Os::reasonForFingerprintMismatch({a, none}, {b, none}), "file contents");
  EXPECT_EQ(Os::reasonForFingerprintMismatch({a, none}, {b, a}),
            "both file contents and resource fork");
  // The resource fork's share is multiplied by 31, and a missing fork counts with a fixed value,
  // so the hash is defined without one.
  EXPECT_EQ(Os::fullfingerprintHash({a, none}), Fingerprint::hash(a) + 31 * 1234577);
  EXPECT_TRUE(Os::fullfingerprintEqual({a, b}, {a, b}));
  // The same two fingerprints in swapped places are a different value: contents and resource fork
  // are compared each with its own kind.
  EXPECT_FALSE(Os::fullfingerprintEqual({a, b}, {b, a}));
  Os::fullfingerprint ps = Os::pseudoFingerprint(Path::fromString("x/y"), 7);
  EXPECT_TRUE(Os::isPseudoFingerprint(ps));
  EXPECT_FALSE(Os::isPseudoFingerprint({a, none}));
  // The round trip matters because a pseudo-fingerprint has to be recognised after it has been
  // stored or sent.
  EXPECT_EQ(Marshal::from_string<Os::fullfingerprint>(Marshal::to_string(ps)), ps);
}

TEST_F(OsTest, ProgramDirectory) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  // Must come before the first call of parivoDir, because a later change of the variable would
  // have no effect.
  System::putenv("PARIVO", abs("prog"));
  // The directory is fixed the first time it is asked for.
  EXPECT_EQ(Os::parivoDir(), abs("prog"));
  EXPECT_EQ(Os::fileInParivoDir("ar1"), abs("prog") + "/ar1");
  Os::createParivoDir();
  // The directory is private to its owner, so the mode is compared in full and not under a mask.
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("prog"))).perm, 0700);
  Os::createParivoDir();  // already there
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  // The directory was fixed earlier, but the separator is chosen on each call from the current
  // system kind.
  EXPECT_EQ(Os::fileInParivoDir("ar1"), abs("prog") + "\\ar1");
  EXPECT_EQ(Os::myCanonicalHostName(), Prefs::read(Os::clientHostName()));
}

}  // namespace
