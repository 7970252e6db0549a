// The display order of reconciliation items and the sort modes.
#include "sortri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_support.h"
#include "pbase/trace.h"
#include "pred.h"
#include "system/channel.h"

namespace {

using Common::direction;
using Common::status;
using ModelSupport::PrefsScope;

// The properties of an item that these tests vary. The defaults describe a plain change, so each
// named spec below sets just the fields that make it differ.
struct Spec {
  direction dir = direction::Replica1ToReplica2;
  status s1 = status::Modified;
  std::int64_t bytes = 0;  // what replica 1 would send
  bool errors = false;
  bool problem = false;
};

// Builds an item whose replica-1 path is p. Replica 2 gets the same path unless p2 is given; an
// empty p2 stands for "the same", which lets one helper serve both the ordering cases and the
// stability test.
Common::reconItem item(const std::string& p, Spec s, const std::string& p2 = "") {
  Common::reconItem ri;
  ri.path1 = Path::fromString(p);
  ri.path2 = Path::fromString(p2.empty() ? p : p2);
  // A problem takes the place of the whole difference, so the other fields of the spec have no
  // effect on such an item.
  if (s.problem) {
    ri.replicas = Common::Problem{"broken"};
    return ri;
  }
  Common::difference d;
  d.rc1.status = s.s1;
  // A deleted file has to be absent on replica 1, while replica 2 still has a file; type and
  // status must agree for the item to be a believable deletion.
  d.rc1.typ = s.s1 == status::Deleted ? Fileinfo::typ::ABSENT : Fileinfo::typ::FILE;
  d.rc1.size = {1, s.bytes};
  d.rc2.typ = Fileinfo::typ::FILE;
  // Both directions are set alike, so a conflict is a conflict by default as well as at present.
  d.direction = d.defaultDirection = s.dir;
  if (s.errors) d.errors1 = {"unreadable"};
  ri.replicas = Common::Different{d};
  return ri;
}

const Spec plain{};
const Spec conflictSpec{.dir = direction::Conflict};
const Spec problemSpec{.problem = true};
const Spec withErrors{.errors = true};
// The 100 bytes make this item larger than tenBytes, so that newness and size pull in opposite
// directions when both modes are on.
const Spec created{.s1 = status::Created, .bytes = 100};
// Its size stays at 0 bytes, which makes it smaller than tenBytes.
const Spec deletion{.s1 = status::Deleted};
const Spec tenBytes{.bytes = 10};

// In most cases the item expected first has the later path, such as "z" against "a". If the key
// under test were ignored, the paths would decide the other way and the case would fail.
TEST(Sortri, KeysInTheirOrder) {
  struct Case {
    const char* why;
    std::vector<std::string> prefs;
    Common::reconItem first, second;
  };
  // The patterns overlap on purpose: "f" and "fz" match sortfirst alone, "al" matches sortlast
  // alone, and "fl" matches both.
  const std::vector<std::string> firstLast = {"sortfirst = Name f*", "sortlast = Name *l"};
  const Case cases[] = {
      {"a conflict before a plain change", {}, item("z", conflictSpec), item("a", plain)},
      {"a problem before a plain change", {}, item("z", problemSpec), item("a", plain)},
      {"problems and conflicts by path", {}, item("a", problemSpec), item("b", conflictSpec)},
      {"a conflict before an item with errors", {}, item("z", conflictSpec), item("a", withErrors)},
      {"errors before a plain change", {}, item("z", withErrors), item("a", plain)},
      {"errors before sortfirst", firstLast, item("z", withErrors), item("f", plain)},
      {"sortfirst before a plain change", firstLast, item("fz", plain), item("a", plain)},
      {"a plain change before sortlast", firstLast, item("zz", plain), item("al", plain)},
      {"sortfirst decides before sortlast", firstLast, item("fl", plain), item("al", plain)},
      {"sortfirst and sortlast last among sortfirst", firstLast, item("fz", plain),
       item("fl", plain)},
      {"new first when asked", {"sortnewfirst = true"}, item("z", created), item("a", plain)},
      {"new first only when asked", {}, item("a", plain), item("z", created)},
      {"sortlast before newness",
       {"sortnewfirst = true", "sortlast = Path z"},
       item("a", plain),
       item("z", created)},
      {"smaller first when asked", {"sortbysize = true"}, item("z", deletion), item("a", tenBytes)},
      {"smaller first only when asked", {}, item("a", tenBytes), item("z", deletion)},
      {"newness before size",
       {"sortnewfirst = true", "sortbysize = true"},
       item("z", created),
       item("a", tenBytes)},
      {"paths by bytes, not by letter", {}, item("B", plain), item("a", plain)},
      {"a parent before its child", {}, item("a", plain), item("a/b", plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The preferences must be in place before the comparison is made, since it keeps the new-first
    // setting it finds at that moment.
    PrefsScope p(c.prefs);
    Sortri::comparison cmp = Sortri::compareReconItems();
    EXPECT_EQ(cmp(c.first, c.second), -1);
    // Swapping the items must flip the sign, and an item must equal itself; a comparison that
    // broke either rule could not be used for sorting.
    EXPECT_EQ(cmp(c.second, c.first), 1);
    EXPECT_EQ(cmp(c.first, c.first), 0);
  }
}

// Shows each item as "path1|path2". The second path tells apart items that compare equal.
std::vector<std::string> order(const std::vector<Common::reconItem>& items) {
  std::vector<std::string> r;
  for (const auto& ri : items) r.push_back(ri.path1.str() + "|" + ri.path2.str());
  return r;
}

TEST(Sortri, SortIsStable) {
  PrefsScope p;
  // Items with the same replica-1 path compare equal; many of them, so that
  // an unstable sort would show.
  std::vector<Common::reconItem> items;
  std::vector<std::string> expected;
  // Counting down gives n39 first and n0 last, so a sort that used the replica-2 path to break
  // ties would change the order and be noticed.
  for (int i = 39; i >= 0; --i) {
    items.push_back(item("same", plain, "n" + std::to_string(i)));
    expected.push_back("same|n" + std::to_string(i));
  }
  // The conflict starts in the middle of the equal items and "a" at their end. Both must move to
  // the front without disturbing the 40 items they pass.
  items.insert(items.begin() + 20, item("z", conflictSpec));
  items.push_back(item("a", plain));
  // Each insertion goes to the front, so "z|z", added last, ends up ahead of "a|a": the conflict
  // first, then the smaller path.
  expected.insert(expected.begin(), "a|a");
  expected.insert(expected.begin(), "z|z");
  EXPECT_EQ(order(Sortri::sortReconItems(items)), expected);
}

TEST(Sortri, AComparisonKeepsTheNewFirstSettingItWasMadeWith) {
  PrefsScope p;
  Sortri::comparison before = Sortri::compareReconItems();
  Prefs::set(Sortri::sortnewfirst(), true);
  Sortri::comparison after = Sortri::compareReconItems();
  // Made while the setting was off, this comparison still goes by path and puts "a" first,
  // although the preference is now true.
  EXPECT_EQ(before(item("a", plain), item("z", created)), -1);
  EXPECT_EQ(after(item("a", plain), item("z", created)), 1);
  // Size and patterns are read at every comparison.
  Prefs::set(Sortri::sortbysize(), true);
  // The older comparison follows sortbysize although that was set after it was made: 0 bytes come
  // before 10, against the order of the paths.
  EXPECT_EQ(before(item("z", deletion), item("a", tenBytes)), -1);
}

TEST(Sortri, EveryComparisonIsTracedUnderSort) {
  PrefsScope p({"debug = sort"});
  testing::internal::CaptureStderr();
  int r = Sortri::compareReconItems()(item("b", plain), item("a", plain));
  // The trace goes through a channel, which is flushed before the captured text is taken so that
  // nothing is left in a buffer.
  Channel::stdErr().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sort] b <= a --> 1\n");
  EXPECT_EQ(r, 1);
}

// A snapshot of the four sort preferences, compared as a whole so that a mode which changes one
// setting too many is caught.
struct Settings {
  bool newFirst, bySize;
  std::vector<std::string> first, last;
  bool operator==(const Settings&) const = default;
};
Settings now() {
  return {Prefs::read(Sortri::sortnewfirst()), Prefs::read(Sortri::sortbysize()),
          Pred::extern_(Sortri::sortfirst()), Pred::extern_(Sortri::sortlast())};
}

// The saved settings live as long as the process: the whole story is told
// in one test.
TEST(Sortri, SortModesAndTheUsersSettings) {
  PrefsScope p({"sortbysize = true", "sortfirst = Path x", "sortlast = Path y"});
  const Settings users{false, true, {"Path x"}, {"Path y"}};
  ASSERT_EQ(now(), users);

  // Nothing saved yet: nothing to restore.
  Prefs::set(Sortri::sortbysize(), false);
  Sortri::restoreDefaultSettings();
  EXPECT_FALSE(Prefs::read(Sortri::sortbysize()));
  // Puts the user's value back before the first sort mode is used, because that first change is
  // what saves the settings to be restored later.
  Prefs::set(Sortri::sortbysize(), true);

  Sortri::sortNewFirst();
  EXPECT_EQ(now(), (Settings{true, true, {"Path x"}, {"Path y"}}));
  // The same call again switches new-first off; size and patterns are left alone both times.
  Sortri::sortNewFirst();
  EXPECT_EQ(now(), users);

  Sortri::sortBySize();
  // Sorting by size also drops the user's patterns, and sorting by name then turns size off too,
  // leaving the path to decide among plain changes.
  EXPECT_EQ(now(), (Settings{false, true, {}, {}}));
  Sortri::sortByName();
  EXPECT_EQ(now(), (Settings{false, false, {}, {}}));

  // Back to the settings from before the first change, as explicit values,
  // as often as asked.
  Sortri::restoreDefaultSettings();
  EXPECT_EQ(now(), users);
  // The user never set sortnewfirst, yet after the restore it counts as set explicitly.
  EXPECT_TRUE(Sortri::sortnewfirst()->explicitlySet);
  // A second change and restore shows that the saved settings are not used up by the first
  // restore.
  Sortri::sortBySize();
  Sortri::restoreDefaultSettings();
  EXPECT_EQ(now(), users);
}

}  // namespace
