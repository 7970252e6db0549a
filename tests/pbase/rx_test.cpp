/*
 * Tests the pattern engine by compiling patterns and matching whole texts against them. Tables of
 * rows cover the accepted syntax and the refusals, by exception type; further tests build patterns
 * from combinators and byte sets. The rest watch cost: they read state counts and engine counters
 * to show that automata grow only as texts need and that exceeding a limit raises an error without
 * spoiling later matches. Limits belong to the whole engine, so the tests that change them share a
 * fixture that puts the old ones back.
 */
#include "pbase/rx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pbase/pprintf.h"
#include "pbase/util.h"

namespace {

// A value selects both the parser and, for the glob forms, whether the leading-dot rule applies,
// so a table row needs just one field for the two choices.
enum class Syn { Rx, Glob, GlobAny, Globx, GlobxAny };

Rx::t compile(Syn k, const std::string& p) {
  switch (k) {
    case Syn::Rx:
      return Rx::rx(p);
    case Syn::Glob:
      return Rx::glob_(true, p);
    case Syn::GlobAny:
      return Rx::glob_(false, p);
    case Syn::Globx:
      return Rx::globx_(true, p);
    case Syn::GlobxAny:
      return Rx::globx_(false, p);
  }
  // Reached only by a value without a case above. The empty pattern matches no text, so a row that
  // expects a match would fail, and a row that expects a refusal would see none.
  return Rx::empty();
}

const char* synName(Syn k) {
  switch (k) {
    case Syn::Rx:
      return "rx";
    case Syn::Glob:
      return "glob";
    case Syn::GlobAny:
      return "glob(no leading-dot rule)";
    case Syn::Globx:
      return "globx";
    case Syn::GlobxAny:
      return "globx(no leading-dot rule)";
  }
  return "?";
}

// The answer is about the whole subject, not a part of it: "a*" on "ab" is false because the b is
// left over. The subject is a std::string so that it can hold a zero byte, which must be built by
// length since a literal would stop there.
struct MatchCase {
  Syn syn;
  std::string pattern;
  std::string subject;
  bool expected;
};

std::string nl(const char* a, const char* b) {
  return std::string(a) + "\n" + b;
}

// Anchors look at the neighbouring bytes and consume nothing. In "(a|$){2}b" on "ab", the first
// round takes a, then $ fails because b follows, so the second round cannot succeed. In "(^|a){2}"
// on "a", the first round is the empty match at the start and the second takes the a.
TEST(RxTest, MatchTable) {
  // The leading-dot rule depends on the position in the subject, not on the glob alone: "*[.a]"
  // takes "x." because that dot comes after x, but refuses "." because the dot starts the path.
  // With braces the rule holds for the expanded globs, so "*{.c,.h}" refuses ".c" just as "*.c"
  // would.
  const std::vector<MatchCase> cases = {
      // Regular expressions: repetition and alternatives.
      {Syn::Rx, "a*", "", true},
      {Syn::Rx, "a*", "aaa", true},
      {Syn::Rx, "a*", "ab", false},
      {Syn::Rx, "a+", "", false},
      {Syn::Rx, "a?b", "b", true},
      {Syn::Rx, "a?b", "aab", false},
      {Syn::Rx, "a{2}", "aa", true},
      {Syn::Rx, "a{2}", "a", false},
      {Syn::Rx, "a{2}", "aaa", false},
      {Syn::Rx, "a{2,}", "aaaa", true},
      {Syn::Rx, "a{2,}", "a", false},
      {Syn::Rx, "a{2,3}", "aaa", true},
      {Syn::Rx, "a{2,3}", "aaaa", false},
      {Syn::Rx, "a{0}", "", true},
      {Syn::Rx, "a{0}b", "ab", false},
      {Syn::Rx, "(ab){2,3}", "ababab", true},
      {Syn::Rx, "(ab){2,3}", "aba", false},
      {Syn::Rx, "(a|)*", "aaa", true},
      {Syn::Rx, "(a*)*b", "aab", true},
      {Syn::Rx, "a|b|", "", true},
      {Syn::Rx, "a|b|", "b", true},
      {Syn::Rx, "a|b|", "ab", false},
      {Syn::Rx, "", "", true},
      {Syn::Rx, "", "a", false},
      {Syn::Rx, "()", "", true},
      {Syn::Rx, "x(a|bc|)y", "xbcy", true},
      {Syn::Rx, "x(a|bc|)y", "xy", true},
      {Syn::Rx, "x(a|bc|)y", "xby", false},
      // Any byte, newline and high bytes included.
      {Syn::Rx, ".", "\n", true},
      {Syn::Rx, ".", "\xff", true},
      {Syn::Rx, ".", std::string(1, '\0'), true},
      {Syn::Rx, "..", "\xc3\xa9", true},  // a two-byte character is two bytes
      {Syn::Rx, ".", "\xc3\xa9", false},
      // Escapes.
      {Syn::Rx, "\\.", ".", true},
      {Syn::Rx, "\\.", "a", false},
      {Syn::Rx, "\\*\\+\\?\\(\\)\\[\\{\\|\\^\\$\\\\", "*+?()[{|^$\\", true},
      {Syn::Rx, "]", "]", true},
      {Syn::Rx, "}", "}", true},
      // Brackets.
      {Syn::Rx, "[]a]", "]", true},
      {Syn::Rx, "[]a]", "a", true},
      {Syn::Rx, "[]a]", "b", false},
      {Syn::Rx, "[^]a]", "]", false},
      {Syn::Rx, "[^]a]", "b", true},
      {Syn::Rx, "[^a]", "\n", true},
      {Syn::Rx, "[a-]", "a", true},
      {Syn::Rx, "[a-]", "-", true},
      {Syn::Rx, "[a-]", "b", false},
      {Syn::Rx, "[z-a]", "m", true},
      {Syn::Rx, "[z-a]", "A", false},
      {Syn::Rx, "[a-cx-z]", "y", true},
      {Syn::Rx, "[a-cx-z]", "d", false},
      {Syn::Rx, "[\\]", "\\", true},  // no escapes inside brackets
      {Syn::Rx, "[\\n]", "n", true},
      {Syn::Rx, "[\\n]", "\\", true},
      {Syn::Rx, "[[.a.]b]", "a", true},
      {Syn::Rx, "[[.a.]b]", "b", true},
      {Syn::Rx, "[[.-.]a]", "-", true},
      {Syn::Rx, "[[.].]]", "]", true},
      {Syn::Rx, "[a[]", "[", true},
      {Syn::Rx, "[.]", ".", true},
      {Syn::Rx, "[.]", "a", false},
      {Syn::Rx, "[\x80-\xff]", "\xe9", true},
      {Syn::Rx, "[\x80-\xff]", "e", false},
      // Anchors and newline.
      {Syn::Rx, "^abc$", "abc", true},
      {Syn::Rx, "a^b", "ab", false},
      {Syn::Rx, "a$b", "ab", false},
      {Syn::Rx, "a$\n^b", nl("a", "b"), true},
      {Syn::Rx, "a\n^b", nl("a", "b"), true},
      {Syn::Rx, "a$.b", nl("a", "b"), true},
      {Syn::Rx, "a$.b", "axb", false},
      {Syn::Rx, "a.^b", nl("a", "b"), true},
      {Syn::Rx, "a.^b", "axb", false},
      {Syn::Rx, ".*^b", nl("xx", "b"), true},
      {Syn::Rx, ".*^b", "xxb", false},
      {Syn::Rx, "a$", "a", true},
      {Syn::Rx, "a$", "a\n", false},
      {Syn::Rx, "a$\n", "a\n", true},
      {Syn::Rx, "^*a", "a", true},
      {Syn::Rx, "(^a|b)*", "aba", false},
      {Syn::Rx, "(^a|b)*", "ab", true},
      {Syn::Rx, "(\n^a|b)*", "b\nab\na", true},
      {Syn::Rx, "$", "", true},
      {Syn::Rx, "^", "", true},
      {Syn::Rx, "^$", "", true},
      // Counted repetitions whose body is empty only in some places: the
      // empty iterations come first, where the anchor holds.
      {Syn::Rx, "(^|a){2}", "a", true},
      {Syn::Rx, "(^|a$){2,3}", "a", true},
      {Syn::Rx, "(a|^){3}\n", "aa\n", true},
      {Syn::Rx, "b(\n^|$){2,3}a", nl("b", "a"), true},
      {Syn::Rx, "(\n|$|a){3}a", nl("", "a"), true},
      {Syn::Rx, "(^|a){2}", "aa", true},
      {Syn::Rx, "(^|a){2}", "aaa", false},
      {Syn::Rx, "(^a|b){2}", "ba", false},
      {Syn::Rx, "(a|$){2}b", "ab", false},
      // Globs with the leading-dot rule.
      {Syn::Glob, "*", "abc", true},
      {Syn::Glob, "*", "", true},
      {Syn::Glob, "*", ".abc", false},
      {Syn::Glob, "*", "a/b", false},
      {Syn::Glob, ".*", ".abc", true},
      {Syn::Glob, ".*", ".", true},
      {Syn::Glob, "*.txt", "a.txt", true},
      {Syn::Glob, "*.txt", "a.b.txt", true},
      {Syn::Glob, "*.txt", ".txt", false},
      {Syn::Glob, "*.txt", "..txt", false},
      {Syn::Glob, "*c", "abc", true},
      {Syn::Glob, "*c", "c", true},
      {Syn::Glob, "*c", ".c", false},
      {Syn::Glob, "**c", "abc", true},
      {Syn::Glob, "a*c", "a.c", true},
      {Syn::Glob, "a*", "a.b", true},
      {Syn::Glob, "a/*", "a/b", true},
      {Syn::Glob, "a/*", "a/.b", false},
      {Syn::Glob, "a/*", "a/b/c", false},
      {Syn::Glob, "a/*", "a/", true},
      {Syn::Glob, "*/b", "a/b", true},
      {Syn::Glob, "*/b", ".a/b", false},
      {Syn::Glob, "*/*", "a/b", true},
      {Syn::Glob, "?b", "ab", true},
      {Syn::Glob, "?b", ".b", false},
      {Syn::Glob, "?b", "/b", false},
      {Syn::Glob, "a?", "a.", true},
      {Syn::Glob, "*?", ".a", false},
      {Syn::Glob, "*?", "ab", true},
      {Syn::Glob, "*?", "", false},
      {Syn::Glob, "[.a]x", "ax", true},
      {Syn::Glob, "[.a]x", ".x", false},
      {Syn::Glob, "*[.a]", "x.", true},
      {Syn::Glob, "*[.a]", ".", false},
      {Syn::Glob, "*[.a]", "a", true},
      {Syn::Glob, "*[.a]", ".a", false},
      {Syn::Glob, "*[ab]", "xxb", true},
      {Syn::Glob, "x[.a]", "x.", true},
      {Syn::Glob, "[!a]x", "bx", true},
      {Syn::Glob, "[!a]x", "ax", false},
      {Syn::Glob, "[!a]x", ".x", false},
      {Syn::Glob, "[^a]x", "bx", true},
      {Syn::Glob, "a[!b]", "a/", false},
      {Syn::Glob, "a[/b]c", "a/c", false},
      {Syn::Glob, "a[]]", "a]", true},
      {Syn::Glob, "a[\\]]", "a]", true},
      {Syn::Glob, "a[\\-z]", "a-", true},
      {Syn::Glob, "a[\\-z]", "am", false},
      {Syn::Glob, "a[b-]", "a-", true},
      {Syn::Glob, "\\*", "*", true},
      {Syn::Glob, "\\*", "a", false},
      {Syn::Glob, "*\\.txt", "a.txt", true},
      {Syn::Glob, "*\\.txt", ".txt", false},
      {Syn::Glob, "\\.*", ".a", true},
      {Syn::Glob, "a\\b", "ab", true},
      {Syn::Glob, "", "", true},
      {Syn::Glob, "", "a", false},
      {Syn::Glob, "/*", "/x", true},
      {Syn::Glob, "/*", "/.x", false},
      {Syn::Glob, "a//*", "a//b", true},
      {Syn::Glob, "{a,b}", "{a,b}", true},  // braces are plain bytes to glob_
      {Syn::Glob, "a.", "a.", true},
      {Syn::Glob, "*", "\n", true},
      // Without the leading-dot rule.
      {Syn::GlobAny, "*", ".abc", true},
      {Syn::GlobAny, "*", "a/b", false},
      {Syn::GlobAny, "?b", ".b", true},
      {Syn::GlobAny, "a/*", "a/.b", true},
      {Syn::GlobAny, "*.txt", ".txt", true},
      {Syn::GlobAny, "[.a]x", ".x", true},
      {Syn::GlobAny, "[!a]x", "/x", false},
      // Braces.
      {Syn::Globx, "{a,b}c", "ac", true},
      {Syn::Globx, "{a,b}c", "bc", true},
      {Syn::Globx, "{a,b}c", "c", false},
      {Syn::Globx, "{,x}y", "y", true},
      {Syn::Globx, "{,x}y", "xy", true},
      {Syn::Globx, "\\{a,b}", "{a,b}", true},
      {Syn::Globx, "\\{a,b}", "a", false},
      {Syn::Globx, "a{b,c}d{e,f}", "acdf", true},
      {Syn::Globx, "a{b,c}d{e,f}", "abde", true},
      {Syn::Globx, "a{b,c}d{e,f}", "abdcf", false},
      {Syn::Globx, "{a,{b,c}x}", "cx", true},
      {Syn::Globx, "{a,{b,c}x}", "a", true},
      {Syn::Globx, "{a,{b,c}x}", "ax", false},
      {Syn::Globx, "{}", "", true},
      {Syn::Globx, "a,b}", "a,b}", true},
      {Syn::Globx, "{a\\,b,c}", "a,b", true},
      {Syn::Globx, "{a\\,b,c}", "c", true},
      {Syn::Globx, "{*.c,*.h}", "x.h", true},
      {Syn::Globx, "{*.c,*.h}", ".h", false},
      {Syn::Globx, "{.*,x}", ".h", true},
      {Syn::Globx, "*{.c,.h}", "a.c", true},
      {Syn::Globx, "*{.c,.h}", ".c", false},
      {Syn::GlobxAny, "*{.c,.h}", ".c", true},
      {Syn::Globx, "src/{a,b}/*.o", "src/b/x.o", true},
      {Syn::Globx, "src/{a,b}/*.o", "src/c/x.o", false},
  };
  for (const auto& c : cases) {
    // The rows share the same two checks, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(synName(c.syn)) + " '" + c.pattern + "' on '" + c.subject + "'");
    Rx::t r = compile(c.syn, c.pattern);
    EXPECT_EQ(Rx::match_string(r, c.subject), c.expected);
    // The automaton is reused on the second match.
    EXPECT_EQ(Rx::match_string(r, c.subject), c.expected);
  }
}

// The three ways a pattern can be turned down: malformed text, a bracket construct the engine does
// not offer, and a pattern beyond the engine's limits.
enum class Err { Parse, NotSupported, Fatal };

struct ErrorCase {
  Syn syn;
  std::string pattern;
  Err expected;
};

// Refusal happens while compiling, before any text is seen. Repetition bounds are stricter than
// bracket ranges: "a{3,1}" is an error, whereas "[z-a]" is accepted in the table above. The count
// 2147483648 is one more than a 32-bit signed int can hold, so it must be refused rather than wrap
// around.
TEST(RxTest, Refusals) {
  const std::vector<ErrorCase> cases = {
      {Syn::Rx, "a**", Err::Parse},
      {Syn::Rx, "a*+", Err::Parse},
      {Syn::Rx, "a{2}*", Err::Parse},
      {Syn::Rx, "a*{2}", Err::Parse},
      {Syn::Rx, "*a", Err::Parse},
      {Syn::Rx, "+", Err::Parse},
      {Syn::Rx, "?", Err::Parse},
      {Syn::Rx, "(*a)", Err::Parse},
      {Syn::Rx, "a|*", Err::Parse},
      {Syn::Rx, "a{2", Err::Parse},
      {Syn::Rx, "a{2,", Err::Parse},
      {Syn::Rx, "a{2,3", Err::Parse},
      {Syn::Rx, "a{2,x}", Err::Parse},
      {Syn::Rx, "a{2x}", Err::Parse},
      {Syn::Rx, "a{3,1}", Err::Parse},
      {Syn::Rx, "a{", Err::Parse},
      {Syn::Rx, "a{x}", Err::Parse},
      {Syn::Rx, "{", Err::Parse},
      {Syn::Rx, "a{99999999999}", Err::Parse},
      {Syn::Rx, "a{2147483648}", Err::Parse},
      {Syn::Rx, "a{1,2147483648}", Err::Parse},
      {Syn::Rx, "(a", Err::Parse},
      {Syn::Rx, "((a)", Err::Parse},
      {Syn::Rx, "a)", Err::Parse},
      {Syn::Rx, ")", Err::Parse},
      {Syn::Rx, "\\n", Err::Parse},
      {Syn::Rx, "\\]", Err::Parse},
      {Syn::Rx, "a\\", Err::Parse},
      {Syn::Rx, "[a", Err::Parse},
      {Syn::Rx, "[", Err::Parse},
      {Syn::Rx, "[]", Err::Parse},
      {Syn::Rx, "[^]", Err::Parse},
      {Syn::Rx, "[a-", Err::Parse},
      {Syn::Rx, "[[:alpha:]]", Err::NotSupported},
      {Syn::Rx, "[[=a=]]", Err::NotSupported},
      {Syn::Rx, "[[.a]", Err::NotSupported},
      {Syn::Rx, "[[.ab.]]", Err::NotSupported},
      {Syn::Rx, "[[.a", Err::NotSupported},
      {Syn::Rx, "[[.a.b]", Err::Parse},
      {Syn::Rx, "[[.a.", Err::Parse},
      {Syn::Rx, "[[.", Err::Parse},
      {Syn::Glob, "a\\", Err::Parse},
      {Syn::Glob, "[a", Err::Parse},
      {Syn::Glob, "[!", Err::Parse},
      {Syn::Glob, "[a\\", Err::Parse},
      {Syn::Glob, "[\\]", Err::Parse},
      {Syn::Glob, "[[:digit:]]", Err::NotSupported},
      {Syn::Globx, "a{b", Err::Parse},
      {Syn::Globx, "{a,{b}", Err::Parse},
      {Syn::Globx, "{", Err::Parse},
      {Syn::Globx, "{a\\}", Err::Parse},
      {Syn::Globx, "{a}\\", Err::Parse},
      {Syn::Globx, "{[a}", Err::Parse},
      // Too big or too deep for the engine's limits.
      {Syn::Rx, std::string(300, '(') + "a" + std::string(300, ')'), Err::Fatal},
      {Syn::Rx, std::string(100000, '('), Err::Fatal},
      {Syn::Globx, std::string(300, '{') + "a" + std::string(300, '}'), Err::Fatal},
      {Syn::Globx,
       [] {
         // Twenty groups of two alternatives expand to 2^20 = 1048576 globs from a pattern of only
         // 100 bytes, so the limit has to count the expansion and not the length of the text.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "{a,b}";
         return s;
       }(),
       Err::Fatal},
      {Syn::Globx, "{" + std::string(20000, ',') + "}", Err::Fatal},
  };
  for (const auto& c : cases) {
    // Some patterns here are up to 100000 bytes long, so only the first 40 go into the trace.
    SCOPED_TRACE(std::string(synName(c.syn)) + " '" + c.pattern.substr(0, 40) + "'");
    // Has no value until a handler sets it, so it may be read only once raised is known to be
    // true.
    Err got;
    // Starts as true and is cleared only when compile returns normally; the handlers then need to
    // record nothing but the kind of error.
    bool raised = true;
    try {
      compile(c.syn, c.pattern);
      raised = false;
    } catch (const Rx::Parse_error&) {
      got = Err::Parse;
    } catch (const Rx::Not_supported&) {
      got = Err::NotSupported;
    } catch (const Util::Fatal& f) {
      got = Err::Fatal;
      // Util::Fatal is a general error type, so the message must also show that it came from the
      // pattern limits.
      EXPECT_NE(f.message().find("Pattern"), std::string::npos) << f.message();
    }
    // An ASSERT, since it leaves the test at once and so keeps got from being read without a
    // value.
    ASSERT_TRUE(raised);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
  }
}

// Uses exactly the greatest permitted depth, the counterpart of the 300 levels that are refused
// above.
TEST(RxTest, NestingWithinLimitsWorks) {
  int n = Rx::kMaxParseNesting;
  Rx::t r = Rx::rx(std::string(n, '(') + "a*" + std::string(n, ')') + "b");
  EXPECT_TRUE(Rx::match_string(r, "aaab"));
  EXPECT_FALSE(Rx::match_string(r, "aaa"));
  // Only the innermost braces hold a comma; the outer ones have a single alternative each, so
  // depth is tested without multiplying the globs.
  std::string braces = std::string(n, '{') + "a,b" + std::string(n, '}');
  EXPECT_TRUE(Rx::match_string(Rx::globx_(true, braces), "b"));
  // Thirteen groups of two give 2^13 globs, which is still accepted, while twenty groups are
  // refused. The subject has thirteen letters, one for each group.
  std::string wide;
  for (int i = 0; i < 13; ++i) wide += "{a,b}";  // 8192 globs
  EXPECT_TRUE(Rx::match_string(Rx::globx_(true, wide),
                               "abababababab"
                               "a"));
}

// Intervals have inclusive bounds and come out in ascending order, with touching ones joined.
// Because the form is unique, the checks can compare interval lists directly instead of testing
// 256 bytes.
TEST(RxTest, ByteSetOperations) {
  using B = Rx::ByteSet;
  using V = std::vector<B::Interval>;
  EXPECT_EQ(B::range(9, 3).intervals(), (V{{3, 9}}));
  EXPECT_EQ(B::range(1, 3).unite(B::range(4, 6)).intervals(), (V{{1, 6}}));  // adjacent merge
  EXPECT_EQ(B::range(1, 3).unite(B::range(8, 9)).intervals(), (V{{1, 3}, {8, 9}}));
  EXPECT_EQ(B::range(1, 10).intersect(B::range(5, 20)).intervals(), (V{{5, 10}}));
  EXPECT_TRUE(B::range(1, 3).intersect(B::range(4, 6)).isEmpty());
  // The set covers 0 to 9 and 250 to 255, so the gap between them is the whole complement. No
  // empty interval may appear at either end, although the set touches both 0 and 255.
  EXPECT_EQ(B::range(0, 9).unite(B::range(250, 255)).complement().intervals(), (V{{10, 249}}));
  EXPECT_EQ(B().complement().intervals(), (V{{0, 255}}));
  EXPECT_TRUE(B::all().complement().isEmpty());
  // Removing a byte from inside an interval splits it in two.
  EXPECT_EQ(B::range(10, 20).minus(B::byte(15)).intervals(), (V{{10, 14}, {16, 20}}));
  // Shifting drops what leaves 0..255 entirely and cuts what leaves it partly.
  EXPECT_EQ(B::range(0, 5).unite(B::range(100, 110)).shift(-50).intervals(), (V{{50, 60}}));
  // 250 to 255 moves to 253 to 258, and the part above 255 is cut off rather than wrapping round
  // to 0.
  EXPECT_EQ(B::range(250, 255).shift(3).intervals(), (V{{253, 255}}));
  EXPECT_TRUE(B::range(250, 255).shift(10).isEmpty());
  EXPECT_TRUE(B::range(0x41, 0x5A).contains('Q'));
  EXPECT_FALSE(B::range(0x41, 0x5A).contains('q'));
}

// Two neutral elements must be kept apart: an alternation of nothing matches no text at all, while
// a sequence of nothing matches the empty text.
TEST(RxTest, CombinatorsAndEmpty) {
  EXPECT_FALSE(Rx::match_string(Rx::empty(), ""));
  EXPECT_FALSE(Rx::match_string(Rx::empty(), "a"));
  EXPECT_FALSE(Rx::match_string(Rx::alt({}), ""));
  EXPECT_TRUE(Rx::match_string(Rx::seq({}), ""));
  Rx::t ab = Rx::seq({Rx::str("a"), Rx::rx("b*")});
  EXPECT_TRUE(Rx::match_string(ab, "abbb"));
  EXPECT_FALSE(Rx::match_string(ab, "ba"));
  // The empty alternative adds no text and must not disturb its neighbours. The glob keeps its own
  // leading-dot rule inside the alternation.
  Rx::t either = Rx::alt({Rx::str("x"), Rx::empty(), Rx::glob_(true, "*.o")});
  EXPECT_TRUE(Rx::match_string(either, "x"));
  EXPECT_TRUE(Rx::match_string(either, "a.o"));
  EXPECT_FALSE(Rx::match_string(either, ".o"));
  // The pieces the path predicates put around a glob.
  Rx::t name = Rx::seq({Rx::rx("(.*/)?"), Rx::globx_(true, "*.{c,h}")});
  EXPECT_TRUE(Rx::match_string(name, "src/x/a.c"));
  EXPECT_TRUE(Rx::match_string(name, "a.h"));
  EXPECT_FALSE(Rx::match_string(name, "a.c/b"));
  EXPECT_FALSE(Rx::match_string(name, "src/.a.c"));
  // What follows the glob must be nothing or start with a slash, so "ab" is not taken for
  // something below "a".
  Rx::t below = Rx::seq({Rx::glob_(true, "a"), Rx::rx("(/.*)?")});
  EXPECT_TRUE(Rx::match_string(below, "a/b/c"));
  EXPECT_FALSE(Rx::match_string(below, "ab"));
  Rx::t r = Rx::rep(Rx::str("ab"), 2, 3);
  EXPECT_TRUE(Rx::match_string(r, "abab"));
  EXPECT_FALSE(Rx::match_string(r, "abababab"));
  // With a minimum of zero no round is needed, so even a body that matches nothing accepts the
  // empty text. A minimum of one asks for a round that cannot succeed.
  EXPECT_TRUE(Rx::match_string(Rx::rep(Rx::empty(), 0, std::nullopt), ""));
  EXPECT_FALSE(Rx::match_string(Rx::rep(Rx::empty(), 1, std::nullopt), ""));
  EXPECT_TRUE(Rx::match_string(Rx::seq({Rx::bol(), Rx::str("a"), Rx::eol()}), "a"));
  EXPECT_TRUE(Rx::match_string(Rx::set(Rx::ByteSet::range('0', '9')), "7"));
  // Large counts cost states only as far as texts reach.
  Rx::t many = Rx::rx("a{100000}");
  EXPECT_TRUE(Rx::match_string(many, std::string(100000, 'a')));
  EXPECT_FALSE(Rx::match_string(many, std::string(99999, 'a')));
}

// Upper and lower case lie 0x20 apart in Latin-1, but the distance alone is not enough: 0xD7 and
// 0xF7, or 0xDF and 0xFF, are that far apart and still must not match each other. For a negated
// bracket the letters are widened to both cases before the negation; the other order would let
// "[^a]" accept "A".
TEST(RxTest, CaseInsensitive) {
  struct C {
    std::string pattern, subject;
    bool expected;
  };
  const std::vector<C> cases = {
      {"abc", "ABC", true},
      {"abc", "aBc", true},
      {"ABC", "abc", true},
      {"\xe9", "\xc9", true},
      {"\xc9", "\xe9", true},
      {"\xde", "\xfe", true},
      {"\xd7", "\xf7", false},  // multiplication and division signs are not letters
      {"\xf7", "\xd7", false},
      {"\xff", "\xdf", false},
      {"[a-c]x", "BX", true},
      {"[A-C]", "b", true},
      {"[\xe0-\xe5]", "\xc3", true},
      {"@", "`", false},  // 0x40 and 0x60 are not letters
      {"\\[", "{", false},
      {"[^a]", "A", false},  // a negated bracket excludes both cases
      {"[^a]", "a", false},
      {"[^a]", "b", true},
      {"[^A-Z]", "q", false},
      {"[^A-Z]", "1", true},
      {".", "\n", true},
      {"^a$", "A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.pattern + "' on '" + c.subject + "'");
    Rx::t r = Rx::rx(c.pattern);
    // Compiled first, so the derived pattern is shown to have its own automaton.
    Rx::match_string(r, c.subject);
    Rx::t ci = Rx::case_insensitive(r);
    // States appear only through matching, so a count of zero shows that nothing was carried over
    // from r, which has just been matched.
    EXPECT_EQ(ci.stateCount(), 0u);
    EXPECT_EQ(Rx::match_string(ci, c.subject), c.expected);
  }
  // Globs: a negated bracket in the insensitive form still excludes its
  // letters in both cases.
  Rx::t g = Rx::case_insensitive(Rx::glob_(true, "[!a]*.TXT"));
  EXPECT_TRUE(Rx::match_string(g, "b.txt"));
  EXPECT_FALSE(Rx::match_string(g, "a.txt"));
  EXPECT_FALSE(Rx::match_string(g, "A.txt"));
  // Refused because of the leading dot, although the dot is not among the bytes the bracket
  // excludes: the rule survives the change of case handling.
  EXPECT_FALSE(Rx::match_string(g, ".b.txt"));
}

TEST(RxTest, DeadStateStopsAtOnce) {
  // Every byte value gets a colour of its own here, so a text that read all
  // of its bytes would have built many states.
  std::string text = "x";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  Rx::t r = Rx::rx("a.*");
  // The text starts with x, which no match of "a.*" can start with, so the first byte already
  // settles the answer and the other 256 need no states.
  EXPECT_FALSE(Rx::match_string(r, text));
  EXPECT_LE(r.stateCount(), 2u);  // the initial state and the dead one
  // Having an unmatched alternative must not kill the rest: after the d, the remaining bytes are
  // all taken by ".*".
  EXPECT_TRUE(Rx::match_string(Rx::rx("(a|b|c|d).*"), "d" + text));
}

TEST(RxTest, AutomatonIsBuiltLazily) {
  // A thousand alternatives; one text reaches only the states along it.
  std::vector<Rx::t> globs;
  // The names run from dir0 to dir999, so dir1000 below is the first one outside, though it shares
  // its beginning with dir100.
  for (int i = 0; i < 1000; ++i) globs.push_back(Rx::glob_(true, Pprintf::sprintf("dir%d/*.o", i)));
  Rx::t all = Rx::alt(globs);
  EXPECT_TRUE(Rx::match_string(all, "dir517/x.o"));
  EXPECT_FALSE(Rx::match_string(all, "dir517/.x.o"));
  EXPECT_FALSE(Rx::match_string(all, "dir1000/x.o"));
  // Read after three texts of 10, 11 and 11 bytes. With at most one new state per byte plus the
  // initial one, that is 33 states, well under the bound of 40 however many alternatives there
  // are.
  std::size_t afterOne = all.stateCount();
  EXPECT_LT(afterOne, 40u);
  // Matching the same text again builds nothing new.
  EXPECT_TRUE(Rx::match_string(all, "dir517/x.o"));
  EXPECT_EQ(all.stateCount(), afterOne);
}

// Small limits make the tables overflow quickly; results must not change.
class RxLimitsTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test body early, so lowered limits do not leak into
  // later tests.
  void TearDown() override { Rx::setLimitsForTesting(saved_); }
  // Read when the fixture is constructed, which is before the test body can change anything.
  Rx::Limits saved_ = Rx::limits();
};

TEST_F(RxLimitsTest, FlushingAndRestartingKeepResults) {
  // The classic pattern whose deterministic automaton is exponential.
  const std::string p = "(a|b)*a(a|b){8}";
  std::vector<std::string> texts;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same texts on every
  // run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    for (int k = 0; k < 14; ++k) {
      x = x * 1103515245u + 12345u;
      s += (x >> 16) & 1 ? 'a' : 'b';
    }
    texts.push_back(s);
  }
  // The reference answers are computed under the normal limits, before these are lowered.
  Rx::t big = Rx::rx(p);
  std::vector<bool> expected;
  for (auto& s : texts) expected.push_back(Rx::match_string(big, s));
  // Makes sure that the texts really need many more states than the 30 permitted below; otherwise
  // no reset would be provoked.
  EXPECT_GT(big.stateCount(), 200u);

  Rx::setLimitsForTesting({/*memoEntries=*/50, /*states=*/30, saved_.terms, saved_.work});
  Rx::Stats before = Rx::stats();
  // Compiled again rather than reusing big, which already holds the states it needs and would have
  // little left to build.
  Rx::t small = Rx::rx(p);
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Rx::match_string(small, texts[i]), expected[i]) << texts[i];
  Rx::Stats after = Rx::stats();
  // The counters are compared with their earlier values because they cover the whole engine,
  // including the matches of other tests.
  EXPECT_GT(after.memoFlushes, before.memoFlushes);
  EXPECT_GT(after.automatonResets, before.automatonResets);
  // A state table never grows past its limit by more than one text's length.
  EXPECT_LE(small.stateCount(), 30u + 15u);
}

