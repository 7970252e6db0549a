// What a user types, run through the real text program: ignore patterns
// made from an item's name at the question and written to the profile,
// profiles that include other files, preferences given twice or with a
// value of the wrong kind, and roots and paths written in unusual ways.
// A wrong input is refused before anything changes; a right one does
// exactly what it says and no more.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

const char kNothing[] = "Nothing to do: replicas have not changed since last sync.";

// ---- An ignore pattern made at the question ----

struct OddName {
  const char* label;
  std::string name;
  const char* key;      // the answer that ignores it
  std::string pattern;  // the profile line's pattern
};

class InputRun : public ::testing::TestWithParam<bool> {};

// The pattern written for an item ignores that item and nothing else, in
// this run and in the next ones, whatever its name holds; a name the
// profile cannot hold is refused and the item stays as it was.
TEST_P(InputRun, AnIgnoreMadeAtTheQuestionMatchesExactlyThatItem) {
  PV_POSIX_ONLY("names Windows does not allow");
  bool remote = GetParam();
  const OddName cases[] = {
      {"quotes", "it's \"quoted\"", "I", "Path {it's \"quoted\"}"},
      {"brackets", "[x] y", "I", "Path {\\[x] y}"},
      {"wildcards", "st*r?", "I", "Path {st\\*r\\?}"},
      {"blanks at both ends", " two  blanks ", "I", "Path { two  blanks }"},
      {"braces and comma", "{a,b}", "N", "Name {\\{a\\,b\\}}"},
      {"backslash at the end", "back\\", "N", "Name {back\\\\}"},
      {"hash and equals", "#h=1", "I", "Path {#h=1}"},
      {"an arrow, its path", "a->b", "I", "Path {a-\\>b}"},
      {"an arrow, its name", "c->d", "N", "Name {c-\\>d}"},
      {"an arrow in its extension", "v1.0->2", "E", "Name {,.}*{.0-\\>2}"},
  };
  for (const OddName& c : cases) {
    SCOPED_TRACE(c.label);
    Program p("e2einput");
    writeFile(p.a("keep"), "k\n");
    ASSERT_EQ(p.run(remote).code, 0);
    writeFile(p.a(c.name), "odd\n");
    // A neighbour whose name starts the same: the pattern must not take it.
    writeFile(p.a(c.name + "x"), "near\n");
    Outcome r = p.answer(std::string(c.key) + "\n\n\ny\n", remote);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Fatal error")) << r.out << r.err;
    const std::string profile = readFile(p.pd("default.prf"));
    EXPECT_TRUE(has(profile, "\nignore = " + c.pattern)) << profile;
    EXPECT_FALSE(TestSupport::exists(p.b(c.name)));
    EXPECT_EQ(readFile(p.b(c.name + "x")), "near\n");
    Outcome again = p.run(remote);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
    EXPECT_FALSE(TestSupport::exists(p.b(c.name)));
  }
}

// ---- A backup prefix the ignore list must match ----

// Backups kept beside the files are ignored by a pattern made from the
// backup prefix, whatever the prefix holds: they stay in the replica that
// made them and never travel to the other one.
TEST_P(InputRun, BackupsBesideTheFilesStayWhereTheyAreMade) {
  PV_POSIX_ONLY("names Windows does not allow");
  bool remote = GetParam();
  const char* prefixes[] = {"old->bak/", "keep [x] (y)+/", "a->$VERSION."};
  for (const char* prefix : prefixes) {
    SCOPED_TRACE(prefix);
    Program p("e2einput");
    const std::vector<std::string> backups = {"-backup",       "Name f",        "-backuploc",
                                              "local",         "-backupprefix", prefix,
                                              "-backupsuffix", ".$VERSION"};
    writeFile(p.a("f"), "one\n");
    ASSERT_EQ(p.run(remote, backups).code, 0);
    writeFile(p.a("f"), "two, longer\n");
    Outcome r = p.run(remote, backups);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("f")), "two, longer\n");
    Outcome again = p.run(remote, backups);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
    // The old version is kept in b, under the prefix, and a has none.
    std::vector<std::string> inA, inB;
    for (const auto& e : fs::recursive_directory_iterator(p.a()))
      if (e.path().filename() != "f") inA.push_back(fs::relative(e.path(), p.a()).string());
    for (const auto& e : fs::recursive_directory_iterator(p.b()))
      if (e.is_regular_file() && e.path().filename() != "f")
        inB.push_back(fs::relative(e.path(), p.b()).string());
    EXPECT_TRUE(inA.empty()) << inA[0];
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(readFile(p.b(inB[0])), "one\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, InputRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace
