// The archive changes propagation asks for: in memory, against a real
// scratch replica for the check before overwriting, and the module's root
// commands run locally and against a server process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "fileinfo.h"
#include "fpcache.h"
#include "fs.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "os.h"
#include "propagate_support.h"
#include "remote/connect_support.h"
#include "temp_replica.h"
#include "test_support.h"
#include "tree.h"
#include "update.h"

// Failures show the archive, not its bytes.
namespace Update {
// Checks how archive entries change when propagation records its results, first on in-memory
// archives, then against real files for the check before overwriting, and last as root commands
// run locally and on a server process. Small builders such as file, dir and leafTree make the
// archives and update trees, and at and keys look inside the results. Tests store an archive under
// the root's global name, call the Update function and compare the whole archive, so an unwanted
// side effect shows as well. Hooks and installed roots belong to the process; the fixtures set
// them before each test and reset the hooks afterwards.
void PrintTo(const archive& a, std::ostream* os) {
  *os << "\n" << showArchive(a);
}
}  // namespace Update

namespace {

using Update::archive;
using Update::ArchiveDir;
using Update::ArchiveFile;
using Update::NoArchive;
namespace fs = std::filesystem;

// Lies far enough back that a file dated with it cannot count as written in the second of a check.
constexpr double kPast = 1600000000.0;

Name::t nm(const std::string& s) {
  return Name::fromString(s);
}
Path::t pt(const std::string& s) {
  return Path::fromString(s);
}

archive file(std::int64_t length, int inode = 7, const std::string& digest = "") {
  Os::fullfingerprint fp = Os::fullfingerprint_dummy();
  // Without a digest the entry keeps the dummy fingerprint. With one it gets a pseudo fingerprint
  // made from that text as a path and the length, which makes it different from the dummy.
  if (!digest.empty()) fp = Os::pseudoFingerprint(pt(digest), length);
  return ArchiveFile{Props::setLength(Props::fileDefault(), length), fp,
                     Fileinfo::InodeStamp{inode}, Osx::NoRess{}};
}
archive dir(const std::vector<std::pair<std::string, archive>>& kids,
            const Props::t& props = Props::dirDefault()) {
  Update::NameMap m;
  for (const auto& [n, a] : kids) m.add(nm(n), a);
  return ArchiveDir{props, std::move(m)};
}
// Follows the path one name at a time and returns null when a name is missing or the entry above
// it is not a directory. An empty path gives the archive itself. The pointer leads into the
// argument, so it is valid only as long as that archive is unchanged.
const archive* at(const archive& a, const std::string& path) {
  const archive* cur = &a;
  for (const Name::t& n : Path::toNames(pt(path))) {
    const auto* d = std::get_if<ArchiveDir>(cur);
    const Update::NameMapEntry* e = d ? d->children.findi(n) : nullptr;
    if (!e) return nullptr;
    cur = &e->value.a;
  }
  return cur;
}
// Names come in the map's own order, not in the order they were added; anything but a directory
// gives an empty list.
std::vector<std::string> keys(const archive& a) {
  std::vector<std::string> out;
  if (const auto* d = std::get_if<ArchiveDir>(&a))
    for (const auto& e : d->children) out.emplace_back(Name::toString(e.name));
  return out;
}

// The stamp's inode is 3 while file defaults to 7, so an entry that came from this item can be
// told from one placed by hand.
Common::updateItem newFileItem(std::int64_t length) {
  return {Common::Updates{
      Common::File{Props::setLength(Props::fileDefault(), length),
                   Common::ContentsUpdated{Os::fullfingerprint_dummy(), Fileinfo::InodeStamp{3},
                                           Osx::NoRess{}}},
      Common::New{}}};
}

// Turns the two failure types into text with their kind in front, so a test can check kind and
// message in one comparison. Other exceptions pass through and fail the test.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::Transient& e) {
    return "Transient: " + e.message();
  } catch (const Util::Fatal& e) {
    return "Fatal: " + e.message();
  }
  return "no failure";
}

// An archive of its own for a scratch root, and a roots pair that holds it.
class ArchiveChangeTest : public TestSupport::TempReplica {
 protected:
  void SetUp() override {
    TestSupport::TempReplica::SetUp();
    // Replaces the pause by one that does nothing, so tests do not wait in real time.
    Fileinfo::setPauseForTesting([] {});
    global_ = Update::thisRootsGlobalName(root_);
    // Each test starts from an empty directory as archive, not from no archive, so paths can be
    // put below the root directly.
    Update::setArchiveLocal(global_, dir({}));
    Globals::setInstalledRoots({Common::root{Common::LocalHost{}, root_}});
  }
  void TearDown() override {
    // The hooks may capture locals of the finished test or this fixture, so they are replaced
    // before the base class takes the scratch root away.
    Update::setStasherFun([](const Fspath::t&, const Path::local&) {});
    Update::setShouldIgnore(nullptr);
    Fileinfo::setPauseForTesting(nullptr);
    Fpcache::finish();
    TestSupport::TempReplica::TearDown();
  }
  // Returns a reference to the stored archive, which later calls change; a test that compares with
  // an earlier state has to copy it first.
  const archive& arch() const { return Update::getArchive(global_); }
  void set(archive a) { Update::setArchiveLocal(global_, std::move(a)); }
  std::string global_;
};

