// The detection entry: path trees, partial scans, the directory stamp, the
// mount points, and detection over two roots of this host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "archive_support.h"
#include "fileinfo.h"
#include "test_support.h"
#include "watcher_support.h"

namespace {

using namespace ArchiveTest;
using Update::pathTree;

// Covers what detection looks at: the trees of wanted paths, the stamp that allows directories to
// be skipped, mount points, and watch mode's partial scans. The tree tests are pure and compare
// trees through the text made by show. The others create files under two real roots, often replace
// the archive by a bare root so that whatever is scanned shows up as new, and compare the child
// names that changed extracts from the update item. Stamps and watcher records last from one call
// to the next, so the order of scans and preference changes within a test matters.
Path::t P(const std::string& s) {
  return Path::fromString(s);
}
std::vector<Path::t> Ps(const std::vector<std::string>& v) {
  std::vector<Path::t> out;
  for (const auto& s : v) out.push_back(P(s));
  return out;
}

// Writes a tree as text: "-" for no tree, "*" for a leaf, which wants its whole subtree, and
// braces around named children. The paths a/b and c become {a:{b:*},c:*}.
std::string show(const std::optional<pathTree>& t) {
  if (!t) return "-";
  if (t->leaf) return "*";
  std::string s = "{";
  // The string starts as one brace, so a length above 1 means a child is already there and a comma
  // is due.
  for (const auto& [n, sub] : t->children)
    s += (s.size() > 1 ? "," : "") + std::string(n.str()) + ":" + show(sub);
  return s + "}";
}

TEST(PathTrees, BuildRemoveAndLookUp) {
  EXPECT_EQ(show(Update::pathTreeOfList({})), "-");
  EXPECT_EQ(show(Update::pathTreeOfList(Ps({"a/b", "c"}))), "{a:{b:*},c:*}");
  // A whole subtree already wanted stays whole.
  EXPECT_EQ(show(Update::pathTreeOfList(Ps({"a", "a/b"}))), "{a:*}");
  EXPECT_EQ(show(Update::pathTreeOfList(Ps({"a/b", "a"}))), "{a:*}");
  EXPECT_EQ(show(Update::pathTreeOfList(Ps({"", "a"}))), "*");
  // The same tree serves the calls below, since a removal returns its result and leaves its
  // argument as it was.
  auto t = *Update::pathTreeOfList(Ps({"a/b", "a/c", "d"}));
  EXPECT_EQ(show(Update::removePathFromTree(P("a/b"), t)), "{a:{c:*},d:*}");
  EXPECT_EQ(show(Update::removePathFromTree(P("a"), t)), "{d:*}");
  EXPECT_EQ(show(Update::removePathFromTree(P("x"), t)), "{a:{b:*,c:*},d:*}");
  EXPECT_EQ(show(Update::removePathFromTree(P(""), t)), "-");
  // A leaf wants everything below it and a tree cannot express an exception, so removing d/e
  // leaves d whole.
  EXPECT_EQ(show(Update::removePathFromTree(P("d/e"), t)), "{a:{b:*,c:*},d:*}");
  auto one = *Update::pathTreeOfList(Ps({"a/b"}));
  // A node that loses its last child goes as well, up to the top, so the result is no tree at all
  // and not an empty pair of braces.
  EXPECT_EQ(show(Update::removePathFromTree(P("a/b"), one)), "-");
  EXPECT_EQ(show(Update::getSubTree(P("a"), t)), "{b:*,c:*}");
  // Anything below a leaf is wanted in full, so the lookup gives a leaf however deep the path
  // goes.
  EXPECT_EQ(show(Update::getSubTree(P("d/e/f"), t)), "*");
  EXPECT_EQ(show(Update::getSubTree(P("x"), t)), "-");
  EXPECT_EQ(show(Update::getSubTree(P(""), t)), "{a:{b:*,c:*},d:*}");
}

TEST(PathTrees, FilterPathsGivesEachChangeToTheLongestPathAboveIt) {
  struct Case {
    std::vector<std::string> paths, changes, trees;
  };
  // With paths a and a/b, the change a/x goes to a as {x:*} and a/b/c goes to a/b as {c:*}, each
  // relative to its path. A change equal to a path gives a leaf. Names are compared whole, so ab
  // is not below a.
  const std::vector<Case> cases = {
      {{"a", "a/b"}, {"a/b/c"}, {"-", "{c:*}"}},
      {{"a", "a/b"}, {"a/x", "a/b/c"}, {"{x:*}", "{c:*}"}},
      {{"a/b", "a"}, {"a/x", "a/b/c"}, {"{c:*}", "{x:*}"}},
      {{"a"}, {}, {"-"}},
      {{"a", "b"}, {"b"}, {"-", "*"}},
      {{""}, {"x/y", "z"}, {"{x:{y:*},z:*}"}},
      {{"", "x"}, {"x/y", "z"}, {"{z:*}", "{y:*}"}},
      {{"a"}, {"ab"}, {"-"}},
      {{}, {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths) + " " + ::testing::PrintToString(c.changes));
    auto got = Update::filterPaths(Ps(c.paths), Ps(c.changes));
    std::vector<std::string> trees;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Results come back in the order of the given paths, including those that received no
      // change.
      EXPECT_EQ(Path::toString(got[i].first), c.paths[i]);
      trees.push_back(show(got[i].second));
    }
    EXPECT_EQ(trees, c.trees);
  }
}

