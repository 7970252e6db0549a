// The content transfer between two local roots, the checks that surround
// every transfer (the fingerprint of the result, the source unchanged), the
// local tree copy, the platform's fast copy and the durability flush.
#include "copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "copy_support.h"
#include "fault_ops.h"
#include "fs.h"
#include "model_support.h"
#include "system/filecopy.h"
#include "test_support.h"

namespace {

using namespace CopyTest;

class CopyLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fspath spelling, which failure texts use ('/' on every host).
    src_ = Fspath::localString2fspath(scratch_.path() + "/src").str();
    dst_ = Fspath::localString2fspath(scratch_.path() + "/dst").str();
    fs::create_directories(src_);
    fs::create_directories(dst_ + "/sub");
  }
  // A copy of src/<rel> into dst/sub/<temp>, final name "f".
  copyRequest request(const std::string& rel) {
    copyRequest r{localRoot(src_), localRoot(dst_), rel, dst_ + "/sub", ".parivo.f.tmp", "f",
                  record(src_, rel)};
    return r;
  }
  TestSupport::ScratchDir scratch_{"parivo-copy-"};
  std::string src_, dst_;
};

TEST_F(CopyLocalTest, WholeFilesOfEverySizeArriveIntactWithTheirProperties) {
  for (std::size_t n : {0u, 1u, 700u, 701u, 100000u, 3u << 20}) {
    SCOPED_TRACE(n);
    std::string data = bytes(n, static_cast<unsigned>(n));
    writeFile(src_ + "/a", data);
    fs::permissions(src_ + "/a", fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read);
    copyRequest r = request("a");
    ProgressScope progress;
    Fileinfo::t info = runCopy(r);
    EXPECT_EQ(readFile(dst_ + "/sub/.parivo.f.tmp"), data);
    EXPECT_EQ(info.kind, Fileinfo::typ::FILE);
    EXPECT_EQ(Props::length(info.props), static_cast<std::int64_t>(n));
    EXPECT_EQ(Props::perms(info.props) & 0777, Props::perms(r.rec.desc) & 0777);
    EXPECT_EQ(progress.total["l"], static_cast<std::int64_t>(n));
    EXPECT_EQ(progress.total.count("r"), 0u);
    fs::remove(dst_ + "/sub/.parivo.f.tmp");
  }
}

// Whatever an earlier run left under the temporary name goes, and nothing
// it leads to is touched: a file, a directory with what it holds, a link
// (to a file outside the replica), and a file on a file system that
// refuses the exclusive create.
TEST_F(CopyLocalTest, AStaleTemporaryFileIsReplaced) {
  enum class Stale { File, Directory, Link, FileWhereExclusiveCreateIsRefused };
  writeFile(src_ + "/a", "new contents");
  std::string temp = dst_ + "/sub/.parivo.f.tmp";
  std::string outside = scratch_.path() + "/outside";
  for (Stale stale : {Stale::File, Stale::Directory, Stale::Link,
                      Stale::FileWhereExclusiveCreateIsRefused}) {
    SCOPED_TRACE(static_cast<int>(stale));
    writeFile(outside, "not the replica's");
    TestSupport::ReplicaFaultScope faults;
    int refused = 0;
    switch (stale) {
      case Stale::File:
        writeFile(temp, "left over from an earlier run, and longer");
        break;
      case Stale::Directory:
        fs::create_directories(temp + "/d");
        writeFile(temp + "/d/x", "left over");
        break;
      case Stale::Link:
#ifdef _WIN32
        continue;  // creating a link needs rights a test run may not have
#else
        fs::create_symlink(outside, temp);
        break;
#endif
      case Stale::FileWhereExclusiveCreateIsRefused:
        if (Util::osType() == Util::OsType::Win32) continue;  // the refusal is a POSIX error
        writeFile(temp, "left over from an earlier run, and longer");
        // Every exclusive create is refused; the truncating one succeeds.
        faults.ops().onCall("openfile", [temp, &refused, &faults](int, const std::string& arg) {
          const auto& f = faults.ops().openFlags;
          if (arg == temp && std::find(f.begin(), f.end(), System::OpenFlag::Excl) != f.end()) {
            refused++;
            throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eopnotsupp), "open",
                                        arg);
          }
        });
        break;
    }
    runCopy(request("a"));
    if (stale == Stale::FileWhereExclusiveCreateIsRefused) {
      // Once: after the refusal the plain create follows, with no second
      // try of the one refused.
      EXPECT_EQ(refused, 1);
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
    EXPECT_EQ(readFile(temp), "new contents");
    EXPECT_EQ(readFile(outside), "not the replica's");
    fs::remove(temp);
  }
}

