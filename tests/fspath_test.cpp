#include "fspath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "model_support.h"
#include "pbase/marshal.h"
#include "pbase/util.h"
#include "pred.h"
#include "system/system_impl.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using ModelSupport::OsTypeScope;
using ModelSupport::PrefsScope;
using TestSupport::expectFailure;
using Util::OsType;

Path::local lp(const std::string& s) {
  return Path::forceLocal(Path::fromString(s));
}

std::string cwd() {
  return System_impl::dispatcher().getcwd();
}

// A scratch directory, named by its canonical path (the oracle for what
// canonization must find), and the working directory put back afterwards.
class FspathDirTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(saved_); }
  TestSupport::ScratchDir scratch_{"parivo-fspath-"};
  const std::string dir_ = fs::canonical(scratch_.path()).string();
  const fs::path saved_ = fs::current_path();
};

TEST(Fspath, RootDirectories) {
  struct Case {
    const char* s;
    bool unix, win;
  };
  const Case cases[] = {
      {"/", true, true},
      {"C:/", false, true},
      {"z:/", false, true},
      {"C:", false, false},
      {"C:/x", false, false},
      {"1:/", false, false},
      {"//server/share/", false, true},
      {"//server/share", false, false},
      {"//server/share/x/", false, false},
      {"//server//", false, false},
      {"///share/", false, false},
      {"//", false, false},
      {"/a", false, false},
  };
  for (const Case& c : cases) {
    {
      OsTypeScope os(OsType::Unix);
      EXPECT_EQ(Fspath::isRootDir(c.s), c.unix) << c.s;
    }
    OsTypeScope os(OsType::Win32);
    EXPECT_EQ(Fspath::isRootDir(c.s), c.win) << c.s;
  }
}

TEST(Fspath, LocalString2fspath) {
  struct Case {
    const char* in;
    const char* unix;
    const char* win;
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"/home/u/", "/home/u", "/home/u"},
      {"/home//u//", "/home//u", "/home//u"},
      {"a\\b\\", "a\\b\\", "a/b"},
      {"C:\\", "C:\\", "C:/"},
      {"C:/", "C:", "C:/"},
      {"C:\\x\\", "C:\\x\\", "C:/x"},
      {"\\\\server\\share", "\\\\server\\share", "//server/share/"},
      {"//server/share", "//server/share", "//server/share/"},
      {"//server/share/", "//server/share", "//server/share/"},
      {"//server/share/d/", "//server/share/d", "//server/share/d"},
  };
  for (const Case& c : cases) {
    {
      OsTypeScope os(OsType::Unix);
      EXPECT_EQ(Fspath::localString2fspath(c.in).str(), c.unix) << c.in;
    }
    OsTypeScope os(OsType::Win32);
    EXPECT_EQ(Fspath::localString2fspath(c.in).str(), c.win) << c.in;
  }
  TestSupport::expectInvalidArgument([] { Fspath::localString2fspath(""); },
                                     "Os.localString2fspath");
}

TEST(Fspath, MyDirname) {
  struct Case {
    const char* in;
    const char* unix;
    const char* win;
  };
  const Case cases[] = {
      {"/a/b", "/a", "/a"},
      {"/a/b/", "/a", "/a"},
      {"/a", "/", "/"},
      {"/", "/", "/"},
      {"a", ".", "."},
      {"a//b", "a", "a"},
      {"//a", "/", "/"},
      {"C:/x", "C:", "C:/"},
      {"C:/", ".", "C:/"},
      {"C:/x/y", "C:/x", "C:/x"},
      {"C:\\x\\y", ".", "C:\\x"},
      {"C:x", ".", "C:."},
      {"a\\b", ".", "a"},
  };
  for (const Case& c : cases) {
    {
      OsTypeScope os(OsType::Unix);
      EXPECT_EQ(Fspath::myDirname(c.in), c.unix) << c.in;
    }
    OsTypeScope os(OsType::Win32);
    EXPECT_EQ(Fspath::myDirname(c.in), c.win) << c.in;
  }
}

