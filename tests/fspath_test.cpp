#include "fspath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_support.h"
#include "pbase/marshal.h"
#include "pbase/util.h"
#include "system/system_impl.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using ModelSupport::OsTypeScope;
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
  void SetUp() override {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("parivo-fspath-" + std::to_string(rd()));
    fs::create_directory(d);
    dir_ = fs::canonical(d).string();
    saved_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  fs::path saved_;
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

TEST_F(FspathDirTest, CanonizeMissingParentIsFatal) {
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
  OsTypeScope os(OsType::Win32);
  expectFailure<Util::Fatal>(
      [] { Fspath::canonize(std::string("q:\\")); },
      "Cannot find canonical name of root directory q:/\n(No such file or directory)");
  expectFailure<Util::Fatal>([] { Fspath::canonize(std::string("\\\\nohost\\noshare\\")); },
                             "Cannot find canonical name of root directory //nohost/noshare/\n(No "
                             "such file or directory)");
}

}  // namespace
