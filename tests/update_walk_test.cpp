// The detection walk against a real scratch replica, with the system seam
// counting what it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "case.h"
#include "fault_ops.h"
#include "fpcache.h"
#include "fs.h"
#include "globals.h"
#include "pred.h"
#include "temp_replica.h"
#include "test_support.h"
#include "update.h"
#include "xferhint.h"

namespace {

using Update::archive;
namespace fs = std::filesystem;

// Base time for the fixtures. Tests date later changes a few seconds after it, such as kPast +
// 100, so a changed time differs from the recorded one and still lies in the past.
constexpr double kPast = 1600000000.0;

// The archive a first scan's items describe, as propagation would record
// it once both replicas agree.
archive archiveOf(const Common::updateItem& u, const archive& old) {
  // An item that carries no updates, an error included, leaves the old archive standing. The
  // recursion below passes NoArchive as old, so such a child is dropped from its parent.
  const auto* up = std::get_if<Common::Updates>(&u.v);
  if (!up) return old;
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    // std::get throws unless the contents are ContentsUpdated, so this helper suits items of a
    // scan that started from NoArchive, not those where only a file's props changed.
    const auto& c = std::get<Common::ContentsUpdated>(f->contents);
    return Update::ArchiveFile{f->props, c.fingerprint, c.stamp, c.ressStamp};
  }
  if (const auto* l = std::get_if<Common::Symlink>(&up->content))
    return Update::ArchiveSymlink{l->target};
  if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    std::vector<Update::NameMapEntry> kids;
    // Nothing is sorted here: the entries go to ofSorted in the order of the item's children, so
    // that order has to be the one NameMap expects.
    for (const auto& [n, cu] : d->children) {
      archive a = archiveOf(cu, Update::NoArchive{});
      if (!std::holds_alternative<Update::NoArchive>(a)) kids.push_back({n, a});
    }
    return Update::ArchiveDir{Props::setLength(d->props, 0), Update::NameMap::ofSorted(kids)};
  }
  // Content of another kind, such as Absent, has no archive. The parent's loop then leaves the
  // name out.
  return Update::NoArchive{};
}

// Fixture for scanning one replica repeatedly. A test builds a tree, turns the first scan's item
// into an archive, alters the disk or the settings, scans again, and judges the item, the new
// archive and the number of reads and listings.
class WalkTest : public TestSupport::TempReplica {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the fixture dates directories, which utimes cannot do on Windows");
    TestSupport::TempReplica::SetUp();
    Fileinfo::setPauseForTesting([] {});
    // Both shortcuts are on by default, and the stamp stays the same for each scan of a test, so
    // marks set by one scan are honoured by the next. A test that wants plain listings turns
    // dirFastCheck off.
    settings_.fastCheck = true;
    settings_.dirFastCheck = true;
    settings_.dirStamp = 4242;
  }
  // The ignore function, the Windows flag and the pause are settings outside the fixture, so they
  // are put back here or they would leak into the next test. Table also calls this by hand between
  // its cases. Neither settings_.marks nor fault_ is reset here; whoever sets them clears them.
  void TearDown() override {
    Update::setShouldIgnore(nullptr);
    Update::setSomeHostIsRunningWindows(false);
    Fileinfo::setPauseForTesting(nullptr);
    Fpcache::finish();
    TestSupport::TempReplica::TearDown();
  }
  void mkdir(const std::string& rel) { fs::create_directories(abs(rel)); }
  // Everything dated in the past, deepest first: a time inside the second
  // of the check would, by design, never be trusted.
  void age(double t = kPast) {
    // The paths are gathered before any time is changed. Reverse order puts a path ahead of its
    // own prefixes, so d/x is dated before d.
    std::vector<std::string> all;
    for (auto& e : fs::recursive_directory_iterator(dir_)) all.push_back(e.path().string());
    std::sort(all.rbegin(), all.rend());
    // Links are skipped because utimes follows them, and a link may point at nothing, as the
    // table's link to "one" does.
    for (const std::string& p : all)
      if (!fs::is_symlink(p)) Fs::utimes(Fspath::localString2fspath(p), t, t);
    // The iterator yields only what lies below dir_, so the root is dated separately, and last.
    Fs::utimes(Fspath::localString2fspath(dir_), t, t);
  }
  // Result of one scan with its cost: reads counts fingerprint calls and listings counts opendir
  // calls during that walk.
  struct Scan {
    Update::walkResult r;
    int reads = 0, listings = 0;
    bool changed = false;  // a new archive came back
  };
  // Walks the whole replica from the root against the given archive. The fault scope lives for
  // this one call, so the counts belong to this walk alone, and fault_, if set, is installed
  // before the walk begins.
  Scan scan(const archive& a) {
    TestSupport::ReplicaFaultScope scope;
    if (fault_) fault_(scope.ops());
    Scan s{Update::buildUpdate(a, root_, Path::empty, Path::forceLocal(Path::empty), Path::empty,
                               Update::pathTree{}, settings_)};
    // Must come before the next line: once root is filled in, it no longer tells whether the walk
    // built a new archive.
    s.changed = s.r.root.has_value();
    // No new archive means the old one still describes the replica. Filling it in lets callers
    // dereference root and feed it to the next scan without a check.
    if (!s.r.root) s.r.root = a;
    s.reads = scope.ops().count("fingerprint");
    s.listings = scope.ops().count("opendir");
    return s;
  }
  // A first scan recorded, then a second that marks every directory.
  archive synced() {
    age();
    // The archive built from the item carries no directory marks, which is why a second scan is
    // needed to set them.
    archive a = archiveOf(scan(Update::NoArchive{}).r.item, Update::NoArchive{});
    return *scan(a).r.root;
  }
  // The item of one child of the root.
  static const Common::updateItem* child(const Update::walkResult& r, const std::string& name) {
    // Null stands for several outcomes: the root has no updates or is an error, its content is not
    // a directory, or no child has that name. The result points into r, so r has to outlive it.
    const auto* up = std::get_if<Common::Updates>(&r.item.v);
    if (!up) return nullptr;
    const auto* d = std::get_if<Common::Dir>(&up->content);
    if (!d) return nullptr;
    for (const auto& [n, u] : d->children)
      if (Name::toString(n) == name) return &u;
    return nullptr;
  }
  Update::scanInfo settings_;
  // Installs faults on the operations of each later scan; empty means none.
  std::function<void(TestSupport::FaultOps&)> fault_;
};