TEST(Fspath, ConcatAndChild) {
  struct Case {
    const char* root;
    const char* path;
    const char* joined;
  };
  OsTypeScope os(OsType::Win32);
  const Case cases[] = {
      {"/", "a/b", "/a/b"},   {"C:/", "x", "C:/x"},          {"//srv/sh/", "x", "//srv/sh/x"},
      {"/home", "", "/home"}, {"/home", "u/f", "/home/u/f"}, {"C:/d", "x", "C:/d/x"},
  };
  for (const Case& c : cases) {
    Fspath::t r = Fspath::localString2fspath(c.root);
    EXPECT_EQ(Fspath::concat(r, lp(c.path)).str(), c.joined) << c.root << " + " << c.path;
    if (*c.path && std::string(c.path).find('/') == std::string::npos) {
      EXPECT_EQ(Fspath::child(r, Name::fromString(c.path)).str(), c.joined);
    }
  }
}

TEST(Fspath, AppleDouble) {
  auto ad = [](const char* s) { return Fspath::appleDouble(Fspath::localString2fspath(s)).str(); };
  EXPECT_EQ(ad("/dir/name"), "/dir/._name");
  EXPECT_EQ(ad("/name"), "/._name");
  TestSupport::expectInvalidArgument([&] { ad("/"); }, "Fspath.appleDouble");
  OsTypeScope os(OsType::Win32);
  EXPECT_EQ(ad("C:\\d\\f"), "C:/d/._f");
  TestSupport::expectInvalidArgument([&] { ad("C:/"); }, "Fspath.appleDouble");
}

TEST(Fspath, DifferentSuffix) {
  struct Case {
    const char *a, *b, *sa, *sb;
  };
  const Case cases[] = {
      {"/home/u/a/doc", "/home/u/b/doc", "a/doc", "b/doc"},
      {"/x/a", "/y/a", "x/a", "y/a"},
      {"/same/path", "/same/path", "/same/path", "/same/path"},
      {"/", "/home", "/", "/home"},
      {"/a/longer/tail", "/b/tail", "longer/tail", "b/tail"},
      {"/tail", "/x/tail", "/tail", "x/tail"},
      {"/p/q", "/r/s", "q", "s"},
  };
  for (const Case& c : cases) {
    auto [sa, sb] =
        Fspath::differentSuffix(Fspath::localString2fspath(c.a), Fspath::localString2fspath(c.b));
    EXPECT_EQ(sa, c.sa) << c.a << " vs " << c.b;
    EXPECT_EQ(sb, c.sb) << c.a << " vs " << c.b;
  }
}

TEST(Fspath, PrintedFormsAndOrder) {
  Fspath::t f = Fspath::localString2fspath("/a b/\x01\"x");
  EXPECT_EQ(Fspath::toString(f), "/a b/\x01\"x");
  EXPECT_EQ(Fspath::toPrintString(f), Fspath::toString(f));
  EXPECT_EQ(Fspath::toSysPath(f), Fspath::toString(f));
  EXPECT_EQ(Fspath::toDebugString(f), "/a b/\\001\\\"x");
  // Byte-wise, bytes above 0x7f after ASCII.
  EXPECT_LT(Fspath::compare(Fspath::localString2fspath("/a"), Fspath::localString2fspath("/\xE9")),
            0);
  EXPECT_GT(Fspath::compare(Fspath::localString2fspath("/b"), Fspath::localString2fspath("/a/z")),
            0);
  EXPECT_EQ(Fspath::compare(f, f), 0);
}

TEST(Fspath, EncodingChecksReceivedPaths) {
  Fspath::t f = Fspath::localString2fspath("/home/u");
  EXPECT_EQ(Marshal::from_string<Fspath::t>(Marshal::to_string(f)), f);
  EXPECT_EQ(Marshal::to_string(f), Marshal::to_string(std::tuple{std::string("/home/u")}));
  for (std::string bad : {std::string(""), std::string("/home/"), std::string("/a\0/b", 5)}) {
    std::string wire = Marshal::to_string(std::tuple{bad});
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Fspath::t>(wire); },
                                  "input_value: bad local path");
  }
}