TEST_F(CopyLocalTest, ASourceChangedSinceDetectionFailsAndLeavesTheDestination) {
  writeFile(dst_ + "/sub/f", "the destination's own version");
  struct Case {
    std::string before, after;
  };
  for (const Case& c : {Case{"short", "grown longer"}, Case{"same size A", "same size B"}}) {
    writeFile(src_ + "/a", c.before);
    copyRequest r = request("a");
    r.useStamp = false;
    writeFile(src_ + "/a", c.after);
    EXPECT_EQ(copyFailure(r), "The source file " + src_ +
                                  "/a\nhas been modified during synchronization.  Transfer aborted.");
    EXPECT_EQ(readFile(dst_ + "/sub/f"), "the destination's own version");
    fs::remove(dst_ + "/sub/.parivo.f.tmp");
  }
}

// The temporary file is damaged between the copy and its check: what
// arrived differs from a source that did not change.
class DamagedCopyTest : public CopyLocalTest {
 protected:
  void damageTempFileWhenItsPropertiesAreSet() {
    std::string temp = dst_ + "/sub/.parivo.f.tmp";
    faults_.ops().onCall("chmod", [temp](int, const std::string& arg) {
      if (arg == temp && fs::exists(temp)) {
        std::string d = readFile(temp);
        if (!d.empty()) d[0] = static_cast<char>(d[0] ^ 1);
        writeFile(temp, d);
      }
    });
  }
  TestSupport::ReplicaFaultScope faults_;
};

TEST_F(DamagedCopyTest, AMismatchIsSavedAsBadBesideItsFileAndFailsTheItem) {
  PV_POSIX_ONLY("properties are set through chmod only on POSIX hosts");
  writeFile(src_ + "/a", "the true contents");
  writeFile(dst_ + "/sub/f", "the destination's own version");
  copyRequest r = request("a");
  damageTempFileWhenItsPropertiesAreSet();
  std::string msg = copyFailure(r);
  // Saved in the file's own directory under a fresh temporary name made
  // from its final name and "-bad".
  std::string saved;
  for (const auto& e : fs::directory_iterator(dst_ + "/sub"))
    if (e.path().filename().string().find("f-bad") != std::string::npos)
      saved = e.path().filename().string();
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(Os::isTempFile(saved)) << saved;
  EXPECT_EQ(msg, "The file .parivo.f.tmp was incorrectly transferred  (fingerprint mismatch in "
                 "file contents) -- temp file saved as " +
                     dst_ + "/sub/" + saved);
  EXPECT_FALSE(fs::exists(dst_ + "/sub/.parivo.f.tmp"));
  EXPECT_EQ(readFile(dst_ + "/sub/f"), "the destination's own version");
  EXPECT_EQ(readFile(dst_ + "/sub/" + saved)[0], static_cast<char>('t' ^ 1));
}