// False for an error as well as for updates, so expecting true also rules out a failed walk.
bool noUpdates(const Common::updateItem& u) {
  return std::holds_alternative<Common::NoUpdates>(u.v);
}

TEST_F(WalkTest, UnchangedRescanReadsNothingAndListsNothingWithMarks) {
  mkdir("a/b");
  mkdir("c");
  write("top", "t");
  write("a/one", "1");
  write("a/two", "22");
  write("a/b/three", "333");
  write("c/four", "4444");
  age();
  Scan first = scan(Update::NoArchive{});
  // One read per file: top, a/one, a/two, a/b/three and c/four.
  EXPECT_EQ(first.reads, 5);
  archive a = archiveOf(first.r.item, Update::NoArchive{});
  Scan second = scan(a);  // sets the marks
  EXPECT_TRUE(noUpdates(second.r.item));
  EXPECT_EQ(second.reads, 0);
  // The root, a, a/b and c are each listed once, since the archive has no marks yet. The files
  // pass the fast check, so none is read.
  EXPECT_EQ(second.listings, 4);
  Scan third = scan(*second.r.root);
  EXPECT_TRUE(noUpdates(third.r.item));
  EXPECT_EQ(third.reads, 0);
  EXPECT_EQ(third.listings, 0);
  EXPECT_FALSE(third.changed);
  // The archive below still holds the marks. With the directory check off they are ignored and the
  // 4 listings return, while fastCheck alone keeps the reads at 0.
  settings_.dirFastCheck = false;
  Scan unmarked = scan(*second.r.root);
  EXPECT_TRUE(noUpdates(unmarked.r.item));
  EXPECT_EQ(unmarked.reads, 0);
  EXPECT_EQ(unmarked.listings, 4);
}

