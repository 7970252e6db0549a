/*
 * Checks how Finder information and resource forks are stored in a `._` companion next to a data
 * file. Free helpers build the expected bytes by hand: a 50-byte header, 32 bytes of Finder
 * information, 3728 bytes of attributes, then the fork at offset 3810. Tests on the OsxTest
 * fixture either write such bytes into a temporary replica and read them back through infos(), or
 * let the module write a companion and compare the result. The remaining tests use no files and
 * cover the byte layout, the unimplemented native calls, and how fork descriptions are compared
 * and stamped.
 */
#include "osx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "fileinfo.h"
#include "fs.h"
#include "system/failure.h"
#include "temp_replica.h"
#include "test_support.h"

namespace {

using Fileinfo::typ;
using TestSupport::expectFailure;

// The AppleDouble file as the format lays it out, written out field by
// field here rather than with the module's own writer.
std::string be(std::uint64_t v, int n) {
  // Big-endian, highest byte first: be(3810, 4) shifts by 24, 16, 8 and 0 and yields 00 00 0E E2.
  // A value that needs more than n bytes loses its upper ones.
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}
// Comes to 50 bytes: a fixed part of 4 + 4 + 16 + 2, then two 12-byte entries of id, offset and
// length. Entry 9 therefore starts at 50, and its 3760 bytes put entry 2, the fork, at 3810;
// changing one size shifts the offsets that follow. The literals are given a length because they
// contain NUL bytes, where a plain C string would end.
std::string goldenHeader(std::uint32_t forkLength) {
  return std::string("\x00\x05\x16\x07", 4) + std::string("\x00\x02\x00\x00", 4) + zeros(16) +
         be(2, 2) + be(9, 4) + be(50, 4) + be(3760, 4) + be(2, 4) + be(3810, 4) + be(forkLength, 4);
}
// Fills entry 9 behind its first 32 bytes. The pieces add up to 3728, and 32 + 3728 gives the 3760
// declared in the header. The bytes 0E E2 are 3810, the offset at which the fork begins.
std::string goldenAttributes() {
  return zeros(2) + "ATTR" + zeros(4) + std::string("\x00\x00\x0E\xE2", 4) +
         std::string("\x00\x00\x00\x9C", 4) + zeros(4) + zeros(12) + zeros(2) + zeros(2) +
         zeros(3690);
}
// Comes to 286 bytes: 16 + 46 + 194 fill the 256 named in first16, and the closing 16 + 8 + 4 + 2
// are the 30 named there. The spaces at the end of the text count towards the 46.
std::string goldenBlankFork() {
  std::string first16 = be(256, 4) + be(256, 4) + be(0, 4) + be(30, 4);
  return first16 + "This resource fork intentionally left blank   " + zeros(194) + first16 +
         zeros(8) + std::string("\x00\x1C\x00\x1E", 4) + std::string("\xFF\xFF", 2);
}
// Builds the 32 bytes with type and creator at 0, flags at 8 and extended flags at 24. Each resize
// pads with NULs up to the next field, so an empty argument leaves that field zero, and an
// overlong one is cut instead of moving what follows.
std::string finder(const std::string& typeCreator, const std::string& flags,
                   const std::string& ext) {
  std::string b = typeCreator;
  b.resize(8, '\0');
  b += flags;
  b.resize(24, '\0');
  b += ext;
  b.resize(32, '\0');
  return b;
}

class OsxTest : public TestSupport::TempReplica {
 protected:
  // Turns companion handling on explicitly, because with default preferences on a host other than
  // Mac OS X it is off and companions would read as absent.
  void SetUp() override {
    TestSupport::TempReplica::SetUp();
    Prefs::set(Osx::rsrcAux(), true);
  }
  Osx::info infos(const std::string& rel, typ k = typ::FILE) {
    return Osx::getFileInfos(root_, p(rel), k);
  }
  std::string malformed(const std::string& rel, const std::string& why) {
    return "The AppleDouble Header file '" + abs("._" + rel) + "' associated to data file " +
           abs(rel) + " is malformed: " + why;
  }
};

TEST(OsxLayout, TheModuleWritesExactlyTheGoldenLayout) {
  std::string fi = finder("TEXTttxt", std::string("\x01\x00", 2), "");
  std::string golden = goldenHeader(286) + fi + goldenAttributes() + goldenBlankFork();
  // 50 + 32 + 3728 + 286. This is fatal on failure, so a slip in the helpers is reported as a
  // wrong size before the contents are compared.
  ASSERT_EQ(golden.size(), 4096u);
  EXPECT_EQ(Osx::AppleDouble::prefix(fi, 286) + Osx::AppleDouble::blankFork(), golden);
  EXPECT_TRUE(Osx::AppleDouble::isBlankFork(goldenBlankFork()));
}

// The short form is a letter, F or D, followed by the fields with unused trailing ones left out:
// zero flags end a file's string after the creator. A later field forces the earlier ones to be
// spelled out, so extended flags 40 01 alone give 1 + 8 + 2 + 2 = 13 bytes. Directories carry no
// type or creator, and their flags follow the D directly.
TEST(OsxLayout, FinfoExtractionAndInsertion) {
  struct Case {
    bool isFile;
    std::string b32, finfo;
  } cases[] = {
      {true, zeros(32), "F"},
      {false, zeros(32), "D"},
      {true, finder("TEXTttxt", "", ""), "FTEXTttxt"},
      // The lowest bit of the first flag byte is not kept.
      {true, finder("TEXTttxt", std::string("\x01\x00", 2), ""), "FTEXTttxt"},
      {true, finder("TEXTttxt", std::string("\x02\x04", 2), ""), std::string("FTEXTttxt\x02\x04")},
      // Extended flags with their top bit set are dropped.
      {true, finder("", "", std::string("\x80\x01", 2)), "F"},
      {true, finder("", "", std::string("\x40\x01", 2)),
       std::string("F\0\0\0\0\0\0\0\0\0\0\x40\x01", 13)},
      {false, finder("", std::string("\x00\x10", 2), ""), std::string("D\x00\x10", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Osx::AppleDouble::extractFinfo(c.isFile, c.b32), c.finfo);
    std::string b = zeros(32);
    // Extracting again after insertion into zeroed bytes must give the same short form, so nothing
    // that extraction keeps may be lost on the way in.
    Osx::AppleDouble::insertFinfo(c.finfo, b);
    EXPECT_EQ(Osx::AppleDouble::extractFinfo(c.isFile, b), c.finfo);
  }
  // Insertion leaves the other bytes alone.
  std::string b(32, 'x');
  // Fields missing from the short form are cleared, not kept: bytes 8-9 and 24-25 become zero. The
  // first eight stay, since a directory's string says nothing about type and creator.
  Osx::AppleDouble::insertFinfo("D", b);
  EXPECT_EQ(b, std::string(8, 'x') + zeros(2) + std::string(14, 'x') + zeros(2) + "xxxxxx");
}

TEST_F(OsxTest, GoldenFileReadBack) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  std::string fork = "resource bytes";
  write("._f", goldenHeader(static_cast<std::uint32_t>(fork.size())) +
                   finder("TEXTttxt", std::string("\x00\x02", 2), "") + goldenAttributes() + fork);
  Osx::info i = infos("f");
  // The explicit length 11 keeps the NUL in the flags; built from a plain literal, the string
  // would stop after the creator.
  EXPECT_EQ(i.finfo, std::string("FTEXTttxt\x00\x02", 11));
  const auto& r = std::get<Osx::AppleDoubleRess>(i.ressInfo);
  EXPECT_EQ(r.length.value, static_cast<std::int64_t>(fork.size()));
  EXPECT_EQ(r.location.offset.value, 3810);
  EXPECT_EQ(r.location.path, Fspath::localString2fspath(abs("._f")));
  EXPECT_EQ(r.ctime, 0.0);
  EXPECT_EQ(Osx::ressLength(i.ressInfo), static_cast<std::int64_t>(fork.size()));
  auto in = Osx::openRessIn(root_, p("f"));
  EXPECT_EQ(in->reallyInputString(fork.size()), fork);
  in->close();
  // The fork is fingerprinted as a slice of the companion, 14 bytes from 3810, so a change to the
  // Finder bytes before it does not alter the fingerprint.
  EXPECT_EQ(Osx::ressFingerprint(root_, p("f"), i),
            Fingerprint::subfile(Fspath::localString2fspath(abs("._f")), 3810, fork.size()));
  EXPECT_EQ(Osx::ressStampToString(Osx::stamp(i)).substr(0, 4), "Hfs(");
}

TEST_F(OsxTest, SetFileInfosWritesTheGoldenFileAndUpdatesItInPlace) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  Osx::setFileInfos(root_, p("f"), "F");
  EXPECT_FALSE(there("._f"));  // nothing to store
  Osx::setFileInfos(root_, p("f"), "FTEXTttxt");
  EXPECT_EQ(read("._f"), goldenHeader(286) + finder("TEXTttxt", "", "") + goldenAttributes() +
                             goldenBlankFork());
  // The blank fork is no fork.
  Osx::info i = infos("f");
  // The companion does hold 286 bytes in its fork entry, but they match the blank fork, so the
  // reader reports no fork at all.
  EXPECT_TRUE(std::holds_alternative<Osx::NoRess>(i.ressInfo));
  EXPECT_EQ(i.finfo, "FTEXTttxt");
  auto inode = Fs::stat(Fspath::localString2fspath(abs("._f"))).ino;
  Osx::setFileInfos(root_, p("f"), "FJPEGogle");
  EXPECT_EQ(infos("f").finfo, "FJPEGogle");
  EXPECT_EQ(read("._f").size(), 4096u);
  EXPECT_EQ(Fs::stat(Fspath::localString2fspath(abs("._f"))).ino, inode);  // updated in place
}