// The names of the children an update item reports, "" for no updates.
std::string changed(const Common::updateItem& ui) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return "";
  if (const auto* e = std::get_if<Common::Error>(&ui.v)) return "error: " + e->message;
  const auto& u = std::get<Common::Updates>(ui.v);
  const auto* d = std::get_if<Common::Dir>(&u.content);
  if (!d) return "(not a directory)";
  std::string s;
  for (const auto& [n, sub] : d->children) s += (s.empty() ? "" : " ") + std::string(n.str());
  return s;
}

class FindTest : public TwoRoots {
 protected:
  // Both roots start with an empty directory sub, which is why it appears among the new children
  // in the expectations below.
  void SetUp() override {
    TwoRoots::SetUp();
    for (const auto& d : dirs_) fs::create_directories(d + "/sub");
  }
  void put(int i, const std::string& rel, const std::string& data = "x") {
    std::ofstream(dirs_[i] + "/" + rel, std::ios::binary) << data;
  }
  // The root as an archived directory without children: only what a
  // partial scan looks at is seen as new.
  void archiveBareRoot(int i) {
    // Takes the root's present properties, so the root itself shows no change of properties and
    // just its children are reported.
    Fileinfo::t info = Fileinfo::get(false, root(i), Path::local{});
    Update::setArchiveLocal(global(i), Update::ArchiveDir{info.props, {}});
  }
};

TEST_F(FindTest, DetectionPairsBothRootsPathByPath) {
  put(0, "f");
  put(1, "sub/g");
  Prefs::loadStrings({"ignore = Name ign"});
  fs::create_directories(dirs_[0] + "/ign");
  put(0, "ign/h");
  auto pairs = Update::findUpdatesOnPaths(false, Ps({"", "ign", "sub"}), std::nullopt);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(changed(pairs[0].first.ui), "f sub");
  // Only direct children are named, so the file sub/g shows up here as sub and by its own name in
  // the third pair, which scans sub itself.
  EXPECT_EQ(changed(pairs[0].second.ui), "sub");
  // An ignored path: no updates, and the path as the archive spells it.
  EXPECT_EQ(changed(pairs[1].first.ui), "");
  EXPECT_EQ(changed(pairs[1].second.ui), "");
  EXPECT_EQ(Path::toString(pairs[1].first.path), "ign");
  EXPECT_EQ(changed(pairs[2].second.ui), "g");
  ASSERT_TRUE(pairs[2].second.parentProps);
  // One entry, for the single directory above sub, which is the root.
  EXPECT_EQ(pairs[2].second.parentProps->size(), 1u);
  EXPECT_TRUE(Update::findUpdatesOnPaths(false, {}, std::nullopt).empty());
  EXPECT_TRUE(Update::findUpdates(false, std::nullopt).empty());
}

TEST_F(FindTest, AMissingMountpointIsFatalAfterTheArchiveIsStored) {
  Prefs::loadStrings({"mountpoint = sub", "mountpoint = media"});
  // sub exists on both roots and media on root 0 only, so the same two preferences fail for root 1
  // and pass for root 0.
  fs::create_directories(dirs_[0] + "/media");
  archiveBareRoot(1);
  put(1, "f");
  std::string t = fatalText([&] { Update::findLocal(false, root(1), Ps({""}), std::nullopt); });
  EXPECT_EQ(t, "Path " + Fspath::toString(root(1)) + " / media is designated as a mountpoint, but points to "
                                    "nothing on host " +
                   Os::myCanonicalHostName() + "\n");
  EXPECT_NO_THROW(Update::findLocal(false, root(0), Ps({""}), std::nullopt));
  t = fatalText([&] { Update::findUpdatesOnPaths(false, Ps({""}), std::nullopt); });
  EXPECT_TRUE(contains(t, "/ media is designated as a mountpoint")) << t;
}

TEST_F(FindTest, TheDirectoryStampLastsUntilAnUpdatePredicateChanges) {
  std::int64_t s1 = Update::checkNoUpdatePredicateChange(global(0));
  EXPECT_EQ(Update::checkNoUpdatePredicateChange(global(0)), s1);
  Prefs::loadStrings({"ignore = Name *.o"});
  // Asking again without a change must give the same stamp, while a new ignore pattern must give
  // another, because directories skipped under the old stamp could hold files whose status has
  // changed.
  std::int64_t s2 = Update::checkNoUpdatePredicateChange(global(0));
  EXPECT_NE(s2, s1);
  EXPECT_EQ(Update::checkNoUpdatePredicateChange(global(0)), s2);
  Prefs::loadStrings({"follow = Name l"});
  EXPECT_NE(Update::checkNoUpdatePredicateChange(global(0)), s2);
}

// Watch mode: the second run scans only the given subpaths and what the
// watcher reported, until a predicate change voids that.
TEST_F(FindTest, PartialScansFollowTheWatcher) {
  PV_POSIX_ONLY("the fake watcher script is a shell script");
  WatcherTest::FakeScript script;
  std::string hash = Update::archiveHash(root(0));
  // The fake watcher writes to a file named after the root's archive hash, so the test has to
  // derive the same name in order to report changes.
  std::string changes = Os::fileInParivoDir("changes" + hash);
  archiveBareRoot(0);
  Update::subpathsArg none;
  Update::subpathsArg sub = std::pair{Ps({"asked"}), Ps({})};
  struct Step {
    std::string what;
    Update::subpathsArg subpaths;
    std::string reported;  // lines the watcher reports before the scan
    std::string want;      // the root's changed children
  };
  put(0, "seen");
  put(0, "unseen");
  put(0, "asked");
  // The first scan in watch mode is full and starts the watcher.
  auto first = Update::findLocal(true, root(0), Ps({""}), none);
  EXPECT_EQ(changed(first[0].ui), "asked seen sub unseen");
  // Waits until the watcher has made its file; lines appended before that would not reach a
  // running watcher.
  ASSERT_TRUE(WatcherTest::FakeScript::await(changes));
  archiveBareRoot(0);
  // The first step scans the union of what was asked for and what was reported, so unseen and sub
  // stay unnoticed. With empty subpaths and no report nothing is scanned, and with no subpaths at
  // all the scan is full.
  const std::vector<Step> steps = {
      {"reported and asked", sub, "seen\n", "asked seen"},
      {"nothing reported", std::pair{Ps({}), Ps({})}, "", ""},
      {"without subpaths: full", none, "", "asked seen sub unseen"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    WatcherTest::FakeScript::append(changes, s.reported);
    auto r = Update::findLocal(true, root(0), Ps({""}), s.subpaths);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(changed(r[0].ui), s.want);
    // Puts back the bare archive, so each step compares against the same state.
    archiveBareRoot(0);
  }
  // A change of what is ignored voids the watcher's record: all again.
  auto again = Update::findLocal(true, root(0), Ps({""}), sub);
  EXPECT_EQ(changed(again[0].ui), "asked");
  archiveBareRoot(0);
  Prefs::loadStrings({"ignore = Name nothing"});
  auto full = Update::findLocal(true, root(0), Ps({""}), sub);
  EXPECT_EQ(changed(full[0].ui), "asked seen sub unseen");
  // Other paths than the recorded ones: a full scan too.
  archiveBareRoot(0);
  auto other = Update::findLocal(true, root(0), Ps({"sub"}), sub);
  EXPECT_EQ(changed(other[0].ui), "");
}

}  // namespace
