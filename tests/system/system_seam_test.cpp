// The system seam's refusals and failures: names holding a NUL byte, the
// failures file_exists must raise rather than read as a missing file, and
// the fault-injecting decorator the layers above test with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "system/failure.h"
#include "system/system.h"
#include "system/system_impl.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Failure::ErrorKind;
using System::ChannelOpenFlag;

namespace {

// Gives each test a scratch directory with a file, a directory and, outside Windows, a link to the
// file. These are the entries a name cut short at its NUL would hit.
class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = System::ops().open_out_gen(
        {ChannelOpenFlag::WrOnly, ChannelOpenFlag::Create, ChannelOpenFlag::Trunc}, 0644,
        path("victim"));
    // Four bytes, which is the size the decorator tests below expect from stat.
    out->output("keep");
    // Closed here so the contents are written out before a test takes a snapshot of sizes and
    // times.
    out->close();
    System::ops().mkdir(path("vdir"), 0755);
#ifndef _WIN32
    // No symbolic links on Windows.
    System::ops().symlink("victim", path("vlink"));
#endif
  }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }
  // A name whose text before the NUL names a file of the fixture.
  std::string cut(const std::string& n) const { return path(n) + std::string("\0.tmp", 5); }

  // Everything an operation cut at the NUL would have touched.
  std::map<std::string, std::string> snapshot() const {
    // Maps each entry's name to a text of its type and permissions, plus size and modification
    // time for regular files. Keying by name makes two snapshots comparable whatever order the
    // directory is read in.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // symlink_status describes a link itself, so vlink is recorded as a link and not as the file
      // it points to.
      auto st = fs::symlink_status(e.path());
      std::string d = std::to_string(static_cast<int>(st.type())) + " " +
                      std::to_string(static_cast<int>(st.permissions()));
      if (fs::is_regular_file(st)) {
        d += " " + std::to_string(fs::file_size(e.path())) + " " +
             std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
      }
      m[e.path().filename().string()] = d;
    }
    return m;
  }
  // Must stay declared before dir_, which is initialised from it.
  TestSupport::ScratchDir scratch_{"parivo-seam-"};
  const std::string dir_ = scratch_.path();
};

// Runs f and returns a copy of the system-call failure it raised, for the caller to inspect.
// Exceptions of other types pass through and fail the test.
template <typename F>
Failure::SyscallError syscallFailure(F&& f) {
  try {
    f();
  } catch (const Failure::SyscallError& e) {
    return e;
  }
  // A call that does not fail is marked as a test failure without stopping, and a blank error is
  // returned so a loop can go on to its remaining cases.
  ADD_FAILURE() << "no system-call failure";
  return Failure::SyscallError({}, "", "");
}

struct NulCase {
  // Printed with a failed check to say which operation and which argument was at fault.
  const char* what;
  std::function<void(System::FullOps&)> call;
};