TEST_F(WalkTest, TouchWithoutChangeUpdatesTimeAndStampOnly) {
  write("f", "same");
  archive a = synced();
  // Same contents under a new time and a new inode.
  write("g", "same");
  // The rename puts g's inode under the name f, so the stamp differs from the archived one
  // although the contents are equal.
  fs::rename(abs("g"), abs("f"));
  Fs::utimes(Fspath::localString2fspath(abs("f")), kPast + 100, kPast + 100);
  // Writing g and renaming it moved the root's own time. Setting it back leaves f as the only
  // thing that differs from the archive.
  Fs::utimes(Fspath::localString2fspath(dir_), kPast, kPast);
  Scan s = scan(a);
  EXPECT_TRUE(noUpdates(s.r.item));
  // The new time defeats the fast check, so f is read once; the equal fingerprint then keeps it
  // out of the item.
  EXPECT_EQ(s.reads, 1);
  const auto& d = std::get<Update::ArchiveDir>(*s.r.root);
  const auto& f = std::get<Update::ArchiveFile>(d.children.find(Name::fromString("f")).a);
  EXPECT_EQ(Props::time(f.props), kPast + 100);
  EXPECT_EQ(f.stamp, Fileinfo::stamp(Fileinfo::get(true, root_, p("f"))));
  // The new archive took over the time and stamp, so f passes the fast check again. Without that,
  // each later scan would read it anew.
  Scan again = scan(*s.r.root);
  EXPECT_TRUE(noUpdates(again.r.item));
  EXPECT_EQ(again.reads, 0);
}

// A walk that only marks directories lists the marks instead of copying
// the entries; put back in, they give the archive the copying walk builds,
// also when some other entry changed and a new archive came back.
TEST_F(WalkTest, ListedMarksGiveTheArchiveACopyingWalkBuilds) {
  mkdir("a/b");
  mkdir("c");
  write("top", "t");
  write("a/one", "1");
  write("a/b/three", "333");
  write("c/four", "4444");
  age();
  archive a = archiveOf(scan(Update::NoArchive{}).r.item, Update::NoArchive{});
  // Both rounds start from the same unmarked archive a, so the second round differs from the first
  // only by the moved time.
  for (bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "a file's time moved as well" : "only marks");
    if (touched) {
      // Same contents under a new time: its entry changes, not its item.
      Fs::utimes(Fspath::localString2fspath(abs("a/b/three")), kPast + 100, kPast + 100);
      Fs::utimes(Fspath::localString2fspath(abs("a/b")), kPast, kPast);
    }
    Scan copying = scan(a);
    ASSERT_TRUE(copying.changed);
    std::vector<Update::dirMark> marks;
    // From here the walk appends its marks to this vector. The pointer is cleared right after the
    // scan, because the vector dies with this round and the next copying scan must run without a
    // list.
    settings_.marks = &marks;
    Scan listing = scan(a);
    settings_.marks = nullptr;
    EXPECT_TRUE(noUpdates(listing.r.item));
    // Marks alone yield no new archive when they are listed; the moved time of a/b/three does.
    EXPECT_EQ(listing.changed, touched);
    // The root, a, a/b and c; only c once the others are rebuilt on the
    // way to the changed entry.
    EXPECT_EQ(marks.size(), touched ? 1u : 4u);
    // In the first round this is a itself, filled in by scan; in the second it is the rebuilt
    // archive, which still lacks c's mark.
    archive marked = *listing.r.root;
    Update::applyDirMarks(marked, marks);
    EXPECT_EQ(marked, *copying.r.root);
    // The marks hold: the next walk trusts every directory.
    Scan next = scan(marked);
    EXPECT_TRUE(noUpdates(next.r.item));
    EXPECT_EQ(next.listings, 0);
    EXPECT_FALSE(next.changed);
  }
}

// One row of the table: before builds the tree that gets archived, after changes it, and check
// judges the scan that follows. With insensitive set, the whole case runs with names compared
// without regard to case.
struct WalkCase {
  const char* name;
  std::function<void(WalkTest&)> before, after;
  // Checks the root's result.
  std::function<void(WalkTest&, const Update::walkResult&, int listings)> check;
  bool insensitive = false;
};

// The using-declarations make protected members public, so the table's lambdas can reach them.
// Those lambdas receive a WalkTest& and cast it down, which holds because run passes its own
// object.
class WalkCases : public WalkTest {
 public:
  using WalkTest::abs;
  using WalkTest::child;
  using WalkTest::fault_;
  using WalkTest::mkdir;
  using WalkTest::write;
  void run(const WalkCase& c) {
    // The case mode is chosen before anything is scanned, so the archive and the final scan
    // compare names the same way.
    if (c.insensitive) Case::init(true, false);
    c.before(*this);
    archive a = synced();
    c.after(*this);
    // The archive was recorded at kPast. Dating everything but links 50 seconds later means no
    // changed file or directory hides behind an unchanged time.
    age(kPast + 50);
    Scan s = scan(a);
    c.check(*this, s.r, s.listings);
  }
};