TEST_F(RxLimitsTest, TooManyTermsIsFatalAndLeavesTheEngineUsable) {
  // Empty the memo first, so that the limit below is not met by emptying it.
  Rx::setLimitsForTesting({0, saved_.states, saved_.terms, saved_.work});
  // This match gives the engine the occasion to act on the memo limit of zero. Setting the limit
  // alone is not relied upon to empty anything.
  Rx::match_string(Rx::rx("x"), "x");
  Rx::Stats now = Rx::stats();
  // The budget is set relative to the weight already in use, since patterns that are still alive
  // count too and a fixed number would depend on what ran before.
  Rx::setLimitsForTesting({saved_.memoEntries, saved_.states, now.termWeight + 400, saved_.work});
  // Nested counted repetitions whose derivatives are many distinct terms.
  Rx::t hostile = Rx::rx("(((a|aa){0,40}){0,40}){0,40}");
  std::string text(300, 'a');
  EXPECT_THROW(
      {
        try {
          Rx::match_string(hostile, text);
        } catch (const Util::Fatal& f) {
          EXPECT_NE(f.message().find("too complex"), std::string::npos) << f.message();
          // Passed on so that the surrounding EXPECT_THROW still sees the exception after the
          // message has been checked.
          throw;
        }
      },
      Util::Fatal);
  Rx::setLimitsForTesting(saved_);
  EXPECT_TRUE(Rx::match_string(Rx::rx("ab*"), "abbb"));
  // The same pattern object that failed is used again, so a build broken off halfway must not have
  // left a wrong or partial state in its automaton.
  EXPECT_TRUE(Rx::match_string(hostile, "aaaa"));
  EXPECT_FALSE(Rx::match_string(hostile, "aab"));
}

