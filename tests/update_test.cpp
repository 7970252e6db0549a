/*
 * Tests the archive code declared in update.h: the file format, the checksum, archive and root
 * names, case modes, packed fields, the in-memory tables and the text dump. Small builders make
 * fixed trees, and much of the file tests turns such a tree into bytes, writes them to "ar0" in a
 * temporary directory, loads them and compares the result with the tree. The loader checks the
 * header against the roots-name preference, so the fixture sets that preference before a load.
 * Warnings are collected in the fixture and fatal errors are turned into text, which lets a test
 * compare exact messages. The tables of archives are keyed by global name and not by fixture, so
 * tests that store into them use their own names.
 */
#include "update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case.h"
#include "fault_ops.h"
#include "model_support.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "system/hostinfo.h"
#include "temp_replica.h"
#include "update/wide_archive.h"
#include "test_support.h"

namespace {

using ModelSupport::caseModeLines;
using ModelSupport::OsTypeScope;
using ModelSupport::PrefsScope;
using namespace Update;

// Builds a name straight from its bytes. The case mode tests also pass "\xff" through here, which
// is not valid UTF-8, to get a name that a Unicode mode must later drop.
Name::t n(const std::string& s) {
  return Name::fromWire(s);
}

// The properties of the directories built here. They enter both the checksum and the stored bytes,
// so changing one value breaks the fixed checksum 122906625 and the comparison with the golden
// file.
Props::t dirProps() {
  Props::t p;
  p.perm = {0755, 01777};
  p.uid = Props::IdUnset{};
  p.gid = Props::IdUnset{};
  p.time = Props::NotSynced{0.0};
  p.length = 0;
  return p;
}

// Properties that differ in form from those of a directory: an owner by name, a group by number, a
// synced time and a type text. The time 1000.5 has an exact binary form, so it can be compared for
// equality after a load. As with the directory values, the golden bytes depend on them.
Props::t fileProps() {
  Props::t p;
  p.perm = {0644, 01777};
  p.uid = Props::IdByName{Props::Interned("u")};
  p.gid = Props::IdByNumber{7};
  p.time = Props::Synced{1000.5};
  p.typeCreator = Props::Interned("Fabcd");
  p.length = 5;
  return p;
}

// A file with a data fingerprint but the dummy one for its resource fork. The inode stamp 5 is
// part of the stored bytes though not of the checksum, so changing it would break the golden
// comparison and leave the checksum as it is.
archive fileEntry() {
  return ArchiveFile{
      fileProps(),
      Os::fullfingerprint{Fingerprint::ofDigest(Digest::string("hello")), Fingerprint::dummy()},
      Fileinfo::InodeStamp{5}, Osx::NoRess{}};
}

// A directory of the given children, added in the order given.
archive dirOf(const std::vector<std::pair<std::string, archive>>& children) {
  // Children go in through add, which puts each in its place, so callers may list them in any
  // order. Under a case insensitive mode a second name equal to an earlier one replaces it, which
  // is why trees holding both "A" and "a" are built under a case sensitive mode.
  ArchiveDir d{dirProps(), {}};
  for (const auto& [name, a] : children) d.children.add(n(name), a);
  return d;
}

// The map exactly as listed, out of order or not.
archive dirAsListed(const std::vector<std::pair<std::string, archive>>& children) {
  // The list goes to ofSorted without being sorted here. This is how the damage tests get a
  // directory with its children out of order or listed twice, which add would not produce.
  std::vector<NameMapEntry> v;
  for (const auto& [name, a] : children) v.push_back({n(name), a});
  return ArchiveDir{dirProps(), NameMap::ofSorted(std::move(v))};
}

// One replica's global name, and the sorted names of both replicas joined by a comma. The second
// header line of an archive file is made from these two, and the archive hash is taken over them
// as well.
const std::string kGlobal = "//alpha//home/u/r";
const std::string kRoots = "//alpha//home/u/r, //beta//srv/r";
// The length 15 is the 14 characters of the mode and the zero byte after them. Without the
// explicit length the string would end before the zero byte, and the mode could no longer be told
// from the text that follows it.
const std::string kMagic = std::string("case sensitive\0", 15) + "1700000000.4242";

// One entry for each kind of value the tests read back: a text, a truth value, a 64-bit number and
// a list of predicates. Each must be looked up with the key it was added under, as the golden test
// does after loading.
Proplist::t goldenProps() {
  Proplist::t l = Proplist::empty();
  l = Proplist::add(caseModeKey(), std::string("case sensitive"), l);
  l = Proplist::add(rsrcPrefKey(), false, l);
  l = Proplist::add(unchangedDirStampKey(), Marshal::Int64(77), l);
  l = Proplist::add(updatePredicatesKey(),
                    updatePredicates{{"ignore", std::vector<std::string>{"Name *.o"}}}, l);
  return l;
}

// Reads a file of hexadecimal bytes separated by blanks. Text from '#' to the end of a line is
// dropped; on a line without one, find gives npos and substr keeps the whole line. A file that
// cannot be opened gives an empty string, so the callers assert that the result is not empty
// before they use it.
std::string goldenBytes(const std::string& file = "golden_archive.hex") {
  std::ifstream in(std::string(PARIVO_SOURCE_DIR) + "/tests/update/" + file);
  std::string line, bytes;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream hex(line);
    std::string b;
    while (hex >> b) bytes += static_cast<char>(std::stoi(b, nullptr, 16));
  }
  return bytes;
}

// Gives each test an empty directory, the roots name that the loader expects and a list of the
// warnings printed.
class UpdateTest : public TestSupport::TempReplica {
 protected:
  void SetUp() override {
    TempReplica::SetUp();
    // Set after the base class has done its own set-up. A loaded file whose second line names
    // other roots than this preference is given up with a warning and not returned.
    Prefs::set(rootsNamePref(), kRoots);
    Util::setWarnPrinter([this](const std::string& s) { warnings_.push_back(s); });
  }
  void TearDown() override {
    // The printer set above holds a pointer to this fixture. It is replaced before the fixture
    // goes away, since a later warning would otherwise write into a destroyed object.
    Util::setWarnPrinter([](const std::string&) {});
    TempReplica::TearDown();
  }
  std::string file() const { return abs("ar0"); }
  // The directory iterator gives entries in no fixed order, hence the sort. Comparing the whole
  // list with just "ar0" is how tests show that a store left no temporary file behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> warnings_;
};