TEST_F(FspathDirTest, CanonizeExistingRoots) {
  PV_POSIX_ONLY("symbolic links");
  fs::create_directories(dir_ + "/a/b");
  fs::create_directory_symlink(dir_ + "/a/b", dir_ + "/link");
  const std::string before = cwd();
  EXPECT_EQ(Fspath::canonize(dir_ + "/a/b/").str(), dir_ + "/a/b");
  EXPECT_EQ(Fspath::canonize(dir_ + "/a/../a/b").str(), dir_ + "/a/b");
  EXPECT_EQ(Fspath::canonize(dir_ + "/link").str(), dir_ + "/a/b");
  EXPECT_EQ(Fspath::canonize(std::string("/")).str(), "/");
  EXPECT_EQ(cwd(), before);
  fs::current_path(dir_ + "/a");
  EXPECT_EQ(Fspath::canonize(std::string("b")).str(), dir_ + "/a/b");
  EXPECT_EQ(Fspath::canonize(std::nullopt).str(), dir_ + "/a");
  EXPECT_EQ(Fspath::canonize(std::string("")).str(), dir_ + "/a");
  EXPECT_EQ(cwd(), dir_ + "/a");
}

TEST_F(FspathDirTest, CanonizeMissingLeafUnderAnExistingParent) {
  PV_POSIX_ONLY("symbolic links");
  fs::create_directory(dir_ + "/a");
  fs::create_directory_symlink(dir_ + "/a", dir_ + "/link");
  const std::string before = cwd();
  EXPECT_EQ(Fspath::canonize(dir_ + "/a/new").str(), dir_ + "/a/new");
  EXPECT_EQ(Fspath::canonize(dir_ + "/link/new/").str(), dir_ + "/a/new");
  EXPECT_EQ(cwd(), before);
  fs::current_path(dir_);
  EXPECT_EQ(Fspath::canonize(std::string("new")).str(), dir_ + "/new");
  EXPECT_EQ(cwd(), dir_);
}

// A replica still to be created, on every platform: named by its parent's
// canonical name, the parent found whatever kind of failure the platform's
// chdir reports.
TEST_F(FspathDirTest, CanonizeMissingLeafOnEveryPlatform) {
  fs::create_directory(dir_ + "/a");
  const std::string before = cwd();
  const std::string parent = Fspath::canonize(dir_ + "/a").str();
  EXPECT_EQ(Fspath::canonize(dir_ + "/a/new").str(), parent + "/new");
  EXPECT_EQ(cwd(), before);
  EXPECT_THROW(Fspath::canonize(dir_ + "/none/leaf"), Util::Fatal);
  EXPECT_EQ(cwd(), before);
}

TEST_F(FspathDirTest, CanonizeMissingParentIsFatal) {
  PV_POSIX_ONLY("chdir fails with a system-call failure only on POSIX");
  const std::string before = cwd();
  const std::string p = dir_ + "/none/leaf";
  expectFailure<Util::Fatal>(
      [&] { Fspath::canonize(p); },
      "Cannot find canonical name of " + p +
          ": unable to cd either to it\n\n(No such file or directory)\nor to its parent " + dir_ +
          "/none\n(No such file or directory)");
  // A file is no directory to canonize, nor to hold a root below it.
  std::ofstream(dir_ + "/file") << "x";
  expectFailure<Util::Fatal>(
      [&] { Fspath::canonize(dir_ + "/file/x"); },
      "Cannot find canonical name of " + dir_ +
          "/file/x: unable to cd either to it\n\n(Not a directory)\nor to its parent " + dir_ +
          "/file\n(Not a directory)");
  EXPECT_EQ(cwd(), before);
}

TEST_F(FspathDirTest, CanonizeMissingDriveRootIsFatal) {
  PV_POSIX_ONLY("chdir fails with a system-call failure only on POSIX");
  OsTypeScope os(OsType::Win32);
  expectFailure<Util::Fatal>(
      [] { Fspath::canonize(std::string("q:\\")); },
      "Cannot find canonical name of root directory q:/\n(No such file or directory)");
  expectFailure<Util::Fatal>([] { Fspath::canonize(std::string("\\\\nohost\\noshare\\")); },
                             "Cannot find canonical name of root directory //nohost/noshare/\n(No "
                             "such file or directory)");
}

