/*
 * Exercises lock files in a temporary directory: taking, testing and releasing them, and reading
 * who holds them. Under the Unix setting a lock is taken by linking a scratch file to the lock
 * path, under Win32 by one exclusive open of that path; OsTypeScope picks the way, so both run on
 * one host. Results are judged by return values and by the names left in the directory. Where
 * system calls matter, an OpsFaultScope records them or makes a chosen one fail, and it must exist
 * before the call under test.
 */
#include "lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "model_support.h"
#include "pbase/util.h"
#include "system/hostinfo.h"
#include "system/system.h"
#include "temp_replica.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Failure::ErrorKind;
using ModelSupport::OsTypeScope;

class LockTest : public TestSupport::TempReplica {
 protected:
  std::string lk() const { return abs("lkabc"); }
  // Sorted because directory iteration has no fixed order; comparing the whole list also catches
  // files that a test did not expect.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The scratch name is the lock's name followed directly by a number that starts at the process
  // id: for process 500, scratch(0) is lkabc500 and scratch(2) is lkabc502.
  std::string scratch(std::int64_t offset) const {
    return "lkabc" + std::to_string(System::processId() + offset);
  }
};

// Catches Util::Transient alone, so an exception of another type still fails the test. The text
// returned when nothing is thrown cannot match the "Error in Lock" prefixes the callers look for.
template <typename F>
std::string transientText(F&& f) {
  try {
    f();
  } catch (const Util::Transient& e) {
    return e.message();
  }
  return "no failure";
}

TEST_F(LockTest, AcquireTwiceReleaseAndAgainOnBothKindsOfHost) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  for (Util::OsType t : {Util::OsType::Unix, Util::OsType::Win32}) {
    OsTypeScope os(t);
    EXPECT_FALSE(Lock::is_locked(lk()));
    EXPECT_TRUE(Lock::acquire(lk()));
    EXPECT_TRUE(Lock::is_locked(lk()));
    // A lock already held is an ordinary false, not an exception, even when the holder is this
    // same process.
    EXPECT_FALSE(Lock::acquire(lk()));
    // Only the lock itself remains: no scratch file is left by either call.
    EXPECT_EQ(names(), std::vector<std::string>{"lkabc"});
    Lock::release(lk());
    EXPECT_FALSE(Lock::is_locked(lk()));
    // A released lock can be taken again, and the release after it leaves the directory empty for
    // the pass with the other host type.
    EXPECT_TRUE(Lock::acquire(lk()));
    Lock::release(lk());
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(LockTest, ReleaseOfAMissingLockDoesNothing) {
  Lock::release(lk());
  // Here the folder is missing too, not just the file; release must not throw for either.
  Lock::release(abs("no/such/dir/lk"));
  EXPECT_TRUE(names().empty());
}

TEST_F(LockTest, ScratchFilesOfACrashedRunDoNotBlock) {
  write(scratch(0), "");
  write(scratch(1), "");
  EXPECT_TRUE(Lock::acquire(lk()));
  // The leftovers stay (they are not ours to remove); the scratch file this
  // call made under the next free number is gone again.
  EXPECT_EQ(names(), (std::vector<std::string>{"lkabc", scratch(0), scratch(1)}));
  // Numbers 0 and 1 are occupied, so the call moves on to number 2 and removes that file once the
  // lock is made.
  EXPECT_FALSE(there(scratch(2)));
}

TEST_F(LockTest, ALockLeftByACrashedRunIsLockedAndNamesNoOneWhenItSaysNothing) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  write("lkabc", "");
  EXPECT_TRUE(Lock::is_locked(lk()));
  EXPECT_FALSE(Lock::acquire(lk()));
  // Being locked depends on the file's existence, while the holder comes from its text; an empty
  // file is therefore a held lock without a known owner.
  EXPECT_EQ(Lock::holder(lk()), std::nullopt);
  EXPECT_EQ(Lock::holderDescription(lk()), "");
}

TEST_F(LockTest, TheLockFileNamesItsHolder) {
  for (Util::OsType t : {Util::OsType::Unix, Util::OsType::Win32}) {
    OsTypeScope os(t);
    ASSERT_TRUE(Lock::acquire(lk()));
    Lock::owner me = Lock::thisProcess();
    EXPECT_EQ(me.pid, System::processId());
    // The format is the host, a newline, the process id and a closing newline, for example
    // "alpha\n42\n".
    EXPECT_EQ(read("lkabc"), me.host + "\n" + std::to_string(me.pid) + "\n");
    EXPECT_EQ(Lock::holder(lk()), me);
    EXPECT_EQ(Lock::holderDescription(lk()),
              " (made by process " + std::to_string(me.pid) + " on host " + me.host + ")");
    Lock::release(lk());
  }
}

