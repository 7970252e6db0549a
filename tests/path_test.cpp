/*
 * Tests relative replica paths: parsing them from user text, taking them apart and joining them,
 * renaming their last component, ordering them, and checking them when they arrive in marshalled
 * form. Parsing tidies its input, dropping "." and repeated slashes, whereas decoding refuses
 * anything not already in tidy form. Several results depend on global state, the operating system
 * type and the preferences, which the tests set through scope objects in nested blocks so that one
 * setting ends before the next begins. A last test covers the slash helpers of Fileutil.
 */
#include "path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileutil.h"
#include "model_support.h"
#include "pbase/marshal.h"
#include "test_support.h"

namespace {

using ModelSupport::OsTypeScope;
using ModelSupport::PrefsScope;
using TestSupport::expectFailure;

// Exactly one of out and error is set. An empty out is still a successful parse, to the empty
// path, so the null pointer is what marks a failure.
struct FromStringCase {
  const char* in;
  const char* out;    // the path, when it parses
  const char* error;  // else the transient failure's text
};

void checkFromString(const std::vector<FromStringCase>& cases) {
  for (const FromStringCase& c : cases) {
    // Adds the input to any failure message, since the loop would otherwise not show which row
    // went wrong.
    SCOPED_TRACE(c.in);
    if (c.out != nullptr) {
      EXPECT_EQ(Path::toString(Path::fromString(c.in)), c.out);
    } else {
      expectFailure<Util::Transient>([&] { Path::fromString(c.in); }, c.error);
    }
  }
}

// Only a whole component ".." is refused, so "..a/b.." passes, and "a/../b" is rejected rather
// than reduced to "b". Backslashes and colons are ordinary characters here.
TEST(PathFromString, Unix) {
  OsTypeScope os(Util::OsType::Unix);
  checkFromString({
      {"", "", nullptr},
      {".", "", nullptr},
      {"./", "", nullptr},
      {"a", "a", nullptr},
      {"./a//b/.", "a/b", nullptr},
      {"a/b/", "a/b", nullptr},
      {"a///", "a", nullptr},
      {"a\\b", "a\\b", nullptr},
      {"c:foo", "c:foo", nullptr},
      {"..a/b..", "..a/b..", nullptr},
      {"/", nullptr, "The path '/' is not a relative path"},
      {"/etc", nullptr, "The path '/etc' is not a relative path"},
      {"..", nullptr, "Reference to parent directory '..' not allowed in path '..'"},
      {"a/../b", nullptr, "Reference to parent directory '..' not allowed in path 'a/../b'"},
      {"a/..", nullptr, "Reference to parent directory '..' not allowed in path 'a/..'"},
      {"a/../", nullptr, "Reference to parent directory '..' not allowed in path 'a/../'"},
  });
}

// Backslashes separate components, and a drive makes a path absolute only when a slash follows it:
// "c:foo" parses, "c:/x" does not. The message about absolute paths shows the text with slashes
// already converted, while the one about ".." quotes the input as given.
TEST(PathFromString, Windows) {
  OsTypeScope os(Util::OsType::Win32);
  checkFromString({
      {"a\\b\\", "a/b", nullptr},
      {"c:foo", "c:foo", nullptr},
      {".\\a\\\\b", "a/b", nullptr},
      {"C:\\x", nullptr, "The path 'C:/x' is not a relative path"},
      {"c:/x", nullptr, "The path 'c:/x' is not a relative path"},
      {"\\x", nullptr, "The path '/x' is not a relative path"},
      {"/x", nullptr, "The path '/x' is not a relative path"},
      {"x\\..\\y", nullptr, "Reference to parent directory '..' not allowed in path 'x\\..\\y'"},
  });
}

TEST(PathFromString, RefusesNulInAComponent) {
  // The explicit length 5 carries the NUL into the string. The message names just the offending
  // component, not the whole path.
  expectFailure<Util::Transient>([] { Path::fromString(std::string("a/b\0c", 5)); },
                                 "Filename 'b c' contains a NUL byte");
}

// deconstruct takes off the first component and deconstructRev the last, so "a/b/c" gives "a" with
// "b/c", or "c" with "a/b". A path of one component leaves the empty path as its rest, and the
// empty path itself yields no value.
TEST(Path, Accessors) {
  Path::t abc = Path::fromString("a/b/c");
  EXPECT_EQ(Name::toString(*Path::finalName(abc)), "c");
  EXPECT_FALSE(Path::finalName(Path::empty).has_value());
  EXPECT_FALSE(Path::deconstruct(Path::empty).has_value());

  auto d = Path::deconstruct(Path::fromString("a"));
  ASSERT_TRUE(d);
  EXPECT_EQ(Name::toString(d->first), "a");
  EXPECT_TRUE(Path::isEmpty(d->second));
  d = Path::deconstruct(abc);
  EXPECT_EQ(Name::toString(d->first), "a");
  EXPECT_EQ(Path::toString(d->second), "b/c");

  auto r = Path::deconstructRev(Path::forceLocal(abc));
  ASSERT_TRUE(r);
  EXPECT_EQ(Name::toString(r->first), "c");
  EXPECT_EQ(Path::toString(r->second), "a/b");
  r = Path::deconstructRev(Path::forceLocal(Path::fromString("a")));
  EXPECT_EQ(Name::toString(r->first), "a");
  EXPECT_TRUE(Path::isEmpty(r->second));

  std::vector<std::string> names;
  for (const Name::t& n : Path::toNames(abc)) names.emplace_back(Name::toString(n));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Path::toNames(Path::empty).empty());