TEST_F(ArchiveChangeTest, DirectoriesMadeUpToReachAPathGoWhenNothingIsLeftBelowThem) {
  set(dir({{"keep", file(1)}}));
  // Neither a nor a/b exists, so both are made on the way and carry dummy properties until
  // something records them.
  Update::replaceArchiveLocal(root_, pt("a/b/c"), file(5));
  ASSERT_NE(at(arch(), "a/b/c"), nullptr);
  EXPECT_EQ(std::get<ArchiveDir>(*at(arch(), "a/b")).props, Props::dummy());
  // Removing c empties a/b and then a. Both were only made to reach the path, so both go and the
  // archive is as it was before.
  Update::replaceArchiveLocal(root_, pt("a/b/c"), NoArchive{});
  EXPECT_EQ(arch(), dir({{"keep", file(1)}}));
  // Nothing stored where nothing is put.
  Update::replaceArchiveLocal(root_, pt("x/y"), NoArchive{});
  EXPECT_EQ(arch(), dir({{"keep", file(1)}}));
}

// A directory is kept for being in the archive, whatever its properties:
// one whose properties equal the dummy ones is not taken for made up.
TEST_F(ArchiveChangeTest, ARealDirectoryStaysWhenItsLastChildGoes) {
  set(dir({{"d", dir({{"f", file(1)}}, Props::dummy())}, {"e", dir({{"g", file(2)}})}}));
  Update::replaceArchiveLocal(root_, pt("d/f"), NoArchive{});
  Update::replaceArchiveLocal(root_, pt("e/g"), NoArchive{});
  EXPECT_EQ(arch(), dir({{"d", dir({}, Props::dummy())}, {"e", dir({})}}));
}

// Once propagation records the directory itself, it is no longer made up.
TEST_F(ArchiveChangeTest, ADirectoryRecordedByPropagationIsNoLongerMadeUp) {
  Update::replaceArchiveLocal(root_, pt("a/b"), file(1));
  Update::replaceArchiveLocal(root_, pt("p/q"), file(1));
  // The same directory item is recorded in two ways: a through updateProps on the entry in place,
  // p by computing a new entry with updateArchive and storing it. Both must count as recording the
  // directory.
  Common::Dir d{Props::dirDefault(), {}, Common::permChange::PropsUpdated, false};
  Update::updateProps(root_, pt("a"), std::nullopt, {Common::Updates{d, Common::New{}}});
  Update::replaceArchiveLocal(root_, pt("p"), Update::updateArchive(root_, pt("p"),
                                                                     {Common::Updates{d, Common::New{}}}));
  Update::replaceArchiveLocal(root_, pt("a/b"), NoArchive{});
  Update::replaceArchiveLocal(root_, pt("p/q"), NoArchive{});
  // Both directories survive the loss of their only child, in contrast to the first test, where
  // nothing had recorded them.
  EXPECT_EQ(arch(), dir({{"a", dir({})}, {"p", dir({})}}));
}

// Nothing put below an entry that is not a directory leaves that entry.
TEST_F(ArchiveChangeTest, NothingPutBelowAFileLeavesTheFile) {
  set(dir({{"f", file(4)}}));
  // Removing or marking something below a file finds no directory to work in, so it must not turn
  // the file into one.
  Update::replaceArchiveLocal(root_, pt("f/g"), NoArchive{});
  Update::markPossiblyUpdated(root_, pt("f/g"));
  EXPECT_EQ(arch(), dir({{"f", file(4)}}));
  // Something put there turns it into a directory.
  Update::replaceArchiveLocal(root_, pt("f/g"), file(1));
  EXPECT_EQ(arch(), dir({{"f", dir({{"g", file(1)}}, Props::dummy())}}));
}

TEST_F(ArchiveChangeTest, ReplacingTheRootReplacesTheWholeArchive) {
  set(dir({{"f", file(4)}}));
  Update::replaceArchiveLocal(root_, Path::empty, NoArchive{});
  // For the root there is no parent to remove the entry from, so the archive as a whole becomes
  // empty.
  EXPECT_EQ(arch(), archive(NoArchive{}));
}

