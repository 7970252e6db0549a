/*
 * Checks how file-system entries are read into Fileinfo records, how a record is later compared
 * with the disk, how properties are applied, and how records are serialized. The tests create real
 * entries in a temporary replica and read them back through the fixture's get(), which supplies
 * the root. Where a state is hard to produce on disk, a fault scope replaces the answer of a
 * system call until the scope ends. Preferences, the follow predicate and the hooks live outside
 * the fixture object, so tests that change them depend on their being put back before the next
 * test.
 */
#include "fileinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fault_ops.h"
#include "fs.h"
#include "pred.h"
#include "temp_replica.h"
#include "test_support.h"

namespace {

using Fileinfo::typ;
using TestSupport::expectFailure;

class FileinfoTest : public TestSupport::TempReplica {
 protected:
  // The pause hooks capture counters local to a test body, which are gone by the time this runs,
  // so the hook is dropped before the base class does its own teardown.
  void TearDown() override {
    Pred::intern(Path::follow(), {});
    Fileinfo::setPauseForTesting(nullptr);
    TestSupport::TempReplica::TearDown();
  }
  // A scan is the default because the links preference and the follow predicate take effect only
  // then; passing false reads the entry as it is.
  Fileinfo::t get(const std::string& rel, bool scan = true) {
    return Fileinfo::get(scan, root_, p(rel));
  }
  // Sets access and modification time alike, in seconds since the epoch; the fraction is passed on
  // too.
  void setMtime(const std::string& rel, double t) {
    Fs::utimes(Fspath::localString2fspath(abs(rel)), t, t);
  }
};

// The two nested paths fail differently: "f/below" goes through a regular file and "none/below"
// through a missing name. Both must come back as absent and not as an error.
TEST_F(FileinfoTest, Kinds) {
  PV_POSIX_ONLY("symbolic links");
  write("f", "abc");
  std::filesystem::create_directory(abs("d"));
  std::filesystem::create_symlink("f", abs("l"));
  struct Case {
    const char* path;
    bool scan;
    typ kind;
  } cases[] = {
      {"f", true, typ::FILE},
      {"d", true, typ::DIRECTORY},
      {"l", true, typ::SYMLINK},
      {"l", false, typ::SYMLINK},
      {"none", true, typ::ABSENT},
      {"f/below", true, typ::ABSENT},
      {"none/below", false, typ::ABSENT},
  };
  for (const Case& c : cases) {
    Fileinfo::t i = get(c.path, c.scan);
    EXPECT_EQ(i.kind, c.kind) << c.path;
    // An absent entry still yields a complete record, with inode 0 and the dummy properties.
    if (c.kind == typ::ABSENT) {
      EXPECT_EQ(i.inode, 0);
      EXPECT_EQ(i.props, Props::dummy());
    }
  }
  // The length of a file is its byte count, 3 for "abc", while a directory reports 0 whatever the
  // file system says its size is.
  EXPECT_EQ(Props::length(get("f").props), 3);
  EXPECT_EQ(Props::length(get("d").props), 0);
  EXPECT_EQ(Fileinfo::type2string(typ::ABSENT), "nonexistent");
  EXPECT_EQ(Fileinfo::type2string(typ::FILE), "file");
  EXPECT_EQ(Fileinfo::type2string(typ::DIRECTORY), "dir");
  EXPECT_EQ(Fileinfo::type2string(typ::SYMLINK), "symlink");
}

TEST_F(FileinfoTest, LinksNotAllowedAreRefusedOnlyDuringAScan) {
  PV_POSIX_ONLY("symbolic links");
  std::filesystem::create_symlink("target", abs("l"));
  Prefs::set(Fileinfo::links(), Prefs::boolWithDefault::False);
  // init() works out linksAux from the links preference and its argument, so it has to be called
  // again after each change of the preference.
  Fileinfo::init(false);
  expectFailure<Util::Transient>([&] { get("l", true); },
                                 "path " + abs("l") + " is a symbolic link");
  EXPECT_EQ(get("l", false).kind, typ::SYMLINK);
  // The default follows the hosts: links unless a native Windows host runs.
  Prefs::resetToDefaults();
  Fileinfo::init(true);
  EXPECT_FALSE(Prefs::read(Fileinfo::linksAux()));
  Fileinfo::init(false);
  EXPECT_TRUE(Prefs::read(Fileinfo::linksAux()));
  // An explicit True outweighs the argument: init(true) gave false under the default and gives
  // true here.
  Prefs::set(Fileinfo::links(), Prefs::boolWithDefault::True);
  Fileinfo::init(true);
  EXPECT_TRUE(Prefs::read(Fileinfo::linksAux()));
}

TEST_F(FileinfoTest, FollowedLinks) {
  PV_POSIX_ONLY("symbolic links");
  write("target", "12345");
  std::filesystem::create_symlink("target", abs("l"));
  std::filesystem::create_symlink("missing", abs("dangling"));
  Pred::intern(Path::follow(), {"Name l", "Name dangling"});
  std::vector<std::string> told;
  // The hook is told of a link before its target is known to exist, so "dangling" is recorded
  // although get() then fails. The read without a scan adds nothing to the list.
  Fileinfo::setFollowLinkHook([&](const Path::local& p) { told.push_back(p.str()); });
  Fileinfo::t i = get("l");
  EXPECT_EQ(i.kind, typ::FILE);
  // Five is the length of the target's contents "12345"; the link's own text, "target", has six
  // characters.
  EXPECT_EQ(Props::length(i.props), 5);
  EXPECT_EQ(get("l", false).kind, typ::SYMLINK);  // only a scan follows
  // A followed link whose target is missing is a failure, not a deletion.
  expectFailure<Util::Transient>(
      [&] { get("dangling"); },
      "Path " + abs("dangling") + " is marked 'follow' but its target is missing");
  EXPECT_EQ(told, (std::vector<std::string>{"l", "dangling"}));
  // The hook refers to the local vector and TearDown does not clear this one, so it is removed
  // before the vector goes out of scope.
  Fileinfo::setFollowLinkHook(nullptr);
}

TEST_F(FileinfoTest, OtherKindsAreUnknownFileTypes) {
  PV_POSIX_ONLY("named pipes in the file system");
  // An ordinary empty file is enough here, because the kind that get() sees comes from the lstat
  // answer installed in the loop.
  write("fifo", "");
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  for (auto k : {System::FileKind::Fifo, System::FileKind::Socket, System::FileKind::CharDevice}) {
    d.lstatAnswer = [k](const System::fspath&) -> std::optional<System::Stats> {
      System::Stats s;
      s.kind = k;
      return s;
    };
    expectFailure<Util::Transient>([&] { get("fifo"); },
                                   "path " + abs("fifo") + " has unknown file type");
  }
}

TEST_F(FileinfoTest, InodeNumbersKeepTheirLow30Bits) {
  write("f", "");
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  d.lstatAnswer = [](const System::fspath&) -> std::optional<System::Stats> {
    System::Stats s;
    s.kind = System::FileKind::Regular;
    // Bit 30 is the first one dropped: 2^30 + 5 becomes 5.
    s.ino = (std::uint64_t{1} << 30) + 5;
    return s;
  };
  EXPECT_EQ(get("f").inode, 5);
  d.lstatAnswer = [](const System::fspath&) -> std::optional<System::Stats> {
    System::Stats s;
    s.kind = System::FileKind::Regular;
    // The opposite edge: the low 30 bits are all ones and must survive, while 7 * 2^40 above them
    // disappears, leaving 1073741823.
    s.ino = (std::uint64_t{7} << 40) + (std::uint64_t{1} << 30) - 1;
    return s;
  };
  EXPECT_EQ(get("f").inode, (1 << 30) - 1);
}

TEST_F(FileinfoTest, Stamps) {
  PV_POSIX_ONLY("inode numbers (Wine gives every file index a zero high half)");
  Fileinfo::t i = Fileinfo::t{typ::FILE, 77, Props::dummy(), Osx::defaultInfos(typ::FILE)};
  EXPECT_EQ(Fileinfo::stamp(i), Fileinfo::fileStamp{Fileinfo::InodeStamp{77}});
  Prefs::set(Fileinfo::ignoreInodeNumbers(), true);
  EXPECT_EQ(Fileinfo::stamp(i), Fileinfo::fileStamp{Fileinfo::CtimeStamp{0.0}});
  // Inode numbers are turned on again so that the fallback to a ctime stamp below can come only
  // from the host's answer.
  Prefs::set(Fileinfo::ignoreInodeNumbers(), false);
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  d.hasInodeNumbersAnswer = []() -> std::optional<bool> { return false; };
  EXPECT_EQ(Fileinfo::stamp(i), Fileinfo::fileStamp{Fileinfo::CtimeStamp{0.0}});
  EXPECT_EQ(Fileinfo::ressStamp(i), Osx::ressStamp{Osx::NoRess{}});
}

TEST_F(FileinfoTest, UnchangedFiles) {
  PV_POSIX_ONLY("inode numbers (Wine gives every file index a zero high half)");
  write("f", "abc");
  // A time long past keeps the check away from the current second, so no pause is expected. The
  // fraction .25 is exact in binary and is not altered by rounding in a double.
  setMtime("f", 1000000.25);
  int pauses = 0;
  Fileinfo::setPauseForTesting([&] { ++pauses; });
  Fileinfo::t before = get("f");
  auto r = Fileinfo::unchanged(root_, p("f"), before);
  EXPECT_TRUE(r.dataUnchanged);
  EXPECT_TRUE(r.ressUnchanged);
  EXPECT_EQ(pauses, 0);
  setMtime("f", 1000001.25);
  EXPECT_FALSE(Fileinfo::unchanged(root_, p("f"), before).dataUnchanged);
  // Another file under the same name with the same time: the inode tells.
  setMtime("f", 1000000.25);
  // "abd" has the same length as "abc" and gets the same time, so after the rename the inode is
  // what tells the two files apart.
  write("g", "abd");
  setMtime("g", 1000000.25);
  std::filesystem::rename(abs("g"), abs("f"));
  EXPECT_FALSE(Fileinfo::unchanged(root_, p("f"), before).dataUnchanged);
  // Unless inode numbers are ignored.
  Prefs::set(Fileinfo::ignoreInodeNumbers(), true);
  // The contents now differ from those recorded, yet the file counts as unchanged: the check does
  // not compare contents.
  EXPECT_TRUE(Fileinfo::unchanged(root_, p("f"), before).dataUnchanged);
}

// A file modified in the current second counts as changed, after a pause,
// whatever fraction of a second the file system records.
TEST_F(FileinfoTest, ModifiedInTheCurrentSecond) {
  write("f", "abc");
  int pauses = 0;
  Fileinfo::setPauseForTesting([&] { ++pauses; });
  for (double fraction : {0.0, 0.001, 0.5, 0.999}) {
    // The clock may pass a second boundary between setting the time and
    // the check; a few tries make sure one check falls in the same second.
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
      double now = std::floor(Util::time());
      setMtime("f", now + fraction);
      Fileinfo::t before = get("f");
      // A discarded attempt may already have paused, so the count starts afresh for each one.
      pauses = 0;
      auto r = Fileinfo::unchanged(root_, p("f"), before);
      // If the clock has moved to another second, the result proves nothing about this case, so
      // the attempt is dropped before its values are examined.
      if (std::floor(Util::time()) != now) continue;
      EXPECT_FALSE(r.dataUnchanged) << fraction;
      EXPECT_EQ(pauses, 1) << fraction;
      checked = true;
    }
    // Without this, five discarded attempts would let the fraction pass untested.
    EXPECT_TRUE(checked);
  }
  // Whole seconds are compared, not distance: 100.999 and 100.0 both fall in second 100, while
  // 99.999 falls in 99 although it is just 0.001 away.
  EXPECT_TRUE(Fileinfo::sameSecond(100.999, 100.0));
  EXPECT_TRUE(Fileinfo::sameSecond(100.0, 100.5));
  EXPECT_FALSE(Fileinfo::sameSecond(99.999, 100.0));
  EXPECT_FALSE(Fileinfo::sameSecond(101.0, 100.0));
}