TEST_F(DamagedCopyTest, APseudoFingerprintIsCheckedAgainstTheSourceAsItIsNow) {
  PV_POSIX_ONLY("properties are set through chmod only on POSIX hosts");
  writeFile(src_ + "/a", "contents never digested");
  copyRequest r = request("a");
  r.rec.fp = Os::pseudoFingerprint(Path::fromString("a"), 23);
  // Undamaged, the received digest matches the source's.
  Fileinfo::t info = runCopy(r);
  EXPECT_EQ(Props::length(info.props), 23);
  fs::remove(dst_ + "/sub/.parivo.f.tmp");
  damageTempFileWhenItsPropertiesAreSet();
  EXPECT_EQ(copyFailure(r), "Current source file " + src_ +
                                "/a\n not same as transferred file.  Transfer aborted.");
}

TEST_F(CopyLocalTest, FastCheckMissingAnInPlaceRewriteIsReportedAndMarked) {
  writeFile(src_ + "/a", "version one");
  copyRequest r = request("a");
  auto mtime = fs::last_write_time(src_ + "/a");
  {
    std::fstream f(src_ + "/a", std::ios::in | std::ios::out | std::ios::binary);
    f << "version two";
  }
  fs::last_write_time(src_ + "/a", mtime);
  std::string marked;
  Copy::setMarkPossiblyUpdated(
      [&](const Fspath::t& root, const Path::local& path) {
        marked = root.str() + "|" + Path::toString(path);
      });
  EXPECT_EQ(copyFailure(r),
            "The source file " + src_ +
                "/a\nhas been modified but the fast update detection mechanism\nfailed to detect "
                "it.  Try running once with the fastcheck\noption set to 'no'.");
  Copy::setMarkPossiblyUpdated(nullptr);
  EXPECT_EQ(marked, src_ + "|a");
}

TEST_F(CopyLocalTest, AFileSystemRefusingExclusiveCreationGetsATruncatingOne) {
  PV_POSIX_ONLY("the refusal is a POSIX error");
  writeFile(src_ + "/a", "contents");
  copyRequest r = request("a");
  TestSupport::ReplicaFaultScope faults;
  std::string temp = dst_ + "/sub/.parivo.f.tmp";
  int refused = 0;
  faults.ops().onCall("openfile", [&](int, const std::string& arg) {
    if (arg == temp && refused++ == 0)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eopnotsupp), "open", arg);
  });
  runCopy(r);
  // The refused exclusive creation, the truncating one, and then the
  // reading of the copy back for its check (a read opens through openfile
  // too).
  EXPECT_GE(refused, 2);
  EXPECT_EQ(readFile(temp), "contents");
}

TEST_F(CopyLocalTest, ATreeIsCopiedWithItsLinksAndDirectories) {
  writeFile(src_ + "/t/one", "1");
  writeFile(src_ + "/t/d/two", "22");
  fs::create_directories(src_ + "/t/empty");
#ifndef _WIN32
  fs::create_symlink("one", src_ + "/t/link");
#endif
  Copy::recursively(Fspath::localString2fspath(src_), p("t"), Fspath::localString2fspath(dst_),
                    p("copy"));
  EXPECT_EQ(readFile(dst_ + "/copy/one"), "1");
  EXPECT_EQ(readFile(dst_ + "/copy/d/two"), "22");
  EXPECT_TRUE(fs::is_directory(dst_ + "/copy/empty"));
#ifndef _WIN32
  EXPECT_EQ(fs::read_symlink(dst_ + "/copy/link"), "one");
#endif
}

