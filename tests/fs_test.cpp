#include "fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fault_ops.h"
#include "system/failure.h"
#include "system/system.h"
#include "system/system_impl.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void TearDown() override { Fs::setUnicodeEncoding(false); }
  Fspath::t at(const std::string& rel) const {
    return Fspath::localString2fspath(dir_ + "/" + rel);
  }
  TestSupport::ScratchDir scratch_{"parivo-fs-"};
  const std::string dir_ = scratch_.path();
};

TEST_F(FsTest, FileExists) {
  PV_POSIX_ONLY("symbolic links");
  std::ofstream(dir_ + "/file") << "x";
  fs::create_directory(dir_ + "/d");
  fs::create_symlink("dangling-target", dir_ + "/dangling");
  EXPECT_TRUE(Fs::file_exists(at("file")));
  EXPECT_TRUE(Fs::file_exists(at("d")));
  EXPECT_FALSE(Fs::file_exists(at("none")));
  // Below a regular file: not a directory, so not there either.
  EXPECT_FALSE(Fs::file_exists(at("file/x")));
  // stat follows the link.
  EXPECT_FALSE(Fs::file_exists(at("dangling")));
  // Anything else is no answer: a loop of links cannot be stat-ed.
  fs::create_symlink("loop", dir_ + "/loop");
  try {
    Fs::file_exists(at("loop"));
    ADD_FAILURE() << "a link loop was taken for an answer";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Eloop);
  }
}

TEST_F(FsTest, OperationsReachTheFiles) {
  PV_POSIX_ONLY("symbolic links");
  Fs::mkdir(at("d"), 0755);
  {
    auto out = Fs::open_out_gen({System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
                                 System::ChannelOpenFlag::Trunc},
                                0644, at("d/f"));
    out->output("hello");
    out->close();
  }
  EXPECT_EQ(Fs::stat(at("d/f")).size, 5);
  Fs::symlink("f", at("d/l"));
  EXPECT_EQ(Fs::readlink(at("d/l")), "f");
  EXPECT_EQ(Fs::lstat(at("d/l")).kind, System::FileKind::Link);
  EXPECT_EQ(Fs::stat(at("d/l")).kind, System::FileKind::Regular);
  Fs::chmod(at("d/f"), 0600);
  EXPECT_EQ(Fs::stat(at("d/f")).perm, 0600);
  Fs::utimes(at("d/f"), 1000.0, 2000.0);
  EXPECT_EQ(Fs::stat(at("d/f")).mtime.sec, 2000);
  Fs::rename(at("d/f"), at("d/g"));
  EXPECT_EQ(Fs::fingerprint(at("d/g")).size(), 16u);
  {
    auto in = Fs::open_in_bin(at("d/g"));
    EXPECT_EQ(in->reallyInputString(5), "hello");
  }
  {
    auto in = Fs::open_in_gen({System::ChannelOpenFlag::RdOnly}, 0, at("d/g"));
    EXPECT_EQ(in->inputLine(), "hello");
  }
  EXPECT_EQ(TestSupport::sortedNames(Fs::opendir(at("d"))),
            (std::vector<std::string>{".", "..", "g", "l"}));
  Fs::unlink(at("d/l"));
  Fs::unlink(at("d/g"));
  Fs::rmdir(at("d"));
  EXPECT_FALSE(Fs::file_exists(at("d")));
  EXPECT_TRUE(Fs::canSetTime(at(".")));
  EXPECT_TRUE(Fs::hasInodeNumbers());
}

// Below a canonized root, the walks to several directories are kept at
// once (files of several directories are written in turn). Whichever kept
// walk a path starts from, a directory moved out of the root since is not
// written into: the file lands in what the path names now, or the call
// fails where nothing is there.
TEST_F(FsTest, KeptWalksOfSeveralDirectoriesDoNotLeadOutOfTheRoot) {
  PV_POSIX_ONLY("a directory moved while its handle is kept");
  struct Case {
    const char* what;
    std::string moved;  // below the root, moved out to `outside`
    bool putBack;       // an empty directory x/y made in its place
  };
  const Case cases[] = {
      {"the directory written first, replaced", "x/y", true},
      {"the directory written first, gone", "x/y", false},
      {"the directory above both, replaced", "x", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir_ + "/case" + std::to_string(n++);
    fs::create_directories(base + "/root");
    fs::create_directories(base + "/outside");
    Fspath::t root = Fspath::canonize(base + "/root");
    auto in = [&](const std::string& rel) {
      return Fspath::localString2fspath(root.str() + "/" + rel);
    };
    auto create = [&](const std::string& rel) {
      (void)Fs::openfile(in(rel), {System::OpenFlag::WrOnly, System::OpenFlag::Creat,
                                   System::OpenFlag::Excl},
                         0600);
    };
    Fs::mkdir(in("x"), 0755);
    Fs::mkdir(in("x/y"), 0755);
    Fs::mkdir(in("x/z"), 0755);
    // Turn by turn, as the files of two directories in progress are.
    for (int k = 0; k < 3; k++) {
      create("x/y/f" + std::to_string(k));
      create("x/z/f" + std::to_string(k));
    }
    fs::rename(root.str() + "/" + c.moved, base + "/outside/moved");
    if (c.putBack) fs::create_directories(root.str() + "/x/y");
    const std::string before = TestSupport::runCommand("find " + base + "/outside | sort", {}).out;
    for (const char* rel : {"x/y/after", "x/z/after"}) {
      try {
        create(rel);
        EXPECT_TRUE(fs::exists(root.str() + "/" + rel)) << rel;
      } catch (const Failure::SyscallError&) {
        // Nothing is there to write into: refused, which is all right.
        EXPECT_FALSE(c.putBack && std::string(rel) == "x/y/after") << rel;
      }
    }
    EXPECT_EQ(TestSupport::runCommand("find " + base + "/outside | sort", {}).out, before);
  }
}

// Each call goes to the implementation the switch names at that moment.
TEST_F(FsTest, UnicodeSwitchChoosesTheImplementation) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  TestSupport::FaultOps unicode(System::ops()), bytes(System::ops());
  System_impl::dispatcher().replaceForTesting(&unicode, &bytes);
  std::ofstream(dir_ + "/f") << "x";
  Fs::setUnicodeEncoding(true);
  EXPECT_TRUE(System_impl::dispatcher().unicode());
  Fs::stat(at("f"));
  Fs::fingerprint(at("f"));
  Fs::setUnicodeEncoding(false);
  EXPECT_FALSE(System_impl::dispatcher().unicode());
  Fs::lstat(at("f"));
  EXPECT_TRUE(Fs::file_exists(at("f")));
  Fs::open_in_bin(at("f"));
  System_impl::dispatcher().replaceForTesting(nullptr, nullptr);
  const std::string f = dir_ + "/f";
  // A file's data is read through an open that cannot block, then a check
  // of what was opened.
  EXPECT_EQ(unicode.calls(), (std::vector<std::string>{"stat(" + f + ")", "openfile(" + f + ")",
                                                       "fstat()", "fingerprint(" + f + ")"}));
  EXPECT_EQ(bytes.calls(), (std::vector<std::string>{"lstat(" + f + ")", "stat(" + f + ")",
                                                     "openfile(" + f + ")", "fstat()"}));
}

}  // namespace