// Changing directory is process-wide: whatever step fails, the process must
// be back where it was, or every later relative path would mean another
// file.
TEST_F(FspathDirTest, FailedCanonizationRestoresTheWorkingDirectory) {
  PV_POSIX_ONLY("chdir fails with a system-call failure only on POSIX");
  fs::create_directory(dir_ + "/d");
  fs::current_path(dir_);
  const Failure::Error enoent = Failure::fromSystemCode(ENOENT);
  {
    // Inside the root, reading the directory's name back fails.
    TestSupport::ReplicaFaultScope faults;
    faults.ops().failCall("getcwd", 2, enoent);
    expectFailure<Util::Fatal>([] { Fspath::canonize(std::string("d")); },
                               "Error in canonizing path:\nNo such file or directory [getcwd()]");
  }
  EXPECT_EQ(cwd(), dir_);
  {
    // The same inside the parent of a missing root.
    TestSupport::ReplicaFaultScope faults;
    faults.ops().failCall("getcwd", 2, enoent);
    expectFailure<Util::Fatal>([] { Fspath::canonize(std::string("d/new")); },
                               "Cannot find canonical name of d/new: unable to cd either to "
                               "it\n\n(No such file or directory)\nor to its parent d\n(No "
                               "such file or directory)");
    EXPECT_EQ(faults.ops().calls(),
              (std::vector<std::string>{"getcwd()", "chdir(d/new)", "chdir(d)", "getcwd()",
                                        "chdir(" + dir_ + ")"}));
  }
  EXPECT_EQ(cwd(), dir_);
  {
    // The last component is refused after the parent was entered (no file
    // "d\.." on this host, so the parent "d" is tried).
    OsTypeScope os(OsType::Win32);
    expectFailure<Util::Fatal>([] { Fspath::canonize(std::string("d\\..")); },
                               "Filename '..' is not allowed");
  }
  EXPECT_EQ(cwd(), dir_);
}

// A chain of n links in the scratch directory, l0 -> l1 -> ... -> "target".
void makeChain(const std::string& dir, int n) {
  for (int i = 0; i < n; i++)
    fs::create_symlink(i + 1 == n ? std::string("target") : "l" + std::to_string(i + 1),
                       dir + "/l" + std::to_string(i));
}

std::pair<std::string, std::string> workingDir(const std::string& root, const std::string& path) {
  auto [d, p] = Fspath::findWorkingDir(Fspath::localString2fspath(root), lp(path));
  return {d.str(), Path::toString(p)};
}

TEST_F(FspathDirTest, FindWorkingDirFollowsChainsOfAtMost99Links) {
  PV_POSIX_ONLY("symbolic links");
  PrefsScope prefs;
  Pred::intern(Path::follow(), {"Name l*"});
  fs::create_directory(dir_ + "/99");
  fs::create_directory(dir_ + "/100");
  makeChain(dir_ + "/99", 99);
  makeChain(dir_ + "/100", 100);
  EXPECT_EQ(workingDir(dir_, "99/l0"), std::pair(dir_ + "/99", std::string("target")));
  // The file at the end of the chain need not exist.
  EXPECT_EQ(workingDir(dir_, "99/l98"), std::pair(dir_ + "/99", std::string("target")));
  expectFailure<Util::Transient>([&] { workingDir(dir_, "100/l0"); },
                                 "Too many symbolic links from " + dir_ + "/100/l0");
  EXPECT_EQ(workingDir(dir_, "100/l1"), std::pair(dir_ + "/100", std::string("target")));
}