  EXPECT_EQ(Path::toDebugString(Path::forceLocal(abc)), "a / b / c");
  EXPECT_EQ(Path::toString(Path::makeGlobal(Path::forceLocal(abc))), "a/b/c");
}

// The empty path is neutral on both sides: joining with it adds no stray slash.
TEST(Path, ChildAndConcat) {
  Path::t a = Path::fromString("a"), bc = Path::fromString("b/c");
  EXPECT_EQ(Path::toString(Path::child(Path::empty, Name::fromString("x"))), "x");
  EXPECT_EQ(Path::toString(Path::child(bc, Name::fromString("x"))), "b/c/x");
  EXPECT_EQ(Path::toString(Path::concat(a, bc)), "a/b/c");
  EXPECT_EQ(Path::toString(Path::concat(Path::empty, bc)), "b/c");
  EXPECT_EQ(Path::toString(Path::concat(a, Path::empty)), "a");
  EXPECT_TRUE(Path::isEmpty(Path::concat(Path::empty, Path::empty)));
}

// The text goes in before the last dot of the final component, or at its end if it has no dot:
// "a.tar.gz" becomes "a.tar-1.gz". Dots in parent directories do not count, and a leading dot
// does, so ".profile" becomes "-1.profile". The empty path has no final component and trips an
// assertion.
TEST(Path, AddToFinalName) {
  struct Case {
    const char* path;
    const char* out;
  };
  const Case cases[] = {
      {"dir/report.txt", "dir/report-1.txt"},
      {"dir/README", "dir/README-1"},
      {"a.b/c", "a.b/c-1"},
      {".profile", "-1.profile"},
      {"a.tar.gz", "a.tar-1.gz"},
      {"x", "x-1"},
      {"d/.f", "d/-1.f"},
      {"a./b", "a./b-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        Path::toString(Path::addToFinalName(Path::forceLocal(Path::fromString(c.path)), "-1")),
        c.out)
        << c.path;
  EXPECT_THROW(Path::addToFinalName(Path::forceLocal(Path::empty), "-1"),
               Failure::AssertionFailure);
}

TEST(Path, AddPrefixAndSuffix) {
  auto l = [](const char* s) { return Path::forceLocal(Path::fromString(s)); };
  EXPECT_EQ(Path::toString(Path::addPrefixToFinalName(l("a/b/c"), "._")), "a/b/._c");
  EXPECT_EQ(Path::toString(Path::addPrefixToFinalName(l("c"), "._")), "._c");
  EXPECT_EQ(Path::toString(Path::addSuffixToFinalName(l("a/c"), ".tmp")), "a/c.tmp");
  EXPECT_THROW(Path::addPrefixToFinalName(Path::forceLocal(Path::empty), "x"),
               Failure::AssertionFailure);
}

// With mode 0, "A" sorts before "a" and settles the order at the first component. With mode 1 the
// two paths are equal, and a path still sorts before its own children.
TEST(Path, CompareFollowsTheCaseMode) {
  Path::t x = Path::fromString("A/b"), y = Path::fromString("a/B");
  {
    PrefsScope p(ModelSupport::caseModeLines(0));
    EXPECT_LT(Path::compare(x, y), 0);
  }
  {
    PrefsScope p(ModelSupport::caseModeLines(1));
    EXPECT_EQ(Path::compare(x, y), 0);
    EXPECT_LT(Path::compare(Path::fromString("a"), Path::fromString("a/b")), 0);
  }
}

// Forms such as "./a", "a//b" and "a/", which fromString would tidy, are errors here, for both
// path types. Accepted paths encode to the same bytes as the plain string.
TEST(Path, ReceivedPathsAreChecked) {
  const std::vector<std::string> bad = {
      "/", "/a", "a/", "a//b", "..", "a/..", "./a", "a/./b", std::string("a/\0", 3)};
  for (const std::string& s : bad) {
    std::string enc = Marshal::to_string(s);
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Path::t>(enc); },
                                  "input_value: bad path");
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Path::local>(enc); },
                                  "input_value: bad path");
  }
  for (const char* s : {"", "a", "a/b/c", "a b/.x"}) {
    Path::t p = Marshal::from_string<Path::t>(Marshal::to_string(std::string(s)));
    EXPECT_EQ(Path::toString(p), s);
    EXPECT_EQ(Marshal::to_string(p), Marshal::to_string(std::string(s)));
  }
}