// The limits bound what matching adds to a pattern, not the pattern: a long
// alternation that alone weighs more than the term budget is matched, the
// same as under the real budget, and its automaton is kept from one text to
// the next rather than built again for each.
TEST_F(RxLimitsTest, AnAlternationLargerThanTheBudgetIsMatchedAndKept) {
  // Words that share little, so that their alternation stays large.
  std::uint32_t x = 99;
  // Captures x by reference, so successive calls go on with the sequence instead of repeating one
  // word. The calls made later for the texts continue it as well.
  auto word = [&x] {
    std::string w;
    for (int k = 0; k < 7; ++k) {
      x = x * 1103515245u + 12345u;
      w += static_cast<char>('a' + (x >> 16) % 26);
    }
    return w;
  };
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) words.push_back(word());
  // A function, because the pattern is needed twice: once under the normal limits for the answers,
  // and once under the small ones with an automaton of its own.
  auto build = [&words] {
    std::vector<Rx::t> globs;
    for (const std::string& w : words)
      globs.push_back(Rx::seq({Rx::rx("(.*/)?"), Rx::glob_(true, "*." + w)}));
    return Rx::alt(globs);
  };
  std::vector<std::string> texts;
  // Odd texts end in a word from the list, even ones in a freshly drawn word, so both answers
  // occur. Text 3, for example, is "d3/f3." followed by word 291. The expected answers still come
  // from matching and are not assumed from this choice.
  for (int i = 0; i < 200; ++i)
    texts.push_back(Pprintf::sprintf("d%d/f%d.", i % 7, i) +
                    (i % 2 ? words[static_cast<std::size_t>(i * 97 % 20000)] : word()));
  std::vector<bool> expected;
  {
    // Confined to a block so that this pattern is gone before the second one is built.
    Rx::t real = build();
    for (auto& s : texts) expected.push_back(Rx::match_string(real, s));
  }
  // Room for what the texts add, not for the pattern.
  Rx::setLimitsForTesting({saved_.memoEntries, saved_.states, 40000, 20000});
  Rx::t small = build();
  Rx::Stats before = Rx::stats();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Rx::match_string(small, texts[i]), expected[i]) << texts[i];
  Rx::Stats after = Rx::stats();
  // The weight in use lies above the term budget although nothing was reset or flushed. Together
  // the three checks show that the pattern itself is not charged to the budget.
  EXPECT_GT(after.termWeight, 40000u);
  EXPECT_EQ(after.automatonResets, before.automatonResets);
  EXPECT_EQ(after.memoFlushes, before.memoFlushes);
}