TEST_F(OsxTest, MalformedFiles) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  // One byte short of the 26-byte fixed part, so the file ends inside the entry count.
  write("._f", goldenHeader(0).substr(0, 25));
  expectFailure<Util::Transient>([&] { infos("f"); }, malformed("f", "truncated"));
  write("._f", std::string("\x00\x05\x16\x08", 4) + goldenHeader(0).substr(4));
  expectFailure<Util::Transient>([&] { infos("f"); }, malformed("f", "bad magic number"));
  write("._f", std::string("\x00\x05\x16\x07\x00\x01", 6) + goldenHeader(0).substr(6));
  expectFailure<Util::Transient>([&] { infos("f"); }, malformed("f", "bad version"));
  // A Finder-information entry too short for its 32 bytes.
  std::string h = goldenHeader(0);
  // Byte 34 is the length field of the first entry: 26 fixed bytes, then 4 of id and 4 of offset.
  // The 32 bytes are present in the file, so it is the declared 31 that gets refused.
  h.replace(34, 4, be(31, 4));
  write("._f", h + zeros(32));
  expectFailure<Util::Transient>([&] { infos("f"); }, malformed("f", "bad finder info"));
  // Entries promised but not there.
  write("._f", goldenHeader(0).substr(0, 40));
  expectFailure<Util::Transient>([&] { infos("f"); }, malformed("f", "truncated"));
}