// Every operation that hands a name to the system, with the NUL in each of
// its name arguments in turn.
std::vector<NulCase> nulCases(const std::function<std::string(std::string)>& cut,
                              const std::function<std::string(std::string)>& path) {
  using O = System::FullOps;
  // The length is explicit because building from the literal alone would stop at the NUL: four
  // letters, the NUL and X make six. Cut short, the name would be PATH, which is normally set, so
  // the lookup would succeed instead of failing.
  const std::string nulName("PATH\0X", 6);
  // The lambdas capture cut and path by value, so the cases outlive this function's arguments.
  // Targets are chosen so that a cut call would usually work and leave a visible change.
  return {
      {"symlink target", [=](O& o) { o.symlink(cut("victim"), path("new")); }},
      {"symlink link", [=](O& o) { o.symlink("victim", cut("new")); }},
      {"readlink", [=](O& o) { o.readlink(cut("vlink")); }},
      {"chown", [=](O& o) { o.chown(cut("victim"), 1, 1); }},
      {"chmod", [=](O& o) { o.chmod(cut("victim"), 0); }},
      {"utimes", [=](O& o) { o.utimes(cut("victim"), 0, 0); }},
      {"unlink", [=](O& o) { o.unlink(cut("victim")); }},
      {"rmdir", [=](O& o) { o.rmdir(cut("vdir")); }},
      {"mkdir", [=](O& o) { o.mkdir(cut("new"), 0700); }},
      {"rename from", [=](O& o) { o.rename(cut("victim"), path("new")); }},
      {"rename to", [=](O& o) { o.rename(path("victim"), cut("vdir")); }},
      {"stat", [=](O& o) { o.stat(cut("victim")); }},
      {"lstat", [=](O& o) { o.lstat(cut("victim")); }},
      {"opendir", [=](O& o) { o.opendir(cut("vdir")); }},
      {"openfile",
       [=](O& o) {
         // With Trunc, a call that reached victim would empty it, and the snapshot would show the
         // size fall from 4 to 0.
         o.openfile(cut("victim"), {System::OpenFlag::WrOnly, System::OpenFlag::Trunc}, 0);
       }},
      {"open_out_gen",
       [=](O& o) {
         o.open_out_gen({ChannelOpenFlag::WrOnly, ChannelOpenFlag::Trunc}, 0, cut("victim"));
       }},
      {"open_in_bin", [=](O& o) { o.open_in_bin(cut("victim")); }},
      {"file_exists", [=](O& o) { o.file_exists(cut("victim")); }},
      {"fingerprint", [=](O& o) { o.fingerprint(cut("victim")); }},
      {"open_in_gen", [=](O& o) { o.open_in_gen({ChannelOpenFlag::RdOnly}, 0, cut("victim")); }},
      {"link existing", [=](O& o) { o.link(cut("victim"), path("new")); }},
      {"link new", [=](O& o) { o.link(path("victim"), cut("new")); }},
      {"fsync", [=](O& o) { o.fsync(cut("victim")); }},
      {"chdir", [=](O& o) { o.chdir(cut("vdir")); }},
      {"getenv", [=](O& o) { o.getenv(nulName); }},
      {"putenv name", [=](O& o) { o.putenv(std::string("PARIVO_NUL\0X", 12), "v"); }},
      {"putenv value", [=](O& o) { o.putenv("PARIVO_NUL", std::string("v\0w", 3)); }},
      {"create_process program",
       [=](O& o) {
         // Seven bytes: touch, the NUL and x. Cut at the NUL, this would run touch and create the
         // entry named new.
         o.create_process(std::string("touch\0x", 7), {"touch", path("new")}, {}, {}, {});
       }},
      {"create_process argument",
       [=](O& o) {
         // Here the program name is whole and the argument holds the NUL; a cut argument would
         // again create new.
         o.create_process("touch", {"touch", cut("new")}, {}, {}, {});
       }},
      {"open_process_in", [=](O& o) { o.open_process_in("touch " + cut("new")); }},
      {"open_process_out", [=](O& o) { o.open_process_out("touch " + cut("new")); }},
      {"open_process_full", [=](O& o) { o.open_process_full("touch " + cut("new")); }},
  };
}

