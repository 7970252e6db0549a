#include "pbase/rx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pbase/util.h"

namespace {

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

struct MatchCase {
  Syn syn;
  std::string pattern;
  std::string subject;
  bool expected;
};

std::string nl(const char* a, const char* b) {
  return std::string(a) + "\n" + b;
}

TEST(RxTest, MatchTable) {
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
    SCOPED_TRACE(std::string(synName(c.syn)) + " '" + c.pattern + "' on '" + c.subject + "'");
    Rx::t r = compile(c.syn, c.pattern);
    EXPECT_EQ(Rx::match_string(r, c.subject), c.expected);
    // The automaton is reused on the second match.
    EXPECT_EQ(Rx::match_string(r, c.subject), c.expected);
  }
}

enum class Err { Parse, NotSupported, Fatal };

struct ErrorCase {
  Syn syn;
  std::string pattern;
  Err expected;
};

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
         std::string s;
         for (int i = 0; i < 20; ++i) s += "{a,b}";
         return s;
       }(),
       Err::Fatal},
      {Syn::Globx, "{" + std::string(20000, ',') + "}", Err::Fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(synName(c.syn)) + " '" + c.pattern.substr(0, 40) + "'");
    Err got;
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
      EXPECT_NE(f.message().find("Pattern"), std::string::npos) << f.message();
    }
    ASSERT_TRUE(raised);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
  }
}

TEST(RxTest, NestingWithinLimitsWorks) {
  int n = Rx::kMaxParseNesting;
  Rx::t r = Rx::rx(std::string(n, '(') + "a*" + std::string(n, ')') + "b");
  EXPECT_TRUE(Rx::match_string(r, "aaab"));
  EXPECT_FALSE(Rx::match_string(r, "aaa"));
  std::string braces = std::string(n, '{') + "a,b" + std::string(n, '}');
  EXPECT_TRUE(Rx::match_string(Rx::globx_(true, braces), "b"));
  std::string wide;
  for (int i = 0; i < 13; ++i) wide += "{a,b}";  // 8192 globs
  EXPECT_TRUE(Rx::match_string(Rx::globx_(true, wide),
                               "abababababab"
                               "a"));
}

}  // namespace