TEST_F(OsxTest, FileWithoutAFinderInformationEntry) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  // A single fork entry: its data begins at 26 + 12 = 38 and is the 3 bytes "abc". Reading works
  // without entry 9 and gives the bare "F", while storing a type fails because an existing
  // companion is not rebuilt to make room for it.
  std::string h = std::string("\x00\x05\x16\x07", 4) + std::string("\x00\x02\x00\x00", 4) +
                  zeros(16) + be(1, 2) + be(2, 4) + be(38, 4) + be(3, 4) + "abc";
  write("._f", h);
  Osx::info i = infos("f");
  EXPECT_EQ(i.finfo, "F");
  EXPECT_EQ(Osx::ressLength(i.ressInfo), 3);
  expectFailure<Util::Transient>([&] { Osx::setFileInfos(root_, p("f"), "FTEXTttxt"); },
                                 "Unable to set the file type and creator: \nThe AppleDouble "
                                 "file '" +
                                     abs("._f") + "' has no fileinfo entry.");
}

TEST_F(OsxTest, EntryIdsCountOnlyWithTheirUpperBytesZero) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  // The low bytes of this id equal the fork's id 2. Comparing less than the full 32 bits would
  // report a 3-byte fork here.
  std::string h = std::string("\x00\x05\x16\x07", 4) + std::string("\x00\x02\x00\x00", 4) +
                  zeros(16) + be(1, 2) + be(0x01000002, 4) + be(38, 4) + be(3, 4) + "abc";
  write("._f", h);
  EXPECT_TRUE(std::holds_alternative<Osx::NoRess>(infos("f").ressInfo));
}