TEST_F(SeamTest, ANameHoldingANulIsRefusedBeforeAnyCall) {
  auto before = snapshot();
  // Kept separately because a chdir that went through would leave the directory snapshot
  // unchanged.
  std::string cwd = System::ops().getcwd();
  auto cases =
      nulCases([this](std::string n) { return cut(n); }, [this](std::string n) { return path(n); });
  for (const NulCase& c : cases) {
    Failure::SyscallError e = syscallFailure([&] { c.call(System::ops()); });
    EXPECT_EQ(e.error().kind, ErrorKind::Einval) << c.what;
    // The name is shown escaped, never cut.
    EXPECT_NE(e.arg().find("\\000"), std::string::npos) << c.what << ": " << e.arg();
    // Compared after each case rather than once at the end, so the message names the operation
    // that changed something.
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  EXPECT_EQ(System::ops().getcwd(), cwd);
  // Covers both putenv cases: a cut name or a cut value would each have set PARIVO_NUL to v.
  EXPECT_THROW(System::getenv("PARIVO_NUL"), Failure::NotFound);
}

// Repeats the check for replica operations under both flag values, since each value may select a
// different implementation.
TEST_F(SeamTest, ANameHoldingANulIsRefusedThroughTheDispatcher) {
  auto& d = System_impl::dispatcher();
  auto before = snapshot();
  using D = System_impl::Dispatcher;
  std::vector<std::pair<const char*, std::function<void(D&)>>> cases = {
      {"symlink", [&](D& x) { x.symlink("victim", cut("new")); }},
      {"readlink", [&](D& x) { x.readlink(cut("vlink")); }},
      {"chmod", [&](D& x) { x.chmod(cut("victim"), 0); }},
      {"utimes", [&](D& x) { x.utimes(cut("victim"), 0, 0); }},
      {"unlink", [&](D& x) { x.unlink(cut("victim")); }},
      {"rmdir", [&](D& x) { x.rmdir(cut("vdir")); }},
      {"rename", [&](D& x) { x.rename(cut("victim"), path("new")); }},
      {"stat", [&](D& x) { x.stat(cut("victim")); }},
      {"opendir", [&](D& x) { x.opendir(cut("vdir")); }},
      {"open_out_gen",
       [&](D& x) {
         x.open_out_gen({ChannelOpenFlag::WrOnly, ChannelOpenFlag::Trunc}, 0, cut("victim"));
       }},
      {"file_exists", [&](D& x) { x.file_exists(cut("victim")); }},
      {"fingerprint", [&](D& x) { x.fingerprint(cut("victim")); }},
      {"link", [&](D& x) { x.link(path("victim"), cut("new")); }},
  };
  // The dispatcher is shared by the process, so the flag found here is put back at the end for
  // later tests.
  bool was = d.unicode();
  for (bool flag : {false, true}) {
    d.setUnicodeEncoding(flag);
    for (const auto& [what, call] : cases) {
      Failure::SyscallError e = syscallFailure([&] { call(d); });
      EXPECT_EQ(e.error().kind, ErrorKind::Einval) << what << " flag " << flag;
      EXPECT_EQ(snapshot(), before) << what << " flag " << flag;
    }
  }
  d.setUnicodeEncoding(was);
}

TEST_F(SeamTest, FileExistsRaisesAllButAMissingName) {
  PV_POSIX_ONLY("symbolic link loops and POSIX name limits");
  // The two links name each other by relative targets, so resolving either one never ends and the
  // system gives up with ELOOP.
  System::ops().symlink("loop-b", path("loop-a"));
  System::ops().symlink("loop-a", path("loop-b"));
  // A single component of 300 characters exceeds the 255 that POSIX file systems commonly allow.
  const std::string tooLong = path(std::string(300, 'n'));
  struct {
    std::string p;
    bool exists;
    // When this is set, exists is not looked at, because the call must throw instead of answering.
    ErrorKind raised;  // Unknown: no failure
  } cases[] = {
      {path("victim"), true, ErrorKind::Unknown},
      {path("vdir"), true, ErrorKind::Unknown},
      {path("absent"), false, ErrorKind::Unknown},
      {path("victim/below"), false, ErrorKind::Unknown},  // ENOTDIR: missing too
      {tooLong, false, ErrorKind::Enametoolong},
      {path("loop-a"), false, ErrorKind::Eloop},
  };
  auto& d = System_impl::dispatcher();
  for (const auto& c : cases) {
    // Each path is asked of the implementation and of the dispatcher. The casts give both pointers
    // the one type the braced list needs.
    for (System::ReplicaOps* o :
         {static_cast<System::ReplicaOps*>(&System::ops()), static_cast<System::ReplicaOps*>(&d)}) {
      if (c.raised == ErrorKind::Unknown) {
        EXPECT_EQ(o->file_exists(c.p), c.exists) << c.p;
      } else {
        Failure::SyscallError e = syscallFailure([&] { o->file_exists(c.p); });
        EXPECT_EQ(e.error().kind, c.raised) << c.p;
        // The failure must carry the full path as given, even the overlong one.
        EXPECT_EQ(e.arg(), c.p);
      }
    }
  }
}

TEST(SystemFailures, OneBaseCarriesEveryMessage) {
  // Holding the exceptions as exception_ptr lets three different types share a table while keeping
  // their dynamic type.
  std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(
           Failure::SyscallError(Failure::errorOf(ErrorKind::Enoent), "stat", "/x")),
       "stat(/x): " + Failure::errorMessage(Failure::errorOf(ErrorKind::Enoent))},
      {std::make_exception_ptr(Failure::IoError("Broken pipe")), "Broken pipe"},
      {std::make_exception_ptr(Failure::InvalidArgument("bad")), "bad"},
  };
  for (const auto& [e, text] : cases) {
    try {
      // Rethrown so that the handler for the common base does the checking; a type not derived
      // from it would escape and fail the test.
      std::rethrow_exception(e);
    } catch (const Failure::SystemFailure& f) {
      EXPECT_EQ(f.message(), text);
      EXPECT_EQ(std::string(f.what()), text);
    }
  }
}

// ---- The fault-injecting decorator ----------------------------------------