// Runs a call and gives the message of the fatal error it ends with, or "no failure" if it
// returns. Other exception types pass through and fail the test, so an error of the wrong kind is
// not taken for the expected one.
template <typename F>
std::string fatalText(F&& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.message();
  }
  return "no failure";
}

// ---- The file format ----

TEST_F(UpdateTest, TheGoldenArchiveIsWrittenByteForByteAndReadBack) {
  archive a = dirOf({{"l", ArchiveSymlink{"t"}}, {"a", fileEntry()}});
  // The checksum is also written into the file, so a wrong one would make the byte comparison
  // below fail as well. Asserting it first shows which of the two went wrong.
  ASSERT_EQ(checksum(a), 122906625u);
  std::string golden = goldenBytes();
  ASSERT_FALSE(golden.empty());
  // The time is passed in and not read from the clock, so the same archive gives the same bytes on
  // each run. The children were added as "l" then "a", so the bytes also depend on the map having
  // put them in order.
  EXPECT_EQ(
      archiveFileBytes(kGlobal, "2026-12-21 at 21:00:00", a, checksum(a), kMagic, goldenProps()),
      golden);

  // Loads the stored golden bytes and not the ones just produced, so reading is checked against
  // the fixed file even if writing has changed.
  write("ar0", golden);
  std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
  EXPECT_EQ(l->checksum, 122906625u);
  EXPECT_EQ(l->magic, kMagic);
  EXPECT_EQ(Proplist::find(caseModeKey(), l->props), "case sensitive");
  EXPECT_FALSE(Proplist::find(rsrcPrefKey(), l->props));
  EXPECT_EQ(Proplist::find(unchangedDirStampKey(), l->props).value, 77);
  EXPECT_EQ(Proplist::find(updatePredicatesKey(), l->props),
            (updatePredicates{{"ignore", std::vector<std::string>{"Name *.o"}}}));
  EXPECT_TRUE(warnings_.empty());
}