// Each case mode: the names the archive holds come back in its spelling,
// the names below the last one it holds as given.
TEST_F(ArchiveChangeTest, TranslatePathFollowsTheArchivesSpellingInEveryCaseMode) {
  // The two spellings look alike but differ in bytes: the first is a plain e followed by a
  // combining accent, the second a single character. The archive holds the first.
  const std::string nfd = "e\xcc\x81", nfc = "\xc3\xa9";  // e with an acute accent
  // By the expected results, mode 0 matches exact names only, mode 1 ignores case, mode 2 ignores
  // the form of the accent and mode 3 ignores both. In mode 1, DIR/x/Sub becomes Dir/x/Sub: x is
  // not in the archive, so translation stops there.
  struct Row {
    int mode;
    std::string query, expected;
  } rows[] = {
      {0, "dir/sub/new", "dir/sub/new"},  {0, "Dir/Sub/new", "Dir/Sub/new"},
      {1, "dir/sub/new", "Dir/Sub/new"},  {1, "DIR/x/Sub", "Dir/x/Sub"},
      {2, "dir/sub/new", "dir/sub/new"},  {2, "Dir/" + nfc, "Dir/" + nfd},
      {3, "dir/SUB/new", "Dir/Sub/new"},  {3, "dir/" + nfc + "/z", "Dir/" + nfd + "/z"},
      {0, "Dir/" + nfc, "Dir/" + nfc},
  };
  for (const Row& r : rows) {
    ModelSupport::PrefsScope p(ModelSupport::caseModeLines(r.mode));
    // Built in the mode, as a loaded archive is kept in it.
    set(dir({{"Dir", dir({{"Sub", dir({})}, {nfd, file(1)}})}}));
    EXPECT_EQ(Path::toString(Update::translatePathLocal(root_, pt(r.query))), r.expected)
        << "mode " << r.mode << " " << r.query;
    // The same query through the root command must give what the local call gives.
    EXPECT_EQ(Path::toString(Lwt_unix::run(
                  Update::translatePath(Common::root{Common::LocalHost{}, root_}, pt(r.query)))),
              r.expected);
  }
}

TEST_F(ArchiveChangeTest, UpdateArchiveAppliesTheItemToTheStrippedEntryAndChangesNothing) {
  set(dir({{"d", dir({{"old", file(1)}, {"skip", file(2)}})}}));
  Update::setShouldIgnore([](const Path::t& p) { return Path::toString(p) == "d/skip"; });
  Common::Dir d{Props::dirDefault(), {{nm("new"), newFileItem(3)}},
                Common::permChange::PropsSame, false};
  // Works on a copy of the entry without ignored children, adds the item's child and returns the
  // result. So "skip" is missing from it, while the stored archive still has "skip" and has no
  // "new".
  archive a = Update::updateArchive(root_, pt("d"), {Common::Updates{d, Common::New{}}});
  EXPECT_EQ(keys(a), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(keys(*at(arch(), "d")), (std::vector<std::string>{"old", "skip"}));
  // An ignored path has no entry to propagate onto.
  EXPECT_EQ(Update::updateArchive(root_, pt("d/skip"), {Common::NoUpdates{}}),
            archive(NoArchive{}));
}

TEST_F(ArchiveChangeTest, UpdatePropsChangesPropertiesOnly) {
  archive f = file(9, 7, "fp");
  set(dir({{"f", f}}));
  // Keeps the length at 9, because an item with unchanged contents can alter properties but must
  // leave size and fingerprint alone.
  Props::t p = Props::setLength(Props::fileSafe(), 9);
  Update::updateProps(root_, pt("f"), std::nullopt,
                      {Common::Updates{Common::File{p, Common::ContentsSame{}}, Common::New{}}});
  const auto& g = std::get<ArchiveFile>(*at(arch(), "f"));
  EXPECT_EQ(g.props, p);
  EXPECT_EQ(g.fingerprint, std::get<ArchiveFile>(f).fingerprint);
  // A properties change of an entry that is no file is an internal error,
  // and the archive is left as it was.
  set(dir({{"d", dir({})}}));
  EXPECT_THROW(Update::updateProps(root_, pt("d"), std::nullopt,
                                   {Common::Updates{Common::File{p, Common::ContentsSame{}},
                                                    Common::New{}}}),
               std::exception);
  // The exception must come before anything is stored, so the directory is still there unchanged.
  EXPECT_EQ(arch(), dir({{"d", dir({})}}));
}

TEST_F(ArchiveChangeTest, UpdateSizeCountsItemsAndBytes) {
  set(dir({{"d", dir({{"a", file(10)}, {"b", file(20)}})}, {"l", Update::ArchiveSymlink{"t"}}}));
  // The directory counts as an item itself: d, a and b make 3, and 10 plus 20 bytes make 30. A
  // link counts as one item with no bytes, and a missing path or an error as nothing.
  EXPECT_EQ(Update::updateSize(pt("d"), {Common::NoUpdates{}}), Update::size(3, 30));
  EXPECT_EQ(Update::updateSize(pt("l"), {Common::NoUpdates{}}), Update::size(1, 0));
  EXPECT_EQ(Update::updateSize(pt("none"), {Common::NoUpdates{}}), Update::size(0, 0));
  EXPECT_EQ(Update::updateSize(pt("d"), {Common::Error{"x"}}), Update::size(0, 0));
  // A directory item: its new child, its changed child and its unchanged
  // archived child each once.
  Common::Dir d{Props::dirDefault(),
                {{nm("a"), newFileItem(15)}, {nm("c"), newFileItem(5)}},
                Common::permChange::PropsSame,
                false};
  // Four items: d, the changed a with 15 bytes, the untouched b with 20 and the new c with 5,
  // which gives 40. The archived 10 bytes of a are replaced, not added.
  EXPECT_EQ(Update::updateSize(pt("d"), {Common::Updates{d, Common::New{}}}), Update::size(4, 40));
  // Below a path the archive does not have, the items alone.
  EXPECT_EQ(Update::updateSize(pt("new"), {Common::Updates{d, Common::New{}}}), Update::size(3, 20));
}

TEST_F(ArchiveChangeTest, IterFilesVisitsEveryFileInOrder) {
  // The children are given out of order and include a link, to show that the visit follows name
  // order, goes into directories and skips what is not a file.
  archive a = dir({{"b", file(1)}, {"a", dir({{"y", file(2)}, {"x", Update::ArchiveSymlink{"t"}}})}});
  std::vector<std::string> seen;
  Update::iterFiles(root_, Path::forceLocal(pt("top")), a,
                    [&](const Fspath::t&, const Path::local& p, const Os::fullfingerprint&) {
                      seen.push_back(Path::toString(p));
                    });
  EXPECT_EQ(seen, (std::vector<std::string>{"top/a/y", "top/b"}));
}

// ---- Marking equal ----

Update::replicaEqualTree leafTree(const std::vector<std::pair<std::string, Common::updateContent>>& v) {
  auto b = Tree::start<Name::t, Common::updateContent>();
  for (const auto& [path, c] : v) {
    std::vector<Name::t> names = Path::toNames(pt(path));
    // Enters one node for each name, puts the content on the deepest and leaves as often as it
    // entered, so the builder is back at the root for the next path. An empty path puts its
    // content on the root.
    for (const Name::t& n : names) b = Tree::enter(std::move(b), n);
    b = Tree::add(std::move(b), c);
    for (std::size_t i = 0; i < names.size(); ++i) b = Tree::leave(std::move(b));
  }
  return Tree::finish(std::move(b));
}
Common::updateContent newFile(std::int64_t length) {
  return std::get<Common::Updates>(newFileItem(length).v).content;
}

TEST_F(ArchiveChangeTest, MarkEqualLocalStashesEachPathInTheArchivesSpellingFirst) {
  ModelSupport::PrefsScope p(ModelSupport::caseModeLines(1));
  set(dir({{"Docs", dir({{"Old", file(1)}})}}));
  std::vector<std::string> stashed;
  // Looks up the path while the stasher runs. Docs/Old must still have its old entry and
  // Docs/new/f must have none yet, since a backup made after the replacement would come too late.
  Update::setStasherFun([&](const Fspath::t&, const Path::local& path) {
    // Called before the entry is replaced.
    EXPECT_EQ(at(arch(), Path::toString(path)) == nullptr, Path::toString(path) != "Docs/Old");
    stashed.push_back(Path::toString(path));
  });
  Update::markEqualLocal(root_, leafTree({{"docs/old", newFile(4)}, {"docs/new/f", newFile(2)}}));
  EXPECT_EQ(stashed, (std::vector<std::string>{"Docs/Old", "Docs/new/f"}));
  // Docs, Old, new and f make 4 items, and 4 plus 2 bytes make 6. Old is counted with its new
  // length, so it was replaced and not added a second time.
  EXPECT_EQ(Update::updateSize(pt("docs"), {Common::NoUpdates{}}), Update::size(4, 6));
}

TEST_F(ArchiveChangeTest, AFailingStasherLeavesNoneOfTheCallsChanges) {
  const archive before = dir({{"a", file(1)}, {"f", file(2)}, {"d", dir({{"x", file(3)}})}});
  // Failing at each path in turn: the last one fails after the others
  // replaced an entry, made up directories and removed one.
  for (int failAt = 0; failAt < 4; ++failAt) {
    set(before);
    int calls = 0;
    Update::setStasherFun([&](const Fspath::t&, const Path::local&) {
      // The counter starts at 0 and is raised after the comparison, so the stasher fails on the
      // call numbered failAt, one for each of the four leaves below.
      if (calls++ == failAt) throw Util::Transient("stash failed");
    });
    Update::replicaEqualTree t = leafTree({{"a", newFile(9)},
                                           {"n/m/o", newFile(1)},
                                           {"d/x", Common::Absent{}},
                                           {"f", Common::Symlink{"t"}}});
    EXPECT_EQ(failureOf([&] { Update::markEqualLocal(root_, t); }), "Transient: stash failed");
    // With failAt at 3, a has been replaced, n/m/o added and d/x removed before the failure, and
    // all of it has to be undone.
    EXPECT_EQ(arch(), before) << failAt;
  }
  Update::setStasherFun([](const Fspath::t&, const Path::local&) {});
  // An entry that cannot take its item undoes the call as well.
  set(before);
  // Entry a takes its item first, then d fails because a directory cannot keep the contents of a
  // file. The change to a must be taken back too.
  EXPECT_THROW(Update::markEqualLocal(
                   root_, leafTree({{"a", newFile(9)},
                                    {"d", Common::File{Props::fileDefault(), Common::ContentsSame{}}}})),
               std::exception);
  EXPECT_EQ(arch(), before);
}

TEST_F(ArchiveChangeTest, MarkEqualMarksEachReplicaWithItsOwnNames) {
  // The second root lies beside the fixture's directory, not inside it, so the test removes it by
  // hand at the end.
  std::string dir2 = dir_ + "-2";
  fs::create_directory(dir2);
  Fspath::t root2 = Fspath::localString2fspath(dir2);
  std::string global2 = Update::thisRootsGlobalName(root2);
  Update::setArchiveLocal(global2, dir({}));
  // The order of the installed roots decides which half of each pair in the tree goes to which
  // replica.
  Globals::setInstalledRoots({Common::root{Common::LocalHost{}, root_},
                              Common::root{Common::LocalHost{}, root2}});
  auto b = Tree::start<std::pair<Name::t, Name::t>,
                       std::pair<Common::updateContent, Common::updateContent>>();
  // The same node carries the name One for the first root and one for the second, as when two
  // replicas spell a file differently.
  b = Tree::enter(std::move(b), std::pair{nm("One"), nm("one")});
  b = Tree::add(std::move(b), std::pair{newFile(1), newFile(1)});
  b = Tree::leave(std::move(b));
  Update::markEqual(Tree::finish(std::move(b)));
  EXPECT_EQ(keys(arch()), (std::vector<std::string>{"One"}));
  EXPECT_EQ(keys(Update::getArchive(global2)), (std::vector<std::string>{"one"}));
  fs::remove_all(dir2);
}

// Nothing is sent for an empty tree: the remote root here has no
// connection, and a request would fail.
TEST_F(ArchiveChangeTest, AnEmptyMarkEqualSendsNothing) {
  Globals::setInstalledRoots({Common::root{Common::LocalHost{}, root_},
                              Common::root{Common::RemoteHost{"nowhere.invalid"}, root_}});
  set(dir({{"f", file(1)}}));
  EXPECT_EQ(failureOf([] { Update::markEqual(Update::equalTree{}); }), "no failure");
  EXPECT_EQ(arch(), dir({{"f", file(1)}}));
}

// ---- The check before overwriting ----

class CheckTest : public ArchiveChangeTest {
 public:
  using ArchiveChangeTest::abs;
  using ArchiveChangeTest::write;

 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the fixture dates files and changes permissions");
    ArchiveChangeTest::SetUp();
    reset();
  }
  // The replica and the archive as the first run leaves them.
  void reset() {
    // Removing the whole directory also undoes changed permissions, links and extra files from the
    // row before.
    fs::remove_all(abs("d"));
    fs::create_directories(abs("d"));
    write("d/f", "hello");
    write("d/g", "world!");
    age();
    // The archive as the first run records it.
    Update::scanInfo s;
    // Scans the root against no archive, so everything is reported as new, and the item is then
    // applied to an emptied archive. The stored entries thus carry real fingerprints and stamps of
    // the files on disk.
    Update::walkResult r =
        Update::buildUpdate(NoArchive{}, root_, Path::empty, Path::forceLocal(Path::empty),
                            Path::empty, Update::pathTree{}, s);
    set(NoArchive{});
    set(Update::updateArchive(root_, Path::empty, r.item));
  }
  // Everything dated in the past, deepest first: a file written in the
  // second of a check is, by design, never trusted.
  void age() {
    // The paths are collected before any time is set. In reverse order d/f comes before d, so a
    // directory is dated after its contents. Links are left out, since setting their times would
    // reach the target.
    std::vector<std::string> all;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (!fs::is_symlink(e.path())) all.push_back(e.path().string());
    std::sort(all.rbegin(), all.rend());
    for (const std::string& p : all) Fs::utimes(Fspath::localString2fspath(p), kPast, kPast);
  }
  // The default item says that detection saw no change, so the path is expected to be exactly as
  // the archive has it.
  std::string check(const std::string& path, const Common::updateItem& ui = {Common::NoUpdates{}}) {
    return failureOf([&] { Update::checkNoUpdates(root_, pt(path), ui); });
  }
};