TEST_F(SeamTest, TheNthCallFailsWithTheChosenError) {
  TestSupport::FaultOps f(System::ops());
  // Calls are counted from 1 for each operation, and only the second stat is armed: the first and
  // third pass through to the real file.
  f.failCall("stat", 2, ErrorKind::Eio);
  EXPECT_EQ(f.stat(path("victim")).size, 4);
  Failure::SyscallError e = syscallFailure([&] { f.stat(path("victim")); });
  EXPECT_EQ(e.error(), Failure::errorOf(ErrorKind::Eio));
  EXPECT_EQ(e.function(), "stat");
  EXPECT_EQ(e.arg(), path("victim"));
  EXPECT_EQ(f.stat(path("victim")).size, 4);
  // The count includes the call that was made to fail.
  EXPECT_EQ(f.count("stat"), 3);
  // Other operations pass through untouched.
  EXPECT_TRUE(f.file_exists(path("victim")));
  EXPECT_EQ(f.count("file_exists"), 1);
}

TEST_F(SeamTest, AFailedCallNeverReachesTheImplementation) {
  TestSupport::FaultOps f(System::ops());
  f.failCall("unlink", 1, ErrorKind::Eacces);
  EXPECT_EQ(syscallFailure([&] { f.unlink(path("victim")); }).error().kind, ErrorKind::Eacces);
  // Asked of the real implementation, not the decorator: the refused unlink must have left the
  // file in place. The second unlink is not armed and does remove it.
  EXPECT_TRUE(System::file_exists(path("victim")));
  f.unlink(path("victim"));
  EXPECT_FALSE(System::file_exists(path("victim")));
}

TEST_F(SeamTest, AHookSeesEachCallAndMayChangeTheDisk) {
  TestSupport::FaultOps f(System::ops());
  std::vector<std::pair<int, std::string>> seen;
  // The hook is given the call's number and, for rename, the source path.
  f.onCall("rename", [&](int n, const std::string& arg) {
    seen.emplace_back(n, arg);
    // Another writer takes the name first.
    if (n == 1) System::ops().unlink(path("victim"));
  });
  // The hook runs before the real rename and removes its source, so this ENOENT comes from the
  // system and was not injected.
  EXPECT_EQ(syscallFailure([&] { f.rename(path("victim"), path("moved")); }).error().kind,
            ErrorKind::Enoent);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{1, path("victim")}}));
  // Clearing faults drops the hook as well, so the next rename adds nothing to seen.
  f.clearFaults();
  f.rename(path("vdir"), path("moved"));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SeamTest, ScopedDoublesStandInForEachRoute) {
  auto& d = System_impl::dispatcher();
  // Its address is compared after the block to show that the original implementation is back in
  // place.
  System::FullOps& before = System::ops();
  {
    // The replica double first: it wraps the real implementation, not the
    // double that stands in for System::ops() next.
    TestSupport::ReplicaFaultScope replica;
    // Declared second and so destroyed first, which undoes the two replacements in reverse order.
    TestSupport::OpsFaultScope own;
    own.ops().failAll("file_exists", ErrorKind::Eacces);
    replica.ops().failAll("stat", ErrorKind::Eio);
    // The program's own files.
    EXPECT_EQ(syscallFailure([&] { System::file_exists(path("victim")); }).error().kind,
              ErrorKind::Eacces);
    // Only the replica double was told to fail stat, so the program's own stat still succeeds.
    EXPECT_EQ(System::stat(path("victim")).size, 4);
    // Replica paths: the dispatcher passes the failure on unchanged.
    EXPECT_EQ(syscallFailure([&] { d.stat(path("victim")); }).error(),
              Failure::errorOf(ErrorKind::Eio));
    EXPECT_TRUE(d.file_exists(path("victim")));
    EXPECT_EQ(replica.ops().count("file_exists"), 1);
    // Exactly the two calls made through System:: appear, the failed one included. A replica call
    // in this list would mean the two doubles had been chained.
    EXPECT_EQ(own.ops().calls(), (std::vector<std::string>{"file_exists(" + path("victim") + ")",
                                                           "stat(" + path("victim") + ")"}));
  }
  EXPECT_EQ(&System::ops(), &before);
  EXPECT_TRUE(System::file_exists(path("victim")));
  EXPECT_EQ(d.stat(path("victim")).size, 4);
}

TEST(FaultOps, AMisspeltOperationIsRefused) {
  TestSupport::FaultOps f(System::ops());
  // The name is checked when the fault is set up; otherwise a typo would arm a fault that no call
  // could trigger.
  EXPECT_THROW(f.failCall("unlnk", 1, ErrorKind::Eio), Failure::AssertionFailure);
  // Pins the number of known operation names, so adding or removing one must be matched here.
  EXPECT_EQ(TestSupport::faultOpNames().size(), 45u);
}

}  // namespace
