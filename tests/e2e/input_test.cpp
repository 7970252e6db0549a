// What a user types, run through the real text program: ignore patterns
// made from an item's name at the question and written to the profile,
// profiles that include other files, preferences given twice or with a
// value of the wrong kind, and roots and paths written in unusual ways.
// A wrong input is refused before anything changes; a right one does
// exactly what it says and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "putil.h"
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

// ---- A name the profile cannot hold ----

// A line break in the name would add lines of their own to the profile:
// the ignore is refused, the profile keeps what it held and the item can
// still be answered.
TEST_P(InputRun, AnIgnoreOfANameWithALineBreakIsRefused) {
  PV_POSIX_ONLY("names Windows does not allow");
  bool remote = GetParam();
  Program p("e2einput");
  writeFile(p.a("keep"), "k\n");
  ASSERT_EQ(p.run(remote).code, 0);
  const std::string before = readFile(p.pd("default.prf"));
  writeFile(p.a("two\nlines"), "odd\n");
  Outcome r = p.answer("I\n\n\ny\n", remote);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err,
                  "Cannot add preference ignore to the profile: its value holds a "
                  "line break"))
      << r.out << r.err;
  EXPECT_EQ(readFile(p.pd("default.prf")), before);
  EXPECT_EQ(readFile(p.b("two\nlines")), "odd\n");
}

// ---- One replica, spelled another way ----

// A root written with a trailing slash, a "." and a "..", doubled slashes,
// through a link or relative (to the working directory here, to the home
// directory on a server) names the replica it did before: the run finds
// that replica's archive and goes on from it.
TEST_P(InputRun, ARootSpelledAnotherWayFindsItsArchive) {
  PV_POSIX_ONLY("links and the working directory are set through the POSIX shell");
  bool remote = GetParam();
  struct Spelling {
    const char* label;
    std::string (*second)(const Program&, bool remote);
  } spellings[] = {
      {"a trailing slash", [](const Program& p, bool) { return p.b() + "/"; }},
      {"a dot and a parent", [](const Program& p, bool) { return p.b() + "/../b/."; }},
      {"doubled slashes", [](const Program& p, bool) { return p.at("") + "/b//"; }},
      {"through a link",
       [](const Program& p, bool) {
         fs::create_directory_symlink(p.b(), p.at("link"));
         return p.at("link");
       }},
      // From the working directory here, from the home directory on a server.
      {"relative", [](const Program&, bool remote) { return std::string(remote ? "../b" : "b"); }},
  };
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.label);
    Program p("e2einput");
    writeFile(p.a("f"), "one\n");
    ASSERT_EQ(p.run(remote).code, 0);
    writeFile(p.a("f"), "two, longer\n");
    std::vector<std::string> args = p.roots(remote);
    const std::string second = s.second(p, remote);
    args[1] = remote ? "ssh://fakehost/" + second : second;
    args.push_back("-batch");
    Outcome r = p.runArgs(args, "/dev/null", "cd " + Putil::quotes(p.at("")) + " && ");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "No archive files were found")) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("f")), "two, longer\n");
    Outcome again = p.run(remote);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, InputRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace

