/*
 * Orders reconciliation items through a chain of keys, where the first key that tells two items
 * apart decides and the path settles what is left. The two flags and two pattern sets behind those
 * keys sit in one process-wide state, which init must create before anything else here is called.
 * The mode switches only change these settings, after taking a one-time snapshot of them that
 * restoreDefaultSettings writes back. Sorting itself takes a fresh comparison on each call, so it
 * picks up whatever the last switch left.
 */
#include "sortri.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "pbase/util.h"
#include "system/failure.h"

namespace Sortri {

namespace {

struct Saved {
  bool newFirst = false;
  bool bySize = false;
  // Pattern lists in the form Pred::extern_ gives and Pred::intern takes back.
  std::vector<std::string> first, last;
};

struct State {
  Prefs::pref<bool> sortbysize, sortnewfirst;
  Pred::t sortfirst, sortlast;
  // Empty until the first mode switch; once filled it is neither replaced nor cleared.
  std::optional<Saved> saved;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

// -1 when p holds for a only, 1 when for b only, else 0: the items for
// which p holds come first.
template <typename P>
int pred(const P& p, const Common::reconItem& a, const Common::reconItem& b) {
  bool pa = p(a), pb = p(b);
  if (pa == pb) return 0;
  return pa ? -1 : 1;
}

bool shouldSortFirst(const Common::reconItem& ri) {
  return Pred::test(st().sortfirst, Path::toString(ri.path1));
}
bool shouldSortLast(const Common::reconItem& ri) {
  return Pred::test(st().sortlast, Path::toString(ri.path1));
}

// True when either replica's side was created; an item whose replicas hold something other than
// Different counts as not new.
bool newItem(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d != nullptr && (d->diff.rc1.status == Common::status::Created ||
                          d->diff.rc2.status == Common::status::Created);
}

// Each key is reached only when all earlier ones tie, so a sortlast match cannot push a
// problematic item below an ordinary one.
int compareItems(bool newFirst, const Common::reconItem& a, const Common::reconItem& b) {
  if (int c = pred(Common::problematic, a, b)) return c;
  if (int c = pred(Common::partiallyProblematic, a, b)) return c;
  if (int c = pred(shouldSortFirst, a, b)) return c;
  // Negated so that a match sinks: if only a matches, pred gives -1 and the result is 1, which
  // puts a after b. Since sortfirst was tested above, a path matching both still precedes one
  // matching neither.
  if (int c = -pred(shouldSortLast, a, b)) return c;
  if (newFirst)
    if (int c = pred(newItem, a, b)) return c;
  // Smaller first: lengths 10 and 200 give -1. Equal lengths fall through to the path.
  if (Prefs::read(st().sortbysize)) {
    Putil::Filesize::t la = Common::riLength(a), lb = Common::riLength(b);
    if (la != lb) return la < lb ? -1 : 1;
  }
  // Byte order, not the case mode's: the display order is the same on
  // every host and in every mode.
  int c = Path::toString(a.path1).compare(Path::toString(b.path1));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void saveSortingPrefs() {
  State& s = st();
  // A second snapshot would record a mode set by an earlier switch instead of the user's own
  // settings.
  if (s.saved) return;
  s.saved = Saved{Prefs::read(s.sortnewfirst), Prefs::read(s.sortbysize),
                  Pred::extern_(s.sortfirst), Pred::extern_(s.sortlast)};
}

void zeroSortingPrefs() {
  State& s = st();
  Prefs::set(s.sortnewfirst, false);
  Prefs::set(s.sortbysize, false);
  Pred::intern(s.sortfirst, {});
  Pred::intern(s.sortlast, {});
}

}  // namespace

const Prefs::pref<bool>& sortbysize() {
  return st().sortbysize;
}
const Prefs::pref<bool>& sortnewfirst() {
  return st().sortnewfirst;
}
const Pred::t& sortfirst() {
  return st().sortfirst;
}
const Pred::t& sortlast() {
  return st().sortlast;
}

comparison compareReconItems() {
  bool newFirst = Prefs::read(st().sortnewfirst);
  return [newFirst](const Common::reconItem& a, const Common::reconItem& b) {
    int r = compareItems(newFirst, a, b);
    Util::debug("sort", [&] {
      Util::msg("%s <= %s --> %d\n", Path::toString(a.path1), Path::toString(b.path1), r);
    });
    return r;
  };
}

std::vector<Common::reconItem> sortReconItems(std::vector<Common::reconItem> items) {
  comparison cmp = compareReconItems();
  // The sort needs a strict order, so a result of 0 must count as "not before"; testing <= 0 would
  // break that requirement.
  std::stable_sort(
      items.begin(), items.end(),
      [&](const Common::reconItem& a, const Common::reconItem& b) { return cmp(a, b) < 0; });
  return items;
}

void sortByName() {
  // The snapshot has to come before the zeroing, or the cleared values would be what gets
  // restored.
  saveSortingPrefs();
  zeroSortingPrefs();
}

void sortBySize() {
  saveSortingPrefs();
  zeroSortingPrefs();
  Prefs::set(st().sortbysize, true);
}

void sortNewFirst() {
  saveSortingPrefs();
  // A toggle that leaves the other settings alone: after sortBySize it gives new items first, each
  // group by size, and a second call undoes it.
  Prefs::set(st().sortnewfirst, !Prefs::read(st().sortnewfirst));
}

void restoreDefaultSettings() {
  State& s = st();
  if (!s.saved) return;
  Prefs::set(s.sortnewfirst, s.saved->newFirst);
  Prefs::set(s.sortbysize, s.saved->bySize);
  Pred::intern(s.sortfirst, s.saved->first);
  Pred::intern(s.sortlast, s.saved->last);
}

void init() {
  if (gState != nullptr) return;
  auto sortbysize = Prefs::createBool(
      {.name = "sortbysize",
       .dflt = false,
       .doc = "!list changed files by size, not name",
       .fulldoc = "When this flag is set, changed files are listed by the size of their "
                  "transfer, smallest first, instead of by name, so that over a slow link the "
                  "large files come last.  Like the other sorting flags, it can be changed for "
                  "the rest of the run from the graphical interface's Sort menu."});
  auto sortnewfirst = Prefs::createBool(
      {.name = "sortnewfirst",
       .dflt = false,
       .doc = "!list new before changed files",
       .fulldoc = "When this flag is set, newly created files are listed before all other "
                  "changes, which makes it easy to check that they are not junk to be ignored "
                  "or deleted."});
  Pred::t sortfirst = Pred::create(
      {.name = "sortfirst",
       .advanced = true,
       .fulldoc = "Paths matching any of these patterns are listed first, before every other "
                  "change that needs no decision."});
  Pred::t sortlast = Pred::create(
      {.name = "sortlast",
       .advanced = true,
       .fulldoc = "Paths matching any of these patterns are listed at the very end.  A path "
                  "matching both {\\tt sortfirst} and {\\tt sortlast} is listed first."});
  // Set last, once all four preferences exist, so st() never hands out a half-built state.
  gState = new State{std::move(sortbysize), std::move(sortnewfirst), std::move(sortfirst),
                     std::move(sortlast), std::nullopt};
}

}  // namespace Sortri