TEST_F(CheckTest, ADestinationChangedSinceDetectionIsNeverOverwritten) {
  const std::string head = "Transient: Destination updated during synchronization\n";
  const std::string hint =
      "  (if this happens repeatedly on a file that has not been changed, \n"
      "  try running once with 'fastcheck' set to false)";
  struct Row {
    const char* name;
    // Changes the replica after the archive was recorded, as a user might between detection and
    // propagation. The path is either the changed file or the directory above it, since the check
    // has to find a change at any depth.
    std::function<void(CheckTest&)> change;
    std::string path, expected;
  } rows[] = {
      {"unchanged", [](CheckTest&) {}, "d", "no failure"},
      {"content", [](CheckTest& t) { t.write("d/f", "hello, world"); }, "d/f",
       head + "The contents of file d/f have been modified\n"},
      {"properties", [](CheckTest& t) { fs::permissions(t.abs("d/f"), fs::perms::owner_read); },
       "d", head + "The properties of file d/f have been modified\n"},
      {"new child", [](CheckTest& t) { t.write("d/h", "new"); }, "d",
       head + "The file d/h has been created\n"},
      {"deleted", [](CheckTest& t) { fs::remove(t.abs("d/g")); }, "d/g",
       head + "The file d/g has been deleted\n"},
      {"same size and time", [](CheckTest& t) { t.write("d/f", "HELLO"); }, "d/f",
       head + "The contents of file d/f have been modified\n" + hint},
      {"a file became a link", [](CheckTest& t) {
         fs::remove(t.abs("d/g"));
         fs::create_symlink("f", t.abs("d/g"));
       }, "d", head + "The symlink d/g has been created\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A copy is needed, because the reference from arch would follow the change it is meant to
    // detect.
    archive before = arch();
    r.change(*this);
    // Dates the changed files back to the same time as before, so the rewrite of "hello" as
    // "HELLO" matches in size and time and can be found only by reading the contents.
    age();
    EXPECT_EQ(check(r.path), r.expected);
    // The archive learns nothing else from the check.
    if (std::string(r.name) != "same size and time") {
      EXPECT_EQ(arch(), before);
    }
    reset();
  }
}

// The fast check would take the file as unchanged: its entry gets a stamp
// no scan trusts, so the next run reads it.
TEST_F(CheckTest, AChangeTheFastCheckMissedVoidsTheStamp) {
  write("d/f", "HELLO");
  age();
  EXPECT_NE(check("d/f").find("fastcheck"), std::string::npos);
  EXPECT_EQ(std::get<ArchiveFile>(*at(arch(), "d/f")).stamp,
            Fileinfo::fileStamp(Fileinfo::InodeStamp{Update::kImpossibleInode}));
  // The neighbour g was not part of the check and keeps its normal stamp, so the next run does not
  // have to read it again.
  EXPECT_NE(std::get<ArchiveFile>(*at(arch(), "d/g")).stamp,
            Fileinfo::fileStamp(Fileinfo::InodeStamp{Update::kImpossibleInode}));
}

TEST_F(CheckTest, WhatDetectionReportedIsWhatIsExpected) {
  // A new directory, still as detection saw it.
  fs::create_directories(abs("n"));
  write("n/x", "1");
  age();
  Update::scanInfo s;
  Update::walkResult r = Update::buildUpdate(arch(), root_, pt("n"), Path::forceLocal(Path::empty),
                                             pt("n"), Update::pathTree{}, s);
  // Returns the archive entry the path should have once the item is applied: n was not in the
  // archive, so its only child is the x that detection reported.
  archive expected = Update::checkNoUpdates(root_, pt("n"), r.item);
  EXPECT_EQ(keys(expected), (std::vector<std::string>{"x"}));
  // The file it reported created, now changed again.
  write("n/x", "22");
  age();
  // The comparison is with what detection saw, one byte, and not with the archive, which has no n
  // at all. Two bytes now are a change even though the file was already reported as new.
  EXPECT_EQ(check("n", r.item), "Transient: Destination updated during synchronization\n"
                                "The contents of file n/x have been modified\n");
  // A path that cannot be read.
  {
    TestSupport::ReplicaFaultScope scope;
    // A path whose state cannot be read counts as a failed check, so it is not overwritten.
    scope.ops().failAll("lstat", Failure::ErrorKind::Eio);
    EXPECT_EQ(check("d/f").rfind("Transient: Could not check destination:\n", 0), 0u)
        << check("d/f");
  }
}

// A file whose contents were never read has a stand-in digest in the
// archive: the check cannot compare contents, but a new length is a change.
TEST_F(CheckTest, AStandInDigestStillCatchesANewLength) {
  auto standIn = [this] {
    archive a = arch();
    // The lookup returns a const pointer, but it points into the local copy, which may be changed.
    // The edited copy is then stored.
    auto& f = std::get<ArchiveFile>(*const_cast<archive*>(at(a, "d/f")));
    // The length 5 matches "hello", so only a file of another length contradicts this fingerprint.
    f.fingerprint = Os::pseudoFingerprint(pt("d/f"), 5);
    set(std::move(a));
  };
  standIn();
  write("d/f", "HELLO");
  age();
  // HELLO has 5 bytes as well, and without a real digest there is nothing to compare its contents
  // with.
  EXPECT_EQ(check("d/f"), "no failure");
  // The entry is prepared afresh, so the second half does not depend on what the first check
  // stored. The new text has 12 bytes against the recorded 5.
  standIn();
  write("d/f", "HELLO, WORLD");
  age();
  EXPECT_EQ(check("d/f"), "Transient: Destination updated during synchronization\n"
                          "The contents of file d/f have been modified\n");
}

// ---- Root commands, locally and on a server ----

TEST_F(ArchiveChangeTest, EveryRootCommandRunsLocally) {
  Common::root r{Common::LocalHost{}, root_};
  set(dir({{"Dir", dir({})}}));
  Lwt_unix::run(Update::replaceArchive(r, pt("Dir/f"), file(3)));
  EXPECT_EQ(Path::toString(Lwt_unix::run(Update::translatePath(r, pt("Dir/f")))), "Dir/f");
  Update::markEqualLocal(root_, leafTree({{"g", newFile(1)}}));
  EXPECT_EQ(keys(arch()), (std::vector<std::string>{"Dir", "g"}));
  // Sends archive file names to the scratch directory, where no archive was written, so the
  // command has to report the file as missing.
  Util::supplyFileInParivoDirFn([this](const std::string& n) { return dir_ + "/" + n; });
  auto [name, host, exists] =
      Lwt_unix::run(Update::archiveNameOnRoot(r, Update::archiveKind::MainArchive));
  EXPECT_EQ(name, Update::archiveName(root_, Update::archiveKind::MainArchive).first);
  EXPECT_EQ(host, Os::myCanonicalHostName());
  EXPECT_FALSE(exists);
  Lwt_unix::run(Update::makeCaseSensitiveOnRoot(r));
  EXPECT_EQ(Proplist::find(Update::caseModeKey(), Update::getArchiveProps(global_)),
            Case::ops().modeDesc());
  Lwt_unix::run(Update::inspectFilesystem(r));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the server process is started through a POSIX shell");
    // Creates the command clients before connecting. The server program registers the same names
    // on its side, so requests can be matched.
    PropagateTest::cmds();
    Remote::forgetConnections();
    ConnectTest::fs::create_directories(dir_ / "replica");
    std::string banner;
    // The port found free can be taken by someone else before the server binds it, so up to five
    // ports are tried. A process that does not announce its start is closed before the next
    // attempt.
    for (int attempt = 0; attempt < 5 && !server_; attempt++) {
      port_ = ConnectTest::freePort();
      // Gives the server its own home, its own archive directory and a fixed host name, so its
      // files stay in the scratch directory and its answers can be told from local ones.
      std::vector<std::string> words = {"env", "HOME=" + dir_.path(), "PARIVO=" + (dir_ / "pdir"),
                                        "PARIVOLOCALHOSTNAME=archserver", ConnectTest::kProgram,
                                        "-socket", port_};
      auto p = System::ops().open_process_full(ConnectTest::command(words));
      if (ConnectTest::waitForLine(*p->err, "server started", &banner))
        server_ = std::move(p);
      else
        System::ops().close_process_full(std::move(p));
    }
    ASSERT_TRUE(server_) << banner;
    std::string text = "socket://127.0.0.1:" + port_ + "/" + (dir_ / "replica");
    // Canonizing the root connects to the server and gives the root in the form the commands
    // expect.
    root_ = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
  }
  void TearDown() override {
    // The client lets go of its connections first, then the server is stopped and closed. If no
    // server was started, the rest is skipped.
    Remote::forgetConnections();
    if (server_) {
      ConnectTest::terminate(*server_);
      System::ops().close_process_full(std::move(server_));
    }
  }
  archive get() { return Lwt_unix::run(PropagateTest::cmds().get(root_, std::monostate{})); }

  ConnectTest::ScratchDir dir_{"archops"};
  std::string port_;
  // Stays empty until a server has announced itself, which is also what ends the loop in SetUp.
  std::unique_ptr<System::Process> server_;
  Common::root root_;
};

