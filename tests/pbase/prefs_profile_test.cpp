// Profiles: the reader (byte-order mark, line ends, comments, includes,
// garbled lines), applying entries, noticing changes, and appending lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "system/channel.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Prefs::profileLine;

// Handles to the preferences that the test profiles assign. Tests write by name, through a profile
// line or Prefs::loadStrings, and read back through these handles.
struct Declared {
  Prefs::pref<bool> flag;
  Prefs::pref<int> n;
  Prefs::pref<std::string> s;
  Prefs::pref<std::vector<std::string>> root;
};

// The static initializer runs on the first call alone, so each name is registered once however
// many tests the process runs; a second registration would be fatal. The object is not deleted,
// which keeps the handles valid until the process ends.
Declared& d() {
  static Declared* p = [] {
    auto* x = new Declared();
    x->flag = Prefs::createBool({.name = "p_flag", .dflt = false});
    x->n = Prefs::createInt({.name = "p_n", .dflt = 0});
    x->s = Prefs::createString({.name = "p_s", .dflt = ""});
    Prefs::alias(x->s, "p_alias");
    x->root = Prefs::createStringList({.name = "p_root"});
    return x;
  }();
  return *p;
}

// Gives each test a directory of its own and makes Prefs resolve profile names inside it. The
// registry and the profile name belong to the whole process and outlive a test, so SetUp has to
// undo what the test before it left behind.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    d();
    // The random suffix keeps test processes that run at the same time from sharing a directory,
    // where TearDown of one would delete the files of another.
    dir_ = fs::temp_directory_path() / ("parivo_profile_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    std::string dir = dir_.string();
    // The lambda holds a copy of the path, not the fixture: the function stays installed after
    // this test object is destroyed, until the next SetUp replaces it.
    Util::supplyFileInParivoDirFn([dir](const std::string& n) { return dir + "/" + n; });
    Prefs::resetToDefaults();
    // NoProfileNameLoadsNothing and AddWithoutAProfileOrWritableFile need this to be unset, while
    // other tests leave "a", "p" or "blocked" in it.
    Prefs::profileName().reset();
    // AddAppendsOneLine points this preference at another profile; left so, lines added by a later
    // test would go there.
    Prefs::set(Prefs::addprefsto(), std::string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. Binary mode keeps "\r\n" and the byte-order mark exactly as given,
  // and the temporary stream is closed at the end of the statement, so the file is complete before
  // Prefs reads it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A file that does not exist gives an empty string, not an error.
  std::string contents(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }

  // Turns an expected Util::Fatal into its message so that it can be compared. Other exceptions
  // pass through and fail the test; when nothing is thrown, the fixed text matches none of the
  // expected messages.
  std::string fatalOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Util::Fatal& e) {
      return e.message();
    }
    return "(no failure)";
  }

  fs::path dir_;
};

// A file named exactly "plain" exists, so that name is used as it stands. Nothing is called
// "other", so ".prf" is added, although that file does not exist either.
TEST_F(Profile, PathnameAddsPrfUnlessTheNameExists) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  write("plain", "");
  EXPECT_EQ(Prefs::profilePathname("plain"), path("plain"));
  EXPECT_EQ(Prefs::profilePathname("other"), path("other.prf"));
}

