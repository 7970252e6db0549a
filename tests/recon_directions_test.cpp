// The direction preferences, the prohibitions, the start-up check of their
// values, and the direction changes an interface asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recon.h"
#include "recon_support.h"
#include "system/channel.h"
#include "test_support.h"

namespace {

using namespace ReconSupport;
using Recon::directionChoice;
using Recon::overrideMode;

// One table entry: the preferences to set, the updates found on the two replicas, and the
// descriptions expected after reconciliation.
struct Row {
  const char* what;
  // Preference lines in the form "name = value". An entry may name the same preference twice, as
  // the row with nocreation on both roots does.
  std::vector<std::string> prefs;
  std::vector<Recon::updatePair> updates;
  // Sorted by path, not in the order of the updates. The arrow is the final direction; "(proposed
  // ...)" follows only when that differs from what reconciliation would have chosen without the
  // preferences.
  std::vector<std::string> items;
};

// Contents a and b at times t1 and t2.
Recon::updatePair conflict(const std::string& p, double t1 = 1.0, double t2 = 1.0) {
  // Both sides changed, with different contents, so neither can be taken without a preference. The
  // times default to the same value and matter only to rows that use older or newer.
  return pair(p, file('a', props(0644, t1)), file('b', props(0644, t2)));
}

// The first rows show which preference wins. Prefer acts only where the proposal is a conflict,
// while force also overrides merges and one-sided changes, and beats prefer when both are set. A
// partial preference overrides the plain one on the paths it matches; a pattern without a root has
// no effect. In the forcepartial row, "a" follows force to the right, but "sub/x" goes left, which
// discards its change, because /r2 is named for paths below sub.
std::vector<Row> rows() {
  // Covers the four kinds of proposal: "c" is a conflict, "m" becomes a merge because the test
  // lists it as a merge path, and "o1" and "o2" are changed on one side only.
  const std::vector<Recon::updatePair> mixed = {
      conflict("c"), conflict("m"), pair("o1", file('a'), none()), pair("o2", none(), file('b'))};
  // Older and newer compare the two versions' times, and a tie goes to replica 2. A path that
  // exists on one side only has nothing to be compared with, so it is kept under either word, even
  // with a time of -5. Prohibitions act on the direction already chosen and turn it into a
  // conflict. Forcing /r1 on a file new on /r2 means deleting it there, so nodeletion on /r2
  // blocks it. A merge writes to both replicas, so noupdate on either one stops it, while
  // nocreation does not.
  return {
      {"nothing set",
       {},
       mixed,
       {"c: Modified file <-?-> Modified file", "m: Modified file <-M-> Modified file",
        "o1: Modified file ----> Unchanged file", "o2: Unchanged file <---- Modified file"}},
      {"prefer root 1 decides conflicts only",
       {"prefer = /r1"},
       mixed,
       {"c: Modified file ----> Modified file (proposed <-?->)",
        "m: Modified file <-M-> Modified file", "o1: Modified file ----> Unchanged file",
        "o2: Unchanged file <---- Modified file"}},
      {"force root 1 decides everything",
       {"force = /r1"},
       mixed,
       {"c: Modified file ----> Modified file (proposed <-?->)",
        "m: Modified file ----> Modified file (proposed <-M->)",
        "o1: Modified file ----> Unchanged file",
        "o2: Unchanged file ----> Modified file (proposed <----)"}},
      {"force wins over prefer",
       {"force = /r2", "prefer = /r1"},
       {conflict("c"), pair("o1", file('a'), none())},
       {"c: Modified file <---- Modified file (proposed <-?->)",
        "o1: Modified file <---- Unchanged file (proposed ---->)"}},
      {"forcepartial wins over force below its paths",
       {"force = /r1", "forcepartial = BelowPath sub -> /r2"},
       {pair("a", file('a'), none()), pair("sub/x", file('a'), none()),
        pair("sub/y", none(), file('b'))},
       {"a: Modified file ----> Unchanged file",
        "sub/x: Modified file <---- Unchanged file (proposed ---->)",
        "sub/y: Unchanged file <---- Modified file"}},
      {"preferpartial decides the conflicts it matches",
       {"preferpartial = Path c -> /r2"},
       {conflict("c"), conflict("d"), pair("o1", file('a'), none())},
       {"c: Modified file <---- Modified file (proposed <-?->)",
        "d: Modified file <-?-> Modified file", "o1: Modified file ----> Unchanged file"}},
      {"a partial pattern without a root changes nothing",
       {"forcepartial = Path o1", "preferpartial = Path c"},
       {conflict("c"), pair("o1", file('a'), none())},
       {"c: Modified file <-?-> Modified file", "o1: Modified file ----> Unchanged file"}},
      // By modification time.
      {"older and newer on conflicts",
       {"forcepartial = Path o* -> older", "forcepartial = Path n* -> newer"},
       {conflict("old12", 1, 2), conflict("old21", 2, 1), conflict("new12", 1, 2),
        conflict("new21", 2, 1)},
       {"new12: Modified file <---- Modified file (proposed <-?->)",
        "new21: Modified file ----> Modified file (proposed <-?->)",
        "old12: Modified file ----> Modified file (proposed <-?->)",
        "old21: Modified file <---- Modified file (proposed <-?->)"}},
      {"equal times give replica 2's version",
       {"prefer = older"},
       {conflict("c", 5, 5)},
       {"c: Modified file <---- Modified file (proposed <-?->)"}},
      {"the surviving version wins a conflict with a deletion",
       {"force = newer"},
       {pair("p", file('a', props(0644, 5)), absent()), pair("q", none(), absent())},
       {"p: Modified file ----> Deleted nonexistent (proposed <-?->)",
        "q: Unchanged file <---- Deleted nonexistent"}},
      {"older keeps a path that is new on one side",
       {"force = older"},
       {pair("f", newFile('a', props(0644, 100)), none()),
        pair("d", none(),
             dir({.kids = {{"x", newFile('a')}}, .p = props(0755, 50), .prev = fresh()})),
        pair("l", link("t", fresh()), none())},
       {"d: Unchanged nonexistent <---- Created dir", "f: Created file ----> Unchanged nonexistent",
        "l: Created symlink ----> Unchanged nonexistent"}},
      {"newer keeps a new path older than 1970 and a new link",
       {"force = newer"},
       {pair("f", newFile('a', props(0644, -5)), none()), pair("l", none(), link("t", fresh()))},
       {"f: Created file ----> Unchanged nonexistent",
        "l: Unchanged nonexistent <---- Created symlink"}},
      {"newer keeps a link changed on one side",
       {"force = newer"},
       {pair("l1", link("u"), none()), pair("l2", none(), link("u"))},
       {"l1: Modified symlink ----> Unchanged symlink",
        "l2: Unchanged symlink <---- Modified symlink"}},
      {"per-path older keeps a new path too",
       {"forcepartial = Path n -> older"},
       {pair("n", newFile('a', props(0644, 100)), none())},
       {"n: Created file ----> Unchanged nonexistent"}},
      {"older takes the earlier version of a file changed on one side",
       {"force = older"},
       {pair("m", file('a', props(0644, 9)), none())},
       {"m: Modified file <---- Unchanged file (proposed ---->)"}},
      // Prohibitions.
      {"nocreation on 2 stops creations there only",
       {"nocreation = /r2"},
       {pair("new", newFile('a'), none()), pair("upd", file('a'), none()),
        pair("new2", none(), newFile('b'))},
       {"new: Created file <-?-> Unchanged nonexistent (proposed ---->)",
        "new2: Unchanged nonexistent <---- Created file",
        "upd: Modified file ----> Unchanged file"}},
      {"noupdate on 2 stops updates and deletions there",
       {"noupdate = /r2"},
       {pair("del", absent(), none()), pair("upd", file('a'), none()),
        pair("new", newFile('a'), none())},
       {"del: Deleted nonexistent <-?-> Unchanged file (proposed ---->)",
        "new: Created file ----> Unchanged nonexistent",
        "upd: Modified file <-?-> Unchanged file (proposed ---->)"}},
      {"nodeletion on 1 stops deletions there only",
       {"nodeletion = /r1"},
       {pair("del", none(), absent()), pair("upd", none(), file('b')),
        pair("del2", absent(), none())},
       {"del: Unchanged file <-?-> Deleted nonexistent (proposed <----)",
        "del2: Deleted nonexistent ----> Unchanged file",
        "upd: Unchanged file <---- Modified file"}},
      {"replacing a directory by a file is a deletion",
       {"nodeletion = /r2"},
       {pair("k", file('a', props(0644), wasDir()), none())},
       {"k: Created file <-?-> Unchanged dir (proposed ---->)"}},
      {"per-path prohibitions within their paths",
       {"nodeletionpartial = BelowPath keep -> /r2", "noupdatepartial = Path u -> /r1",
        "nocreationpartial = Name *.new -> /r2"},
       {pair("keep/x", absent(), none()), pair("other", absent(), none()),
        pair("u", none(), file('b')), pair("v", none(), file('b')),
        pair("a.new", newFile('a'), none()), pair("a.old", newFile('a'), none())},
       {"a.new: Created file <-?-> Unchanged nonexistent (proposed ---->)",
        "a.old: Created file ----> Unchanged nonexistent",
        "keep/x: Deleted nonexistent <-?-> Unchanged file (proposed ---->)",
        "other: Deleted nonexistent ----> Unchanged file",
        "u: Unchanged file <-?-> Modified file (proposed <----)",
        "v: Unchanged file <---- Modified file"}},
      {"a forced deletion on a protected replica is a conflict",
       {"force = /r1", "nodeletion = /r2"},
       {pair("o2", none(), newFile('b'))},
       {"o2: Unchanged nonexistent <-?-> Created file (proposed <----)"}},
      {"noupdate on 1 stops a merge",
       {"noupdate = /r1"},
       {conflict("m")},
       {"m: Modified file <-?-> Modified file (proposed <-M->)"}},
      {"nodeletion on 2 stops a merge",
       {"nodeletion = /r2"},
       {conflict("m")},
       {"m: Modified file <-?-> Modified file (proposed <-M->)"}},
      {"noupdatepartial stops a merge within its paths",
       {"noupdatepartial = Path m -> /r2"},
       {conflict("m")},
       {"m: Modified file <-?-> Modified file (proposed <-M->)"}},
      {"nocreation leaves a merge alone",
       {"nocreation = /r1", "nocreation = /r2"},
       {conflict("m")},
       {"m: Modified file <-M-> Modified file"}},
      {"problems stay problems", {"force = /r1"}, {pair("e", err("x"), none())}, {"e: problem x"}},
  };
}

TEST(ReconDirections, PreferencesOverrideTheProposals) {
  for (Row& r : rows()) {
    SCOPED_TRACE(r.what);
    // The preferences live as long as this scope, so each row starts without those of the row
    // before.
    ServicesScope s({"/r1", "/r2"}, r.prefs);
    // Has to be set before reconciling, since it decides whether "m" is proposed as a merge or as
    // a conflict; the other paths in the table never merge.
    s.mergePaths = {"m"};
    Recon::result res = Recon::reconcileAll(r.updates);
    EXPECT_EQ(describeAll(res.items), r.items);
  }
}

TEST(ReconDirections, AValueThatIsNoRootEndsReconciliation) {
  // Roots are compared as text, so the trailing slash is enough to make "/r1/" a different name
  // from "/r1". Reconciliation reports this itself, without relying on the start-up check having
  // run.
  ServicesScope s({"/r1", "/r2"}, {"force = /r1/"});
  TestSupport::expectFailure<Util::Fatal>(
      [] { (void)Recon::reconcileAll({conflict("c")}); },
      "/r1/ (given as argument to 'prefer' or 'force' preference)\nis not one of the current "
      "roots:\n  /r1\n  /r2");
}

TEST(ReconDirections, OlderAndNewerAreNotRoots) {
  // Even with roots that bear these very names, the two words keep their special meaning; a root
  // called "newer" cannot be chosen this way.
  ServicesScope s({"newer", "older"});
  EXPECT_EQ(Recon::root2direction("newer"), directionChoice::Newer);
  EXPECT_EQ(Recon::root2direction("older"), directionChoice::Older);
  // The default scope has the roots /r1 and /r2. It is nested in the first one and replaces its
  // roots until the end of the test.
  ServicesScope s2;
  EXPECT_EQ(Recon::root2direction("/r1"), directionChoice::Replica1ToReplica2);
  EXPECT_EQ(Recon::root2direction("/r2"), directionChoice::Replica2ToReplica1);
}

TEST(ReconDirections, TracedUnderRecon) {
  // Tracing is switched on through the same preference a user would set, and prefer makes
  // reconciliation look a root up, which is the third message expected.
  ServicesScope s({"/r1", "/r2"}, {"debug = recon", "prefer = /r2"});
  testing::internal::CaptureStderr();
  (void)Recon::reconcileAll({conflict("c"), pair("d", absent(), absent())});
  // The program's error channel keeps its own buffer, so it is flushed before the capture ends;
  // text still held there would be missing from the comparison.
  Channel::stdErr().flush();
  // Two updates go in but only one result is counted: "d" was deleted on both replicas, so they
  // already agree and no item is made for it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[recon] reconcileAll\n[recon] reconcile: 1 results\n[recon] root2direction called to "
            "choose /r2 from /r1 and /r2\n");
}