// The kernel copy and the plain loop produce the same bytes, stop at the
// length asked for, and stop early at the end of the input.
TEST_F(CopyLocalTest, TheFastCopyAndThePlainLoopAgree) {
  std::string data = bytes((9u << 20) + 123, 5);
  writeFile(src_ + "/big", data);
  for (bool fast : {true, false}) {
    for (std::int64_t len : {std::int64_t(0), std::int64_t(4097), std::int64_t(data.size()),
                             std::int64_t(data.size()) + 1000}) {
      SCOPED_TRACE(std::to_string(fast) + " " + std::to_string(len));
      Fspath::t in = Fspath::localString2fspath(src_ + "/big");
      Fspath::t out = Fspath::localString2fspath(dst_ + "/out");
      fs::remove(dst_ + "/out");
      Channel::OwnedFd fi = Fs::openfile(in, {System::OpenFlag::RdOnly}, 0);
      Channel::OwnedFd fo = Fs::openfile(
          out, {System::OpenFlag::WrOnly, System::OpenFlag::Creat, System::OpenFlag::Excl}, 0600);
      std::int64_t told = 0;
      auto notify = [&](std::int64_t n) { told += n; };
      std::int64_t n = fast ? Filecopy::copy(fi.get(), fo.get(), len, notify)
                            : Filecopy::copyByLoop(fi.get(), fo.get(), len, notify);
      fi.close();
      fo.close();
      std::int64_t want = std::min<std::int64_t>(len, std::int64_t(data.size()));
      EXPECT_EQ(n, want);
      EXPECT_EQ(told, want);
      EXPECT_EQ(readFile(dst_ + "/out"), data.substr(0, static_cast<std::size_t>(want)));
    }
  }
}

// Starting a file's writeback is only a hint: the file stays as written,
// further writes go on where they were, and a descriptor that cannot be
// written back (a read-only one, none at all) changes nothing and fails
// nothing.
TEST_F(CopyLocalTest, StartingWritebackLeavesTheFileAsWritten) {
  std::string data = bytes((2u << 20) + 77, 9);
  writeFile(src_ + "/big", data);
  Fspath::t in = Fspath::localString2fspath(src_ + "/big");
  Fspath::t out = Fspath::localString2fspath(dst_ + "/out");
  Channel::OwnedFd fi = Fs::openfile(in, {System::OpenFlag::RdOnly}, 0);
  Channel::OwnedFd fo = Fs::openfile(
      out, {System::OpenFlag::WrOnly, System::OpenFlag::Creat, System::OpenFlag::Excl}, 0600);
  ASSERT_EQ(Filecopy::copy(fi.get(), fo.get(), 1 << 20, nullptr), 1 << 20);
  Filecopy::startWriteback(fo.get());
  Filecopy::startWriteback(fi.get());
  Filecopy::startWriteback(Channel::OsFd());
  ASSERT_EQ(Filecopy::copy(fi.get(), fo.get(), std::int64_t(data.size()), nullptr),
            std::int64_t(data.size()) - (1 << 20));
  Filecopy::startWriteback(fo.get());
  fi.close();
  fo.close();
  EXPECT_EQ(readFile(dst_ + "/out"), data);
  EXPECT_EQ(readFile(src_ + "/big"), data);
}

TEST_F(CopyLocalTest, DurabilityFlushesEachReplicaAndAFailedFlushStopsTheCommit) {
  writeFile(src_ + "/a", "contents");
  copyRequest r = request("a");
  TestSupport::ReplicaFaultScope faults;
  runCopy(r);
  fs::rename(dst_ + "/sub/.parivo.f.tmp", dst_ + "/sub/f");
  Lwt_unix::run(Copy::makeDurable({localRoot(src_), localRoot(dst_)}));
  // One flush of the file system where the platform has it; else one of
  // each file written.
  EXPECT_EQ(faults.ops().count("fsync"), Filecopy::canSyncFileSystem() ? 0 : 1);
  // A root still to be made (a first run's commit comes before propagation
  // creates it) holds nothing to flush.
  EXPECT_NO_THROW(Lwt_unix::run(Copy::makeDurable({localRoot(scratch_.path() + "/missing")})));
  if (Filecopy::canSyncFileSystem()) {
    faults.ops().failAll("stat", Failure::ErrorKind::Eio);
    EXPECT_THROW(Lwt_unix::run(Copy::makeDurable({localRoot(dst_)})), Util::Fatal);
  } else {
    runCopy(r);
    faults.ops().failAll("fsync", Failure::ErrorKind::Eio);
    EXPECT_THROW(Lwt_unix::run(Copy::makeDurable({localRoot(dst_)})), Util::Fatal);
  }
}

}  // namespace