TEST_F(OsxTest, ACompanionThatIsALinkIsNeverFollowed) {
  PV_POSIX_ONLY("symbolic links");
  write("f", "data");
  // The link's target is a well-formed companion with a type and a fork, so getting default infos
  // shows that the link itself was refused, not that its contents failed to parse.
  write("elsewhere", goldenHeader(3) + finder("TEXTttxt", "", "") + goldenAttributes() + "abc");
  std::filesystem::create_symlink(abs("elsewhere"), abs("._f"));
  std::string before = read("elsewhere");
  // Read as having no companion, and nothing is written through the link.
  EXPECT_EQ(infos("f"), Osx::defaultInfos(typ::FILE));
  EXPECT_ANY_THROW(Osx::setFileInfos(root_, p("f"), "FJPEGogle"));
  EXPECT_EQ(read("elsewhere"), before);
  EXPECT_ANY_THROW(Osx::openRessOut(root_, p("f"), 3));
  EXPECT_EQ(read("elsewhere"), before);
}

TEST_F(OsxTest, ForksTooLargeForTheLengthFieldAreRefused) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  expectFailure<Util::Transient>(
      [&] { Osx::openRessOut(root_, p("f"), std::int64_t{1} << 32); },
      "The resource fork of " + abs("f") +
          " is too large (4294967296 bytes) to be stored in an AppleDouble file");
  // The length is checked before anything is created, so a refused fork leaves no companion
  // behind.
  EXPECT_FALSE(there("._f"));
  // The largest length that fits is written as an unsigned field and read
  // back as such.
  {
    // Closed without writing any fork data: the length comes from the header, not from the size of
    // the file. Read as a signed 32-bit field it would come back as -1.
    auto out = Osx::openRessOut(root_, p("f"), 0xFFFFFFFFLL);
    out->close();
  }
  EXPECT_EQ(Osx::ressLength(infos("f").ressInfo), 0xFFFFFFFFLL);
}

TEST_F(OsxTest, ForkWrittenThenRead) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  {
    auto out = Osx::openRessOut(root_, p("f"), 5);
    out->output("hello");
    out->close();
  }
  // 3810 bytes in front of the fork plus the 5 of "hello". Storing the type afterwards must leave
  // the fork bytes as they are.
  EXPECT_EQ(read("._f").size(), 3815u);
  Osx::setFileInfos(root_, p("f"), "FTEXTttxt");
  Osx::info i = infos("f");
  EXPECT_EQ(i.finfo, "FTEXTttxt");
  EXPECT_EQ(Osx::ressLength(i.ressInfo), 5);
  auto in = Osx::openRessIn(root_, p("f"));
  EXPECT_EQ(in->reallyInputString(5), "hello");
  // Creating a companion that exists already fails.
  EXPECT_THROW(Osx::openRessOut(root_, p("f"), 5), Util::Transient);
}

TEST_F(OsxTest, NoCompanionAndForksNotSynchronized) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  write("f", "data");
  EXPECT_EQ(infos("f"), Osx::defaultInfos(typ::FILE));
  // The kind passed in decides the result, although f is a plain file on disk: a directory gives
  // "D" and a link an empty string.
  EXPECT_EQ(infos("f", typ::DIRECTORY).finfo, "D");
  EXPECT_EQ(infos("f", typ::SYMLINK).finfo, "");
  EXPECT_THROW(Osx::openRessIn(root_, p("f")), Failure::NotFound);
  // With `rsrc` at its default and no Mac OS X host, nothing is read.
  Prefs::resetToDefaults();
  Osx::init(false);
  EXPECT_FALSE(Prefs::read(Osx::rsrcAux()));
  // Reading these 7 bytes would fail as truncated, so default infos prove that the companion was
  // not opened.
  write("._f", "garbage");
  EXPECT_EQ(infos("f"), Osx::defaultInfos(typ::FILE));
  Osx::init(true);
  EXPECT_TRUE(Prefs::read(Osx::rsrcAux()));
  // An explicit False wins even when init() is told that the host is a Mac.
  Prefs::set(Osx::rsrc(), Prefs::boolWithDefault::False);
  Osx::init(true);
  EXPECT_FALSE(Prefs::read(Osx::rsrcAux()));
}