TEST_F(LockTest, OnlyAnOwnerTextNamesAHolder) {
  struct Case {
    std::string text;
    bool names;
  };
  // A text names a holder only if it is complete, closing newline included. The 19-digit number
  // would still fit a signed 64-bit integer, so its refusal shows a tighter limit on process ids;
  // the 2000-letter host is refused although its layout is right.
  const std::vector<Case> cases = {
      {"alpha\n42\n", true},
      {"alpha\n42", false},           // cut short
      {"alpha\n\n", false},           // no process id
      {"\n42\n", false},              // no host
      {"al pha\n42\n", false},        // not a host name
      {"al\x1b[2Jpha\n42\n", false},  // terminal controls are never echoed
      {"alpha\n4x2\n", false},
      {"alpha\n42\n43\n", false},
      {"alpha\n1234567890123456789\n", false},
      {std::string(2000, 'a') + "\n1\n", false},
  };
  for (const Case& c : cases) {
    write("lkabc", c.text);
    EXPECT_EQ(Lock::holder(lk()).has_value(), c.names) << c.text;
  }
  EXPECT_EQ(Lock::holder(abs("missing")), std::nullopt);
}

TEST_F(LockTest, OnUnixTheLockIsOnlyEverMadeAsALink) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  TestSupport::OpsFaultScope f;
  ASSERT_TRUE(Lock::acquire(lk()));
  std::string s = abs(scratch(0));
  // The order matters: the scratch file must exist before it can be linked, and the status read
  // has to come before the unlink, as it goes through the scratch name. The lock path itself is
  // never opened.
  EXPECT_EQ(f.ops().calls(), (std::vector<std::string>{"open_out_gen(" + s + ")", "link(" + s + ")",
                                                       "stat(" + s + ")", "unlink(" + s + ")"}));
}

TEST_F(LockTest, OnWindowsTheLockIsCreatedExclusively) {
  OsTypeScope os(Util::OsType::Win32);
  TestSupport::OpsFaultScope f;
  ASSERT_TRUE(Lock::acquire(lk()));
  // One call and no scratch file: creating the lock path is itself the test for whether it was
  // free.
  EXPECT_EQ(f.ops().calls(), std::vector<std::string>{"open_out_gen(" + lk() + ")"});
}

TEST_F(LockTest, AFailingLinkOrStatusReadMeansNotTaken) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  {
    TestSupport::OpsFaultScope f;
    // A failed link gives false rather than an exception, and the scratch file is still cleaned
    // up.
    f.ops().failCall("link", 1, ErrorKind::Eio);
    EXPECT_FALSE(Lock::acquire(lk()));
    EXPECT_TRUE(names().empty());
  }
  {
    // The link was made but cannot be counted: not taken, and the lock
    // stays, naming this process, for the user to judge.
    TestSupport::OpsFaultScope f;
    f.ops().failCall("stat", 1, ErrorKind::Eio);
    EXPECT_FALSE(Lock::acquire(lk()));
    EXPECT_EQ(names(), std::vector<std::string>{"lkabc"});
    EXPECT_EQ(Lock::holder(lk()), Lock::thisProcess());
  }
}

TEST_F(LockTest, SystemErrorsAreTransientFailuresOfTheLockOperations) {
  {
    TestSupport::OpsFaultScope f;
    // Unlike a scratch name already in use, which leads to the next number, a refused open ends
    // the attempt with an exception.
    f.ops().failCall("open_out_gen", 1, ErrorKind::Eacces);
    EXPECT_TRUE(Util::startswith(transientText([&] { (void)Lock::acquire(lk()); }),
                                 "Error in Lock.acquire:\n"));
  }
  {
    OsTypeScope os(Util::OsType::Win32);
    TestSupport::OpsFaultScope f;
    f.ops().failCall("open_out_gen", 1, ErrorKind::Enospc);
    EXPECT_TRUE(Util::startswith(transientText([&] { (void)Lock::acquire(lk()); }),
                                 "Error in Lock.acquire:\n"));
  }
  {
    TestSupport::OpsFaultScope f;
    // Testing a lock goes through file_exists, and an error there must not pass for "not locked";
    // the message names Lock.test instead of Lock.acquire.
    f.ops().failCall("file_exists", 1, ErrorKind::Eacces);
    EXPECT_TRUE(Util::startswith(transientText([&] { (void)Lock::is_locked(lk()); }),
                                 "Error in Lock.test:\n"));
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(LockTest, AScratchFileThatCannotBeRemovedFailsTheAcquireAndGivesTheLockBack) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  {
    TestSupport::OpsFaultScope f;
    // The unlink of the scratch file comes after the link has succeeded, so at this point the lock
    // already exists and has to be undone.
    f.ops().failCall("unlink", 1, ErrorKind::Eacces);
    EXPECT_TRUE(Util::startswith(transientText([&] { (void)Lock::acquire(lk()); }),
                                 "Error in Lock.acquire:\n"));
  }
  // The caller was told it has no lock, so none is held in its name.
  EXPECT_FALSE(Lock::is_locked(lk()));
  // The scratch file that could not be removed is all that remains.
  EXPECT_EQ(names(), std::vector<std::string>{scratch(0)});
}

TEST_F(LockTest, ASecondTakerSeesTheLockHeld) {
  PV_POSIX_ONLY("lock files made as POSIX links");
  ASSERT_TRUE(Lock::acquire(lk()));
  // Another process's scratch file linked to the held lock gets a count
  // of 1: the link fails, so the lock is not taken and the holder stays.
  write(scratch(0), "");
  // With number 0 occupied, this call makes its scratch file under the next number, and it is the
  // link to the existing lock path that fails.
  EXPECT_FALSE(Lock::acquire(lk()));
  EXPECT_EQ(Lock::holder(lk()), Lock::thisProcess());
}

}  // namespace