TEST_F(FileinfoTest, SetActions) {
  PV_POSIX_ONLY("POSIX permission bits");
  write("f", "abc");
  write("other", "x");
  // The two files get different bits so that the result shows whose permissions were applied.
  std::filesystem::permissions(abs("f"), std::filesystem::perms(0644));
  std::filesystem::permissions(abs("other"), std::filesystem::perms(0600));
  Prefs::set(Props::syncTimes(), true);
  Fileinfo::t before = get("f");
  Props::t newer = before.props;
  newer.time = Props::Synced{5000.0};
  {
    // Only the time differs: the permission bits are not touched.
    TestSupport::ReplicaFaultScope scope;
    TestSupport::FaultOps& d = scope.ops();
    Fileinfo::set(root_, p("f"), Fileinfo::SetUpdate{before.props}, newer);
    EXPECT_EQ(d.count("chmod"), 0);
  }
  EXPECT_EQ(Props::time(get("f").props), 5000.0);
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("f"))).perm, 0644);
  // A copy takes the other file's properties, overridden by the new ones.
  Props::t timeOnly = Props::dummy();
  timeOnly.time = Props::Synced{7000.0};
  // The two sources are visible separately afterwards: 0600 can come only from "other", and 7000
  // only from the overriding properties.
  Fileinfo::set(root_, p("f"), Fileinfo::SetCopy{p("other")}, timeOnly);
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("f"))).perm, 0600);
  EXPECT_EQ(Props::time(get("f").props), 7000.0);
  // Set applies the defaults, overridden by the new ones, and checks them.
  Fileinfo::set(root_, p("f"), Fileinfo::SetDefault{Props::fileSafe()}, Props::dummy());
  EXPECT_EQ(Fs::lstat(Fspath::localString2fspath(abs("f"))).perm, Props::fileSafe().perm.bits);
  // A permission that does not take fails the check.
  TestSupport::ReplicaFaultScope scope;
  TestSupport::FaultOps& d = scope.ops();
  d.chmodIgnored = true;
  Props::t wanted = Props::dummy();
  wanted.perm = {0640, 01777};
  EXPECT_THROW(Fileinfo::set(root_, p("f"), Fileinfo::SetDefault{Props::dummy()}, wanted),
               Util::Transient);
}