namespace {

// ---- Profiles ----

struct ProfileCase {
  const char* label;
  // Files of the program directory, the first being the profile run; its
  // roots are put in front of its own text.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  int code;
  const char* says;  // on standard output or error, "" for nothing looked for
};

// A profile the program cannot take is refused before anything is touched,
// with the file and line at fault; one it can take, however written, is
// read as the user meant it, the command line after the profile and a
// later line after an earlier one.
TEST(Profiles, ARefusedProfileTouchesNothingAndATakenOneIsReadAsWritten) {
  const ProfileCase cases[] = {
      {"an include loop",
       {{"p.prf", "include q\n"}, {"q.prf", "include r\n"}, {"r.prf", "include p\n"}},
       {},
       3,
       "File \"r\", line 1:\nInclude cycle: preference file p includes itself"},
      {"a file including itself under its own file name",
       {{"p.prf", "include p.prf\n"}},
       {},
       3,
       "Include cycle: preference file p.prf includes itself"},
      {"a missing included file",
       {{"p.prf", "include nowhere\n"}},
       {},
       3,
       "Preference file nowhere not found"},
      {"an include of two names",
       {{"p.prf", "include q r\n"}},
       {},
       3,
       "File \"p\", line 3:\nGarbled 'include' directive: include q r"},
      {"an include indented",
       {{"p.prf", "  include q\n"}, {"q.prf", "batch = true\n"}},
       {},
       3,
       "File \"p\", line 3:\nGarbled line (no '='):\n  include q"},
      {"an unknown preference",
       {{"p.prf", "batch = true\nfrobnicate = 1\n"}},
       {},
       3,
       "File \"p\", line 4: `frobnicate' is not a valid option"},
      {"a bad line in an included file",
       {{"p.prf", "batch = true\ninclude q\n"}, {"q.prf", "# one\nretry = 1x\n"}},
       {},
       3,
       "File \"q\", line 2: retry expects an integer value, but\n1x is not an integer"},
      {"a boolean that is not one",
       {{"p.prf", "batch = yes\n"}},
       {},
       3,
       "File \"p\", line 3: batch expects a boolean value, but \nyes is not a boolean"},
      {"a malformed pattern",
       {{"p.prf", "batch = true\nignore = Name {a\n"}},
       {},
       3,
       "File \"p\", line 4: Malformed pattern \"Name {a\"."},
      {"a third root",
       {{"p.prf", "batch = true\n"}},
       {"-root", "elsewhere"},
       3,
       "Wrong number of roots: 2 expected, but 3 provided"},
      {"a byte-order mark and blanks",
       {{"p.prf", "\xEF\xBB\xBF# made elsewhere\r\n  batch   =   true  \r\n"}},
       {},
       0,
       ""},
      {"a later line after an earlier one",
       {{"p.prf", "batch = false\nbatch = true\n"}},
       {},
       0,
       ""},
      {"the including file after the included one",
       {{"p.prf", "include  q  \nbatch = true\n"}, {"q.prf", "batch = false\n"}},
       {},
       0,
       ""},
      {"the command line after the profile",
       {{"p.prf", "batch = true\n"}},
       {"-batch=false"},
       3,
       "The standard input ended while a question was waiting for an answer."},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.label);
    Program p("e2einput");
    fs::create_directories(p.pd(""));
    writeFile(p.a("f"), "x\n");
    for (std::size_t i = 0; i < c.files.size(); i++) {
      std::string text = c.files[i].second;
      if (i == 0) {
        // The roots go after a byte-order mark, which must open the file.
        std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.find('\n') + 1 : 0;
        text.insert(at, "root = " + p.a() + "\nroot = " + p.b() + "\n");
      }
      writeFile(p.pd(c.files[i].first), text);
    }
    std::vector<std::string> args = {"p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = p.runArgs(args, "/dev/null");
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Uncaught")) << r.out << r.err;
    if (c.code == 0) {
      EXPECT_EQ(readFile(p.b("f")), "x\n");
    } else {
      EXPECT_FALSE(TestSupport::exists(p.b("f")));
    }
  }
}

// A long chain of included files is read to its end.
TEST(Profiles, ADeepChainOfIncludesIsRead) {
  Program p("e2einput");
  fs::create_directories(p.pd(""));
  writeFile(p.a("f"), "x\n");
  const int depth = 200;
  for (int i = 0; i < depth; i++)
    writeFile(p.pd("p" + std::to_string(i) + ".prf"), "include p" + std::to_string(i + 1) + "\n");
  writeFile(p.pd("p" + std::to_string(depth) + ".prf"),
            "root = " + p.a() + "\nroot = " + p.b() + "\nbatch = true\n");
  Outcome r = p.runArgs({"p0"}, "/dev/null");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.b("f")), "x\n");
}

// Pattern lists add up: the profile's patterns and the command line's all
// count, and an exception under an ignored directory does not reach into
// it.
TEST(Profiles, PatternListsAddUp) {
  Program p("e2einput");
  fs::create_directories(p.pd(""));
  fs::create_directories(p.a("d"));
  for (const char* f : {"f1", "f2", "f3", "d/x", "d/y"}) writeFile(p.a(f), "x\n");
  writeFile(p.pd("p.prf"), "root = " + p.a() + "\nroot = " + p.b() +
                               "\nignore = Name f1\nignore = Path d\nignorenot = Path d/x\n");
  Outcome r = p.runArgs({"p", "-batch", "-ignore", "Name f2"}, "/dev/null");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(TestSupport::exists(p.b("f1")));
  EXPECT_FALSE(TestSupport::exists(p.b("f2")));
  EXPECT_EQ(readFile(p.b("f3")), "x\n");
  EXPECT_FALSE(TestSupport::exists(p.b("d")));
}

}  // namespace