// Only for items whose replicas differ. A problem holds another alternative, and std::get would
// throw for it.
Common::direction dirOf(const Common::reconItem& ri) {
  return std::get<Common::Different>(ri.replicas).diff.direction;
}

TEST(ReconDirections, WhatAnInterfaceAsksFor) {
  ServicesScope s;
  // Allows a merge for "m" and not for "c", although both are the same kind of conflict, so the
  // two can be compared below.
  s.mergePaths = {"m"};
  Recon::result r = Recon::reconcileAll(
      {conflict("c"), conflict("m"), pair("e", err("x"), none()), pair("o1", file('a'), none())});
  // Stops the test if the order is not as expected, because the references taken next pick the
  // items by index.
  ASSERT_EQ(describeAll(r.items),
            (std::vector<std::string>{"c: Modified file <-?-> Modified file", "e: problem x",
                                      "m: Modified file <-M-> Modified file",
                                      "o1: Modified file ----> Unchanged file"}));
  // References into the vector, so the changes below are made to the items themselves; they stay
  // valid because nothing is added to or removed from it.
  Common::reconItem &c = r.items[0], &e = r.items[1], &m = r.items[2], &o1 = r.items[3];

  // A merge only where the merge patterns allow one.
  Recon::setDirection(c, directionChoice::Merge, overrideMode::Force);
  EXPECT_EQ(dirOf(c), Common::direction::Conflict);
  // Moves the item away from its proposed merge first. Without this step, the next call could do
  // nothing at all and the check would still pass.
  Recon::setDirection(m, directionChoice::Replica2ToReplica1, overrideMode::Force);
  Recon::setDirection(m, directionChoice::Merge, overrideMode::Force);
  EXPECT_EQ(dirOf(m), Common::direction::Merge);

  // Prefer touches only items proposed as conflicts.
  Recon::setDirection(o1, directionChoice::Replica2ToReplica1, overrideMode::Prefer);
  EXPECT_EQ(dirOf(o1), Common::direction::Replica1ToReplica2);
  // This one was proposed as a conflict, so Prefer does set it, just as it does for the preference
  // at reconciliation.
  Recon::setDirection(c, directionChoice::Replica2ToReplica1, overrideMode::Prefer);
  EXPECT_EQ(dirOf(c), Common::direction::Replica2ToReplica1);
  // Both versions have the time 1.0, so neither is newer, and the item is expected to stay with
  // replica 2's version.
  Recon::setDirection(c, directionChoice::Newer, overrideMode::Prefer);
  EXPECT_EQ(dirOf(c), Common::direction::Replica2ToReplica1);

  // A problem has no direction to change.
  Recon::setDirection(e, directionChoice::Replica1ToReplica2, overrideMode::Force);
  Recon::revertToDefaultDirection(e);
  EXPECT_EQ(describe(e), "e: problem x");
}

TEST(ReconDirections, RevertingGivesTheProposalBack) {
  ServicesScope s({"/r1", "/r2"}, {"noupdate = /r2"});
  Recon::result r = Recon::reconcileAll({pair("upd", file('a'), none()), conflict("c")});
  ASSERT_EQ(describeAll(r.items),
            (std::vector<std::string>{"c: Modified file <-?-> Modified file",
                                      "upd: Modified file <-?-> Unchanged file (proposed ---->)"}));
  // The prohibition had made this a conflict. Reverting returns to the proposal made before
  // preferences were applied and does not apply noupdate again, so the arrow to /r2 is back.
  Recon::revertToDefaultDirection(r.items[1]);
  EXPECT_EQ(describe(r.items[1]), "upd: Modified file ----> Unchanged file");
  // Gives the conflict a direction first, so that reverting has something to undo.
  Recon::setDirection(r.items[0], directionChoice::Replica1ToReplica2, overrideMode::Force);
  Recon::revertToDefaultDirection(r.items[0]);
  EXPECT_EQ(describe(r.items[0]), "c: Modified file <-?-> Modified file");
}

TEST(ReconDirections, StartUpCheck) {
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> prefs;
    // At most one of them is set, naming both the kind of failure and its full message. When both
    // are empty, the check must pass.
    std::optional<std::string> transient = {}, fatal = {};
  };
  // A bad value in a prohibition is reported under that preference's own name, the partial ones
  // included.
  auto notRoot = [](const std::string& v, const std::string& pref) {
    return v + " (given as argument to '" + pref +
           "' preference)\nis not one of the current roots:\n  /r1\n  /r2";
  };
  // Prefer, force and their partial forms share this one message, so it does not tell which of
  // them held the value.
  const std::string forceRoots =
      " (given as argument to 'prefer' or 'force' preference)\nis not one "
      "of the current roots:\n  /r1\n  /r2";
  const std::vector<std::string> two = {"/r1", "/r2"};
  // Older needs times=true, for the partial forms as well, but newer does not. With "force = /r2"
  // a "prefer = older" passes without it, because prefer is not used then. Prohibitions accept
  // roots only, so "noupdate = older" fails even with times on. When several values are wrong, one
  // is reported: a missing times=true comes ahead of the bad nodeletion root, and noupdate ahead
  // of nocreation. The times rule holds even without roots, as the last row shows.
  const Case cases[] = {
      {two, {}},
      {two,
       {"force = /r1", "prefer = /r2", "nodeletion = /r1", "noupdate = /r2", "nocreation = /r1",
        "nodeletionpartial = Path a -> /r2", "noupdatepartial = Path a -> /r1",
        "nocreationpartial = Path a -> /r2", "forcepartial = Path a -> /r2",
        "preferpartial = Path a -> newer"}},
      {two, {"prefer = newer"}},
      {two, {"prefer = older"}, "The 'prefer=older' preference can only be used with 'times=true'"},
      {two, {"prefer = older", "times = true"}},
      {two, {"force = older"}, "The 'force=older' preference can only be used with 'times=true'"},
      {two, {"force = /r2", "prefer = older"}},
      {two,
       {"forcepartial = Path a -> older"},
       "The 'forcepartial=older' preference can only be used with 'times=true'"},
      {two,
       {"preferpartial = Path a -> older"},
       "The 'preferpartial=older' preference can only be used with 'times=true'"},
      {two, {"prefer = /r3"}, {}, "/r3" + forceRoots},
      {two, {"forcepartial = Path a -> r1"}, {}, "r1" + forceRoots},
      {two, {"nodeletion = /r1/"}, {}, notRoot("/r1/", "nodeletion")},
      {two, {"noupdate = older", "times = true"}, {}, notRoot("older", "noupdate")},
      {two, {"nocreation = /r3"}, {}, notRoot("/r3", "nocreation")},
      {two, {"nodeletionpartial = Path a -> /r3"}, {}, notRoot("/r3", "nodeletionpartial")},
      {two, {"noupdatepartial = Path a -> /r3"}, {}, notRoot("/r3", "noupdatepartial")},
      {two, {"nocreationpartial = Path a -> /r3"}, {}, notRoot("/r3", "nocreationpartial")},
      // The plain preferences are checked first, in this order.
      {two,
       {"nocreation = /x", "noupdate = /y", "nodeletionpartial = Path a -> /z"},
       {},
       notRoot("/y", "noupdate")},
      {two,
       {"nodeletion = /x", "prefer = older"},
       "The 'prefer=older' preference can only be used "
       "with 'times=true'"},
      // Without two roots the values are not compared with them; installing
      // the roots reports the wrong number.
      {{"/r1"}, {"prefer = /r3", "nodeletion = /r3"}},
      {{}, {"force = older"}, "The 'force=older' preference can only be used with 'times=true'"},
  };
  for (const Case& c : cases) {
    // Failures in the loop all come from the same statements, so the preferences of the case are
    // added to the report.
    SCOPED_TRACE(testing::PrintToString(c.prefs));
    // Installs the case's roots as well, since some cases have fewer than two and then skip the
    // comparison with them.
    ServicesScope s(c.roots, c.prefs);
    // The two kinds are checked by exact type and text, so a Fatal where a Transient is due fails
    // the case.
    if (c.transient)
      TestSupport::expectFailure<Util::Transient>([] { Recon::checkThatPreferredRootIsValid(); },
                                                  *c.transient);
    else if (c.fatal)
      TestSupport::expectFailure<Util::Fatal>([] { Recon::checkThatPreferredRootIsValid(); },
                                              *c.fatal);
    else
      EXPECT_NO_THROW(Recon::checkThatPreferredRootIsValid());
  }
}

}  // namespace