// Stricter than parsing: a colon is refused even inside a later component, as in "a/b:c", and a
// backslash is not converted to a slash.
TEST(Path, ReceivedPathsOnWindowsRefuseDrivesAndBackslashes) {
  OsTypeScope os(Util::OsType::Win32);
  for (const char* s : {"c:/x", "a\\..\\b", "a/b:c"}) {
    std::string enc = Marshal::to_string(std::string(s));
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Path::t>(enc); },
                                  "input_value: bad path");
  }
}

// A path is followed if it matches the pattern and the system has links. The pattern looks at the
// last component, so "d/ln1" matches and "d/x" does not. On Windows the scope's second argument
// decides whether a matching path counts.
TEST(Path, FollowLinkOnlyWhereLinksAreFollowed) {
  PrefsScope p;
  Pred::intern(Path::follow(), {"Name ln*"});
  Path::local link = Path::forceLocal(Path::fromString("d/ln1"));
  {
    OsTypeScope os(Util::OsType::Unix);
    EXPECT_TRUE(Path::followLink(link));
    EXPECT_FALSE(Path::followLink(Path::forceLocal(Path::fromString("d/x"))));
  }
  {
    OsTypeScope os(Util::OsType::Win32, true);
    EXPECT_TRUE(Path::followLink(link));
  }
  {
    OsTypeScope os(Util::OsType::Win32, false);
    EXPECT_FALSE(Path::followLink(link));
  }
}

// Each backslash turns into one slash, so doubled ones stay doubled. Trimming removes all slashes
// at the end, which leaves nothing of "/".
TEST(Fileutil, Strings) {
  EXPECT_EQ(Fileutil::backslashes2forwardslashes("a\\b\\\\c"), "a/b//c");
  EXPECT_EQ(Fileutil::backslashes2forwardslashes("a/b"), "a/b");
  EXPECT_EQ(Fileutil::removeTrailingSlashes("a//"), "a");
  EXPECT_EQ(Fileutil::removeTrailingSlashes("/"), "");
  EXPECT_EQ(Fileutil::removeTrailingSlashes("/a/b"), "/a/b");
  EXPECT_EQ(Fileutil::removeTrailingSlashes(""), "");
}

}  // namespace
