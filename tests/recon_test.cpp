// Reconciliation of update trees built by hand: which items, with which
// statuses and proposals, which paths are marked synchronized, and when
// the archives are told.
#include "recon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model_support.h"
#include "recon_support.h"
#include "test_support.h"

namespace {

using namespace ReconSupport;
using Common::permChange;

// One reconciliation of the single path "p". The rows fill the fields by position, so a row that
// needs merge has to spell out those before it: {}, {}, false, true.
struct Row {
  const char* rule;
  updateItem ui1, ui2;
  std::vector<std::string> items;  // in display order
  // Paths expected to be marked, the same with and without partial propagation. The test also
  // derives anyEqual and the number of commits from whether this is empty.
  std::vector<std::string> equal = {};
  // The items when partial propagation is allowed, where they differ.
  std::vector<std::string> partialItems = {};
  // Needed as a flag of its own because an empty partialItems could equally mean that no item is
  // expected.
  bool differsWhenPartial = false;
  bool merge = false;  // the path matches the merge patterns
};

// Each call builds the whole table anew. The items are in display order, with conflicts ahead of
// one-sided changes: in "children paired by name", p/m comes before p/a and p/b although m sorts
// last, while p/c, equal on both sides, yields a mark and no item.
std::vector<Row> rows() {
  const std::vector<std::string> none_;
  // Partial propagation matters where a directory is handled as one item and an error lies inside
  // it. Without it the whole directory becomes a problem that names the root and the first error,
  // "[root 1]: e1"; with it the directory is still proposed and carries the errors, "[e1,e2]". A
  // directory that already existed and changed on one side is walked child by child, so its error
  // stays an item at p/x in both modes.
  return {
      // Errors come first, replica 1's first.
      {"both errors", err("e1"), err("e2"), {"p: problem e1"}},
      {"error 1 against a change", err("e1"), file('b'), {"p: problem e1"}},
      {"error 2 against a change", file('a'), err("e2"), {"p: problem e2"}},
      {"error 2 against no change", none(), err("e2"), {"p: problem e2"}},
      // One-sided changes.
      {"nothing on either side", none(), none(), none_},
      {"new file on 2", none(), newFile('b'), {"p: Unchanged nonexistent <---- Created file"}},
      {"modified file on 2", none(), file('b'), {"p: Unchanged file <---- Modified file"}},
      {"deleted file on 2", none(), absent(), {"p: Unchanged file <---- Deleted nonexistent"}},
      {"permissions on 1",
       file(0, props(0600)),
       none(),
       {"p: PropsChanged file ----> Unchanged file"}},
      {"new link on 1",
       link("t", fresh()),
       none(),
       {"p: Created symlink ----> Unchanged nonexistent"}},
      {"changed link on 1", link("u"), none(), {"p: Modified symlink ----> Unchanged symlink"}},
      {"directory became a file on 1",
       file('a', props(0644), wasDir()),
       none(),
       {"p: Created file ----> Unchanged dir"}},
      {"one-sided merge path is never a merge",
       file('a'),
       none(),
       {"p: Modified file ----> Unchanged file"},
       {},
       {},
       false,
       true},
      {"new directory stands for its subtree",
       dir({.kids = {{"x", newFile('a')}}, .prev = fresh()}),
       none(),
       {"p: Created dir ----> Unchanged nonexistent"}},
      {"existing directory is walked",
       dir({.kids = {{"x", file('a')}, {"y", absent()}}}),
       none(),
       {"p/x: Modified file ----> Unchanged file",
        "p/y: Deleted nonexistent ----> Unchanged file"}},
      {"existing directory with new permissions",
       dir({.kids = {{"x", newFile('a')}}, .p = props(0700), .perm = permChange::PropsUpdated}),
       none(),
       {"p: PropsChanged dir ----> Unchanged dir",
        "p/x: Created file ----> Unchanged nonexistent"}},
      {"error inside a walked directory",
       dir({.kids = {{"x", err("ex")}}}),
       none(),
       {"p/x: problem ex"}},
      {"error inside a new directory on 2",
       none(),
       dir({.kids = {{"x", err("ex")}}, .prev = fresh()}),
       {"p: problem [root 2]: ex"},
       {},
       {"p: Unchanged nonexistent <---- Created dir [ex]"},
       true},
      {"errors deep inside a new directory on 1",
       dir({.kids = {{"a", dir({.kids = {{"b", err("e1")}}, .prev = fresh()})}, {"c", err("e2")}},
            .prev = fresh()}),
       none(),
       {"p: problem [root 1]: e1"},
       {},
       {"p: Created dir [e1,e2] ----> Unchanged nonexistent"},
       true},
      // Both absent.
      {"deleted on both sides", absent(), absent(), none_, {"p"}},
      // Two directories.
      {"children paired by name",
       dir({.kids = {{"a", file('a')}, {"c", newFile('c')}, {"m", file('m')}}}),
       dir({.kids = {{"b", absent()}, {"c", newFile('c')}, {"m", file('n')}}}),
       {"p/m: Modified file <-?-> Modified file", "p/a: Modified file ----> Unchanged file",
        "p/b: Unchanged file <---- Deleted nonexistent"},
       {"p/c"}},
      {"same new permissions on both",
       dir({.p = props(0700), .perm = permChange::PropsUpdated}),
       dir({.p = props(0700), .perm = permChange::PropsUpdated}),
       none_,
       {"p"}},
      {"new permissions on 1, changed children on both",
       dir({.kids = {{"x", file('a')}}, .p = props(0700), .perm = permChange::PropsUpdated}),
       dir({.kids = {{"x", file('b')}}}),
       {"p/x: Modified file <-?-> Modified file", "p: PropsChanged dir ----> Unchanged dir"}},
      {"new permissions on 2",
       dir({}),
       dir({.p = props(0700), .perm = permChange::PropsUpdated}),
       {"p: Unchanged dir <---- PropsChanged dir"}},
      {"different new permissions on both",
       dir({.p = props(0700), .perm = permChange::PropsUpdated}),
       dir({.p = props(0750), .perm = permChange::PropsUpdated}),
       {"p: PropsChanged dir <-?-> PropsChanged dir"}},
      {"a directory's own entry carries no errors of its children",
       dir({.kids = {{"x", err("ex")}}, .p = props(0700), .perm = permChange::PropsUpdated}),
       dir({.p = props(0750), .perm = permChange::PropsUpdated}),
       {"p: PropsChanged dir <-?-> PropsChanged dir", "p/x: problem ex"}},
      // Two files.
      {"same new contents, similar properties", file('a'), file('a'), none_, {"p"}},
      {"same new contents, other permissions",
       file('a', props(0644)),
       file('a', props(0600)),
       {"p: PropsChanged file <-?-> PropsChanged file"}},
      {"contents unchanged, similar properties",
       file(0, props(0600)),
       file(0, props(0600)),
       none_,
       {"p"}},
      {"contents unchanged, other permissions",
       file(0, props(0644)),
       file(0, props(0600)),
       {"p: PropsChanged file <-?-> PropsChanged file"}},
      {"contents unchanged against new contents",
       file(0, props(0600)),
       file('b'),
       {"p: PropsChanged file <-?-> Modified file"},
       {},
       {},
       false,
       true},
      {"different contents, merge path",
       file('a'),
       file('b'),
       {"p: Modified file <-M-> Modified file"},
       {},
       {},
       false,
       true},
      {"different contents", file('a'), file('b'), {"p: Modified file <-?-> Modified file"}},
      {"two new files", newFile('a'), newFile('b'), {"p: Created file <-?-> Created file"}},
      {"two identical new files", newFile('a'), newFile('a'), none_, {"p"}},
      // Two links.
      {"same link target", link("t"), link("t"), none_, {"p"}},
      {"different link targets",
       link("t"),
       link("u"),
       {"p: Modified symlink <-?-> Modified symlink"}},
      // Mixed kinds.
      {"file against directory", file('a'), dir({}), {"p: Modified file <-?-> Created dir"}},
      {"deleted against modified",
       absent(),
       file('b'),
       {"p: Deleted nonexistent <-?-> Modified file"}},
      {"deleted directory against a change inside",
       absent(wasDir()),
       dir({.kids = {{"x", file('b')}}}),
       {"p: Deleted nonexistent <-?-> Modified dir"}},
      {"deleted directory against an error inside",
       absent(wasDir()),
       dir({.kids = {{"x", err("ex")}}}),
       {"p: problem [root 2]: ex"},
       {},
       {"p: Deleted nonexistent <-?-> Modified dir [ex]"},
       true},
      {"link against a file where the link was",
       link("t"),
       file('a', props(0644), wasLink()),
       {"p: Modified symlink <-?-> Created file"}},
  };
}

TEST(Recon, OneRowPerRuleWithAndWithoutPartialErrors) {
  for (bool partial : {false, true}) {
    // The temporary table lives as long as this loop, and the second value of partial gets a fresh
    // one.
    for (Row& r : rows()) {
      SCOPED_TRACE(std::string(r.rule) + (partial ? " (partial)" : ""));
      // A scope per row, so marked and commits start empty and a merge path does not carry over to
      // the next row.
      ServicesScope s;
      if (r.merge) s.mergePaths = {"p"};
      Recon::result res = Recon::reconcileAll({pair("p", r.ui1, r.ui2)}, partial);
      // Rows without the flag must give the same items in both modes, which makes every such row a
      // check that partial propagation changes nothing there.
      EXPECT_EQ(describeAll(res.items), partial && r.differsWhenPartial ? r.partialItems : r.items);
      EXPECT_EQ(s.marked, r.equal);
      EXPECT_EQ(res.anyEqual, !r.equal.empty());
      // The archives are committed once when something was equal and left alone otherwise, even
      // when there are items to propagate.
      EXPECT_EQ(s.commits, r.equal.empty() ? 0 : 1);
    }
  }
}

// Looks past the description at the fields of each side, in three cases: a change on one side,
// children of a directory, and files whose contents agree but whose properties do not.
TEST(Recon, ContentsOfBothSides) {
  ServicesScope s;
  // The parents' properties differ between the replicas, so a mix-up of the two sides would show.
  std::vector<Props::t> top1 = {props(0755, 1.0)}, top2 = {props(0700, 2.0)};
  // One-sided: the unchanged side is told from the changed side's archive
  // entry and gets the other replica's parent properties.
  Recon::updatePair one{{path("p"), file('b', props(0600, 9.0, 10)), top1},
                        {path("p"), none(), top2}};
  // The braces copy the pair into the argument, so one.first.ui is still whole for the comparison
  // below.
  Recon::result r = Recon::reconcileAll({one});
  ASSERT_EQ(r.items.size(), 1u);
  const auto& d = std::get<Common::Different>(r.items[0].replicas).diff;
  EXPECT_EQ(d.rc1.desc, props(0600, 9.0, 10));
  // One file with the length 10 given to props(), as the recorded updateSize counts it.
  EXPECT_EQ(d.rc1.size, (std::pair<int, Marshal::Int64>{1, 10}));
  EXPECT_EQ(d.rc1.props, top1);
  EXPECT_EQ(d.rc1.ui, one.first.ui);
  // Replica 2 reported no update, so its 0644 can only come from the previous state inside replica
  // 1's update, where file() put the default wasFile().
  EXPECT_EQ(d.rc2.desc, props(0644));
  EXPECT_EQ(d.rc2.ui, none());
  EXPECT_EQ(d.rc2.size, (std::pair<int, Marshal::Int64>{0, 0}));
  EXPECT_EQ(d.rc2.props, top2);
  EXPECT_EQ(d.defaultDirection, Common::direction::Replica1ToReplica2);

  // A deletion and a link carry no properties; children get no parent
  // properties.
  Recon::updatePair two{{path("q"), dir({.kids = {{"gone", absent()}, {"l", link("t")}}}), top1},
                        {path("q"), dir({.kids = {{"l", link("u")}}}), top2}};
  r = Recon::reconcileAll({two});
  // Has to be an assertion that stops the test, since the lines below pick items by index: the
  // conflict q/l first, then the one-sided q/gone.
  ASSERT_EQ(describeAll(r.items),
            (std::vector<std::string>{"q/l: Modified symlink <-?-> Modified symlink",
                                      "q/gone: Deleted nonexistent ----> Unchanged file"}));
  const auto& l = std::get<Common::Different>(r.items[0].replicas).diff;
  EXPECT_EQ(l.rc1.desc, Props::dummy());
  // top1 was given for q itself and must not leak down to q/l.
  EXPECT_TRUE(l.rc1.props.empty());
  const auto& g = std::get<Common::Different>(r.items[1].replicas).diff;
  EXPECT_EQ(g.rc1.desc, Props::dummy());
  EXPECT_TRUE(g.rc2.props.empty());

  // Same contents, different properties: both sides shown as property
  // changes, with the update items detection gave (the new contents, which
  // the archives do not know yet).
  Recon::updatePair three{{path("f"), file('a', props(0644)), top1},
                          {path("f"), file('a', props(0600)), top2}};
  r = Recon::reconcileAll({three});
  ASSERT_EQ(r.items.size(), 1u);
  const auto& f = std::get<Common::Different>(r.items[0].replicas).diff;
  // Replica 1 still has the archive's 0644 and only its contents are new, yet it too is shown as
  // PropsChanged: with equal contents on both sides, the properties are all that is left to
  // settle.
  EXPECT_EQ(f.rc1.status, Common::status::PropsChanged);
  EXPECT_EQ(f.rc2.status, Common::status::PropsChanged);
  EXPECT_EQ(f.rc1.ui, file('a', props(0644)));
  EXPECT_EQ(f.rc2.ui, file('a', props(0600)));
  EXPECT_EQ(f.rc1.props, top1);
  EXPECT_EQ(f.rc2.props, top2);
}

// Path a is emptied on replica 1 while replica 2 is unchanged, c is deleted on replica 2 only, and
// d is deleted against an error, which does not count as a deletion too. b is emptied on both
// sides, and in e only the child x is emptied, so neither is reported.
TEST(Recon, DangerousPathsAreTopLevelPathsEmptiedOnOneSideOnly) {
  ServicesScope s;
  Recon::result r = Recon::reconcileAll({
      pair("a", dir({.kids = {{"x", absent()}}, .emptied = true}), none()),
      pair("b", dir({.kids = {{"x", absent()}}, .emptied = true}),
           dir({.kids = {{"x", absent()}}, .emptied = true})),
      pair("c", none(), absent()),
      pair("d", err("e"), absent()),
      pair("e", dir({.kids = {{"x", dir({.emptied = true})}}}), none()),
  });
  std::vector<std::string> dangerous;
  for (const auto& p : r.dangerous) dangerous.push_back(p.str());
  // The order is part of the check: the last pair given comes first.
  EXPECT_EQ(dangerous, (std::vector<std::string>{"d", "c", "a"}));
}

// The paths and the children differ only in case. A single conflict, and not two one-sided items,
// shows that README and readme were paired, and the '|' form shows that each replica keeps its own
// spelling.
TEST(Recon, NamesDifferingInCaseKeepEachReplicasSpelling) {
  ServicesScope s({"/r1", "/r2"}, ModelSupport::caseModeLines(1));
  Recon::result r = Recon::reconcileAll({pair("Top", dir({.kids = {{"README", file('a')}}}),
                                              dir({.kids = {{"readme", file('b')}}}), "top")});
  EXPECT_EQ(describeAll(r.items),
            (std::vector<std::string>{"Top/README|top/readme: Modified file <-?-> Modified file"}));
}

TEST(Recon, SeveralTopLevelPathsAndTheWholeReplica) {
  ServicesScope s;
  Recon::result r =
      Recon::reconcileAll({pair("a/x", file('a'), none()), pair("a/y", none(), file('b')),
                           pair("b", absent(), absent())});
  EXPECT_EQ(describeAll(r.items),
            (std::vector<std::string>{"a/x: Modified file ----> Unchanged file",
                                      "a/y: Unchanged file <---- Modified file"}));
  EXPECT_EQ(s.marked, (std::vector<std::string>{"b"}));

  // Opened while s is still active and takes over from it, so the whole-replica run is recorded
  // apart from the first.
  ServicesScope s2;
  // The empty path is the root of the replica, so the child is plain "x". Replica 2 lists x with
  // no update, which must count as unchanged and not as a second change.
  r = Recon::reconcileAll(
      {pair("", dir({.kids = {{"x", file('a')}}}), dir({.kids = {{"x", none()}}}))});
  EXPECT_EQ(describeAll(r.items),
            (std::vector<std::string>{"x: Modified file ----> Unchanged file"}));
}

// A broken internal check while one path is described makes that path a
// problem; the others are reconciled as usual.
TEST(Recon, ABrokenCheckFailsItsPathOnly) {
  ServicesScope s;
  // Three ways to reach the size check: a one-sided change, a conflict, and the entry a directory
  // gets for its own permissions.
  s.brokenSizes = {"one", "both", "d"};
  Recon::result r = Recon::reconcileAll(
      {pair("one", file('a'), none()), pair("both", file('a'), file('b')),
       pair("d", dir({.p = props(0700), .perm = permChange::PropsUpdated}), dir({})),
       pair("fine", none(), file('b'))});
  // Keyed by path, so the test does not depend on where problems are sorted among the other items.
  std::map<std::string, std::string> seen;
  for (const Common::reconItem& ri : r.items) seen[Path::toString(ri.path1)] = describe(ri);
  ASSERT_EQ(seen.size(), 4u);
  for (const char* p : {"one", "both", "d"}) {
    const std::string& d = seen[p];
    // rfind with position 0 tests for a prefix. Only the start and the end of the message are
    // compared, because the source position between them moves with every edit of the support
    // header.
    EXPECT_EQ(d.rfind(std::string(p) + ": problem Assertion failed at ", 0), 0u) << d;
    EXPECT_TRUE(d.ends_with(": broken size")) << d;
  }
  EXPECT_EQ(seen["fine"], "fine: Unchanged file <---- Modified file");
}

TEST(Recon, EqualPathsAreCommittedBeforeReturning) {
  ServicesScope s;
  Recon::result r = Recon::reconcileAll({pair("p", absent(), absent())});
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.anyEqual);
  // The order matters: the commit must follow the mark, or the equal path would not be part of
  // what is committed.
  EXPECT_EQ(s.events, (std::vector<std::string>{"mark 1", "commit"}));

