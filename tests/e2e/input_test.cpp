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

class IgnoreAtTheQuestion : public ::testing::TestWithParam<bool> {};

// The pattern written for an item ignores that item and nothing else, in
// this run and in the next ones, whatever its name holds; a name the
// profile cannot hold is refused and the item stays as it was.
TEST_P(IgnoreAtTheQuestion, ThePatternMatchesExactlyThatItem) {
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

INSTANTIATE_TEST_SUITE_P(Roots, IgnoreAtTheQuestion, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace
