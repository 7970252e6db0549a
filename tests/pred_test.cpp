/*
 * Checks predicates built from lists of textual clauses: which paths they match, which clauses are
 * refused and with what message, and which strings they associate with a path. Most cases register
 * a fresh predicate, put clauses in it either directly or through preference parsing, and then
 * query it. Compilation happens at a query, so a directly interned bad clause fails only there,
 * and a query's answer depends on the case mode in force at that moment. Cases that need a
 * particular mode therefore keep a preference scope alive around their queries.
 */
#include "pred.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case.h"
#include "model_support.h"
#include "pbase/rx.h"
#include "test_support.h"

namespace {

using ModelSupport::PrefsScope;
using TestSupport::expectFailure;

// Every predicate needs a preference name of its own.
Pred::t fresh(bool advanced = false) {
  // The counter is shared by all tests in the process, so a name is not reused even when one test
  // creates many predicates.
  static int n = 0;
  return Pred::create({.name = TestSupport::labelled("predtest", ++n), .advanced = advanced});
}

// Puts the list in place directly, without going through preference parsing. A malformed clause is
// therefore accepted here and raises its error at the first query, which the refusal test relies
// on.
Pred::t with(const std::vector<std::string>& clauses) {
  Pred::t p = fresh();
  Pred::intern(p, clauses);
  return p;
}

// Ending of the message for a clause that does not start with a known keyword; the refusal cases
// append it after the quoted clause.
const std::string kKeywords =
    "\nA pattern must be introduced by one of the following keywords:\n"
    "    Name, Path, BelowPath or Regex.";

TEST(Pred, EmptyMatchesNothingAndNeverCompiles) {
  Pred::t p = fresh();
  EXPECT_FALSE(Pred::test(p, ""));
  EXPECT_FALSE(Pred::test(p, "a"));
  // The two queries above must leave the count at zero: an empty list is answered without building
  // anything.
  EXPECT_EQ(Pred::compilations(p), 0);
  EXPECT_TRUE(Pred::extern_associated_strings(p).empty());
}

TEST(Pred, Matching) {
  struct M {
    const char* clause;
    const char* path;
    bool match;
  };
  // The rows pin down the edges of each keyword. Name looks at the last component, so "Name *.o"
  // takes "x/y/a.o" but not "a.o/b". Wildcards match neither a leading dot nor a slash, hence
  // "Name *" fails on "d/.hidden" and "Path a?c" on "a/c". BelowPath takes the directory itself as
  // well as its contents, but "ab" is not below "a". Blanks around the pattern are dropped.
  const M cases[] = {
      {"Name *.o", "a.o", true},           {"Name *.o", "x/y/a.o", true},
      {"Name *.o", "a.o/b", false},        {"Name *", ".hidden", false},
      {"Name *", "d/.hidden", false},      {"Name .*", ".hidden", true},
      {"Name .*", "d/.hidden", true},      {"Path a/*", "a/b", true},
      {"Path a/*", "a/b/c", false},        {"Path a/*", "a", false},
      {"BelowPath a", "a", true},          {"BelowPath a", "a/b", true},
      {"BelowPath a", "a/b/c", true},      {"BelowPath a", "ab", false},
      {"Regex .*[.]tmp", "x/y.tmp", true}, {"Regex .*[.]tmp", "x/ytmp", false},
      {"Name  foo  ", "foo", true},        {"Name {a,b}.c", "d/b.c", true},
      {"Name {a,b}.c", "d/c.c", false},    {"Regex /etc", "/etc", true},
      {"Regex /etc", "etc", false},        {"Path a?c", "a/c", false},
  };
  for (const M& m : cases)
    EXPECT_EQ(Pred::test(with({m.clause}), m.path), m.match) << m.clause << " " << m.path;
}

// Clauses that are plain texts are looked up instead of compiled; they must
// match exactly what their expressions match (built here as a clause's
// meaning says, and run by the automaton), in a case-sensitive mode and in
// the one that folds Latin-1 letters. Each path is tested against each
// clause alone and against the whole table at once.
TEST(Pred, PlainTextsMatchAsTheirExpressionsDo) {
  // The same list supplies both clauses and paths. The bytes C9 and E9 are the two cases of one
  // Latin-1 letter and must fold together in mode 1. D7 and F7 also differ by 0x20 but are the
  // multiplication and division signs, so folding by that offset alone would wrongly join them.
  const std::vector<std::string> texts = {
      "a",          "ab",        "a/b",         "d/a",   "",          "A",   "\xC9t\xC9",
      "\xE9t\xE9", "\xD7",     "\xF7",       "a/",    "a//b",      ".a",  "x/.a",
      "a.b",        "a/b/c",     "d/a/b",       "/a",    "ab/c",      "\xC9", "B/A",
      "b/a/c",      "core",      "x/core",      "core/x", "notes/core", "A/B"};
  struct Kind {
    std::string keyword;
    // A plain function pointer suffices because the lambdas below capture nothing.
    Rx::t (*meaning)(const std::string&);
  };
  const Kind kinds[] = {
      {"Name ",
       [](const std::string& g) { return Rx::seq({Rx::rx("(.*/)?"), Rx::globx_(true, g)}); }},
      {"Path ", [](const std::string& g) { return Rx::globx_(true, g); }},
      {"BelowPath ",
       [](const std::string& g) { return Rx::seq({Rx::globx_(true, g), Rx::rx("(/.*)?")}); }},
      {"Regex ", [](const std::string& g) { return Rx::rx(g); }},
  };
  for (int mode : {0, 1}) {
    // Must outlive the queries in this iteration, since they compile under the mode set here.
    PrefsScope scope(ModelSupport::caseModeLines(mode));
    std::vector<std::string> allClauses;
    std::vector<Rx::t> allMeanings;
    for (const Kind& k : kinds) {
      for (const std::string& text : texts) {
        if ((k.keyword == "Path " || k.keyword == "BelowPath ") && !text.empty() &&
            text[0] == '/')
          continue;  // refused
        // Regex clauses are exempt from both skips, so "Regex a/" and "Regex /a" are still
        // compared while "Path a/" and "Path /a" are left out. Without the skips a single refused
        // clause would make every query on the combined list throw.
        if (k.keyword != "Regex " && !text.empty() && text.back() == '/')
          continue;  // refused too: no path ends with a slash
        Rx::t m = k.meaning(text);
        if (mode == 1) m = Rx::case_insensitive(m);
        Pred::t p = with({k.keyword + text});
        for (const std::string& path : texts) {
          EXPECT_EQ(Pred::test(p, path), Rx::match_string(m, path))
              << mode << " [" << k.keyword << text << "] [" << path << "]";
        }
        allClauses.push_back(k.keyword + text);
        allMeanings.push_back(m);
      }
    }
    Pred::t all = with(allClauses);
    // A list matches when at least one clause does, so the alternation of the separate meanings is
    // the expected result for the combined list.
    Rx::t allMeaning = Rx::alt(allMeanings);
    for (const std::string& path : texts)
      EXPECT_EQ(Pred::test(all, path), Rx::match_string(allMeaning, path)) << mode << " " << path;
  }
}

TEST(Pred, RefusedClauses) {
  struct R {
    std::string clause, text;
  };
  // The quoted text is the pattern part as written: blanks stay, as in "BelowPath  /etc ", but
  // "Path build/ -> x" is quoted only up to the arrow. The last row shows that a backslash before
  // the final slash does not hide it from the check.
  const R cases[] = {
      {" Name foo", "bad pattern:  Name foo" + kKeywords},
      {"name foo", "bad pattern: name foo" + kKeywords},
      {"", "bad pattern: " + kKeywords},
      {"Namefoo", "bad pattern: Namefoo" + kKeywords},
      {"Name a -> b -> c",
       "Malformed pattern: \"Name a -> b -> c\"\nOnly one instance of -> allowed."},
      {"Path /etc",
       "Malformed pattern: \"Path /etc\"\n'Path' patterns may not begin with a slash; only "
       "relative paths are allowed."},
      {"BelowPath  /etc ",
       "Malformed pattern: \"BelowPath  /etc \"\n'BelowPath' patterns may not begin with a "
       "slash; only relative paths are allowed."},
      {"Regex a(", "Malformed pattern \"Regex a(\"."},
      {"Name [[:alpha:]]", "Malformed pattern \"Name [[:alpha:]]\"."},
      {"Path build/ -> x",
       "Malformed pattern: \"Path build/ \"\n'Path' patterns may not end with a slash; a "
       "directory is named without one."},
      {"Name *.d\\/",
       "Malformed pattern: \"Name *.d\\/\"\n'Name' patterns may not end with a slash; a "
       "directory is named without one."},
  };
  for (const R& r : cases) {
    SCOPED_TRACE(r.clause);
    // The valid clause comes first and matches the queried path, which proves that the whole list
    // is compiled before an answer is given.
    Pred::t p = with({"Name ok", r.clause});
    expectFailure<Prefs::IllegalValue>([&] { Pred::test(p, "ok"); }, r.text);
    // Still refused at the next use: nothing half-compiled was kept.
    expectFailure<Prefs::IllegalValue>([&] { Pred::assoc_all(p, "ok"); }, r.text);
  }
}

// Each occurrence of the preference adds one clause in front; a malformed
// one is refused when it is given.
TEST(Pred, ThePreferenceParsesEachClause) {
  PrefsScope scope;
  Pred::t p = fresh();
  const std::string name = Prefs::name(Pred::pref(p)).front();
  Prefs::parseArgv("usage", {"prog", "-" + name, "Name a", "-" + name, "Path b/c -> x"});
  // The later argument stands first, and the arrow part is kept in the stored text.
  EXPECT_EQ(Pred::extern_(p), (std::vector<std::string>{"Path b/c -> x", "Name a"}));
  EXPECT_TRUE(Pred::test(p, "d/a"));
  EXPECT_TRUE(Pred::test(p, "b/c"));
  // Caught by hand because only a fragment of the message is compared, not the whole text.
  try {
    Prefs::loadStrings({name + " = Path /x"});
    ADD_FAILURE() << "accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_NE(e.message().find("'Path' patterns may not begin with a slash"), std::string::npos)
        << e.message();
  }
  // The refused clause must leave the list as it was, with the two from the command line.
  EXPECT_EQ(Pred::extern_(p).size(), 2u);
  EXPECT_EQ(Prefs::documentation(name).doc, "add a pattern to the " + name + " list");
  EXPECT_TRUE(Prefs::documentation(name).basic);
  Pred::t adv = fresh(true);
  const std::string advName = Prefs::name(Pred::pref(adv)).front();
  EXPECT_EQ(Prefs::documentation(advName).doc, "add a pattern to the " + advName + " list");
  EXPECT_FALSE(Prefs::documentation(advName).basic);
}

TEST(Pred, AssociatedStrings) {
  // Covers the three forms: a string after the arrow, no arrow at all, and an arrow with nothing
  // after it, which associates the empty string. Blanks around "merge it" are trimmed.
  Pred::t p = with({"Name *.txt -> diff", "Name *.c", "Name *.txt ->", "Path a/* ->  merge it  "});
  EXPECT_TRUE(Pred::test(p, "a.txt"));
  // Both "*.txt" clauses match, and the one nearer the front supplies the answer.
  EXPECT_EQ(Pred::assoc(p, "a.txt"), "diff");
  EXPECT_EQ(Pred::assoc_all(p, "a.txt"), (std::vector<std::string>{"diff", ""}));
  EXPECT_EQ(Pred::assoc_all(p, "a/b.txt"), (std::vector<std::string>{"diff", "", "merge it"}));
  EXPECT_TRUE(Pred::test(p, "x.c"));
  // A match alone is not enough: "Name *.c" has no arrow, so there is no string to return although
  // the test above succeeds.
  EXPECT_THROW(Pred::assoc(p, "x.c"), Failure::NotFound);
  EXPECT_EQ(Pred::extern_associated_strings(p), (std::vector<std::string>{"diff", "", "merge it"}));
}

TEST(Pred, TheLastGivenOfTwoMatchingClausesWins) {
  PrefsScope scope;
  Pred::t p = fresh();
  const std::string name = Prefs::name(Pred::pref(p)).front();
  Prefs::parseArgv("usage",
                   {"prog", "-" + name, "Name *.txt -> first", "-" + name, "Name a.* -> second"});
  // Both clauses match "a.txt"; the second was put in front of the first, and the lookup takes the
  // frontmost.
  EXPECT_EQ(Pred::assoc(p, "a.txt"), "second");
}

TEST(Pred, DefaultPatternsComeFirst) {
  Pred::t p = with({"Name u -> user"});
  Pred::addDefaultPatterns(p, {"Name d -> dflt"});
  Pred::addDefaultPatterns(p, {"Name e -> newer"});
  EXPECT_TRUE(Pred::test(p, "x/d"));
  // Each call puts its defaults ahead of the earlier ones, and all of them precede the interned
  // clause.
  EXPECT_EQ(Pred::extern_associated_strings(p),
            (std::vector<std::string>{"newer", "dflt", "user"}));
}

TEST(Pred, CaseModes) {
  {
    PrefsScope scope(ModelSupport::caseModeLines(0));
    EXPECT_FALSE(Pred::test(with({"Name *.TXT"}), "a.txt"));
  }
  // Both modes ignore case in the pattern as well as in the path.
  for (int mode : {1, 3}) {
    PrefsScope scope(ModelSupport::caseModeLines(mode));
    Pred::t p = with({"Name *.TXT -> t"});
    EXPECT_TRUE(Pred::test(p, "a.txt")) << mode;
    EXPECT_TRUE(Pred::test(p, "A.Txt")) << mode;
    EXPECT_EQ(Pred::assoc(p, "a.txt"), "t") << mode;
  }
  {
    // Latin-1 letters in mode 1; composed against decomposed in mode 3.
    PrefsScope scope(ModelSupport::caseModeLines(1));
    EXPECT_TRUE(Pred::test(with({"Name \xC9t\xC9"}), "\xE9t\xE9"));
  }
  {
    PrefsScope scope(ModelSupport::caseModeLines(3));
    // The clause has composed accented letters, the first a capital, while the path spells them as
    // a plain e followed by a combining accent. Matching needs both case folding and
    // normalization.
    EXPECT_TRUE(Pred::test(with({"Name \xC3\x89t\xC3\xA9"}), "d/e\xCC\x81te\xCC\x81"));
  }
  {
    // Mode 2 equates composed and decomposed spellings but still tells E from e.
    PrefsScope scope(ModelSupport::caseModeLines(2));
    Pred::t p = with({"Name \xC3\xA9"});
    EXPECT_TRUE(Pred::test(p, "e\xCC\x81"));
    EXPECT_FALSE(Pred::test(p, "E\xCC\x81"));
  }
}

TEST(Pred, RecompiledWhenTheModeOrAListChanges) {
  PrefsScope scope;
  Pred::t p = with({"Name *.TXT"});
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  EXPECT_FALSE(Pred::test(p, "b.txt"));
  // Two queries share one compilation while neither the mode nor the lists change.
  EXPECT_EQ(Pred::compilations(p), 1);
  Prefs::loadStrings(ModelSupport::caseModeLines(1));
  EXPECT_TRUE(Pred::test(p, "a.txt"));
  EXPECT_EQ(Pred::compilations(p), 2);
  Prefs::resetToDefaults();
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  // Going back to the initial mode compiles again; the form built for the first query is not
  // brought back.
  EXPECT_EQ(Pred::compilations(p), 3);
  // The same contents in a new list still count as a change.
  Pred::intern(p, {"Name *.TXT"});
  EXPECT_FALSE(Pred::test(p, "a.txt"));
  EXPECT_EQ(Pred::compilations(p), 4);
  // Changing the defaults alone also forces a new compilation, and the added lower-case pattern
  // now matches in the case-sensitive mode.
  Pred::addDefaultPatterns(p, {"Name *.txt"});
  EXPECT_TRUE(Pred::test(p, "a.txt"));
  EXPECT_EQ(Pred::compilations(p), 5);
}

}  // namespace