  ServicesScope quiet;
  r = Recon::reconcileAll({pair("p", file('a'), none())});
  EXPECT_FALSE(r.anyEqual);
  // With nothing equal, neither service is called, although there is an item to propagate.
  EXPECT_TRUE(quiet.events.empty());
}

// n identical new files below d, named so that the order is the names'.
Recon::updatePair identical(int n, std::vector<std::string>* names) {
  Common::Dir d1{props(0755), {}, permChange::PropsSame, false};
  // Zero padding makes the order of the text the order of the numbers: f00002 comes before f00010,
  // while f2 would come after f10. That holds up to n = 100000, where five digits still suffice.
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    d1.children.emplace_back(Name::fromString(name), newFile('a'));
    names->push_back(std::string("d/") + name);
  }
  // PropsSame over an existing directory leaves d with nothing of its own to report, so the marks
  // are exactly its children.
  updateItem ui{Common::Updates{d1, wasDir()}};
  // Each side receives its own copy of ui, so a test can change one replica's tree and leave the
  // other alone.
  return pair("d", ui, ui);
}

// The counts lie on both sides of the batch limit of 5000. Exactly 5000 gives one batch and no
// empty one after it, 5001 leaves a batch of 1, and 12001 splits into 5000, 5000 and 2001. The
// commit comes once, after the last batch.
TEST(Recon, EqualPathsAreMarkedInBatchesAndCommittedOnce) {
  struct Case {
    int n;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {4999, {"mark 4999", "commit"}},
      {5000, {"mark 5000", "commit"}},
      {5001, {"mark 5000", "mark 1", "commit"}},
      {12001, {"mark 5000", "mark 5000", "mark 2001", "commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ServicesScope s;
    std::vector<std::string> names;
    Recon::result r = Recon::reconcileAll({identical(c.n, &names)});
    EXPECT_TRUE(r.items.empty());
    EXPECT_TRUE(r.anyEqual);
    EXPECT_EQ(s.events, c.events);
    // A batch cut inside the directory goes on below the same directory.
    EXPECT_EQ(s.marked, names);
  }
}

// The batch fills up with the 5000 equal files, and z follows it in the same directory. The cut
// must neither drop the item found before it, a, nor the one found after it, d/z.
TEST(Recon, BatchesLeaveTheItemsAlone) {
  ServicesScope s;
  std::vector<std::string> names;
  Recon::updatePair p = identical(5000, &names);
  // A reference into replica 1's tree, so z is added on that side only and becomes a one-sided
  // change.
  auto& d1 = std::get<Common::Dir>(std::get<Common::Updates>(p.first.ui.v).content);
  d1.children.emplace_back(Name::fromString("z"), file('a'));
  Recon::result r = Recon::reconcileAll({pair("a", none(), newFile('b')), p});
  EXPECT_EQ(describeAll(r.items),
            (std::vector<std::string>{"a: Unchanged nonexistent <---- Created file",
                                      "d/z: Modified file ----> Unchanged file"}));
  EXPECT_EQ(s.events, (std::vector<std::string>{"mark 5000", "commit"}));
}

// A Fatal from the service leaves reconcileAll as an exception, unlike a broken internal check,
// which turns into a problem for its path. The commit is never reached, so a mark that failed is
// not made permanent.
TEST(Recon, AFailureToMarkEndsReconciliationUncommitted) {
  ServicesScope s;
  s.failMark = true;
  TestSupport::expectFailure<Util::Fatal>(
      [] { (void)Recon::reconcileAll({pair("p", absent(), absent())}); }, "archive unreachable");
  EXPECT_EQ(s.commits, 0);
}

// The preference turns z from a conflict into "---->", but its place follows the first proposal,
// so it stays ahead of a. The one-sided change in a keeps its direction towards /r1: the
// preference settles conflicts and does not reverse it.
TEST(Recon, ConflictsStayFirstWhateverThePreferencesDo) {
  ServicesScope s({"/r1", "/r2"}, {"prefer = /r1"});
  Recon::result r =
      Recon::reconcileAll({pair("a", none(), file('b')), pair("z", file('a'), file('b'))});
  EXPECT_EQ(describeAll(r.items),
            (std::vector<std::string>{"z: Modified file ----> Modified file (proposed <-?->)",
                                      "a: Unchanged file <---- Modified file"}));
}

// An item takes its piece of the update trees instead of copying it: a
// first run's new directory holds every file below it, and a copy would hold
// the whole tree twice until propagation. The children the item holds are
// the very ones detection built.
TEST(Recon, ItemsTakeTheirUpdateTreesWithoutCopies) {
  // Two children, so the vector owns a buffer with a real address. Every call builds a new tree,
  // and no two cases share one.
  auto bigDir = [] {
    return dir({.kids = {{"x", newFile('a')}, {"y", newFile('b')}}, .prev = fresh()});
  };
  // The address of the children's buffer serves as the tree's identity: moving a vector hands the
  // buffer on, while copying allocates another.
  auto kids = [](const updateItem& ui) -> const void* {
    return std::get<Common::Dir>(std::get<Common::Updates>(ui.v).content).children.data();
  };
  auto kidsBelow = [&](const updateItem& ui, const char* name) -> const void* {
    for (const auto& [n, child] :
         std::get<Common::Dir>(std::get<Common::Updates>(ui.v).content).children)
      if (n.str() == name) return kids(child);
    // Reached when no child has that name; the assertion on built then stops the test before the
    // null is compared with anything.
    return nullptr;
  };
  struct Case {
    const char* rule;
    Recon::updatePair pair;
    bool inside;  // the new directory is the child "n" of the pair's path
    int side;     // the replica that holds it
    std::string item;
  };
  // Moves or copies while this table is filled do no harm, since the addresses are read later,
  // inside the loop.
  std::vector<Case> cases;
  cases.push_back({"new directory on 1", pair("p", bigDir(), none()), false, 1,
                   "p: Created dir ----> Unchanged nonexistent"});
  cases.push_back({"new directory on 2", pair("p", none(), bigDir()), false, 2,
                   "p: Unchanged nonexistent <---- Created dir"});
  cases.push_back({"new directory on 1 inside a directory changed on 1 only",
                   pair("", dir({.kids = {{"n", bigDir()}}}), none()), true, 1,
                   "n: Created dir ----> Unchanged nonexistent"});
  cases.push_back({"new directory on 2 inside directories changed on both",
                   pair("", dir({.kids = {{"m", file('a')}}}), dir({.kids = {{"n", bigDir()}}})),
                   true, 2, "n: Unchanged nonexistent <---- Created dir"});
  cases.push_back({"new directory against a new file", pair("p", bigDir(), newFile('c')), false, 1,
                   "p: Created dir <-?-> Created file"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ServicesScope s;
    // A reference into c.pair, so the address has to be taken before the pair is moved away below.
    const updateItem& before = c.side == 1 ? c.pair.first.ui : c.pair.second.ui;
    const void* built = c.inside ? kidsBelow(before, "n") : kids(before);
    ASSERT_NE(built, nullptr);
    // Filled by push_back because a braced list would copy its elements, and the copied tree would
    // have another buffer.
    std::vector<Recon::updatePair> updates;
    updates.push_back(std::move(c.pair));
    Recon::result r = Recon::reconcileAll(std::move(updates));
    std::vector<std::string> all = describeAll(r.items);
    // Found by its description and not by index: the case with directories changed on both sides
    // also yields an item for m.
    auto it = std::find(all.begin(), all.end(), c.item);
    ASSERT_NE(it, all.end()) << testing::PrintToString(all);
    const auto& d =
        std::get<Common::Different>(r.items[static_cast<std::size_t>(it - all.begin())].replicas);
    // Holds only if each step from the input to the item moved the tree; a single copy on the way
    // changes the address although the contents stay equal.
    EXPECT_EQ(kids(c.side == 1 ? d.diff.rc1.ui : d.diff.rc2.ui), built);
  }
}

}  // namespace