TEST(OsxNative, TheAttributeCallsAreNotImplementedHere) {
  PV_POSIX_ONLY("the POSIX error numbers of the attribute calls and resource-fork paths");
  EXPECT_FALSE(Osx::isMacOSX());
  try {
    Osx::getAttrList("/x", true);
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enosys);
    EXPECT_EQ(e.function(), "getattrlist");
    EXPECT_EQ(e.arg(), "/x");
  }
  try {
    Osx::setAttrList("/y", zeros(32));
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enosys);
    EXPECT_EQ(e.function(), "setattrlist");
  }
}

// For companions the second field, a time, decides: 100.0 against 101.0 is a change, while length
// 10 against 11 alone is not. Hfs forks have no time to compare, so they count as unchanged only
// with equal lengths and a true last argument.
TEST(OsxChange, ResourceForkChangeTest) {
  Fspath::t loc = Fspath::localString2fspath("/a/._f");
  Osx::ressInfo a = Osx::AppleDoubleRess{5, 100.0, 0.0, 10, {loc, 3810}};
  Osx::ressInfo longer = Osx::AppleDoubleRess{5, 100.0, 0.0, 11, {loc, 3810}};
  Osx::ressInfo touched = Osx::AppleDoubleRess{5, 101.0, 0.0, 10, {loc, 3810}};
  EXPECT_TRUE(Osx::ressUnchanged(a, longer, std::nullopt, true));
  EXPECT_FALSE(Osx::ressUnchanged(a, touched, std::nullopt, true));
  EXPECT_TRUE(Osx::ressUnchanged(Osx::NoRess{}, Osx::NoRess{}, std::nullopt, false));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::NoRess{}, a, std::nullopt, true));
  EXPECT_TRUE(Osx::ressUnchanged(Osx::HfsRess{4}, Osx::HfsRess{4}, std::nullopt, true));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::HfsRess{4}, Osx::HfsRess{4}, std::nullopt, false));
  EXPECT_FALSE(Osx::ressUnchanged(Osx::HfsRess{4}, Osx::HfsRess{5}, std::nullopt, true));
  // A companion written in the second of the check counts as changed, after
  // a pause, whatever fraction its time has.
  int pauses = 0;
  Fileinfo::setPauseForTesting([&] { ++pauses; });
  Osx::ressInfo fractional = Osx::AppleDoubleRess{5, 100.75, 0.0, 10, {loc, 3810}};
  // 100.75 lies in the same second as the check at 100.0, so a later write could leave the same
  // time; the answer is "changed" even for identical values. A check at 101.0 is past that second
  // and accepts them.
  EXPECT_FALSE(Osx::ressUnchanged(fractional, fractional, 100.0, true));
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(Osx::ressUnchanged(fractional, fractional, 101.0, true));
  // The installed hook refers to the local counter, so it has to be removed before this test
  // returns.
  Fileinfo::setPauseForTesting(nullptr);
  EXPECT_EQ(Osx::ressStampToString(Osx::stamp({Osx::NoRess{}, "F"})), "NoRess");
  EXPECT_EQ(Osx::ressStampToString(Osx::stamp({Osx::HfsRess{7}, "F"})), "Hfs(7)");
  EXPECT_EQ(Osx::ressStampToString(Osx::stamp({a, "F"})), "Hfs(5,100.000000,0.000000,10)");
  // The stamp keeps the four numbers but not where the fork lies: the location of a does not have
  // to be repeated for the two to be equal.
  Osx::ressStamp want = Osx::AppleDoubleStamp{5, 100.0, 0.0, 10, {}};
  EXPECT_EQ(Osx::stamp({a, "F"}), want);
}

}  // namespace