// An entry is the profile name as passed to the reader, the line number, the key and the value.
TEST_F(Profile, LinesCommentsAndLineEnds) {
  struct Case {
    std::string bytes;
    std::vector<profileLine> want;
  };
  const std::vector<Case> cases = {
      {" # x\na=1\n\nb = x = y\n", {{"p", 2, "a", "1"}, {"p", 4, "b", "x = y"}}},
      {"\xEF\xBB\xBF# comment\na = 1", {{"p", 2, "a", "1"}}},
      {"\xEF\xBB\xBF"
       "a = 1\n",
       {{"p", 1, "a", "1"}}},
      // Only the first line may carry the mark; later it is part of the name.
      {"a = 1\n\xEF\xBB\xBF"
       "b = 2\n",
       {{"p", 1, "a", "1"},
        {"p", 2,
         "\xEF\xBB\xBF"
         "b",
         "2"}}},
      {"a = 1\r\n # c\r\n\r\nb=2\r\n", {{"p", 1, "a", "1"}, {"p", 4, "b", "2"}}},
      {"\ta\t=\t \r\n", {{"p", 1, "a", ""}}},
      {"#only comments\n   \n\t\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    write("p.prf", c.bytes);
    EXPECT_EQ(Prefs::readAFile("p"), c.want);
  }
}

// 'include' is recognised only in lower case and at the very start of a line; indented or
// capitalised, it is an ordinary line that lacks its '='. The directive takes exactly one name.
// The message quotes the line with its leading blanks but without the '\r'.
TEST_F(Profile, GarbledLinesNameTheFileAndLine) {
  struct Case {
    std::string bytes, want;
  };
  const std::vector<Case> cases = {
      {"a = 1\n  include other\n", "File \"p\", line 2:\nGarbled line (no '='):\n  include other"},
      {"# c\r\nno equals sign\r\n", "File \"p\", line 2:\nGarbled line (no '='):\nno equals sign"},
      {"include a b\n", "File \"p\", line 1:\nGarbled 'include' directive: include a b"},
      {"include \n", "File \"p\", line 1:\nGarbled 'include' directive: include "},
      {"Include x\n", "File \"p\", line 1:\nGarbled line (no '='):\nInclude x"},
  };
  for (const Case& c : cases) {
    write("p.prf", c.bytes);
    EXPECT_EQ(fatalOf([] { Prefs::readAFile("p"); }), c.want);
  }
}

TEST_F(Profile, IncludesNestInPlace) {
  write("a.prf", "p_n = 1\ninclude b\np_n = 3\n");
  write("b.prf", "# b\ninclude   c\np_n = 2\n");
  // Written without ".prf", so the include finds it under its bare name.
  write("c", "p_s = from c\n");
  EXPECT_EQ(Prefs::readAFile("a"), (std::vector<profileLine>{{"a", 1, "p_n", "1"},
                                                             {"c", 1, "p_s", "from c"},
                                                             {"b", 3, "p_n", "2"},
                                                             {"a", 3, "p_n", "3"}}));
  Prefs::profileName() = "a";
  Prefs::loadTheFile();
  // Entries are applied from first to last, so p_n becomes 1, then 2, then 3.
  EXPECT_EQ(Prefs::read(d().n), 3);
  EXPECT_EQ(Prefs::read(d().s), "from c");
  // The same file twice, one after the other, is no cycle.
  write("twice.prf", "include c\ninclude c\n");
  // One entry from each reading of c. Only a file that is still being read counts towards a cycle.
  EXPECT_EQ(Prefs::readAFile("twice").size(), 2u);
}

TEST_F(Profile, MissingFilesAreFatal) {
  EXPECT_EQ(fatalOf([] { Prefs::readAFile("nothere"); }), "Preference file nothere not found");
  write("a.prf", "p_n = 1\ninclude missing\n");
  EXPECT_EQ(fatalOf([] { Prefs::readAFile("a"); }), "Preference file missing not found");
}

TEST_F(Profile, IncludeCyclesAreFatal) {
  write("self.prf", "p_n = 1\ninclude self\n");
  EXPECT_EQ(fatalOf([] { Prefs::readAFile("self"); }),
            "File \"self\", line 2:\nInclude cycle: preference file self includes itself, "
            "directly or through other files");
  write("a.prf", "include b\n");
  write("b.prf", "\n\ninclude c\n");
  write("c.prf", "include a.prf\n");  // another spelling of the same file
  EXPECT_EQ(fatalOf([] { Prefs::readAFile("a"); }),
            "File \"c\", line 1:\nInclude cycle: preference file a.prf includes itself, "
            "directly or through other files");
}

// The prefix gives the line of the entry itself, counting the blank and comment lines before it.
// The values yes, True and 1.0 show how strict the parsers are, while blanks around a value do no
// harm.
TEST_F(Profile, ApplyingEntries) {
  struct Case {
    std::string bytes, want;  // want: the failure, or empty
  };
  const std::vector<Case> cases = {
      {"p_flag = yes\n",
       "File \"p\", line 1: p_flag expects a boolean value, but \nyes is not a boolean"},
      {"\np_flag = True\n",
       "File \"p\", line 2: p_flag expects a boolean value, but \nTrue is not a boolean"},
      {"p_flag =   true  \n", ""},
      {"p_n = x\n", "File \"p\", line 1: p_n expects an integer value, but\nx is not an integer"},
      {"# n\n\n\np_n = 1.0\n",
       "File \"p\", line 4: p_n expects an integer value, but\n1.0 is not an integer"},
      {"p_n = -12\n", ""},
      {"\n\nzzz = 1\n", "File \"p\", line 3: `zzz' is not a valid option"},
      {"p_alias = via alias\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Prefs::resetToDefaults();
    write("p.prf", c.bytes);
    Prefs::profileName() = "p";
    if (c.want.empty()) {
      Prefs::loadTheFile();
    } else {
      EXPECT_EQ(fatalOf([] { Prefs::loadTheFile(); }), c.want);
    }
  }
  // Reads what the last case of the table assigned through the alias, so that case has to stay
  // last.
  EXPECT_EQ(Prefs::read(d().s), "via alias");
  // Entries before a failure stay applied.
  Prefs::resetToDefaults();
  write("p.prf", "p_n = 5\np_flag = maybe\np_s = never\n");
  fatalOf([] { Prefs::loadTheFile(); });
  EXPECT_EQ(Prefs::read(d().n), 5);
  EXPECT_EQ(Prefs::read(d().s), "");
}

// A value for a list preference goes in front of those already there. Applying "b" first gives
// {b}, then "a" gives {a, b}, so the list ends up in the order of the lines.
TEST_F(Profile, LoadStringsAppliesTheLastLineFirst) {
  Prefs::loadStrings({"p_root = a", "p_root = b"});
  EXPECT_EQ(Prefs::read(d().root), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fatalOf([] {
              Prefs::loadStrings({"p_n = 1", "junk"});
            }),
            "File \"<internal>\", line 2:\nGarbled line (no '='):\njunk");
}

TEST_F(Profile, NoProfileNameLoadsNothing) {
  Prefs::loadTheFile();
  EXPECT_FALSE(d().n->explicitlySet);
}

// Reading a profile also records the files it includes, so a change to b.prf alone is noticed when
// only a was asked for.
TEST_F(Profile, UnchangedUntilAFileChangesOrGoes) {
  write("a.prf", "include b\n");
  write("b.prf", "p_n = 1\n");
  Prefs::readAFile("a");
  EXPECT_TRUE(Prefs::profileUnchanged());
  // The file grows from 8 to 9 bytes, so the check does not depend on how finely the file system
  // records times.
  write("b.prf", "p_n = 12\n");  // another size
  EXPECT_FALSE(Prefs::profileUnchanged());
  Prefs::resetToDefaults();
  // The reset also forgets the recorded files; with none to compare, nothing counts as changed.
  EXPECT_TRUE(Prefs::profileUnchanged());
  Prefs::readAFile("a");
  fs::remove(dir_ / "a.prf");
  EXPECT_FALSE(Prefs::profileUnchanged());
}

// The line break is written before the new line, not after it, so text is not glued to a last line
// that lacks its end. A new profile therefore starts with a blank line, which the reader skips.
TEST_F(Profile, AddAppendsOneLine) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  Prefs::profileName() = "p";
  EXPECT_EQ(Prefs::add("p_s", "x y"), "'p_s = x y' added to profile " + path("p.prf"));
  EXPECT_EQ(contents("p.prf"), "\np_s = x y");
  // The mask leaves the nine permission bits; the new file may be read and written by its owner
  // only.
  EXPECT_EQ(fs::status(dir_ / "p.prf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Prefs::addComment("note");
  EXPECT_EQ(contents("p.prf"), "\np_s = x y\n# note");
  // Read back, the appended line gives the value.
  Prefs::loadTheFile();
  EXPECT_EQ(Prefs::read(d().s), "x y");
  // addprefsto sends new lines elsewhere.
  Prefs::set(Prefs::addprefsto(), std::string("other"));
  Prefs::add("p_n", "3");
  EXPECT_EQ(contents("other.prf"), "\np_n = 3");
  EXPECT_EQ(contents("p.prf"), "\np_s = x y\n# note");
}

// A line break inside a value would split the entry: the first value here would read back as a
// second line that sets p_flag. Names and comments are refused for the same reason, before the
// file is touched.
TEST_F(Profile, AddRefusesLineBreaksAndWritesNothing) {
  Prefs::profileName() = "p";
  write("p.prf", "p_n = 1");
  for (const std::string& v :
       {std::string("a\np_flag = true"), std::string("a\rb"), std::string("x\r\n")}) {
    EXPECT_THROW(Prefs::add("p_s", v), Util::Transient);
    EXPECT_THROW(Prefs::add("p_s\n", "v"), Util::Transient);
    EXPECT_THROW(Prefs::addComment(v), Util::Transient);
  }
  EXPECT_EQ(contents("p.prf"), "p_n = 1");
}

TEST_F(Profile, AddWithoutAProfileOrWritableFile) {
  PV_POSIX_ONLY("expects '/' between a directory and a name, and POSIX permissions");
  try {
    Prefs::add("p_n", "1");
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.message(), "No preference file has been specified");
  }
  // A directory where the profile should be: opening it for writing fails.
  fs::create_directories(dir_ / "blocked");
  // The directory exists under this exact name, so no ".prf" is added and the open hits the
  // directory itself. Unlike the missing profile name above, this failure is not thrown: the text
  // is both returned and passed to the warning printer.
  Prefs::profileName() = "blocked";
  std::vector<std::string> warned;
  Util::setWarnPrinter([&](const std::string& s) { warned.push_back(s); });
  std::string r = Prefs::add("p_n", "1");
  // The printer installed above refers to the local vector, so it must be replaced before this
  // test returns.
  Util::setWarnPrinter([](const std::string&) {});
  EXPECT_EQ(r, "Could not write preferences file (Is a directory)\n");
  EXPECT_EQ(warned, std::vector<std::string>{r});
}

TEST_F(Profile, AddIsTracedUnderPrefs) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  Prefs::profileName() = "p";
  Prefs::set(Trace::debugmods(), std::vector<std::string>{"prefs"});
  testing::internal::CaptureStderr();
  Prefs::add("p_n", "1");
  // The channel buffers its output; it has to be flushed before the capture ends, or the text
  // would be missing from it.
  Channel::stdErr().flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[prefs] Adding 'p_n = 1' to " + path("p.prf") + "\n");
}

}  // namespace