// A missing or wrong item is recorded as a test failure and answered with an empty Updates, so the
// caller's checks go on instead of crashing. That fallback is static because a reference to it is
// returned.
const Common::Updates& updatesOf(const Common::updateItem* u) {
  EXPECT_NE(u, nullptr);
  static const Common::Updates none;
  if (!u) return none;
  const auto* up = std::get_if<Common::Updates>(&u->v);
  EXPECT_NE(up, nullptr);
  return up ? *up : none;
}
// ABSENT is returned when the item records no previous state.
Fileinfo::typ prevKind(const Common::Updates& u) {
  const auto* p = std::get_if<Common::Previous>(&u.prev);
  return p ? p->typ : Fileinfo::typ::ABSENT;
}
// The bracketed texts stand in for a missing or different item, so a failed comparison shows what
// came instead.
std::string errorOf(const Common::updateItem* u) {
  if (!u) return "(no item)";
  const auto* e = std::get_if<Common::Error>(&u->v);
  return e ? e->message : "(not an error)";
}
// Relies on scan having filled in root; std::get throws if the root is not a directory.
const Update::ArchiveDir& rootDir(const Update::walkResult& r) {
  return std::get<Update::ArchiveDir>(*r.root);
}

TEST_F(WalkCases, Table) {
  auto nothing = [](WalkTest&) {};
  std::vector<WalkCase> cases = {
      {"case-only rename", [](WalkTest& t) { static_cast<WalkCases&>(t).write("Foo", "x"); },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         fs::rename(w.abs("Foo"), w.abs("foo"));
       },
       [](WalkTest&, const Update::walkResult& r, int) {
         EXPECT_TRUE(noUpdates(r.item));
         // FOO matches neither spelling exactly, so finding it shows the lookup ignores case. The
         // entry's name shows that the archive took the new spelling although nothing was
         // reported.
         const auto* e = rootDir(r).children.findi(Name::fromString("FOO"));
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(Name::toString(e->name), "foo");
       },
       true},
      {"duplicate names", [](WalkTest& t) { static_cast<WalkCases&>(t).write("A", "x"); },
       [](WalkTest& t) { static_cast<WalkCases&>(t).write("a", "y"); },
       [](WalkTest& t, const Update::walkResult& r, int) {
         auto& w = static_cast<WalkCases&>(t);
         // Reported under the group's first name as the directory lists it.
         const auto* u = w.child(r, "A") ? w.child(r, "A") : w.child(r, "a");
         std::string listed = w.child(r, "A") ? "A" : "a";
         EXPECT_EQ(errorOf(u),
                   "Two or more files on a case-sensitive system have names identical except "
                   "for case.  They cannot be synchronized to a case-insensitive file system.  "
                   "(File '" +
                       listed + "')");
         // The conflict is reported as an error, and the archived entry survives it.
         EXPECT_TRUE(rootDir(r).children.mem(Name::fromString("A")));
       },
       true},
      {"bad encoding", nothing,
       [](WalkTest& t) { static_cast<WalkCases&>(t).write("bad\xff", "y"); },
       [](WalkTest& t, const Update::walkResult& r, int) {
         auto& w = static_cast<WalkCases&>(t);
         EXPECT_EQ(errorOf(w.child(r, "bad\xff")),
                   "The file name is not encoded in Unicode.  (File 'bad\xff')");
       },
       true},
      {"a name Windows cannot hold, with a Windows host",
       [](WalkTest&) { Update::setSomeHostIsRunningWindows(true); },
       [](WalkTest& t) { static_cast<WalkCases&>(t).write("aux.txt", "y"); },
       [](WalkTest& t, const Update::walkResult& r, int) {
         auto& w = static_cast<WalkCases&>(t);
         EXPECT_EQ(errorOf(w.child(r, "aux.txt")),
                   "The name of this Unix file is not allowed under Windows.  (File 'aux.txt')");
       }},
      {"deleted directory",
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         w.mkdir("d/e");
         w.write("d/e/f", "x");
       },
       [](WalkTest& t) { fs::remove_all(static_cast<WalkCases&>(t).abs("d")); },
       [](WalkTest& t, const Update::walkResult& r, int listings) {
         const auto& u = updatesOf(static_cast<WalkCases&>(t).child(r, "d"));
         EXPECT_TRUE(std::holds_alternative<Common::Absent>(u.content));
         EXPECT_EQ(prevKind(u), Fileinfo::typ::DIRECTORY);
         EXPECT_EQ(listings, 1);  // the root only
       }},
      {"emptied directory",
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         w.mkdir("d");
         w.write("d/x", "x");
         w.write("d/y", "y");
       },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         fs::remove(w.abs("d/x"));
         fs::remove(w.abs("d/y"));
       },
       [](WalkTest& t, const Update::walkResult& r, int) {
         const auto& u = updatesOf(static_cast<WalkCases&>(t).child(r, "d"));
         const auto* d = std::get_if<Common::Dir>(&u.content);
         ASSERT_NE(d, nullptr);
         // Both archived children, x and y, are gone while d itself remains, so the item lists two
         // deletions and is flagged as emptied.
         EXPECT_TRUE(d->emptied);
         EXPECT_EQ(d->children.size(), 2u);
       }},
      {"file replaced by a directory",
       [](WalkTest& t) { static_cast<WalkCases&>(t).write("f", "x"); },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         fs::remove(w.abs("f"));
         w.mkdir("f");
         w.write("f/in", "y");
       },
       [](WalkTest& t, const Update::walkResult& r, int) {
         const auto& u = updatesOf(static_cast<WalkCases&>(t).child(r, "f"));
         const auto* d = std::get_if<Common::Dir>(&u.content);
         ASSERT_NE(d, nullptr);
         // The new directory is scanned as if it had no archive, so f/in shows up as its one
         // child.
         EXPECT_EQ(d->children.size(), 1u);
         EXPECT_EQ(prevKind(u), Fileinfo::typ::FILE);
       }},
      {"directory replaced by a file",
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         w.mkdir("f");
         w.write("f/in", "y");
       },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         fs::remove_all(w.abs("f"));
         w.write("f", "x");
       },
       [](WalkTest& t, const Update::walkResult& r, int) {
         const auto& u = updatesOf(static_cast<WalkCases&>(t).child(r, "f"));
         const auto* f = std::get_if<Common::File>(&u.content);
         ASSERT_NE(f, nullptr);
         EXPECT_TRUE(std::holds_alternative<Common::ContentsUpdated>(f->contents));
         EXPECT_EQ(prevKind(u), Fileinfo::typ::DIRECTORY);
       }},
      {"symbolic link changed",
       [](WalkTest& t) { fs::create_symlink("one", static_cast<WalkCases&>(t).abs("l")); },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         // The link keeps its name and age leaves links alone; the target going from one to two is
         // the change to be found.
         fs::remove(w.abs("l"));
         fs::create_symlink("two", w.abs("l"));
       },
       [](WalkTest& t, const Update::walkResult& r, int) {
         const auto& u = updatesOf(static_cast<WalkCases&>(t).child(r, "l"));
         EXPECT_EQ(u.content, Common::updateContent(Common::Symlink{"two"}));
         EXPECT_EQ(prevKind(u), Fileinfo::typ::SYMLINK);
       }},
      {"unreadable directory",
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         w.mkdir("d");
         w.write("d/x", "x");
         w.write("other", "1");
       },
       [](WalkTest& t) {
         auto& w = static_cast<WalkCases&>(t);
         w.write("d/new", "n");  // the mark no longer holds: d must be listed
         w.write("other", "22");
         std::string d = w.abs("d");
         // Set only now, after synced has scanned, so the archive knows d in full. The path is
         // captured by value because the function runs later, inside scan.
         w.fault_ = [d](TestSupport::FaultOps& ops) {
           ops.onCall("opendir", [d](int, const std::string& arg) {
             // Only opening d fails; the root still opens, which lets the walk reach other.
             if (arg == d)
               throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), "opendir",
                                           arg);
           });
         };
       },
       [](WalkTest& t, const Update::walkResult& r, int) {
         auto& w = static_cast<WalkCases&>(t);
         EXPECT_NE(errorOf(w.child(r, "d")).find("scanning directory"), std::string::npos)
             << errorOf(w.child(r, "d"));
         // The rest of the walk goes on.
         const auto& u = updatesOf(w.child(r, "other"));
         EXPECT_TRUE(std::holds_alternative<Common::File>(u.content));
         // The cases share one fixture object and TearDown leaves fault_ alone, so a case added
         // after this one would otherwise inherit the fault.
         w.fault_ = nullptr;
       }},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once for the whole test. Tearing down first undoes that call, or
    // the previous case, and the framework's own TearDown undoes the last one.
    TearDown();
    SetUp();
    run(c);
  }
}