TEST_F(RxLimitsTest, TooMuchWorkForOneTextIsFatal) {
  // Every state of this one is an alternative of ever more members.
  std::string opts;
  for (int i = 0; i < 400; ++i) opts += "a?";
  // It accepts up to 400 letters, so the 300 given below would match; the only reason to fail is
  // the work limit.
  Rx::t slow = Rx::rx(opts);
  Rx::setLimitsForTesting({saved_.memoEntries, saved_.states, saved_.terms, 20000});
  try {
    Rx::match_string(slow, std::string(300, 'a'));
    // Reported without leaving the test, so the limits are still restored and the checks after it
    // still run.
    ADD_FAILURE() << "no failure";
  } catch (const Util::Fatal& f) {
    EXPECT_NE(f.message().find("too complex"), std::string::npos) << f.message();
  }
  // The automaton stays usable.
  Rx::setLimitsForTesting(saved_);
  EXPECT_TRUE(Rx::match_string(slow, std::string(10, 'a')));
  EXPECT_FALSE(Rx::match_string(slow, "ab"));
}

// Nesting made by combinators passes no parser, so the depth of the definition has its own limit.
// The pattern deepens with each round, and the error must come while it is built, before any
// matching.
TEST(RxTest, DeepCombinatorNestingIsFatal) {
  Rx::t r = Rx::str("a");
  EXPECT_THROW(
      {
        for (int i = 0; i < 2 * Rx::kMaxDefDepth; ++i)
          r = Rx::rep(Rx::seq({r, Rx::str("b")}), 0, 1);
      },
      Util::Fatal);
}