namespace {

// ---- Paths to synchronize ----

struct PathCase {
  const char* label;
  std::vector<std::string> args;
  int code;
  const char* says;
  std::vector<std::string> synced;  // of d/x, g and ld, what reaches b
};

class SelectionRun : public ::testing::TestWithParam<bool> {};

// A path given to -path is refused when it leaves the replica; otherwise
// exactly what lies at and below it is synchronized, and nothing through a
// link or under an ignore.
TEST_P(SelectionRun, ExactlyWhatLiesAtAndBelowThePathIsSynchronized) {
  PV_POSIX_ONLY("the fake remote shell is a shell script; a link in the replica");
  bool remote = GetParam();
  const PathCase cases[] = {
      {"a parent at the start",
       {"-path", "../b"},
       3,
       "Reference to parent directory '..' not allowed in path '../b'",
       {}},
      {"a parent inside",
       {"-path", "d/../g"},
       3,
       "Reference to parent directory '..' not allowed in path 'd/../g'",
       {}},
      {"an absolute path", {"-path", "/d"}, 3, "The path '/d' is not a relative path", {}},
      {"the empty path", {"-path", ""}, 0, "", {"d/x", "g", "ld"}},
      {"a dot and slashes", {"-path", ".//d/"}, 0, "", {"d/x"}},
      {"two paths", {"-path", "g", "-path", "d/x"}, 0, "", {"d/x", "g"}},
      {"a file of a directory", {"-path", "d/x"}, 0, "", {"d/x"}},
      {"through a link",
       {"-path", "ld/x"},
       1,
       "path ld/x is not valid because ld is not a directory in one of the replicas",
       {}},
      {"an ignored path", {"-path", "d", "-ignore", "Path d"}, 0, "", {}},
      {"every child of the root", {"-path", "*", "-ignore", "Name g"}, 0, "", {"d/x", "ld"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    Program p("e2einput");
    fs::create_directories(p.a("d"));
    writeFile(p.a("d/x"), "x\n");
    writeFile(p.a("g"), "g\n");
    fs::create_directory_symlink("d", p.a("ld"));
    Outcome r = p.run(remote, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
    for (const char* f : {"d/x", "g", "ld"}) {
      bool want = std::find(c.synced.begin(), c.synced.end(), f) != c.synced.end();
      EXPECT_EQ(TestSupport::exists(p.b(f)), want) << f;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, SelectionRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace

namespace {

// ---- Ignore patterns ----

struct PatternCase {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> kept;  // what stays out of b; the rest reaches it
};

const char* const kProbes[] = {"a.o",     "d/a.o", "d/x",  "d/e/y", "D.TXT",
                               "d/q.txt", ".h",    "d/.h", "br[a]", "st*r"};

// Each kind of pattern ignores what it says and nothing more: wildcards
// stop at '/', a leading dot must be written, brackets are classes and a
// backslash makes a byte plain, expressions match whole paths, letter case
// counts unless told otherwise, and an exception does not reach under an
// ignored directory.
TEST_P(SelectionRun, APatternIgnoresWhatItSaysAndNothingMore) {
  PV_POSIX_ONLY("the fake remote shell is a shell script; names Windows does not allow");
  bool remote = GetParam();
  const PatternCase cases[] = {
      {"a name at any depth", {"-ignore", "Name *.o"}, {"a.o", "d/a.o"}},
      {"a path's children, not their dot files",
       {"-ignore", "Path d/*"},
       {"d/a.o", "d/x", "d/e/y", "d/q.txt"}},
      {"an expression over whole paths",
       {"-ignore", "Regex d/.*"},
       {"d/a.o", "d/x", "d/e/y", "d/q.txt", "d/.h"}},
      {"anchors", {"-ignore", "Regex ^d$"}, {"d/a.o", "d/x", "d/e/y", "d/q.txt", "d/.h"}},
      {"a dot file below", {"-ignore", "Regex .*/\\.h"}, {"d/.h"}},
      {"letter case", {"-ignore", "Name *.txt"}, {"d/q.txt"}},
      {"letter case ignored",
       {"-ignore", "Name *.txt", "-ignorecase", "true"},
       {"d/q.txt", "D.TXT"}},
      {"a negated class",
       {"-ignore", "Name [!a]*"},
       {"d/a.o", "d/x", "d/e/y", "D.TXT", "d/q.txt", "d/.h", "br[a]", "st*r"}},
      {"a class is not its text", {"-ignore", "Name br[a]"}, {}},
      {"a plain star", {"-ignore", "Name st\\*r"}, {"st*r"}},
      {"alternatives", {"-ignore", "Name {a,D}.*"}, {"a.o", "d/a.o", "D.TXT"}},
      {"an exception under an ignored directory",
       {"-ignore", "BelowPath d", "-ignorenot", "Path d/x"},
       {"d/a.o", "d/x", "d/e/y", "d/q.txt", "d/.h"}},
      {"an exception", {"-ignore", "Name *.o", "-ignorenot", "Path d/a.o"}, {"a.o"}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.label);
    Program p("e2einput");
    fs::create_directories(p.a("d/e"));
    for (const char* f : kProbes) writeFile(p.a(f), "x\n");
    Outcome r = p.run(remote, c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const char* f : kProbes) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end();
      EXPECT_EQ(TestSupport::exists(p.b(f)), !kept) << f;
    }
  }
}

// A pattern the program cannot read is refused, with the reason, before
// anything is touched.
TEST_P(SelectionRun, AMalformedPatternIsRefusedBeforeAnythingChanges) {
  PV_POSIX_ONLY("the fake remote shell is a shell script");
  bool remote = GetParam();
  struct Bad {
    const char* pattern;
    const char* says;
  } cases[] = {
      {"Regex a(", "Malformed pattern \"Regex a(\"."},
      {"Regex [[:alpha:]]", "Malformed pattern \"Regex [[:alpha:]]\"."},
      {"Name {a", "Malformed pattern \"Name {a\"."},
      {"Name x\\", "Malformed pattern \"Name x\\\"."},
      {"Path /x",
       "Malformed pattern: \"Path /x\"\n'Path' patterns may not begin with a slash; only "
       "relative paths are allowed."},
      {"name x",
       "bad pattern: name x\nA pattern must be introduced by one of the following "
       "keywords:\n    Name, Path, BelowPath or Regex."},
      {"Name a->b->c", "Malformed pattern: \"Name a->b->c\"\nOnly one instance of -> allowed."},
      // No path ends with a slash, so such a pattern would ignore nothing.
      {"Path d/",
       "Malformed pattern: \"Path d/\"\n'Path' patterns may not end with a slash; a directory is "
       "named without one."},
      {"BelowPath d/ ",
       "Malformed pattern: \"BelowPath d/ \"\n'BelowPath' patterns may not end with a slash"},
      {"Name d/", "Malformed pattern: \"Name d/\"\n'Name' patterns may not end with a slash"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.pattern);
    Program p("e2einput");
    writeFile(p.a("f"), "x\n");
    Outcome r = p.run(remote, {"-ignore", c.pattern});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, std::string("Fatal error: ") + c.says)) << r.out << r.err;
    EXPECT_FALSE(TestSupport::exists(p.b("f")));
  }
}

}  // namespace

namespace {

// ---- Root aliases ----

// Two roots of one host that an alias gives one name would share their
// archive files: the run is refused before it takes any lock, naming the
// alias, and nothing changes.
TEST(RootAliases, TwoRootsOfOneHostGivenOneNameAreRefused) {
  PV_POSIX_ONLY("the host name is set through the POSIX shell");
  Program p("e2einput");
  writeFile(p.a("f"), "x\n");
  writeFile(p.b("g"), "y\n");
  const std::string nameA = "//here/" + fs::canonical(p.a()).string();
  const std::string nameB = "//here/" + fs::canonical(p.b()).string();
  struct Case {
    const char* label;
    std::vector<std::string> aliases;
  } cases[] = {
      {"the first named as the second", {nameA + " -> " + nameB}},
      {"both named alike", {nameA + " -> //elsewhere//x", nameB + " -> //elsewhere//x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {p.a(), p.b(), "-batch"};
    for (const std::string& a : c.aliases) args.insert(args.end(), {"-rootalias", a});
    Outcome r = p.runArgs(args, "/dev/null", "PARIVOLOCALHOSTNAME=here ");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "rootalias")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "lock")) << r.out << r.err;
    EXPECT_FALSE(TestSupport::exists(p.b("f")));
    EXPECT_FALSE(TestSupport::exists(p.a("g")));
  }
  // An alias that keeps the names apart is taken.
  Outcome r = p.runArgs({p.a(), p.b(), "-batch", "-rootalias", nameA + " -> //elsewhere//x"},
                        "/dev/null", "PARIVOLOCALHOSTNAME=here ");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.b("f")), "x\n");
}

}  // namespace