TEST_F(WalkTest, TheUsersIgnorePatternsAreObeyed) {
  // No replacement: the walk asks the installed roots' patterns, also after
  // an earlier test of this process replaced them and put them back.
  Update::setShouldIgnore([](const Path::t&) { return false; });
  Update::setShouldIgnore(nullptr);
  write("keep", "k");
  write("junk.tmp", "j");
  write("wanted.tmp", "w");
  Pred::intern(Globals::ignore(), {"Name *.tmp"});
  // wanted.tmp matches both patterns and must still be reported, so ignorenot wins over ignore;
  // junk.tmp matches only the first.
  Pred::intern(Globals::ignorenot(), {"Name wanted.tmp"});
  Scan s = scan(Update::NoArchive{});
  // The patterns are global, so they are emptied straight after the scan, before any expectation
  // is checked.
  Pred::intern(Globals::ignore(), {});
  Pred::intern(Globals::ignorenot(), {});
  EXPECT_NE(child(s.r, "keep"), nullptr);
  EXPECT_EQ(child(s.r, "junk.tmp"), nullptr);
  EXPECT_NE(child(s.r, "wanted.tmp"), nullptr);
}

TEST_F(WalkTest, IgnoredArchivedChildBlocksTheMark) {
  mkdir("d");
  write("d/x", "x");
  write("d/y", "y");
  archive a = synced();
  // Only d's time moves: with every child seen, d would be marked again
  // under its new time.
  Fs::utimes(Fspath::localString2fspath(abs("d")), kPast + 7, kPast + 7);
  // The time recorded for d tells whether a walk renewed its entry: kPast + 7 if it did, kPast if
  // it kept the old one.
  auto dirTime = [](const archive& r) {
    const auto& d = std::get<Update::ArchiveDir>(
        std::get<Update::ArchiveDir>(r).children.find(Name::fromString("d")).a);
    return Props::time(d.props);
  };
  Scan seen = scan(a);
  EXPECT_EQ(dirTime(*seen.r.root), kPast + 7);
  EXPECT_EQ(scan(*seen.r.root).listings, 0);
  // The archive knows d/x but the walk may no longer look at it, so it cannot vouch for all of d.
  Update::setShouldIgnore([](const Path::t& p) { return Path::toString(p) == "d/x"; });
  Scan blocked = scan(a);
  EXPECT_TRUE(noUpdates(blocked.r.item));
  // Renewing the entry would let later scans skip listing d although x went unseen. The old time
  // keeps d from being trusted, and x is neither reported as deleted nor dropped from the archive.
  EXPECT_EQ(dirTime(*blocked.r.root), kPast);
  const auto& d = std::get<Update::ArchiveDir>(
      std::get<Update::ArchiveDir>(*blocked.r.root).children.find(Name::fromString("d")).a);
  EXPECT_TRUE(d.children.mem(Name::fromString("x")));
  EXPECT_EQ(scan(*blocked.r.root).listings, 1);  // d is listed again next time
}