TEST_F(FileinfoTest, OwnFiles) {
  write("ar", "archive");
  Fileinfo::t i = Fileinfo::getOwn(abs("ar"));
  EXPECT_EQ(i.kind, typ::FILE);
  EXPECT_EQ(Props::length(i.props), 7);
  std::filesystem::create_directory(abs("dir"));
  // getOwn() does not tell directories from files: whatever exists here is reported as a file.
  EXPECT_EQ(Fileinfo::getOwn(abs("dir")).kind, typ::FILE);
  Fileinfo::t none = Fileinfo::getOwn(abs("none"));
  EXPECT_EQ(none.kind, typ::ABSENT);
  EXPECT_EQ(none.inode, 0);
  EXPECT_EQ(Fileinfo::getOwn(abs("ar/x")).kind, typ::ABSENT);
}

TEST_F(FileinfoTest, RecordsTravelInTheirLayout) {
  write("f", "abc");
  Fileinfo::t i = get("f");
  EXPECT_EQ(Marshal::from_string<Fileinfo::t>(Marshal::to_string(i)), i);
  // The stamp has more than one form, so the round trip must keep which form it is as well as the
  // number 12.
  Fileinfo::fileStamp s = Fileinfo::InodeStamp{12};
  EXPECT_EQ(Marshal::from_string<Fileinfo::fileStamp>(Marshal::to_string(s)), s);
}

}  // namespace