TEST_F(FspathDirTest, FindWorkingDirResolvesTargets) {
  PV_POSIX_ONLY("symbolic links");
  PrefsScope prefs;
  Pred::intern(Path::follow(), {"Name l*"});
  fs::create_directories(dir_ + "/sub/deeper");
  fs::create_directory(dir_ + "/other");
  fs::create_symlink("sub/deeper/f", dir_ + "/lrel");
  fs::create_symlink(dir_ + "/other/g", dir_ + "/labs");
  fs::create_symlink("../other/h", dir_ + "/sub/lup");
  fs::create_symlink("/", dir_ + "/lroot");
  fs::create_symlink("//", dir_ + "/lroot2");
  fs::create_symlink("sub/", dir_ + "/lslash");
  fs::create_symlink("../..", dir_ + "/lparent");
  EXPECT_EQ(workingDir(dir_, "lrel"), std::pair(dir_ + "/sub/deeper", std::string("f")));
  EXPECT_EQ(workingDir(dir_, "labs"), std::pair(dir_ + "/other", std::string("g")));
  EXPECT_EQ(workingDir(dir_, "sub/lup"), std::pair(dir_ + "/sub/../other", std::string("h")));
  EXPECT_EQ(workingDir(dir_, "lslash"), std::pair(dir_, std::string("sub")));
  expectFailure<Util::Transient>([&] { workingDir(dir_, "lroot"); },
                                 "The path " + dir_ + "/lroot is a root directory");
  expectFailure<Util::Transient>([&] { workingDir(dir_, "lroot2"); },
                                 "The path " + dir_ + "/lroot2 is a root directory");
  // "x/." is x itself, so x's own name is the final one: an empty name
  // would make the directory holding the file the file itself.
  fs::create_symlink("sub/.", dir_ + "/ldot");
  fs::create_symlink("deeper/./", dir_ + "/sub/ldot2");
  fs::create_symlink(".", dir_ + "/sub/lhere");
  EXPECT_EQ(workingDir(dir_, "ldot"), std::pair(dir_, std::string("sub")));
  EXPECT_EQ(workingDir(dir_, "sub/ldot2"), std::pair(dir_ + "/sub", std::string("deeper")));
  EXPECT_EQ(workingDir(dir_, "sub/lhere"), std::pair(dir_, std::string("sub")));
  fs::create_symlink("/.", dir_ + "/lrootdot");
  expectFailure<Util::Transient>([&] { workingDir(dir_, "lrootdot"); },
                                 "The path " + dir_ + "/lrootdot is a root directory");
  // A target ending in ".." names no file of its own directory.
  expectFailure<Util::Transient>([&] { workingDir(dir_, "lparent"); },
                                 "Reference to parent directory '..' not allowed in path '..'");
  // Links the preference does not name are files like any other.
  fs::create_symlink("sub", dir_ + "/other/kept");
  EXPECT_EQ(workingDir(dir_, "other/kept"), std::pair(dir_ + "/other", std::string("kept")));
}

TEST(Fspath, FindWorkingDirOfRoots) {
  EXPECT_EQ(workingDir("/home/u", ""), std::pair(std::string("/home"), std::string("u")));
  EXPECT_EQ(workingDir("/home", "u/f"), std::pair(std::string("/home/u"), std::string("f")));
  EXPECT_EQ(workingDir("/", "f"), std::pair(std::string("/"), std::string("f")));
  expectFailure<Util::Transient>([] { workingDir("/", ""); }, "The path / is a root directory");
  OsTypeScope os(OsType::Win32);
  // Windows never follows links, so nothing here reaches the disk.
  PrefsScope prefs;
  Pred::intern(Path::follow(), {"Name *"});
  EXPECT_EQ(workingDir("C:/x", ""), std::pair(std::string("C:/"), std::string("x")));
  EXPECT_EQ(workingDir("C:/", "x/y"), std::pair(std::string("C:/x"), std::string("y")));
  EXPECT_EQ(workingDir("//srv/sh/", "d"), std::pair(std::string("//srv/sh/"), std::string("d")));
  expectFailure<Util::Transient>([] { workingDir("C:/", ""); }, "The path C:/ is a root directory");
  expectFailure<Util::Transient>([] { workingDir("//srv/sh/", ""); },
                                 "The path //srv/sh/ is a root directory");
}

}  // namespace