// The in-memory entries are packed (digests in place, rare fields boxed,
// texts numbered); the bytes of the file are not: an archive an earlier
// build wrote is read back whole and written again byte for byte.
TEST_F(UpdateTest, AnArchiveOfEveryShapeKeepsItsBytesThroughTheMemoryForm) {
  std::string bytes = goldenBytes("wide_archive.hex");
  ASSERT_FALSE(bytes.empty());
  // The tree is built in memory and never taken from the file, which makes it an independent
  // reference: first its bytes must equal the file, then the loaded file must equal it.
  archive a = WideArchive::build();
  EXPECT_EQ(archiveFileBytes(WideArchive::kGlobal, WideArchive::kWrittenAt, a, checksum(a),
                             WideArchive::kMagic, Proplist::empty()),
            bytes);

  write("ar0", bytes);
  std::optional<loaded> l = loadArchiveLocal(file(), WideArchive::kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
  EXPECT_EQ(l->checksum, checksum(a));
  EXPECT_EQ(l->magic, WideArchive::kMagic);
  // Copies and moves of the packed form keep every field.
  archive copy = l->a;
  // Leaves l->a moved from, and the next line assigns to it again, so both taking the fields out
  // and filling the emptied object are exercised. The checksum and magic in l are separate members
  // and are still used below.
  archive moved = std::move(l->a);
  l->a = copy;
  EXPECT_EQ(moved, a);
  EXPECT_EQ(archiveFileBytes(WideArchive::kGlobal, WideArchive::kWrittenAt, copy, l->checksum,
                             l->magic, Proplist::empty()),
            bytes);
  EXPECT_EQ(Marshal::to_string(moved), Marshal::to_string(a));
  EXPECT_TRUE(warnings_.empty());
}

// The body is decoded as it is read, in pieces: a body many pieces long
// loads as it was stored, and one cut or damaged anywhere near a piece's
// edge (inside a record) is refused with the text the whole body, decoded
// at once, gives.
TEST_F(UpdateTest, ALongArchiveIsReadInPiecesAndRefusedAsWholeWhenDamaged) {
  // Makes 60 directories of 50 files, 3000 in all. The padding of f % 40 letters gives names from
  // 6 to 46 bytes, so records differ in length and do not fall at a regular distance from the
  // piece edges.
  std::vector<std::pair<std::string, archive>> dirs;
  for (int d = 0; d < 60; ++d) {
    std::vector<std::pair<std::string, archive>> files;
    for (int f = 0; f < 50; ++f)
      files.emplace_back("file-" + std::to_string(f) + std::string(f % 40, 'x'), fileEntry());
    dirs.emplace_back("dir" + std::to_string(d), dirOf(files));
  }
  archive a = dirOf(dirs);
  std::string good = archiveFileBytes(kGlobal, "now", a, checksum(a), kMagic, goldenProps());
  // Three text lines come before the body. line1 is the start of the second line, and data skips
  // the third line break and then the marshal header, so it is the first byte of the body's
  // content.
  std::size_t line1 = good.find('\n') + 1;
  std::size_t data = good.find('\n', good.find('\n', line1) + 1) + 1 + Marshal::kHeaderSize;
  // The size is read from the marshal header, which starts kHeaderSize bytes before data. The
  // result is one past the body's last byte, where the part of the file holding the property list
  // begins.
  std::size_t end = data + Marshal::data_size(good, static_cast<std::ptrdiff_t>(data) -
                                                        static_cast<std::ptrdiff_t>(Marshal::kHeaderSize));
  // More than four pieces means at least four edges inside the body. If the piece size grew past
  // this, the loops below would test few edges or none and still pass, so the archive would have
  // to grow too.
  ASSERT_GT(end - data, 4 * Marshal::kPiece);

  write("ar0", good);
  std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
  EXPECT_EQ(l->checksum, checksum(a));

  const std::string damagedTail = "): throw away archives on both machines and try again";
  // What the old way, the whole body at once, says of the same bytes.
  auto wholeVerdict = [&](const std::string& bytes) {
    // Decodes the body from one string, compares the stored checksum, and words failures as the
    // loader does. Damage that neither step notices gives "no failure", and the loader must then
    // accept the file too. Such damage can exist: a stamp, for one, does not enter the checksum.
    return fatalText([&] {
      std::string_view rest(bytes);
      // The decoder wants the marshal header first, so only the three text lines are cut off. The
      // property list after the body stays in the view.
      rest.remove_prefix(data - Marshal::kHeaderSize);
      body b;
      try {
        b = Marshal::from_string<body>(rest);
      } catch (const Marshal::Error& e) {
        throw Util::Fatal("Archive file seems damaged (" + e.message() + damagedTail);
      } catch (const Failure::InvalidArgument&) {
        throw Util::Fatal("Archive file seems damaged (input_value: truncated object" +
                          damagedTail);
      }
      // The body is a pair of the archive and its checksum. Damage that still decodes to a
      // well-formed tree can only be noticed here.
      if (checksum(std::get<0>(b)) != std::get<1>(b))
        throw Util::Fatal("Archive file seems damaged (its contents do not match their checksum" +
                          damagedTail);
    });
  };
  std::vector<std::size_t> edges;
  // Edges are counted from data, after the marshal header, and not from the start of the file. An
  // edge that would coincide with the end of the body is left out, because end is added on its own
  // below.
  for (std::size_t k = 1; k * Marshal::kPiece < end - data; ++k) edges.push_back(data + k * Marshal::kPiece);
  edges.push_back(end);
  for (std::size_t edge : edges) {
    // Tries 48 positions around each edge, 24 before it and 24 from it on, so that a record
    // starting in one piece and ending in the next is hit. At the last edge, end itself, only the
    // 24 before it are used.
    for (std::size_t at = edge - 24; at < edge + 24 && at < good.size(); ++at) {
      if (at >= end) continue;  // (a file that ends after its body is an older writer's)
      write("ar0", good.substr(0, at));
      EXPECT_EQ(fatalText([&] { (void)loadArchiveLocal(file(), kGlobal); }),
                "Archive file seems damaged (input_value: truncated object" + damagedTail)
          << "cut at " << at;
      {
        std::string bad = good;
        // XOR with a value other than zero always changes the byte, so no round tests an undamaged
        // file by accident. The length stays the same, which keeps this apart from the cut above.
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        write("ar0", bad);
        // The expected text is worked out for each byte, since a flipped byte may break the
        // decoding, change the checksum or go unnoticed, depending on where it falls.
        EXPECT_EQ(fatalText([&] { (void)loadArchiveLocal(file(), kGlobal); }), wholeVerdict(bad))
            << "damaged at " << at;
      }
    }
  }
}

// Names on both sides of the length a name is kept in place up to, and
// ones that are not ASCII, are stored and loaded back as they were.
TEST_F(UpdateTest, NamesOfEveryLengthComeBackFromTheFile) {
  // Two bytes for one character. Fourteen letters and this make 16 bytes but 15 characters, and 13
  // letters with it make 15 bytes, so a limit counted in characters would behave differently from
  // one counted in bytes.
  const std::string e = "\xC3\xA9";
  std::vector<std::pair<std::string, archive>> children;
  for (const std::string& name :
       {std::string("a"), std::string(15, 'b'), std::string(16, 'c'), std::string(14, 'd') + e,
        e + std::string(13, 'f'), std::string(255, 'g'), std::string("\xE6\x97\xA5\xE6\x9C\xAC")})
    children.emplace_back(name, dirOf({{name, fileEntry()}}));
  archive a = dirOf(children);
  storeArchiveLocal(file(), kGlobal, a, checksum(a), kMagic, goldenProps());
  std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
  EXPECT_EQ(archiveFileBytes(kGlobal, "now", l->a, l->checksum, kMagic, goldenProps()),
            archiveFileBytes(kGlobal, "now", a, checksum(a), kMagic, goldenProps()));
  // Checks the order in which the loaded map gives its children. The expected list is sorted by
  // bytes, which puts the names starting with a non-ASCII character after the plain ones.
  std::vector<std::string> names;
  for (const NameMapEntry& c : std::get<ArchiveDir>(l->a).children)
    names.emplace_back(Name::toString(c.name));
  std::vector<std::string> want;
  for (const auto& [name, _] : children) want.push_back(name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(UpdateTest, StoreThenLoadKeepsEverything) {
  PV_POSIX_ONLY("POSIX permission bits");
  archive a = dirOf({{"d", dirOf({{"x", fileEntry()}})}, {"a", fileEntry()}});
  storeArchiveLocal(file(), kGlobal, a, checksum(a), kMagic, goldenProps());
  // The store goes through "ar0.tmp", so a single remaining name shows that the temporary file was
  // renamed and not copied. The mode checked next is 0600: only the owner may read or write an
  // archive.
  EXPECT_EQ(names(), std::vector<std::string>{"ar0"});
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
  EXPECT_EQ(l->checksum, checksum(a));
  // A file that does not exist is an ordinary result, no archive, and not a fatal error. An empty
  // file is different and counts as damaged, as the header test shows.
  EXPECT_EQ(loadArchiveLocal(abs("missing"), kGlobal), std::nullopt);
}

TEST_F(UpdateTest, AnArchiveFileIsReplacedOnlyOnceTheNewOneIsOnTheDisk) {
  archive a = dirOf({});
  {
    TestSupport::OpsFaultScope f;
    storeArchiveLocal(file(), kGlobal, a, checksum(a), "", Proplist::empty());
    std::string tmp = file() + ".tmp";
    // The order is the guarantee. The content is forced to disk before the rename, so the final
    // name cannot come to stand for data that a crash could lose, and the directory is synced
    // afterwards to make the rename itself last.
    EXPECT_EQ(f.ops().calls(),
              (std::vector<std::string>{"open_out_gen(" + tmp + ")", "fsync(" + tmp + ")",
                                        "rename(" + tmp + ")", "fsync(" + dir_ + ")"}));
  }
  std::string before = read("ar0");
  archive b = dirOf({{"new", fileEntry()}});
  for (const char* op : {"open_out_gen", "fsync", "rename"}) {
    TestSupport::OpsFaultScope f;
    // Fails the first call of each kind, so for fsync it is the one on the temporary file, before
    // the rename. In all three rounds the failure therefore comes while "ar0" still holds the old
    // archive.
    f.ops().failCall(op, 1, Failure::ErrorKind::Enospc);
    EXPECT_TRUE(Util::startswith(fatalText([&] {
                                   storeArchiveLocal(file(), kGlobal, b, checksum(b), "",
                                                     Proplist::empty());
                                 }),
                                 "Error in saving archive:\n"))
        << op;
    // The old archive is whole, and no temporary file is left.
    EXPECT_EQ(read("ar0"), before) << op;
    EXPECT_EQ(names(), std::vector<std::string>{"ar0"}) << op;
  }
}

TEST_F(UpdateTest, HeaderLinesAndDamage) {
  archive a = dirOf({{"a", fileEntry()}});
  std::string good = archiveFileBytes(kGlobal, "now", a, checksum(a), kMagic, goldenProps());
  std::size_t line1 = good.find('\n') + 1;
  // Despite its name this is the offset after the third line break, where the marshalled body
  // starts. line1 is likewise the start of the second line.
  std::size_t line3 = good.find('\n', good.find('\n', line1) + 1) + 1;
  std::string head = good.substr(0, line3);
  std::string bodyOnly = archiveFileBytes(kGlobal, "now", a, checksum(a), kMagic, {});
  // Cuts off the tail that an empty property list adds after the body, kHeaderSize + 2 bytes. What
  // is left ends exactly at the body, and the last loop of this test loads it as it is and with
  // one zero byte behind it.
  bodyOnly = bodyOnly.substr(0, bodyOnly.size() - Marshal::kHeaderSize - 2);

  const std::string damagedTail = "): throw away archives on both machines and try again";
  const std::string expectedLine2 =
      "Archive for root " + kGlobal + " synchronizing roots " + kRoots;
  // A case fills in one of the two texts. An empty fatal text means that the load must return no
  // archive and print exactly the given warning.
  struct Case {
    std::string what, bytes;
    std::string warning;  // when the result is no archive
    std::string fatal;    // when the load fails
  };
  archive unordered = dirAsListed({{"b", fileEntry()}, {"a", fileEntry()}});
  archive twice = dirAsListed({{"a", fileEntry()}, {"a", fileEntry()}});
  archive deep = dirOf({{"d", dirAsListed({{"y", fileEntry()}, {"x", fileEntry()}})}});
  // A header that names another format or other roots means starting from scratch with a warning,
  // while a broken file is fatal. The three disordered trees are stored with checksum 0 and still
  // expected to fail on their order, so order is checked before the checksum. Their messages end
  // with the path of the directory, which is empty for the root and "d" for the tree below it.
  const std::vector<Case> cases = {
      {"older format line", "Parivo archive format 21\n" + good.substr(line1),
       "Archive format mismatch: found\n 'Parivo archive format 21'\nbut expected\n 'Parivo "
       "archive format 22'.\nI will delete the old archive and start from scratch.\n",
       ""},
      {"other roots",
       good.substr(0, line1) + "Archive for root //x//y synchronizing roots z\n" +
           good.substr(good.find('\n', line1) + 1),
       "Archive mismatch: found\n 'Archive for root //x//y synchronizing roots z'\nbut "
       "expected\n '" +
           expectedLine2 + "'.\nI will delete the old archive and start from scratch.\n",
       ""},
      {"empty file", "", "",
       "Archive file seems damaged (the file ends before its archive" + damagedTail},
      {"endless first line", std::string(70000, 'x'), "",
       "Archive file seems damaged (a header line is too long" + damagedTail},
      {"no line break", "Parivo archive format 22", "",
       "Archive file seems damaged (the file ends before its archive" + damagedTail},
      {"no body", head, "",
       "Archive file seems damaged (the file ends inside its archive" + damagedTail},
      {"undecodable body", head + std::string(30, 'x'), "",
       "Archive file seems damaged (input_value: bad object" + damagedTail},
      {"body cut short", good.substr(0, line3 + 30), "",
       "Archive file seems damaged (input_value: truncated object" + damagedTail},
      {"children out of order",
       archiveFileBytes(kGlobal, "now", unordered, 0, kMagic, goldenProps()), "",
       "Corrupted archive: the files b and a are not correctely ordered in directory "},
      {"a child twice", archiveFileBytes(kGlobal, "now", twice, 0, kMagic, goldenProps()), "",
       "Corrupted archive: the file a occurs twice in path "},
      {"disorder below", archiveFileBytes(kGlobal, "now", deep, 0, kMagic, goldenProps()), "",
       "Corrupted archive: the files y and x are not correctely ordered in directory d"},
      {"stored checksum does not match",
       archiveFileBytes(kGlobal, "now", a, checksum(a) ^ 1, kMagic, goldenProps()), "",
       "Archive file seems damaged (its contents do not match their checksum" + damagedTail},
      {"property list cut short", good.substr(0, good.size() - 3), "",
       "Archive file seems damaged (input_value: truncated object" + damagedTail},
  };
  for (const Case& c : cases) {
    // The printer only appends, and the comparison below is with the whole list, so what an
    // earlier case printed must go first.
    warnings_.clear();
    write("ar0", c.bytes);
    if (!c.fatal.empty()) {
      EXPECT_EQ(fatalText([&] { (void)loadArchiveLocal(file(), kGlobal); }), c.fatal) << c.what;
    } else {
      EXPECT_EQ(loadArchiveLocal(file(), kGlobal), std::nullopt) << c.what;
      EXPECT_EQ(warnings_, std::vector<std::string>{c.warning}) << c.what;
    }
  }

  // An older writer's file ends after the body: no property list.
  for (const std::string& tail : {std::string(), std::string("\0", 1)}) {
    write("ar0", bodyOnly + tail);
    std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->a, a);
    // The property list comes back empty and not filled with defaults, so a reader of an older
    // archive must be ready for a missing key.
    EXPECT_THROW(Proplist::find(caseModeKey(), l->props), Failure::NotFound);
  }
}

// ---- The checksum ----

TEST(UpdateChecksum, FixedValuesOfTheFold) {
  EXPECT_EQ(checksum(NoArchive{}), 135u);
  // A missing archive gives 135 whatever path and running hash come in; the 99 passed here leaves
  // no trace. For an empty directory, below, the result is just the hash of its properties started
  // from 0.
  EXPECT_EQ(checkArchive(false, {n("x")}, NoArchive{}, 99), 135u);
  EXPECT_EQ(checksum(dirOf({})), static_cast<std::uint32_t>(Props::hash(dirProps(), 0)));
  Props::t other = dirProps();
  other.perm.bits = 0700;
  EXPECT_NE(checksum(ArchiveDir{other, {}}), checksum(dirOf({})));
  // The stamps do not count; the fingerprints and targets do.
  ArchiveFile f = std::get<ArchiveFile>(fileEntry());
  ArchiveFile g = f;
  g.stamp = Fileinfo::CtimeStamp{0.0};
  EXPECT_EQ(checksum(f), checksum(g));
  g.fingerprint = Os::fullfingerprint{Fingerprint::ofDigest(Digest::string("other")),
                                      Fingerprint::dummy()};
  EXPECT_NE(checksum(f), checksum(g));
  EXPECT_NE(checksum(ArchiveSymlink{"a"}), checksum(ArchiveSymlink{"b"}));
  // Checksums stay below 2^30, that is, at most 1073741823, for a file, a link and a directory
  // alike.
  for (const archive& x : {archive(f), archive(ArchiveSymlink{"a"}), dirOf({{"a", f}})})
    EXPECT_LT(checksum(x), 1u << 30);
}

TEST(UpdateChecksum, TheSameTreeInAnyInsertionOrder) {
  std::vector<std::pair<std::string, archive>> children = {{"m", fileEntry()},
                                                           {"b", ArchiveSymlink{"t"}},
                                                           {"z", dirOf({{"q", fileEntry()}})},
                                                           {"a", fileEntry()},
                                                           {"k", dirOf({})}};
  archive first = dirOf(children);
  std::uint32_t sum = checksum(first);
  std::string bytes = archiveFileBytes(kGlobal, "t", first, sum, "", {});
  // next_permutation returns false on reaching the last order, so starting from the sorted one is
  // what makes the loop see all 120 orders of the five children. Comparing by name alone is enough
  // because the names differ.
  std::sort(children.begin(), children.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  do {
    archive again = dirOf(children);
    EXPECT_EQ(checksum(again), sum);
    EXPECT_EQ(archiveFileBytes(kGlobal, "t", again, sum, "", {}), bytes);
  } while (std::next_permutation(children.begin(), children.end(),
                                 [](const auto& x, const auto& y) { return x.first < y.first; }));
}

TEST_F(UpdateTest, ADeepArchiveIsWrittenAndReadBack) {
  archive a = ArchiveSymlink{"t"};
  // Wraps a link in 400 directories, one inside the other. Writing, reading, checksumming and
  // comparing must all get to the bottom of such a tree.
  for (int i = 0; i < 400; ++i) a = dirOf({{"d", std::move(a)}});
  storeArchiveLocal(file(), kGlobal, a, checksum(a), "", Proplist::empty());
  std::optional<loaded> l = loadArchiveLocal(file(), kGlobal);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->a, a);
}

TEST(UpdateChecksum, IdenticalAnswers) {
  using A = std::vector<answer>;
  // An answer is a checksum with a magic text, or nothing where a root has no archive. Both parts
  // must agree: the last two lines change one of them at a time. A root without an archive beside
  // one that has it is a mismatch, while an empty list counts as identical.
  auto x = std::make_pair(5u, std::string("m"));
  EXPECT_TRUE(archivesIdentical(A{}));
  EXPECT_FALSE(archivesIdentical(A{std::nullopt, x}));
  EXPECT_FALSE(archivesIdentical(A{x, std::nullopt}));
  EXPECT_TRUE(archivesIdentical(A{x, x}));
  EXPECT_FALSE(archivesIdentical(A{x, std::make_pair(5u, std::string("n"))}));
  EXPECT_FALSE(archivesIdentical(A{x, std::make_pair(6u, std::string("m"))}));
}

// ---- Names ----

Common::root remote(const std::string& host, const std::string& path) {
  return Common::root{Common::RemoteHost{host}, Fspath::localString2fspath(path)};
}
// A local root carries no host name. The functions under test take it from an argument or from the
// client host name preference.
Common::root local(const std::string& path) {
  return Common::root{Common::LocalHost{}, Fspath::localString2fspath(path)};
}

TEST(UpdateNames, TheArchiveHashOfAPairOfRoots) {
  PrefsScope prefs;
  // Fixes the system type so that the full 32 digits are expected on any test machine. Under Win32
  // only the first six digits of the same hash are used, as the inner scope checks.
  OsTypeScope unixHost(Util::OsType::Unix);
  // MD5 of "//alpha//home/u/r;//alpha//home/u/r, //beta//srv/r;22".
  EXPECT_EQ(archiveHashOf(kGlobal, kRoots), "f2eda710844b3b35ee48b69596f0ac5b");
  {
    OsTypeScope os(Util::OsType::Win32);
    EXPECT_EQ(archiveHashOf(kGlobal, kRoots), "f2eda7");
  }
  Prefs::set(Os::clientHostName(), std::string("alpha"));
  Prefs::set(rootsNamePref(), kRoots);
  Fspath::t r = Fspath::localString2fspath("/home/u/r");
  EXPECT_EQ(thisRootsGlobalName(r), kGlobal);
  EXPECT_EQ(verboseArchiveName(kGlobal),
            "Archive for root //alpha//home/u/r synchronizing roots " + kRoots);
  const std::vector<std::pair<archiveKind, std::string>> kinds = {
      {archiveKind::MainArchive, "ar"},
      {archiveKind::NewArchive, "tm"},
      {archiveKind::ScratchArchive, "sc"},
      {archiveKind::LockFile, "lk"},
      {archiveKind::FingerprintCache, "fp"}};
  // The kinds of file share one hash and differ only in a two-letter prefix, so the files
  // belonging to one pair of roots can be told apart by name in one directory.
  for (const auto& [kind, prefix] : kinds)
    EXPECT_EQ(archiveName(r, kind),
              std::make_pair(prefix + "f2eda710844b3b35ee48b69596f0ac5b", kGlobal));
  OsTypeScope os(Util::OsType::Win32);
  EXPECT_EQ(archiveName(r, archiveKind::MainArchive).first, "arf2eda7");
}

TEST(UpdateNames, TheRootsNameIsTheSameInEitherOrderAndOnEitherHost) {
  PrefsScope prefs;
  // The client sees its root as local; the server sees the client's as remote.
  std::vector<Common::root> onClient = {local("/home/u/r"), remote("beta", "/srv/r")};
  // The same pair seen from the other side: here the second root is the local one, and "beta" is
  // passed as the local host. If the two sides built different names, they would look for their
  // archives under different hashes.
  std::vector<Common::root> onServer = {remote("alpha", "/home/u/r"), local("/srv/r")};
  EXPECT_EQ(rootsNameOf(onClient, "alpha"), kRoots);
  std::reverse(onClient.begin(), onClient.end());
  EXPECT_EQ(rootsNameOf(onClient, "alpha"), kRoots);
  EXPECT_EQ(rootsNameOf(onServer, "beta"), kRoots);
  Prefs::set(Os::clientHostName(), std::string("alpha"));
  storeRootsName(onClient);
  EXPECT_EQ(getRootsName(), kRoots);
}

TEST(UpdateNames, RootAliases) {
  struct Case {
    std::vector<std::string> aliases;
    std::string root, result;  // result: the name, or the fatal text
  };
  const std::string bad = "rootalias //a//x->//b//y should be two strings separated by ' -> '";
  // Blanks around both names are ignored, and the first alias that matches wins. In the seventh
  // case the first alias already fits "/q", yet the malformed second one is still fatal, so the
  // whole list is checked and not only the part up to the match.
  const std::vector<Case> cases = {
      {{}, "/x", "//a//x"},
      {{"//a//x -> //b//y"}, "/x", "//b//y"},
      {{"  //a//x   ->   //b//y  "}, "/x", "//b//y"},
      {{"//a//z -> //b//y"}, "/x", "//a//x"},
      {{"//a//x -> //b//y", "//a//x -> //c//w"}, "/x", "//b//y"},
      {{"//a//x->//b//y"}, "/x", bad},
      {{"//a//q -> //b//y", "//a//x->//b//y"}, "/q", bad},
      {{"//a//x -> //b//y -> //c//z"},
       "/x",
       "rootalias //a//x -> //b//y -> //c//z should be two strings separated by ' -> '"},
  };
  for (const Case& c : cases) {
    PrefsScope prefs;
    Prefs::set(rootAliasPref(), c.aliases);
    std::string got;
    try {
      // The root on host "a" with path "/x" is written "//a//x", the form in which the left side
      // of an alias has to give it.
      got = root2stringOrAlias(remote("a", c.root));
    } catch (const Util::Fatal& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << (c.aliases.empty() ? "" : c.aliases.front());
  }
  PrefsScope prefs;
  Prefs::set(rootAliasPref(), std::vector<std::string>{"//a//x -> //b//y"});
  EXPECT_EQ(rootsNameOf({remote("a", "/x"), local("/l")}, "h"), "//b//y, //h//l");
}

// ---- Case modes ----

TEST(UpdateCaseMode, TheModeAnArchiveWasMadeIn) {
  // Mode 3 is Unicode case insensitive. The magic of an archive starts with its mode and a zero
  // byte; a magic without that part says nothing of its mode, so the answer depends on the current
  // one: "some non-Unicode" here and "case sensitive" under the default preferences below.
  PrefsScope prefs(caseModeLines(3));
  EXPECT_EQ(archiveMode(""), "Unicode case insensitive");
  EXPECT_EQ(archiveMode(std::string("Unicode case sensitive\0", 23) + "1700000000.42"),
            "Unicode case sensitive");
  EXPECT_EQ(archiveMode("1700000000.42"), "some non-Unicode");
  PrefsScope mode0;
  EXPECT_EQ(archiveMode("1700000000.42"), "case sensitive");
  std::string m = commitMagic();
  EXPECT_EQ(m.substr(0, 15), std::string("case sensitive\0", 15));
  EXPECT_TRUE(Util::endswith(m, "." + std::to_string(System::processId())));
  EXPECT_EQ(archiveMode(m), "case sensitive");
  // This description names no single mode, so there is nothing to convert from. The verdict for it
  // in the next test is therefore Incompatible.
  EXPECT_EQ(modeOfDescription("some non-Unicode"), nullptr);
}

TEST(UpdateCaseMode, Verdicts) {
  PrefsScope prefs(caseModeLines(3));
  // Only a stored mode equal to the current one needs no work. A plain case sensitive archive can
  // be converted to Unicode case insensitive, while a Latin-1 one cannot and leads to the warning
  // text checked below.
  EXPECT_EQ(caseModeCheck("Unicode case insensitive"), caseModeVerdict::Same);
  EXPECT_EQ(caseModeCheck("case sensitive"), caseModeVerdict::Convert);
  EXPECT_EQ(caseModeCheck("Latin-1 case insensitive"), caseModeVerdict::Incompatible);
  EXPECT_EQ(caseModeCheck("some non-Unicode"), caseModeVerdict::Incompatible);
  EXPECT_EQ(incompatibleCaseModesText("Unicode case insensitive", "some non-Unicode",
                                      {{"ar1", "alpha"}, {"ar2", "beta"}}),
            "Warning: incompatible case sensitivity settings.\n"
            "Parivo is currently in Unicode case insensitive mode,\n"
            "while the archives were created in some non-Unicode mode.\n"
            "You should either change Parivo's setup or delete\n"
            "the following archives from the .parivo directories:\n"
            "    archive ar1 on host alpha\n"
            "    archive ar2 on host beta\n"
            "(or invoke Parivo once with -ignorearchives flag).\n"
            "Then, try again.");
}

TEST(UpdateCaseMode, ConversionDropsCollidingAndBadlyEncodedNames) {
  archive made;
  {
    // The tree must be built while names are case sensitive, or "A" and "a" would already be one
    // entry before any conversion. The scope ends before the conversions, which run under other
    // modes.
    PrefsScope mode0;
    made = dirOf({{"A", fileEntry()},
                  {"a", fileEntry()},
                  {"b", ArchiveSymlink{"t"}},
                  {"\xff", fileEntry()},
                  {"d", dirOf({{"X", fileEntry()}, {"x", fileEntry()}, {"y", fileEntry()}})}});
  }
  {
    // Unicode case insensitive: A and a are one name, and \xff is no UTF-8.
    PrefsScope prefs(caseModeLines(3));
    archive c = convertToCurrentCaseMode(made);
    // Of two colliding names neither is kept, since nothing says which one the entry should stand
    // for. The rule holds at each level: "d" loses "X" and "x" and keeps "y". The expected tree is
    // built under the new mode, so its order is that mode's.
    EXPECT_EQ(c, dirOf({{"b", ArchiveSymlink{"t"}}, {"d", dirOf({{"y", fileEntry()}})}}));
    EXPECT_EQ(checksum(c),
              checksum(dirOf({{"b", ArchiveSymlink{"t"}}, {"d", dirOf({{"y", fileEntry()}})}})));
  }
  {
    // Unicode case sensitive: only the badly encoded name goes.
    PrefsScope prefs(caseModeLines(2));
    archive c = convertToCurrentCaseMode(made);
    const ArchiveDir& d = std::get<ArchiveDir>(c);
    // "A", "a", "b" and "d" remain. The order of names may differ between modes, so validate
    // checks that the converted map is in order under the current one.
    EXPECT_EQ(d.children.size(), 4u);
    EXPECT_FALSE(d.children.mem(n("\xff")));
    EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(d.children.validate()));
  }
  {
    // Latin-1 insensitive: every byte string is a name, only case collides.
    PrefsScope prefs(caseModeLines(1));
    archive c = convertToCurrentCaseMode(made);
    const ArchiveDir& d = std::get<ArchiveDir>(c);
    // "b", "d" and "\xff" remain; "A" and "a" have dropped each other as before.
    EXPECT_EQ(d.children.size(), 3u);
    EXPECT_TRUE(d.children.mem(n("\xff")));
  }
}

TEST(UpdateCaseMode, MakeCaseSensitiveConvertsTheStoredArchiveAndRecordsTheMode) {
  archive made;
  {
    PrefsScope mode0;
    made = dirOf({{"A", fileEntry()}, {"a", fileEntry()}, {"c", fileEntry()}});
  }
  PrefsScope prefs(caseModeLines(3));
  // Stores the tree and its properties under one global name, as the call below finds them by that
  // name. The recorded mode is what tells it that a conversion is needed.
  setArchiveLocal("//h//r", made);
  setArchivePropsLocal("//h//r", Proplist::add(caseModeKey(), std::string("case sensitive"),
                                               Proplist::add(rsrcPrefKey(), true, {})));
  makeCaseSensitive("//h//r");
  EXPECT_EQ(getArchive("//h//r"), dirOf({{"c", fileEntry()}}));
  const Proplist::t& p = getArchiveProps("//h//r");
  EXPECT_EQ(Proplist::find(caseModeKey(), p), "Unicode case insensitive");
  // No such stamp was stored before the call, so one was made during it. The resource fork
  // setting, which the conversion has no reason to touch, is kept.
  EXPECT_NE(Proplist::find(unchangedDirStampKey(), p).value, 0);
  EXPECT_TRUE(Proplist::find(rsrcPrefKey(), p));
}

// ---- The packed fields ----

// Packed fingerprints compare without decoding; the decoded values are the
// oracle, over every pair of a table that has each way a value is kept
// (a digest, the empty one, a pseudo one, with and without a resource
// fork), values that differ only in length or in one byte, and a digest
// of zero bytes beside the empty fingerprint that also leaves the digest
// bytes zero.
TEST(UpdatePacked, FingerprintsCompareAsTheirValuesDo) {
  using Os::fullfingerprint;
  // Chosen in near pairs: pseudoA and pseudoLonger differ only in their length, pseudoA and
  // pseudoB in one letter of the path, and zeros has the bytes that an empty fingerprint could be
  // confused with.
  Fingerprint::t hello = Fingerprint::ofDigest(Digest::string("hello"));
  Fingerprint::t other = Fingerprint::ofDigest(Digest::string("other"));
  Fingerprint::t zeros = Fingerprint::ofDigest(std::string(16, '\0'));
  Fingerprint::t pseudoA = Fingerprint::pseudo(Path::fromString("a/b"), 10);
  Fingerprint::t pseudoLonger = Fingerprint::pseudo(Path::fromString("a/b"), 100);
  Fingerprint::t pseudoB = Fingerprint::pseudo(Path::fromString("a/c"), 10);
  Fingerprint::t none = Fingerprint::dummy();
  std::vector<fullfingerprint> values;
  for (const Fingerprint::t& data : {none, hello, other, zeros, pseudoA, pseudoLonger, pseudoB})
    for (const Fingerprint::t& ress : {none, hello, zeros, pseudoA, pseudoB})
      values.push_back(fullfingerprint{data, ress});
  // Seven data values with five fork values give 35 fingerprints, and the loops below compare all
  // 1225 ordered pairs.
  std::vector<PackedFingerprint> packed(values.begin(), values.end());
  // Made again, apart from the first ones: equal values must compare equal
  // however they were made.
  std::vector<PackedFingerprint> again(values.begin(), values.end());
  for (std::size_t i = 0; i < values.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packed[i].value(), values[i]);
    for (std::size_t j = 0; j < values.size(); j++) {
      // Equality of the decoded values is first checked against the originals, then used to judge
      // the packed comparison. The last check compares a packed value with a plain one, which is a
      // separate operator.
      bool equal = packed[i].value() == again[j].value();
      EXPECT_EQ(equal, values[i] == values[j]) << j;
      EXPECT_EQ(packed[i] == again[j], equal) << j;
      EXPECT_EQ(packed[i] == values[j], equal) << j;
    }
  }
  // A rare value's number, freed when its last holder goes, is taken by
  // another value: what is equal stays equal and what differs differs.
  Fingerprint::t gone = Fingerprint::pseudo(Path::fromString("gone"), 1);
  Fingerprint::t fresh = Fingerprint::pseudo(Path::fromString("fresh"), 2);
  { PackedFingerprint dropped(fullfingerprint{gone, none}); }
  // Made after the only holder of gone has ended, so it may take over that number. The last line
  // packs gone again while next is alive, and the two must not be taken for equal.
  PackedFingerprint next(fullfingerprint{fresh, none});
  PackedFingerprint nextAgain(fullfingerprint{fresh, none});
  EXPECT_TRUE(next == nextAgain);
  EXPECT_EQ(next.value().data, fresh);
  EXPECT_FALSE(next == PackedFingerprint(fullfingerprint{gone, none}));
}

// What every entry read starts as: the empty fingerprint and the default
// properties, which copy, move and compare as those made from the values.
TEST(UpdatePacked, TheDefaultsAreTheEmptyValues) {
  PackedFingerprint f;
  EXPECT_EQ(f.value(), Os::fullfingerprint{});
  EXPECT_TRUE(f == PackedFingerprint(Os::fullfingerprint{}));
  EXPECT_FALSE(f == PackedFingerprint(Os::fullfingerprint{
                        Fingerprint::ofDigest(std::string(16, '\0')), Fingerprint::dummy()}));
  PackedFingerprint copied = f;
  PackedFingerprint moved = std::move(copied);
  EXPECT_TRUE(moved == f);
  EXPECT_EQ(moved.value(), Os::fullfingerprint{});
  // Assigns a real digest over an empty value, so the change from one kept form to another is
  // covered too. The source f must stay empty.
  moved = PackedFingerprint(Os::fullfingerprint{Fingerprint::ofDigest(Digest::string("x")),
                                                Fingerprint::dummy()});
  EXPECT_FALSE(moved == f);
  PackedProps p;
  EXPECT_EQ(p.value(), Props::t{});
  EXPECT_TRUE(p == PackedProps(Props::t{}));
  EXPECT_FALSE(p == PackedProps(fileProps()));
  EXPECT_EQ(PackedProps(fileProps()).value(), fileProps());
  ArchiveFile read;
  EXPECT_EQ(read.props.value(), Props::t{});
  EXPECT_EQ(read.fingerprint.value(), Os::fullfingerprint{});
}

// ---- The children map and the stores ----

TEST(UpdateNameMap, KeysKeepTheirFormAndOrder) {
  PrefsScope prefs(caseModeLines(3));
  NameMap m;
  m.add(n("b"), archive(NoArchive{}));
  m.add(n("A"), archive(ArchiveSymlink{"1"}));
  // The size stays 2, and looking up "A" now finds an entry spelled "a". Code that adds a name in
  // another case therefore changes the spelling that is later stored.
  m.add(n("a"), archive(ArchiveSymlink{"2"}));  // the same name here: replaces, form and value
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.findi(n("A"))->name.str(), "a");
  EXPECT_EQ(m.find(n("A")).a, archive(ArchiveSymlink{"2"}));
  EXPECT_EQ(m.begin()->name.str(), "a");
  m.remove(n("B"));
  EXPECT_FALSE(m.mem(n("b")));
  EXPECT_THROW(m.find(n("b")), Failure::NotFound);
}

