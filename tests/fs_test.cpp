#include "fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "fault_ops.h"
#include "pbase/util.h"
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
  // rel below a canonized root.
  static Fspath::t below(const Fspath::t& root, const std::string& rel) {
    return Fspath::localString2fspath(root.str() + "/" + rel);
  }
  // body runs once for each way a path below a root is opened: in one call
  // below the root where the system can, and walked name by name (under a
  // double, which sees each open).
  template <class F>
  static void eachWay(F body) {
    for (bool walked : {false, true}) {
      SCOPED_TRACE(walked ? "walked" : "opened in one call where the system can");
      std::optional<TestSupport::ReplicaFaultScope> walk;
      if (walked) walk.emplace();
      body();
    }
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
  eachWay([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string base = dir_ + "/case" + std::to_string(n++);
      fs::create_directories(base + "/root");
      fs::create_directories(base + "/outside");
      Fspath::t root = Fspath::canonize(base + "/root");
      auto in = [&](const std::string& rel) { return below(root, rel); };
      auto create = [&](const std::string& rel) {
        (void)Fs::openfile(
            in(rel), {System::OpenFlag::WrOnly, System::OpenFlag::Creat, System::OpenFlag::Excl},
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
      const std::string before =
          TestSupport::runCommand("find " + base + "/outside | sort", {}).out;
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
  });
}

// Below a root, a file is opened in one call where the system can keep the
// resolution below the root itself. Whatever is planted on the way after
// the root's handle is held, the file is opened where the path names it now
// inside the root, or the call fails; nothing outside is created, read or
// changed. Each case runs opened in one call and walked name by name.
TEST_F(FsTest, FilesOpenedBelowARootNeverLeadOutOfIt) {
  PV_POSIX_ONLY("symbolic links planted below a root");
  struct Case {
    const char* what;
    // Changes the tree below base (root/, outside/) once the walk is warm.
    std::function<void(const std::string& base)> plant;
    const char* rel;  // the file created, then read, below the root
    bool refused;     // the create fails (else it lands below the root)
  };
  auto link = [](const std::string& target, const std::string& at) {
    fs::create_symlink(target, at);
  };
  const Case cases[] = {
      {"nothing planted", [](const std::string&) {}, "x/y/f", false},
      {"a directory on the way replaced by a link to outside",
       [&](const std::string& b) {
         fs::rename(b + "/root/x/y", b + "/aside");
         link(b + "/outside", b + "/root/x/y");
       },
       "x/y/f", true},
      {"the directory above replaced by a relative link out",
       [&](const std::string& b) {
         fs::rename(b + "/root/x", b + "/aside");
         link("../outside", b + "/root/x");
       },
       "x/y/f", true},
      {"a link to outside in the final place",
       [&](const std::string& b) { link(b + "/outside/secret", b + "/root/x/y/f"); }, "x/y/f",
       true},
      {"a directory of the root renamed away and one made in its place",
       [](const std::string& b) {
         fs::rename(b + "/root/x", b + "/outside/x");
         fs::create_directories(b + "/root/x/y");
       },
       "x/y/f", false},
      {"the root itself moved out and a new one made at its path",
       [](const std::string& b) {
         fs::rename(b + "/root", b + "/outside/oldroot");
         fs::create_directories(b + "/root/x/y");
       },
       "x/y/f", false},
  };
  int n = 0;
  eachWay([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string base = dir_ + "/beneath" + std::to_string(n++);
      fs::create_directories(base + "/root/x/y");
      fs::create_directories(base + "/outside");
      std::ofstream(base + "/outside/secret") << "secret";
      Fspath::t root = Fspath::canonize(base + "/root");
      auto in = [&](const std::string& rel) { return below(root, rel); };
      using O = System::OpenFlag;
      // Warm: the root's handle, and a walk to x/y, are held.
      (void)Fs::openfile(in("x/y/warm"), {O::WrOnly, O::Creat, O::Excl}, 0600);
      EXPECT_EQ(Fs::fingerprint(in("x/y/warm")).size(), 16u);
      c.plant(base);
      const std::string before =
          TestSupport::runCommand("cd " + base + "/outside && find . -type f | sort", {}).out;
      bool created = false;
      try {
        Channel::OwnedFd fd = Fs::openfile(in(c.rel), {O::WrOnly, O::Creat, O::Excl}, 0600);
        created = true;
      } catch (const Failure::SyscallError&) {
      } catch (const Util::Transient&) {
        // The walk names a directory replaced by a link.
      }
      EXPECT_EQ(created, !c.refused);
      if (created) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base + "/root/" + c.rel)));
        // Read back through the same path: the very file just made.
        EXPECT_EQ(Fs::fingerprint(in(c.rel)).size(), 16u);
        EXPECT_EQ(Fs::stat(in(c.rel)).size, 0);
      } else {
        // Reading through the planted thing is refused as well.
        EXPECT_ANY_THROW((void)Fs::openSource(in(c.rel)));
      }
      EXPECT_EQ(TestSupport::runCommand("cd " + base + "/outside && find . -type f | sort", {}).out,
                before);
      std::ifstream secret(base + "/outside/secret");
      std::string text((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "secret");
    }
  });
}

// A directory on the way swapped back and forth with a link to outside
// while files are created and read below it, with no order between the
// two: whatever each open meets, nothing is ever made outside.
TEST_F(FsTest, FilesOpenedWhileADirectoryIsSwappedWithALinkStayInTheRoot) {
  PV_POSIX_ONLY("symbolic links planted below a root");
  fs::create_directories(dir_ + "/root/x/y");
  fs::create_directories(dir_ + "/outside");
  Fspath::t root = Fspath::canonize(dir_ + "/root");
  auto in = [&](const std::string& rel) { return below(root, rel); };
  using O = System::OpenFlag;
  (void)Fs::openfile(in("x/y/warm"), {O::WrOnly, O::Creat, O::Excl}, 0600);
  constexpr int kRounds = 300;
  std::thread swapper([&] {
    std::error_code ec;
    for (int k = 0; k < kRounds; k++) {
      fs::rename(root.str() + "/x/y", dir_ + "/aside", ec);
      fs::create_symlink(dir_ + "/outside", root.str() + "/x/y", ec);
      fs::remove(root.str() + "/x/y", ec);
      fs::rename(dir_ + "/aside", root.str() + "/x/y", ec);
    }
  });
  int made = 0;
  for (int k = 0; k < kRounds; k++) {
    try {
      (void)Fs::openfile(in("x/y/f" + std::to_string(k)), {O::WrOnly, O::Creat, O::Excl}, 0600);
      made++;
      (void)Fs::fingerprint(in("x/y/f" + std::to_string(k)));
    } catch (const Failure::SyscallError&) {
    } catch (const Util::Transient&) {
    }
  }
  swapper.join();
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
  // What was made is below the root, wherever x/y was at that moment.
  int found = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (!e.is_symlink() && name.size() > 1 && name[0] == 'f' && name != "warm") found++;
  }
  EXPECT_EQ(found, made);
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