TEST_F(ServerTest, EveryRootCommandRunsOnTheServer) {
  ModelSupport::PrefsScope p;
  Lwt_unix::run(PropagateTest::cmds().set(root_, dir({{"Dir", dir({})}})));
  Lwt_unix::run(Update::replaceArchive(root_, pt("Dir/new/f"), file(3)));
  // The directory new was made by the server to reach the path, and the dummy properties show it.
  // Once f is removed it disappears, while Dir stays.
  EXPECT_EQ(get(), dir({{"Dir", dir({{"new", dir({{"f", file(3)}}, Props::dummy())}})}}));
  EXPECT_EQ(Path::toString(Lwt_unix::run(Update::translatePath(root_, pt("Dir/new/g")))),
            "Dir/new/g");
  Lwt_unix::run(Update::replaceArchive(root_, pt("Dir/new/f"), NoArchive{}));
  EXPECT_EQ(get(), dir({{"Dir", dir({})}}));

  // markEqual's tree travels whole: nodes, leaves and values on nodes.
  Globals::setInstalledRoots({root_, Common::root{Common::LocalHost{}, root_.fspath}});
  // The local root of that pair is the same directory on this host.
  Update::setArchiveLocal(Update::thisRootsGlobalName(root_.fspath), dir({{"Dir", dir({})}}));
  auto b = Tree::start<std::pair<Name::t, Name::t>,
                       std::pair<Common::updateContent, Common::updateContent>>();
  // Builds x below Dir and a link at the top level. Each enter has its leave, so top becomes a
  // sibling of Dir and not its child.
  b = Tree::enter(std::move(b), std::pair{nm("Dir"), nm("Dir")});
  b = Tree::enter(std::move(b), std::pair{nm("x"), nm("x")});
  b = Tree::add(std::move(b), std::pair{newFile(2), newFile(2)});
  b = Tree::leave(std::move(b));
  b = Tree::leave(std::move(b));
  b = Tree::enter(std::move(b), std::pair{nm("top"), nm("top")});
  b = Tree::add(std::move(b), std::pair<Common::updateContent, Common::updateContent>{
                                  Common::Symlink{"t"}, Common::Symlink{"t"}});
  b = Tree::leave(std::move(b));
  Update::markEqual(Tree::finish(std::move(b)));
  // The inode 3 comes from the item inside newFile, so the entry really travelled with the tree.
  // The same result is expected on the server and in this process.
  archive expected = dir({{"Dir", dir({{"x", file(2, 3)}})}, {"top", Update::ArchiveSymlink{"t"}}});
  EXPECT_EQ(get(), expected);
  EXPECT_EQ(Update::getArchive(Update::thisRootsGlobalName(root_.fspath)), expected);

  auto [name, host, exists] =
      Lwt_unix::run(Update::archiveNameOnRoot(root_, Update::archiveKind::MainArchive));
  EXPECT_EQ(name.substr(0, 2), "ar");
  // This is the host name given to the server through its environment, which shows that the
  // command ran there.
  EXPECT_EQ(host, "archserver");
  EXPECT_FALSE(exists);
  // Puts a file under that name in the server's directory, so the same request must now report
  // that it exists.
  ConnectTest::writeFile(dir_ / ("pdir/" + name), "x");
  EXPECT_TRUE(std::get<2>(
      Lwt_unix::run(Update::archiveNameOnRoot(root_, Update::archiveKind::MainArchive))));

  Lwt_unix::run(Update::dumpArchiveOnRoot(root_));
  // The dump goes to the home directory, which for the server is the scratch directory.
  std::string dump = ConnectTest::readFile(dir_ / "parivo.dump");
  EXPECT_NE(dump.find("Contents of archive for //archserver/"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Symbolic link: t"), std::string::npos) << dump;
  Lwt_unix::run(Update::makeCaseSensitiveOnRoot(root_));
  Lwt_unix::run(Update::inspectFilesystem(root_));
  // A root the server was not asked to serve is refused.
  Common::root other = root_;
  // Points the root at the parent of the served replica on the same connection, so only the path
  // can be the reason for the refusal.
  other.fspath = Fspath::localString2fspath(dir_.path());
  EXPECT_NE(failureOf([&] { Lwt_unix::run(Update::translatePath(other, pt("a"))); }), "no failure");
}

}  // namespace
