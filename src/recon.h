// Reconciliation: the two replicas' update trees, paired path by path, become
// the items the user decides on, each with a proposed direction or a
// conflict. Paths changed identically on both sides become no item: they
// are recorded as synchronized in both archives at once, so that a run cut
// short later does not show them again. The direction preferences (force,
// prefer, by path, by modification time) then overrule the proposals, and
// the prohibitions (no deletion, update or creation on a replica) turn a
// forbidden direction back into a conflict.
//
// A wrong direction here deletes or overwrites the user's file, so the rules
// below lean one way: a direction preference never deletes a path that is
// new on one side, and nothing writes to a replica the user protected.
//
// Everything here is a function of the update trees and the preferences;
// the roots, the merge patterns and the archives are reached only through
// the services below, which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "name.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "pred.h"
#include "props.h"
#include "tree.h"
#include "update.h"

namespace Recon {

// One replica's side of a top-level path, as update detection delivers it.
struct updateSide {
  Path::t path;  // in this replica's spelling
  Common::updateItem ui;
  std::vector<Props::t> props;  // the root and the existing directories above, outermost first
};
using updatePair = std::pair<updateSide, updateSide>;

// Paths whose two new contents agree, keyed by (name in replica 1, name in
// replica 2) at every level.
using equalKey = std::pair<Name::t, Name::t>;
using equalContents = std::pair<Common::updateContent, Common::updateContent>;
using equalTree = Tree::t<equalKey, equalContents>;

// How many paths are marked synchronized in one call of markEqual.
inline constexpr int equalBatchSize = 5000;

// What reconciliation needs from the rest of the run: the roots and the
// merge patterns from the module that holds the roots, the sizes, the
// marking and the commit from the archive module. An unset service is an
// internal error when it is needed.
struct Services {
  // The `root` preference: the roots as the user wrote them, in order.
  std::function<std::vector<std::string>()> rawRoots;
  // Whether the path (replica 1's spelling) matches the `merge` patterns.
  std::function<bool(const Path::t&)> shouldMerge;
  // (items, bytes) propagating the update item at the path would move,
  // measured against the local replica's archive.
  std::function<std::pair<int, std::int64_t>(const Path::t&, const Common::updateItem&)> updateSize;
  // Records the paths as synchronized in both replicas' archives; never
  // handed an empty tree. Returns when both hosts are done.
  std::function<void(const equalTree&)> markEqual;
  // Commits the archives on all hosts; returns when done.
  std::function<void()> commitUpdates;
};
// Installs the services and returns the ones they replace.
Services setServices(Services s);

struct result {
  // Sorted for display, the direction preferences applied.
  std::vector<Common::reconItem> items;
  // Some path was changed identically on both sides; the archives were
  // then committed before reconcileAll returned.
  bool anyEqual = false;
  // Top-level paths (replica 1's spelling) emptied in one replica only,
  // the last of the input first.
  std::vector<Path::t> dangerous;
};

// Without allowPartial, an update-detection error anywhere below a changed
// path makes the path a problem; with it, the item keeps its direction and
// carries the errors. The items take their pieces of the update trees
// instead of copying them (a first run's trees hold every file), so the
// callers hand the trees over: reconcileAll(std::move(updates)).
result reconcileAll(std::vector<updatePair> updates, bool allowPartial = false);
// What update detection found on both replicas, as reconcileAll takes it:
// each path in the global spelling.
std::vector<updatePair> updatePairsOf(
    std::vector<std::pair<Update::findResult, Update::findResult>> found);

// ---- Directions ----

// What a preference or the user asks for an item.
enum class directionChoice { Replica1ToReplica2, Replica2ToReplica1, Merge, Older, Newer };
// Force: every item; Prefer: only items proposed as conflicts.
enum class overrideMode { Force, Prefer };

// Changes the direction of a difference as far as the request can be
// honoured; a problem, or a request that cannot be honoured, is left alone.
// By modification time, a side that was deleted wins only a conflict, and
// a path that exists on one side only is always propagated from there.
void setDirection(Common::reconItem& ri, directionChoice c, overrideMode m);
void revertToDefaultDirection(Common::reconItem& ri);
// force/prefer, then their per-path forms, then the prohibitions. Changes
// directions only, never the order or the proposals.
void overrideReconcilerChoices(std::vector<Common::reconItem>& items);
// The values of all these preferences, checked before connecting: a failure
// ends the start-up.
void checkThatPreferredRootIsValid();

// The value as a choice: "older", "newer", or one of the two roots as the
// user wrote it (otherwise a fatal failure naming both roots).
directionChoice root2direction(const std::string& value);

const Prefs::pref<std::string>& force();
const Prefs::pref<std::string>& prefer();
const Pred::t& forcepartial();
const Pred::t& preferpartial();
const Prefs::pref<std::vector<std::string>>& nodeletion();
const Prefs::pref<std::vector<std::string>>& noupdate();
const Prefs::pref<std::vector<std::string>>& nocreation();
const Pred::t& nodeletionpartial();
const Pred::t& noupdatepartial();
const Pred::t& nocreationpartial();

void init();

}  // namespace Recon