TEST_F(WalkTest, ContentsChangeInAMarkedDirectoryIsFoundWithoutListingIt) {
  mkdir("d");
  write("d/x", "x");
  archive a = synced();
  write("d/x", "changed");
  Fs::utimes(Fspath::localString2fspath(abs("d/x")), kPast + 3, kPast + 3);
  // With d's time back at kPast its mark holds, so the change can be found only by checking the
  // archived child x itself.
  Fs::utimes(Fspath::localString2fspath(abs("d")), kPast, kPast);
  Scan s = scan(a);
  EXPECT_EQ(s.listings, 0);
  const auto* d = child(s.r, "d");
  ASSERT_NE(d, nullptr);
  const auto& du = std::get<Common::Dir>(std::get<Common::Updates>(d->v).content);
  ASSERT_EQ(du.children.size(), 1u);
  EXPECT_EQ(s.reads, 1);
}

TEST_F(WalkTest, FilesTheWalkVouchesForBecomeCopyHints) {
  write("new", "fresh contents");
  write("old", "kept contents");
  age();
  Update::walkResult first = scan(Update::NoArchive{}).r;
  const auto& fresh = std::get<Common::ContentsUpdated>(
      std::get<Common::File>(std::get<Common::Updates>(child(first, "new")->v).content).contents);
  auto h = Xferhint::lookup(fresh.fingerprint);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Path::toString(std::get<1>(*h)), "new");
  // A file passed by the fast check, once its hint is gone.
  archive a = archiveOf(first.item, Update::NoArchive{});
  const auto& kept = std::get<Update::ArchiveFile>(
      std::get<Update::ArchiveDir>(a).children.find(Name::fromString("old")).a);
  // With the hint deleted, only the next scan can bring it back.
  Xferhint::deleteEntry({kept.fingerprint});
  // No contents are read, so the restored hint rests on the fingerprint already in the archive.
  EXPECT_EQ(scan(a).reads, 0);
  auto k = Xferhint::lookup(kept.fingerprint);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Path::toString(std::get<1>(*k)), "old");
}