TEST(UpdateStores, TablesAreKeyedByGlobalName) {
  // A name never stored throws for an archive and for its properties, but gives an empty optional
  // for the file information. It also differs from a name stored with NoArchive, which is found.
  EXPECT_THROW(getArchive("//nowhere//x"), Failure::NotFound);
  EXPECT_THROW(getArchiveProps("//nowhere//x"), Failure::NotFound);
  EXPECT_EQ(getArchiveFileInfo("//nowhere//x"), std::nullopt);
  setArchiveLocal("//h//one", ArchiveSymlink{"x"});
  setArchiveLocal("//h//two", NoArchive{});
  EXPECT_EQ(getArchive("//h//one"), archive(ArchiveSymlink{"x"}));
  EXPECT_EQ(archive2string(getArchive("//h//two")), "NoArchive");
  EXPECT_EQ(archive2string(dirOf({})), "ArchiveDir");
  EXPECT_EQ(archive2string(fileEntry()), "ArchiveFile");
  Fileinfo::t info;
  info.inode = 3;
  setArchiveFileInfo("//h//one", info);
  EXPECT_EQ(getArchiveFileInfo("//h//one")->inode, 3);
}

TEST(UpdateDump, ChildrenAreIndentedBelowTheirDirectory) {
  archive a = dirOf({{"d", dirOf({{"l", ArchiveSymlink{"t"}}})}});
  // The text for the properties is taken from the same function that the dump uses, so this test
  // fixes only the layout: a child's name is indented one step more than its directory, and its
  // content one step more again.
  std::string dirText = Props::syncedPartsToString(dirProps());
  EXPECT_EQ(showArchive(a), "Directory, " + dirText + "\n d -> \n  Directory, " + dirText +
                                "\n   l -> \n    Symbolic link: t\n");
  EXPECT_EQ(showArchive(NoArchive{}), "No archive\n");
  EXPECT_EQ(showArchive(fileEntry()),
            "File, " + Props::syncedPartsToString(fileProps()) + "   " +
                Os::fullfingerprint_to_string(std::get<ArchiveFile>(fileEntry()).fingerprint) +
                "\n");
}

TEST_F(UpdateTest, TheDumpFileInTheHomeDirectory) {
  PV_POSIX_ONLY("the home directory is HOME on POSIX, USERPROFILE on Windows");
  std::string home = System::getenv("HOME");
  // Sends the dump into the temporary directory, where read and abs can find it. The old value is
  // put back right after the call, before the checks, so that later tests do not see the changed
  // one.
  System::putenv("HOME", dir_);
  Prefs::set(Os::clientHostName(), std::string("alpha"));
  // With "alpha" as the client host this root's global name is kGlobal, the key under which the
  // archive is stored next. With another host or path the dump would look up a different entry.
  Fspath::t r = Fspath::localString2fspath("/home/u/r");
  archive a = dirOf({{"a", fileEntry()}});
  setArchiveLocal(kGlobal, a);
  dumpArchiveLocal(r);
  System::putenv("HOME", home);
  std::string text = read("parivo.dump");
  EXPECT_TRUE(Util::startswith(text, "Contents of archive for " + kGlobal + "\nWritten at "));
  // The time of writing varies from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(Util::endswith(text, "\n\n" + showArchive(a)));
  EXPECT_EQ(std::filesystem::status(abs("parivo.dump")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