TEST(RxTest, LongTextsAndPatternsUseNoDeepRecursion) {
  // A long literal: its sequence is walked, not recursed over.
  std::string lit(20000, 'q');
  EXPECT_TRUE(Rx::match_string(Rx::rx(lit), lit));
  EXPECT_TRUE(Rx::match_string(Rx::glob_(true, lit + "*"), lit + "x"));
  std::string opts;
  for (int i = 0; i < 100; ++i) opts += "a?";
  EXPECT_TRUE(Rx::match_string(Rx::rx(opts), std::string(60, 'a')));
  // One letter more than the hundred optional ones can take.
  EXPECT_FALSE(Rx::match_string(Rx::rx(opts), std::string(101, 'a')));
  EXPECT_TRUE(Rx::match_string(Rx::rx(".*x"), std::string(200000, 'y') + "x"));
  // Alternatives that start alike for longer than their beginnings are
  // merged.
  Rx::t twins = Rx::alt({Rx::rx(lit + "a"), Rx::rx(lit + "b"), Rx::glob_(true, lit + "*c")});
  EXPECT_TRUE(Rx::match_string(twins, lit + "a"));
  EXPECT_TRUE(Rx::match_string(twins, lit + "b"));
  EXPECT_TRUE(Rx::match_string(twins, lit + "xyc"));
  EXPECT_FALSE(Rx::match_string(twins, lit + "d"));
  EXPECT_FALSE(Rx::match_string(twins, lit));
}

}  // namespace
