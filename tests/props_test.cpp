/*
 * Checks how Props records describe, compare, combine, hash, marshal and apply a file's
 * permissions, owner, group, time and size. The first tests work on records in memory, made by
 * hand or from invented stats; the later ones write a file in a temporary replica, apply a record
 * to it with Props::set and look at the outcome or the failure's message. Many results hang on
 * process-wide preferences and account tables, so a test installs those before it calls into
 * Props, and the fixture takes the tables out afterwards. Where the order of file operations
 * counts, a fault scope logs the calls and can make one fail.
 */
#include "props.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "fault_ops.h"
#include "fileinfo.h"
#include "fs.h"
#include "pbase/marshal.h"
#include "system/failure.h"
#include "temp_replica.h"
#include "test_support.h"

namespace {

using Props::NotSynced;
using Props::Synced;
using TestSupport::expectFailure;

// Builds on the temporary replica, which supplies root_, p, write and abs, and adds the few
// helpers needed to make stats and expected messages.
class PropsTest : public TestSupport::TempReplica {
 protected:
  void TearDown() override {
    // The account tables are global, so lambdas installed by one test would still answer lookups
    // in the next one if they were not replaced here.
    Props::setAccountsForTesting({});
    TestSupport::TempReplica::TearDown();
  }
  // Sets the bits that count as synchronized; tests call it before building or printing a
  // permission value, because the texts and comparisons read the preference at call time.
  static void setMask(int m) { Prefs::set(Props::permsPref(), m); }
  // Regular-file stats with a fixed size and a time of 1000000.5 seconds, so that only the
  // permissions and the owners vary between callers.
  static System::Stats stats(int perm, std::int64_t uid = 1000, std::int64_t gid = 1000) {
    System::Stats s;
    s.kind = System::FileKind::Regular;
    s.perm = perm;
    s.uid = uid;
    s.gid = gid;
    s.size = 42;
    s.mtime = {1000000, 500000000};
    return s;
  }
  // The text a system failure of that operation becomes.
  static std::string converted(const std::string& op, Failure::ErrorKind kind,
                               const std::string& fn, const std::string& arg) {
    // Throws the same kind of system failure through the real conversion and keeps the resulting
    // message. Expected texts therefore follow the platform's own wording for the error instead of
    // a copy written out here.
    try {
      Util::convertUnixErrorsToTransient(
          op, [&] { throw Failure::SyscallError(Failure::errorOf(kind), fn, arg); });
    } catch (const Util::Transient& t) {
      return t.message();
    }
    // Reached only if the conversion let the call return; the empty text then cannot match a real
    // message.
    return "";
  }
};

TEST_F(PropsTest, PermissionTexts) {
  struct Case {
    // Decides which positions toString can show. Under 0777 the sticky position is not covered and
    // prints '?', giving ten characters for 0755, while under 01777 it is covered but clear and
    // prints nothing, giving nine. With 0200 alone the text shrinks to "read-write" or
    // "read-only", depending on that one bit.
    int mask;  // the `perms` preference
    // The mask stored with the bits says which of them are known. A mask of 0 means none are, so
    // 0644 with mask 0 prints as unknown.
    int bits, recordMask;
    const char* text;
    const char* synced;
  } cases[] = {
      {01777, 0755, 01777, "rwxr-xr-x", "rwxr-xr-x"},
      {01777, 01777, 01777, "trwxrwxrwx", "trwxrwxrwx"},
      {01777, 0644, 0, "unknown permissions", "unknown permissions"},
      {-1, 04755, -1, "S-rwxr-xr-x", "S-rwxr-xr-x"},
      {-1, 06000, -1, "Ss---------", "Ss---------"},
      {0777, 0755, 0777, "?rwxr-xr-x", "?rwxr-xr-x"},
      {01777, 0755, 0700, "rwxr-xr-x", "?rwx??????"},
      {0200, 0644, 0200, "read-write", "??w???????"},
      {0200, 0444, 0200, "read-only",
       "??"
       "-???????"},
      {0, 0644, 0, "unknown permissions", "unknown permissions"},
  };
  for (const Case& c : cases) {
    setMask(c.mask);
    Props::perm p{c.bits, c.recordMask};
    EXPECT_EQ(Props::Perm::toString(p), c.text) << c.bits << "/" << c.recordMask;
    EXPECT_EQ(Props::Perm::syncedPartsToString(p), c.synced) << c.bits << "/" << c.recordMask;
  }
}

TEST_F(PropsTest, PermissionSimilarityNeedsMasksCoveringThePreference) {
  setMask(01777);
  // Under the mask 01777, 0100644 reduces to 0644 and equals the first value. The last value lacks
  // the sticky bit 01000 in its mask, so it is not similar to anything here, itself included.
  Props::perm full{0644, 01777}, same{0100644, -1}, other{0600, 01777}, narrow{0644, 0777};
  EXPECT_TRUE(Props::Perm::similar(full, same));  // bits outside the mask do not count
  EXPECT_FALSE(Props::Perm::similar(full, other));
  EXPECT_FALSE(Props::Perm::similar(narrow, narrow));
  EXPECT_FALSE(Props::Perm::similar(full, narrow));
}

TEST_F(PropsTest, TimeSimilarityAndSameness) {
  // For two synced times the fractions are cut off first and the whole seconds compared: a
  // difference of 0 or 1 matches, and so does one within a second of an hour. From 1000, the times
  // 4599 and 4601 match, while 4598 and 4602 do not. A NaN matches nothing.
  struct Case {
    Props::modTime a, b;
    // The two relations part ways once an unsynced time is involved. Two unsynced times are
    // similar whatever their values, but a synced and an unsynced one never are in these rows.
    // Sameness still looks at the values, and more strictly: unsynced 1000 and 1001 differ, as do
    // a synced 1000.0 and an unsynced 1000.5, though an exact hour apart is accepted.
    bool similar, same;
  } cases[] = {
      {Synced{1000.9}, Synced{1000.1}, true, true},
      {Synced{1000.0}, Synced{1002.0}, false, false},
      {Synced{1000.0}, Synced{4601.0}, true, true},
      {Synced{4601.0}, Synced{1000.0}, true, true},
      {Synced{1000.0}, Synced{4602.0}, false, false},
      {Synced{1000.0}, Synced{1001.0}, true, true},
      {Synced{1000.0}, Synced{4599.0}, true, true},
      {Synced{1000.0}, Synced{4598.0}, false, false},
      {Synced{-0.5}, Synced{0.5}, true, true},  // both truncate to 0
      {NotSynced{1000.0}, NotSynced{4600.0}, true, true},
      {NotSynced{1000.0}, NotSynced{1001.0}, true, false},
      {NotSynced{1000.0}, NotSynced{1000.0}, true, true},
      {Synced{1000.0}, NotSynced{1000.0}, false, true},
      {Synced{1000.0}, NotSynced{1000.5}, false, false},
      {Synced{std::nan("")}, Synced{1000.0}, false, false},
  };
  Prefs::set(Props::syncTimes(), true);
  for (const Case& c : cases) {
    EXPECT_EQ(Props::Time::similar(c.a, c.b), c.similar)
        << Props::Time::extract(c.a) << " " << Props::Time::extract(c.b);
    EXPECT_EQ(Props::Time::same(c.a, c.b), c.same)
        << Props::Time::extract(c.a) << " " << Props::Time::extract(c.b);
  }
  // With times off every pair is similar, and a file's time is never synced.
  Prefs::set(Props::syncTimes(), false);
  for (const Case& c : cases) EXPECT_TRUE(Props::Time::similar(c.a, c.b));
  EXPECT_TRUE(std::holds_alternative<NotSynced>(
      Props::get(stats(0644), Osx::defaultInfos(Fileinfo::typ::FILE)).time));
  Prefs::set(Props::syncTimes(), true);
  EXPECT_TRUE(std::holds_alternative<Synced>(
      Props::get(stats(0644), Osx::defaultInfos(Fileinfo::typ::FILE)).time));
}

TEST_F(PropsTest, OverrideStripAndDiffOfPermissions) {
  setMask(01777);
  Props::t a = Props::dummy(), b = Props::dummy();
  a.perm = {0755, 01777};
  b.perm = {0600, 0700};
  // Inside b's mask the bits come from b, elsewhere from a: (0600 & 0700) | (0755 & ~0700) is
  // 0655. The result is known only where 0700 covers it.
  EXPECT_EQ(Props::override(a, b).perm, (Props::perm{0655, 0700}));
  // Stripping cuts the mask -1 down to the preference's 01777 and leaves the bits as they are.
  EXPECT_EQ(Props::strip(Props::t{{0755, -1}, {}, {}, NotSynced{1.0}, {}, 0}).perm,
            (Props::perm{0755, 01777}));
  // Only the bits that differ and are in both masks are to be applied.
  EXPECT_EQ(Props::diff(a, b).perm, (Props::perm{0600, 0155 & 0700}));
}

TEST_F(PropsTest, InitForWindowsNarrowsPermissionsAndDropsOwners) {
  Prefs::set(Props::syncOwner(), true);
  Prefs::set(Props::syncGroup(), true);
  Props::init(true);
  // Only the owner's write bit stays synchronized, which is why 0644 reads as "read-write" and
  // 0444 as "read-only" below.
  EXPECT_EQ(Prefs::read(Props::permsPref()), 0200);
  EXPECT_FALSE(Prefs::read(Props::syncOwner()));
  EXPECT_FALSE(Prefs::read(Props::syncGroup()));
  Props::t p = Props::get(stats(0644), Osx::defaultInfos(Fileinfo::typ::FILE));
  EXPECT_EQ(Props::Perm::toString(p.perm), "read-write");
  EXPECT_EQ(Props::Perm::toString(Props::get(stats(0444), {}).perm), "read-only");
  EXPECT_TRUE(std::holds_alternative<Props::IdUnset>(p.uid));
  EXPECT_TRUE(std::holds_alternative<Props::IdUnset>(p.gid));
  // The call above wrote its choices into the preferences, so they go back to the defaults before
  // the other host kind is tried.
  Prefs::resetToDefaults();
  Props::init(false);
  EXPECT_EQ(Prefs::read(Props::permsPref()), 01777);
}

TEST_F(PropsTest, OwnersByNameAndByNumber) {
  // The four lookups are user number to name, group number to name, user name to number and group
  // name to number. Reading stats uses the first two; applying a record uses the last two, which
  // find nothing here.
  Props::setAccountsForTesting({
      [](std::int64_t n) -> std::optional<std::string> {
        if (n == 1000) return "alice";
        // Offering a name for 0 makes the check on id 0 meaningful: the record keeps the number
        // even though a name could be found.
        if (n == 0) return "root";
        return std::nullopt;
      },
      [](std::int64_t n) -> std::optional<std::string> {
        if (n == 100) return "staff";
        return std::nullopt;
      },
      [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
      [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
  });
  Prefs::set(Props::syncOwner(), true);
  Prefs::set(Props::syncGroup(), true);
  Props::t p = Props::get(stats(0644, 1000, 100), {});
  EXPECT_EQ(p.uid, Props::id{Props::IdByName{Props::Interned("alice")}});
  EXPECT_EQ(p.gid, Props::id{Props::IdByName{Props::Interned("staff")}});
  // Id 0 is never mapped by name; an unknown id stays a number.
  EXPECT_EQ(Props::get(stats(0644, 0, 0), {}).uid, Props::id{Props::IdByNumber{0}});
  EXPECT_EQ(Props::get(stats(0644, 4242, 0), {}).uid, Props::id{Props::IdByNumber{4242}});
  // Numeric mode wins over the tables: 1000 stays a number although the first lookup still knows
  // it as alice.
  Prefs::set(Props::numericIds(), true);
  EXPECT_EQ(Props::get(stats(0644, 1000, 100), {}).uid, Props::id{Props::IdByNumber{1000}});
  EXPECT_TRUE(Util::endswith(Props::toString(Props::get(stats(0755, 1000, 100), {})),
                             " rwxr-xr-x user=1000 group=100"));
  // Owners count only when synchronized, and never when unknown.
  Props::t a = Props::get(stats(0644, 1000, 100), {}), b = a;
  b.uid = Props::IdUnset{};
  EXPECT_FALSE(Props::similar(a, b));
  Prefs::set(Props::syncOwner(), false);
  EXPECT_TRUE(Props::similar(a, b));
}

TEST_F(PropsTest, TextsOfWholeRecords) {
  Props::t p{{0644, 01777}, Props::IdUnset{}, Props::IdUnset{}, Synced{0.0}, std::nullopt, 1234};
  std::string when = Util::time2string(0.0);
  EXPECT_EQ(Props::toString(p), "modified on " + when + "  size 1234      rw-r--r--");
  EXPECT_EQ(Props::syncedPartsToString(p),
            "modified at " + when + " (0.000000)  size 1234      rw-r--r--");
  p.time = NotSynced{0.0};
  EXPECT_EQ(Props::syncedPartsToString(p), "  size 1234      rw-r--r--");
  Prefs::set(Osx::rsrcAux(), true);
  // The leading 'F' is followed by four characters of type and four of creator; the tenth byte
  // does not show up in the text. The length is passed explicitly so that exactly ten bytes are
  // taken.
  p.typeCreator = Props::Interned(std::string("FTEXTttxt\x01", 10));
  EXPECT_EQ(Props::toString(p).substr(Props::toString(p).size() - 10), " TEXT ttxt");
  // Too short to hold a type and a creator, so the text leaves both out instead of reading past
  // the end.
  p.typeCreator = Props::Interned("F");
  EXPECT_EQ(Props::toString(p), "modified on " + when + "  size 1234      rw-r--r--");
}

TEST_F(PropsTest, SmallRulesOfTheRecord) {
  Props::t synced = Props::dummy();
  synced.time = Synced{5.0};
  // A synchronized time is part of the compared state, so setTime returns such a record untouched
  // and 5.0 survives. Only an unsynchronized time is replaced.
  EXPECT_EQ(Props::setTime(synced, 9.0), synced);
  EXPECT_EQ(Props::time(Props::setTime(Props::dummy(), 9.0)), 9.0);
  // The arguments add up to 0 and the length is 0, yet this does not count as a mark, so an empty
  // length cannot be taken for an unchanged directory.
  EXPECT_FALSE(Props::dirMarkedUnchanged(Props::setLength(Props::dummy(), 0), 0, 0));
  // The mark is kept in the length field as the sum of both numbers, 1000 + 7 = 1007. The flag in
  // the result tells whether the record had to change, so marking it a second time gives false.
  auto [marked, changed] = Props::setDirChangeFlag(Props::dummy(), 1000, 7);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Props::length(marked), 1007);
  EXPECT_FALSE(Props::setDirChangeFlag(marked, 1000, 7).second);
  EXPECT_TRUE(Props::dirMarkedUnchanged(marked, 1000, 7));
  // 1000 + 8 is 1008, which no longer equals the stored 1007.
  EXPECT_FALSE(Props::dirMarkedUnchanged(marked, 1000, 8));
  Prefs::set(Props::dontChmod(), true);
  expectFailure<Util::Fatal>(
      [] { Props::validatePrefs(); },
      "If the 'dontchmod' preference is set, the 'perms' preference should be 0");
  setMask(0);
  // Passes by not throwing: with an empty mask there is nothing that chmod would be needed for.
  Props::validatePrefs();
}

TEST_F(PropsTest, HashFoldsThePartsInOrder) {
  Prefs::set(Props::syncOwner(), true);
  Props::t p{{0644, 0777}, Props::IdByNumber{12},  Props::IdUnset{},
             Synced{3.0},  Props::Interned("Fab"), 99};
  // The string hash: h * 19 + byte over the bytes, low 30 bits.
  int tc = (('F' * 19 + 'a') * 19 + 'b') & 0x3FFFFFFF;
  // The fold starts at the type and creator with the seed 7 and works back to the permissions. The
  // running hash is the second argument each time, and hash2 weighs its arguments differently, so
  // swapping two steps changes the result.
  int h = Putil::hash2(tc, 7);
  // The time adds a constant and its value 3.0 does not enter, so two records whose synced times
  // differ slightly can still hash alike.
  h = Putil::hash2(1, h);                                // time: synced
  h = Putil::hash2(-1, h);                               // group: unset
  h = Putil::hash2(12, h);                               // owner: a number
  // The mask goes in first, then the bits cut down to it, so bits outside the mask cannot change
  // the hash.
  h = Putil::hash2(0644 & 0777, Putil::hash2(0777, h));  // permissions
  EXPECT_EQ(Props::hash(p, 7), h);
  // The length is not hashed.
  EXPECT_EQ(Props::hash(Props::setLength(p, 1), 7), h);
}

TEST_F(PropsTest, DefaultsFollowTheHostKind) {
  EXPECT_EQ(Props::fileDefault().perm.mask, -1);
  // Only an upper bound is checked on this host: a new file never gets an execute bit by default,
  // and neither default carries setuid, setgid or sticky bits.
  EXPECT_EQ(Props::fileDefault().perm.bits & ~0666, 0);
  EXPECT_EQ(Props::dirDefault().perm.bits & ~0777, 0);
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  EXPECT_EQ(Props::fileDefault().perm, (Props::perm{0600, -1}));
  EXPECT_EQ(Props::fileSafe().perm, (Props::perm{0600, -1}));
  EXPECT_EQ(Props::dirDefault().perm, (Props::perm{0700, -1}));
  EXPECT_EQ(Props::length(Props::dummy()), -1);
}

TEST_F(PropsTest, RecordsAreCompactAndTravelInTheirLayout) {
  static_assert(sizeof(Props::t) <= 96, "an archive holds a million of these");
  // Mixes a named owner with a numbered group, and the length needs more than 32 bits, so a layout
  // that narrowed it or lost the kind of an id would fail the round trip.
  Props::t p{{0644, 01777},
             Props::IdByName{Props::Interned("alice")},
             Props::IdByNumber{5},
             Synced{12.5},
             Props::Interned("Fabcdefgh"),
             1LL << 40};
  std::string bytes = Marshal::to_string(p);
  EXPECT_EQ(Marshal::from_string<Props::t>(bytes), p);
  // Interned names share one copy.
  Props::t q = Marshal::from_string<Props::t>(bytes);
  // Compares addresses, not text: reading the record back must find the existing interned "alice"
  // rather than make another.
  EXPECT_EQ(&std::get<Props::IdByName>(q.uid).name.str(),
            &std::get<Props::IdByName>(p.uid).name.str());
}

// ---- Setting and checking on files ----

TEST_F(PropsTest, SetAppliesThePartsInOrder) {
  PV_POSIX_ONLY("owners and groups");
  write("f", "x");
  Props::setAccountsForTesting({
      [](std::int64_t) -> std::optional<std::string> { return std::nullopt; },
      [](std::int64_t) -> std::optional<std::string> { return std::nullopt; },
      [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
      [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
  });
  Prefs::set(Props::syncOwner(), true);
  Prefs::set(Props::syncGroup(), true);
  Prefs::set(Props::syncTimes(), true);
  TestSupport::ReplicaFaultScope scope;
  Props::t p{{0640, 01777}, Props::IdByNumber{0}, Props::IdByNumber{0}, Synced{1000.0}, {}, 1};
  // The explicit this-> is needed because the local record p hides the fixture's path helper of
  // the same name.
  Props::set(root_, this->p("f"), Props::setKind::Set, p);
  // Owner and group are two separate chown calls. They come before chmod because changing the
  // owner of a file can clear its setuid and setgid bits, which a chmod done earlier would then
  // lose.
  std::vector<std::string> want = {call("chown", "f"), call("chown", "f"), call("utimes", "f"),
                                   call("chmod", "f")};
  // The filter also lets "open_out_gen" through, so the comparison fails if set ever opens the
  // file for writing.
  EXPECT_EQ(only(scope.ops().calls(), {"chown", "utimes", "chmod", "open_out_gen"}), want);
  System::Stats s = Fs::lstat(Fspath::concat(root_, this->p("f")));
  EXPECT_EQ(s.perm, 0640);
  EXPECT_EQ(s.mtime.sec, 1000);
  // Succeeds by not throwing; it uses the stats read after the change, not those from before.
  Props::check(root_, this->p("f"), s, p);
}

TEST_F(PropsTest, PermissionSetWithAnEmptyMask) {
  PV_POSIX_ONLY("POSIX permission bits");
  write("f", "x");
  std::filesystem::permissions(abs("f"), std::filesystem::perms(0644));
  TestSupport::ReplicaFaultScope scope;
  Props::perm none{0600, 0};
  Props::t p = Props::dummy();
  p.perm = none;
  // An empty mask says no permission bit is known, so an update leaves the file's bits alone. The
  // same record applied with Set does use its 0600, as the next step shows.
  Props::set(root_, this->p("f"), Props::setKind::Update, p);
  EXPECT_EQ(scope.ops().count("chmod"), 0);
  Props::set(root_, this->p("f"), Props::setKind::Set, p);
  EXPECT_EQ(scope.ops().count("chmod"), 1);
  EXPECT_EQ(Fs::lstat(Fspath::concat(root_, this->p("f"))).perm, 0600);
  Prefs::set(Props::dontChmod(), true);
  Props::set(root_, this->p("f"), Props::setKind::Set, p);
  // The count runs over the whole test, so staying at 1 means that dontchmod suppressed the second
  // chmod.
  EXPECT_EQ(scope.ops().count("chmod"), 1);
}

TEST_F(PropsTest, TimeOfAFileThatCannotBeSetDirectly) {
  PV_POSIX_ONLY("expects '/' between a directory and a name");
  write("f", "x");
  std::filesystem::permissions(abs("f"), std::filesystem::perms(0444));
  Prefs::set(Props::syncTimes(), true);
  TestSupport::ReplicaFaultScope scope;
  // Makes set take the detour: read the current bits, open the file up to 0600, set the time, then
  // restore the bits just read.
  scope.ops().canSetTimeAnswer = [](const System::fspath&) { return false; };
  // The bits while the time is set.
  std::vector<int> bitsAtUtimes;
  scope.ops().onCall("utimes", [&](int, const std::string& f) {
    // Reads the bits through the standard library, so the probe does not add an lstat to the call
    // log that is compared below.
    bitsAtUtimes.push_back(static_cast<int>(std::filesystem::status(f).permissions()));
  });
  Props::t p = Props::dummy();
  p.time = Synced{2000.0};
  Props::set(root_, this->p("f"), Props::setKind::Update, p);
  std::vector<std::string> want = {call("lstat", "f"), call("chmod", "f"), call("utimes", "f"),
                                   call("chmod", "f")};
  EXPECT_EQ(only(scope.ops().calls(), {"lstat", "chmod", "utimes"}), want);
  EXPECT_EQ(bitsAtUtimes, std::vector<int>{0600});
  EXPECT_EQ(Fs::lstat(Fspath::concat(root_, this->p("f"))).mtime.sec, 2000);
  EXPECT_EQ(Fs::lstat(Fspath::concat(root_, this->p("f"))).perm, 0444);
  // A failing utimes still gives the bits back.
  scope.ops().failCall("utimes", 1, Failure::ErrorKind::Eperm);
  expectFailure<Util::Transient>(
      [&] { Props::set(root_, this->p("f"), Props::setKind::Update, p); },
      converted("setting modification time", Failure::ErrorKind::Eperm, "utimes", abs("f")));
  // The last logged call must be the restoring chmod, which shows that the bits go back on the
  // failure path too, before the exception reaches the caller.
  EXPECT_EQ(scope.ops().calls().back(), call("chmod", "f"));
  EXPECT_EQ(Fs::lstat(Fspath::concat(root_, this->p("f"))).perm, 0444);
}

TEST_F(PropsTest, UnsupportedChmodAdvisesTheFatPreference) {
  PV_POSIX_ONLY("POSIX error texts");
  write("f", "x");
  TestSupport::ReplicaFaultScope scope;
  scope.ops().failCall("chmod", 1, Failure::ErrorKind::Eopnotsupp);
  Props::t p = Props::dummy();
  p.perm = {0600, 01777};
  expectFailure<Util::Transient>(
      [&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
      converted("setting permissions", Failure::ErrorKind::Eopnotsupp, "chmod", abs("f")) +
          ". You can use preference \"fat\",or else set preference \"perms\" to 0 and "
          "preference \"dontchmod\" to true to avoid this error");
  // Another error from the same operation must arrive without the advice, which belongs to the
  // unsupported case alone.
  scope.ops().failCall("chmod", 1, Failure::ErrorKind::Eperm);
  expectFailure<Util::Transient>(
      [&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
      converted("setting permissions", Failure::ErrorKind::Eperm, "chmod", abs("f")));
}

TEST_F(PropsTest, CheckTexts) {
  PV_POSIX_ONLY("POSIX permission bits");
  write("f", "x");
  std::filesystem::permissions(abs("f"), std::filesystem::perms(0644));
  Prefs::set(Props::syncTimes(), true);
  System::Stats s = Fs::lstat(Fspath::concat(root_, p("f")));
  Props::t want = Props::dummy();
  // The file has 0644 and 0600 is wanted, so the bits in 0044 did not take. Removing them from the
  // full mask 01777 gives the 0o1733 that the message suggests.
  want.perm = {0600, 01777};
  expectFailure<Util::Transient>(
      [&] { Props::check(root_, p("f"), s, want); },
      "Failed to set permissions of file " + abs("f") +
          " to rw-------: the permissions was set to rw-r--r-- instead. The filesystem probably "
          "does not support all permission bits. If this is a FAT filesystem, you should set "
          "the \"fat\" option to true. Otherwise, you should probably set the \"perms\" option "
          "to 0o1733 (or to 0 if you don't need to synchronize permissions).");
  // Starts from a fresh record, since the permission mismatch would otherwise still raise its own
  // failure.
  want = Props::dummy();
  want.time = Synced{5000.0};
  // The file's time is that of the test run, so the expected text is computed from the stats.
  double m = s.mtime.toDouble();
  expectFailure<Util::Transient>([&] { Props::check(root_, p("f"), s, want); },
                                 "Failed to set modification time of file " + abs("f") + " to " +
                                     Util::time2string(5000.0) +
                                     " (5000.000000): the time was set to " + Util::time2string(m) +
                                     " (" + Pprintf::sprintf("%f", m) + ") instead");
}

TEST_F(PropsTest, NamesThatCannotBeApplied) {
  write("f", "x");
  Props::setAccountsForTesting({
      [](std::int64_t) -> std::optional<std::string> { return std::nullopt; },
      [](std::int64_t) -> std::optional<std::string> { return std::nullopt; },
      [](const std::string& s) -> std::optional<std::int64_t> {
        // A name other than root that resolves to 0 is refused, because applying it would hand the
        // file to the superuser.
        if (s == "toor") return 0;
        return std::nullopt;
      },
      [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; },
  });
  Prefs::set(Props::syncOwner(), true);
  Props::t p = Props::dummy();
  p.uid = Props::IdByName{Props::Interned("nobody-here")};
  expectFailure<Util::Transient>([&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
                                 "No user nobody-here");
  p.uid = Props::IdByName{Props::Interned("toor")};
  expectFailure<Util::Transient>([&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
                                 "Trying to map the non-root user toor to user 0");
  // Clears the owner, whose lookup would otherwise fail before the group is reached.
  p.uid = Props::IdUnset{};
  p.gid = Props::IdByName{Props::Interned("nogroup-here")};
  expectFailure<Util::Transient>([&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
                                 "No group nogroup-here");
}

TEST_F(PropsTest, WindowsHostsHaveNoAccountDatabases) {
  Prefs::set(Props::syncOwner(), true);
  Util::setOsTypeForTesting(Util::OsType::Win32, true);
  // Without test tables and with the host set to Win32, neither direction finds anything: the
  // number 1000 gets no name, and even "root" has no number.
  Props::setAccountsForTesting({});
  EXPECT_EQ(Props::get(stats(0644, 1000, 0), {}).uid, Props::id{Props::IdByNumber{1000}});
  write("f", "x");
  Props::t p = Props::dummy();
  p.uid = Props::IdByName{Props::Interned("root")};
  expectFailure<Util::Transient>([&] { Props::set(root_, this->p("f"), Props::setKind::Set, p); },
                                 "No user root");
}

}  // namespace