// A walk along a path of the path preference.
class DescentTest : public WalkTest {
 protected:
  // Starts at the root and follows path down; the item returned describes the end of the path, not
  // the root. Unlike scan, this counts nothing and leaves root empty when the archive did not
  // change, which the tests below check.
  Update::walkResult along(const archive& a, const std::string& path, Update::pathTree t = {}) {
    Path::t full = Path::fromString(path);
    return Update::buildUpdate(a, root_, full, Path::forceLocal(Path::empty), full, t, settings_);
  }
};

TEST_F(DescentTest, ThroughFilesAndMissingDirectories) {
  mkdir("a/b");
  write("a/b/f", "x");
  write("file", "y");
  archive a = synced();
  struct Case {
    const char* path;
    const char* error;  // empty: no error
  } cases[] = {
      {"file/x", "path file/x is not valid because file is not a directory in one of the replicas"},
      {"a/b/f/g",
       "path a/b/f/g is not valid because a/b/f is not a directory in one of the replicas"},
      {"a/b", ""},
      {"missing/below", ""},
  };
  for (const Case& c : cases) {
    Update::walkResult r = along(a, c.path);
    // An empty error text means the walk must succeed without updates. That includes
    // missing/below, which exists neither on disk nor in the archive.
    if (*c.error)
      EXPECT_EQ(std::get<Common::Error>(r.item.v).message, c.error) << c.path;
    else
      EXPECT_TRUE(noUpdates(r.item)) << c.path;
    EXPECT_FALSE(r.root.has_value()) << c.path;  // the archive as it was
  }
  EXPECT_EQ(along(a, "a/b").parentProps->size(), 2u);  // the root's and a's
  // Only the directories that exist: the root's.
  EXPECT_EQ(along(a, "missing/below").parentProps->size(), 1u);
  // The root itself a file.
  fs::remove_all(abs("a"));
  fs::remove(abs("file"));
  // fs::remove deletes a directory only when it is empty, hence the two removals before it.
  fs::remove(dir_);
  write("", "");
  std::ofstream(dir_) << "f";
  EXPECT_EQ(std::get<Common::Error>(along(a, "a/b").item.v).message,
            "path a/b is not valid because the root of one of the replicas is not a directory");
  fs::remove(dir_);
  // The replica root is a directory again by the time TearDown runs.
  fs::create_directory(dir_);
}

TEST_F(DescentTest, ChangeFoundBelowThePathAndOnlyInTheTree) {
  mkdir("a/x");
  mkdir("a/y");
  write("a/x/f", "1");
  write("a/y/g", "2");
  archive a = synced();
  write("a/x/f", "changed");
  write("a/y/g", "changed too");
  age(kPast + 9);
  Update::walkResult r = along(a, "a/x");
  const auto& u = std::get<Common::Updates>(r.item.v);
  // The item is that of a/x and holds only f. The change to a/y/g lies off the path and stays out.
  EXPECT_EQ(std::get<Common::Dir>(u.content).children.size(), 1u);
  // Only y of a, through a path tree over a's archived children.
  Update::pathTree onlyY{false, {{Name::fromString("y"), Update::pathTree{}}}};
  Update::walkResult ry = along(a, "a", onlyY);
  const auto& dy = std::get<Common::Dir>(std::get<Common::Updates>(ry.item.v).content);
  // Both x and y changed below a, but the tree names only y, so x must not appear.
  ASSERT_EQ(dy.children.size(), 1u);
  EXPECT_EQ(Name::toString(dy.children[0].first), "y");
}

}  // namespace
