/*
 * Reconciles what changed in two replicas: it takes pairs of update trees and produces a sorted
 * list of items, each holding a proposed direction or a problem. reconcileAll runs reconcile over
 * the pairs, filling the two tree builders of a Walk in step: one gathers the differences to show,
 * the other the contents found equal, which go to the archives through service callbacks. The
 * differences are then flattened, sorted and passed to overrideReconcilerChoices, which applies
 * the preferences for choosing a root first and those forbidding an operation last. Preferences
 * and services share one process-wide state, so init has to run first, then setServices, then any
 * walk.
 */
#include "recon.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "sortri.h"
#include "system/failure.h"

namespace Recon {

namespace {

using Common::direction;
using Common::status;
using Fileinfo::typ;

// The callbacks start out empty until setServices installs them, so each is asserted just before
// use. The other fields are the preference handles registered by init.
struct State {
  Services services;
  Prefs::pref<std::string> force, prefer;
  Pred::t forcepartial, preferpartial;
  Prefs::pref<std::vector<std::string>> nodeletion, noupdate, nocreation;
  Pred::t nodeletionpartial, noupdatepartial, nocreationpartial;
};
// Null until init has run. The object is not freed, so references handed out by the accessors stay
// valid.
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

const Services& services() {
  return st().services;
}

// The order matters: the first string stands for replica 1, the second for replica 2. Any number
// of roots other than two fails the assertion.
std::pair<std::string, std::string> rawRootPair() {
  PV_ASSERT(services().rawRoots);
  std::vector<std::string> r = services().rawRoots();
  PV_ASSERT(r.size() == 2);
  return {r[0], r[1]};
}

// ---- Replica contents ----

typ contentType(const Common::updateContent& c) {
  // Only a deletion is left after these three tests, so it needs no test of its own.
  if (std::holds_alternative<Common::File>(c)) return typ::FILE;
  if (std::holds_alternative<Common::Dir>(c)) return typ::DIRECTORY;
  if (std::holds_alternative<Common::Symlink>(c)) return typ::SYMLINK;
  return typ::ABSENT;
}

// A path the archive did not know counts as absent, which makes whatever is there now show as
// created.
typ prevType(const Common::prevState& p) {
  if (const auto* prev = std::get_if<Common::Previous>(&p)) return prev->typ;
  return typ::ABSENT;
}

// Must be called only on an item that carries updates. The callers here run inside
// describedOrProblem, so an item of another kind turns into a problem for its path instead of
// ending the walk.
const Common::Updates& updates(const Common::updateItem& ui) {
  const auto* u = std::get_if<Common::Updates>(&ui.v);
  PV_ASSERT(u != nullptr);
  return *u;
}

std::pair<int, Marshal::Int64> sizeOf(const Path::t& path, const Common::updateItem& ui) {
  PV_ASSERT(services().updateSize);
  auto [n, bytes] = services().updateSize(path, ui);
  return {n, Marshal::Int64(bytes)};
}

// One changed side. `conflict` says whether the item is a conflict or a
// merge: an unchanged directory inside one then shows as modified. The item
// takes the update tree: it can be the whole subtree of a new directory.
Common::replicaContent update2replicaContent(const Path::t& path, bool conflict,
                                             Common::updateItem ui, std::vector<Props::t> props,
                                             typ prevTyp) {
  // This refers into `ui`, so it may be used only until `ui` is moved into the result below.
  const Common::Updates& u = updates(ui);
  Common::replicaContent rc;
  rc.typ = contentType(u.content);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // A deleted path has no properties left, so the dummy record fills the field. Its time
        // means nothing, which is why setDirectionByTime looks at the status before it compares
        // times.
        if constexpr (std::is_same_v<C, Common::Absent>) {
          rc.status = status::Deleted;
          rc.desc = Props::dummy();
        } else if constexpr (std::is_same_v<C, Common::File>) {
          // Unchanged contents are tested first and win over the previous type. With updated
          // contents, a file that replaces a directory is created, and one that replaces a file is
          // modified.
          if (std::holds_alternative<Common::ContentsSame>(c.contents))
            rc.status = status::PropsChanged;
          else if (prevTyp != typ::FILE)
            rc.status = status::Created;
          else
            rc.status = status::Modified;
          rc.desc = c.props;
        } else if constexpr (std::is_same_v<C, Common::Dir>) {
          // The order decides what a directory shows: one that replaces a link is created even if
          // its properties are flagged too, and `conflict` matters only when the directory was
          // there before with the same properties.
          if (prevTyp != typ::DIRECTORY)
            rc.status = status::Created;
          else if (c.perm == Common::permChange::PropsUpdated)
            rc.status = status::PropsChanged;
          else if (conflict)
            rc.status = status::Modified;
          else
            rc.status = status::Unchanged;
          rc.desc = c.props;
        } else {
          // A link over a link is modified; a link over a file or over nothing is created. Links
          // carry no properties here, so the dummy record is used as for a deletion.
          rc.status = prevTyp != typ::SYMLINK ? status::Created : status::Modified;
          rc.desc = Props::dummy();
        }
      },
      u.content);
  // The size has to be asked for while `ui` still holds its tree; after the move on the next line
  // there would be nothing to measure.
  rc.size = sizeOf(path, ui);
  rc.ui = std::move(ui);
  rc.props = std::move(props);
  return rc;
}

// The side that did not change, told from what the changed side had before.
Common::replicaContent unchangedContent(const Path::t& path, const Common::prevState& prev,
                                        std::vector<Props::t> props) {
  Common::replicaContent rc;
  rc.status = status::Unchanged;
  // The changed side's archive record describes this side as well, since this replica still holds
  // what was there before. Without a record the path is new on the other side, and the absent type
  // set here is what kindOf and setDirectionByTime later recognize it by.
  if (const auto* p = std::get_if<Common::Previous>(&prev)) {
    rc.typ = p->typ;
    rc.desc = p->props;
  } else {
    rc.typ = typ::ABSENT;
    rc.desc = Props::dummy();
  }
  // Set before the size is asked for, because sizeOf is given this empty update and not the other
  // side's tree.
  rc.ui = Common::updateItem{Common::NoUpdates{}};
  rc.size = sizeOf(path, rc.ui);
  rc.props = std::move(props);
  return rc;
}

// A broken internal check while one path is described fails that path
// only: it becomes a problem item, and the other paths are reconciled.
template <typename F>
Common::replicas describedOrProblem(F&& describe) {
  try {
    return describe();
  } catch (const Failure::AssertionFailure& e) {
    // Only assertion failures become items. Any other exception passes through and ends the whole
    // walk.
    return Common::Problem{e.what()};
  }
}

// A path changed in one replica only: the change leads, and its item takes
// the update tree.
Common::replicas describeUpdate(const Path::t& path, const std::vector<Props::t>& notUpdatedProps,
                                Common::updateItem u, const std::vector<Props::t>& updatedProps,
                                bool replica1Changed) {
  return describedOrProblem([&]() -> Common::replicas {
    // Copied out before `u` is moved away: the changed side needs the previous type and the
    // unchanged side the whole previous record.
    Common::prevState prev = updates(u).prev;
    Common::replicaContent changed =
        update2replicaContent(path, false, std::move(u), updatedProps, prevType(prev));
    Common::replicaContent unchanged = unchangedContent(path, prev, notUpdatedProps);
    Common::difference d;
    if (replica1Changed) {
      d.rc1 = std::move(changed);
      d.rc2 = std::move(unchanged);
      // Both fields get the same value so that revertToDefaultDirection can undo a later choice.
      // As the default is not a conflict, a `prefer` setting leaves this item alone.
      d.direction = d.defaultDirection = direction::Replica1ToReplica2;
    } else {
      d.rc1 = std::move(unchanged);
      d.rc2 = std::move(changed);
      d.direction = d.defaultDirection = direction::Replica2ToReplica1;
    }
    return Common::Different{std::move(d)};
  });
}

// ---- Update-detection errors below an item ----

void collectErrors(const Common::updateItem& ui, std::vector<std::string>& out) {
  // Collects every message depth first, in the order of the children. An error ends its own branch
  // only; the siblings are still visited.
  if (const auto* e = std::get_if<Common::Error>(&ui.v)) {
    out.push_back(e->message);
    return;
  }
  const auto* u = std::get_if<Common::Updates>(&ui.v);
  if (u == nullptr) return;
  if (const auto* d = std::get_if<Common::Dir>(&u->content))
    for (const auto& [name, child] : d->children) collectErrors(child, out);
}

// The first error, depth first.
std::optional<std::string> checkForError(const Common::updateItem& ui) {
  // Unlike collectErrors this stops at the first hit, since one message is enough to turn the item
  // into a problem.
  if (const auto* e = std::get_if<Common::Error>(&ui.v)) return e->message;
  const auto* u = std::get_if<Common::Updates>(&ui.v);
  if (u == nullptr) return std::nullopt;
  if (const auto* d = std::get_if<Common::Dir>(&u->content))
    for (const auto& [name, child] : d->children)
      if (auto m = checkForError(child)) return m;
  return std::nullopt;
}

// Decides what an error deep inside an item does to the item. When partial transfers are allowed
// the item survives and lists the errors of each side; otherwise a single error replaces the whole
// item with a problem. An item that is a problem already is returned as it is.
Common::replicas propagateErrors(bool allowPartial, Common::replicas r) {
  auto* d = std::get_if<Common::Different>(&r);
  if (d == nullptr) return r;
  if (allowPartial) {
    collectErrors(d->diff.rc1.ui, d->diff.errors1);
    collectErrors(d->diff.rc2.ui, d->diff.errors2);
    return r;
  }
  // Replica 1 is searched first, so when both sides hold errors only the one from root 1 is
  // reported.
  if (auto m = checkForError(d->diff.rc1.ui)) return Common::Problem{"[root 1]: " + *m};
  if (auto m = checkForError(d->diff.rc2.ui)) return Common::Problem{"[root 2]: " + *m};
  return r;
}

// ---- The walk ----

using key = equalKey;
using unequalBuilder = Tree::builder<key, Common::replicas>;
using equalBuilder = Tree::builder<key, equalContents>;

// What one run gathers. Outside reconcileNoConflict the two builders stand at the same path.
// `counter` counts the equal paths since the last batch, while `anyEqual` stays set once a path
// has agreed, so reconcileList knows it must commit even if the last batch left the equal tree
// empty.
struct Walk {
  bool allowPartial = false;
  unequalBuilder unequal;
  equalBuilder equal;
  int counter = 0;
  bool anyEqual = false;
};

// An empty tree is dropped before the service is asserted, so a run in which nothing agrees does
// not need the callback.
void markEqual(const equalTree& t) {
  if (Tree::is_empty(t)) return;
  PV_ASSERT(services().markEqual);
  services().markEqual(t);
}

// Records the contents at the builder's current path, so the caller must have entered that path
// already.
void addEqual(Walk& w, Common::updateContent c1, Common::updateContent c2) {
  w.equal = Tree::add(std::move(w.equal), equalContents{std::move(c1), std::move(c2)});
  w.anyEqual = true;
  // The counter is raised before the test: with a batch size of 3, the third path added sets off
  // the hand-over and the counter starts again from 0.
  if (++w.counter < equalBatchSize) return;
  // The archives take the paths in batches, so that the tree held here
  // stays small however many paths agree.
  w.counter = 0;
  // The slice is taken in the middle of the walk, with enclosing levels still entered. The builder
  // that remains has to carry on from there, as the pending leaveBoth calls will act on it.
  auto [cut, rest] = Tree::slice(std::move(w.equal));
  w.equal = std::move(rest);
  markEqual(cut);
}

void addUnequal(Walk& w, Common::replicas r) {
  w.unequal = Tree::add(std::move(w.unequal), std::move(r));
}

// Each call needs a matching leaveBoth. If one builder moved without the other, later items would
// be filed under the wrong path.
void enterBoth(Walk& w, const key& k) {
  w.unequal = Tree::enter(std::move(w.unequal), k);
  w.equal = Tree::enter(std::move(w.equal), k);
}

void leaveBoth(Walk& w) {
  w.unequal = Tree::leave(std::move(w.unequal));
  w.equal = Tree::leave(std::move(w.equal));
}

// The pointers lead into the children lists of the two directories, or to the caller's
// placeholder, so a pair is valid only while those lists are not resized and the placeholder
// lives. Two names are kept because names that compare as equal can still be spelled differently
// in each replica.
struct childPair {
  Name::t name1;
  Common::updateItem* item1;
  Name::t name2;
  Common::updateItem* item2;
};

// Both lists come in the case mode's order: one pass pairs them. A child on
// one side only is paired with `noUpdates`, which reconciling leaves alone.
std::vector<childPair> combineChildren(std::vector<std::pair<Name::t, Common::updateItem>>& c1,
                                       std::vector<std::pair<Name::t, Common::updateItem>>& c2,
                                       Common::updateItem& noUpdates) {
  // For children a, c on one side and b, c on the other this gives (a, none), (none, b), (c, c).
  // Both lists must be sorted by Name::compare; otherwise a child present on both sides could come
  // out as two one-sided pairs.
  std::vector<childPair> r;
  r.reserve(std::max(c1.size(), c2.size()));
  std::size_t i = 0, j = 0;
  while (i < c1.size() || j < c2.size()) {
    // A list that has run out counts as greater, so the rest of the other list is taken one by
    // one.
    int c = i == c1.size() ? 1 : j == c2.size() ? -1 : Name::compare(c1[i].first, c2[j].first);
    if (c == 0) {
      r.push_back({c1[i].first, &c1[i].second, c2[j].first, &c2[j].second});
      ++i;
      ++j;
    } else if (c < 0) {
      // All one-sided children share the one placeholder. This works because reconcile only tests
      // it and does not move anything out of it.
      r.push_back({c1[i].first, &c1[i].second, c1[i].first, &noUpdates});
      ++i;
    } else {
      r.push_back({c2[j].first, &noUpdates, c2[j].first, &c2[j].second});
      ++j;
    }
  }
  return r;
}

// The update trees are taken apart as the items take their pieces: what is
// left of `u` afterwards is no longer needed.
void reconcileNoConflict(Walk& w, const Path::t& path, const std::vector<Props::t>& notUpdatedProps,
                         Common::updateItem& u, const std::vector<Props::t>& updatedProps,
                         bool replica1Changed) {
  // Reached when neither side changed, since reconcile comes here as soon as one side is
  // unchanged. Nothing is recorded for such a path.
  if (std::holds_alternative<Common::NoUpdates>(u.v)) return;
  // An error met here belongs to a child of a walked directory. It becomes a problem of its own
  // and the siblings are still reconciled, unlike an error below an item that stands for a whole
  // subtree.
  if (const auto* e = std::get_if<Common::Error>(&u.v)) {
    addUnequal(w, Common::Problem{e->message});
    return;
  }
  Common::Updates& up = std::get<Common::Updates>(u.v);
  auto* dir = std::get_if<Common::Dir>(&up.content);
  // Both conditions count: a directory that replaces a file, or that is new, has no older
  // counterpart to compare its children with and is proposed as one item.
  if (dir != nullptr && prevType(up.prev) == typ::DIRECTORY) {
    // A directory that was there before: its own properties are one item,
    // and every change inside is an item of its own. The properties' item
    // keeps the whole directory as detection saw it: its children are
    // still to be walked, so it gets a copy.
    if (dir->perm == Common::permChange::PropsUpdated)
      addUnequal(w, describeUpdate(path, notUpdatedProps, Common::updateItem(u), updatedProps,
                                   replica1Changed));
    for (auto& [name, child] : dir->children) {
      // Only the tree of differences descends. With one side unchanged nothing below can be
      // recorded as equal, and each level is left again, so the two builders are level once more
      // on return.
      w.unequal = Tree::enter(std::move(w.unequal), key{name, name});
      // The children get empty property lists; the lists that came with the update pair belong to
      // its top path only.
      reconcileNoConflict(w, Path::child(path, name), {}, child, {}, replica1Changed);
      w.unequal = Tree::leave(std::move(w.unequal));
    }
    return;
  }
  // Anything else stands for its whole subtree.
  addUnequal(w, propagateErrors(w.allowPartial, describeUpdate(path, notUpdatedProps, std::move(u),
                                                               updatedProps, replica1Changed)));
}

// The item takes both update trees.
Common::replicas bothChanged(bool allowPartial, const Path::t& path, direction dir,
                             Common::updateItem& ui1, const std::vector<Props::t>& props1,
                             Common::updateItem& ui2, const std::vector<Props::t>& props2) {
  // Both update items are emptied here, so a caller must not follow its own references into them
  // afterwards. The previous type has to be read before the first move.
  return describedOrProblem([&] {
    // The kind the path had before is replica 1's archive's.
    typ t = prevType(updates(ui1).prev);
    Common::difference d;
    // Passing true makes a directory that was there before with unchanged properties show as
    // modified, since it takes part in a conflict or a merge.
    d.rc1 = update2replicaContent(path, true, std::move(ui1), props1, t);
    d.rc2 = update2replicaContent(path, true, std::move(ui2), props2, t);
    d.direction = d.defaultDirection = dir;
    return propagateErrors(allowPartial, Common::Different{std::move(d)});
  });
}

// Takes the update trees apart as reconcileNoConflict does.
void reconcile(Walk& w, const Path::t& path, Common::updateItem& ui1,
               const std::vector<Props::t>& props1, Common::updateItem& ui2,
               const std::vector<Props::t>& props2) {
  // Errors come before any comparison: a side that could not be read says nothing about what it
  // holds. If both sides failed, the message of replica 1 is the one shown.
  if (const auto* e = std::get_if<Common::Error>(&ui1.v)) {
    addUnequal(w, Common::Problem{e->message});
    return;
  }
  if (const auto* e = std::get_if<Common::Error>(&ui2.v)) {
    addUnequal(w, Common::Problem{e->message});
    return;
  }
  // Also covers the case where neither side changed, which then ends at once. The unchanged side's
  // properties go first, and the flag tells which replica changed.
  if (std::holds_alternative<Common::NoUpdates>(ui1.v)) {
    reconcileNoConflict(w, path, props1, ui2, props2, false);
    return;
  }
  if (std::holds_alternative<Common::NoUpdates>(ui2.v)) {
    reconcileNoConflict(w, path, props2, ui1, props1, true);
    return;
  }
  // Errors and unchanged sides have been dealt with above, and these two calls depend on it:
  // std::get throws when the item holds another kind.
  Common::Updates& u1 = std::get<Common::Updates>(ui1.v);
  Common::Updates& u2 = std::get<Common::Updates>(ui2.v);
  auto conflict = [&](Common::updateItem& a, Common::updateItem& b) {
    addUnequal(w, bothChanged(w.allowPartial, path, direction::Conflict, a, props1, b, props2));
  };

  // Deleted on both sides: there is nothing to propagate, but the archives still have to learn
  // that the path is gone.
  if (std::holds_alternative<Common::Absent>(u1.content) &&
      std::holds_alternative<Common::Absent>(u2.content)) {
    addEqual(w, std::move(u1.content), std::move(u2.content));
    return;
  }

  auto* d1 = std::get_if<Common::Dir>(&u1.content);
  auto* d2 = std::get_if<Common::Dir>(&u2.content);
  // Two directories do not conflict as a whole, even when both are new. Their own properties are
  // settled first, then the children are compared pair by pair.
  if (d1 && d2) {
    using Common::permChange;
    // If neither side reports changed properties the directory itself yields no item, and only its
    // children can.
    if (d1->perm == permChange::PropsUpdated || d2->perm == permChange::PropsUpdated) {
      if (Props::similar(d1->props, d2->props)) {
        // Recorded with no children and unchanged properties, so that only the directory itself is
        // marked as equal. The children that agree are added at their own paths.
        addEqual(w, Common::Dir{d1->props, {}, permChange::PropsSame, false},
                 Common::Dir{d2->props, {}, permChange::PropsSame, false});
      } else {
        // The properties' item keeps both directories as detection saw
        // them; their children are still to be walked, so it gets copies.
        Common::replicas own = describedOrProblem([&]() -> Common::replicas {
          Common::difference d;
          // With the previous type given as a directory and no conflict flag, the side whose
          // properties changed shows as such and the other as unchanged.
          d.rc1 = update2replicaContent(path, false, Common::updateItem(ui1), {}, typ::DIRECTORY);
          d.rc2 = update2replicaContent(path, false, Common::updateItem(ui2), {}, typ::DIRECTORY);
          // The side that changed leads: if only replica 2 has new properties, the direction is
          // from 2 to 1. Both sides unchanged cannot occur here because of the test above, so the
          // last case means that both changed.
          d.direction = d.defaultDirection =
              d1->perm == permChange::PropsSame   ? direction::Replica2ToReplica1
              : d2->perm == permChange::PropsSame ? direction::Replica1ToReplica2
                                                  : direction::Conflict;
          return Common::Different{std::move(d)};
        });
        addUnequal(w, std::move(own));
      }
    }
    // Must outlive the loop, as the one-sided pairs point to it.
    Common::updateItem noUpdates{Common::NoUpdates{}};
    for (const childPair& c : combineChildren(d1->children, d2->children, noUpdates)) {
      // The key holds both spellings, from which reconcileList later builds a path for each
      // replica. The walk itself uses replica 1's spelling.
      enterBoth(w, key{c.name1, c.name2});
      reconcile(w, Path::child(path, c.name1), *c.item1, {}, *c.item2, {});
      leaveBoth(w);
    }
    return;
  }

  const auto* f1 = std::get_if<Common::File>(&u1.content);
  const auto* f2 = std::get_if<Common::File>(&u2.content);
  if (f1 && f2) {
    // Null means that this side's contents did not change and only its properties did.
    const auto* c1 = std::get_if<Common::ContentsUpdated>(&f1->contents);
    const auto* c2 = std::get_if<Common::ContentsUpdated>(&f2->contents);
    // Worked out now because `f1` and `f2` point into contents that the branches below move away.
    bool similar = Props::similar(f1->props, f2->props);
    if (c1 && c2 && c1->fingerprint == c2->fingerprint) {
      if (similar) {
        addEqual(w, std::move(u1.content), std::move(u2.content));
      } else {
        // The same contents: only the properties differ, and the item
        // shows it. The update items keep the contents detection saw,
        // though: the archives know only older contents (or none, for a
        // new file), and setting the properties must check and record
        // these.
        Common::replicas r =
            bothChanged(w.allowPartial, path, direction::Conflict, ui1, props1, ui2, props2);
        // A broken check may have made this a problem, which has no status to change.
        if (auto* d = std::get_if<Common::Different>(&r))
          d->diff.rc1.status = d->diff.rc2.status = status::PropsChanged;
        addUnequal(w, std::move(r));
      }
      return;
    }
    // Only properties changed, and to values that count as similar, for example the same new
    // permission bits on both sides. There is nothing left to transfer.
    if (!c1 && !c2 && similar) {
      addEqual(w, std::move(u1.content), std::move(u2.content));
      return;
    }
    // What is left are files with different contents, files changed on one side in contents and on
    // the other in properties, and files whose properties alone disagree. Only the first kind can
    // be merged.
    PV_ASSERT(services().shouldMerge);
    if (c1 && c2 && services().shouldMerge(path)) {
      // The merge becomes the default direction too. That default is not a conflict, so a `prefer`
      // setting does not replace it, while `force` does.
      addUnequal(w, bothChanged(w.allowPartial, path, direction::Merge, ui1, props1, ui2, props2));
      return;
    }
    conflict(ui1, ui2);
    return;
  }

  // Links are compared by target alone. Links with different targets fall through to the conflict
  // below, as do sides of different kinds, such as a changed file against a deletion.
  const auto* l1 = std::get_if<Common::Symlink>(&u1.content);
  const auto* l2 = std::get_if<Common::Symlink>(&u2.content);
  if (l1 && l2 && l1->target == l2->target) {
    addEqual(w, std::move(u1.content), std::move(u2.content));
    return;
  }
  conflict(ui1, ui2);
}

// Tells whether a side lost everything it held. Unchanged and failed sides answer no, and for a
// directory the flag set during detection decides.
bool emptied(const Common::updateItem& ui) {
  const auto* u = std::get_if<Common::Updates>(&ui.v);
  if (u == nullptr) return false;
  if (std::holds_alternative<Common::Absent>(u->content)) return true;
  if (const auto* d = std::get_if<Common::Dir>(&u->content)) return d->emptied;
  // A directory replaced by a file or a link (a mount point whose disk is
  // away can be either) holds nothing of what it held: propagating it
  // would delete the whole directory in the other replica.
  const auto* p = std::get_if<Common::Previous>(&u->prev);
  return p != nullptr && p->typ == Fileinfo::typ::DIRECTORY;
}

// Only a loss on one side is dangerous: if replica 1 lost the path and replica 2 did not change,
// the deletion would be carried over. If both sides lost it, nothing more can be lost.
bool dangerousPath(const Common::updateItem& ui1, const Common::updateItem& ui2) {
  return emptied(ui1) != emptied(ui2);
}

// Enters one level per name and returns the number of levels, which leavePath needs to get back to
// the root. The two paths may be spelled differently but must have the same depth; an empty path
// enters nothing.
int enterPath(Walk& w, const Path::t& p1, const Path::t& p2) {
  std::vector<Name::t> n1 = Path::toNames(p1), n2 = Path::toNames(p2);
  PV_ASSERT(n1.size() == n2.size());
  for (std::size_t i = 0; i < n1.size(); ++i) enterBoth(w, key{n1[i], n2[i]});
  return static_cast<int>(n1.size());
}

void leavePath(Walk& w, int levels) {
  for (int i = 0; i < levels; ++i) leaveBoth(w);
}

result reconcileList(bool allowPartial, std::vector<updatePair> updates) {
  Walk w;
  w.allowPartial = allowPartial;
  result r;
  for (auto& [s1, s2] : updates) {
    // Told before the items take the trees apart.
    bool dangerous = dangerousPath(s1.ui, s2.ui);
    int levels = enterPath(w, s1.path, s2.path);
    reconcile(w, s1.path, s1.ui, s1.props, s2.ui, s2.props);
    leavePath(w, levels);
    // Inserted at the front, so the list ends up in the reverse order of the pairs.
    if (dangerous) r.dangerous.insert(r.dangerous.begin(), s1.path);
    // What the items did not take goes now, not with the whole list.
    s1 = updateSide{};
    s2 = updateSide{};
  }
  updates = {};
  // Every path entered has been left by now, so the builder is back at the root and can be
  // finished.
  Tree::t<key, Common::replicas> unequal = Tree::finish(std::move(w.unequal));
  Util::debug("recon", [&] {
    Util::msg("reconcile: %d results\n", static_cast<long>(Tree::size(unequal)));
  });
  // Hands over what has gathered since the last full batch. This has to come before the commit
  // below, or these paths would not be part of it.
  markEqual(Tree::finish(std::move(w.equal)));
  // Committed at once: the identical changes stay recorded even if the
  // run stops before propagation.
  if (w.anyEqual) {
    PV_ASSERT(services().commitUpdates);
    services().commitUpdates();
  }

  using paths = std::pair<Path::t, Path::t>;
  // Rebuilds the two paths on the way down: under the pair (d, D), the key (a, A) gives d/a and
  // D/A, so each replica keeps its own spelling.
  auto flat = Tree::flatten(
      std::move(unequal), paths{},
      [](const paths& p, const key& k) {
        return paths{Path::child(p.first, k.first), Path::child(p.second, k.second)};
      },
      std::vector<std::pair<paths, Common::replicas>>{});
  r.items.reserve(flat.size());
  for (auto& [p, rep] : flat)
    r.items.push_back(Common::reconItem{std::move(p.first), std::move(p.second), std::move(rep)});
  // Sorted before the preferences apply: an item proposed as a conflict
  // stays among the conflicts at the top whatever direction it is given.
  r.items = Sortri::sortReconItems(std::move(r.items));
  overrideReconcilerChoices(r.items);
  r.anyEqual = w.anyEqual;
  return r;
}

// ---- Directions ----

std::pair<std::string, overrideMode> lookupPreferredRoot() {
  // An empty string means that the preference is not set. `force` is looked at first, so `prefer`
  // has no effect while it is set; with an empty result the mode has no meaning.
  const std::string& f = Prefs::read(st().force);
  if (!f.empty()) return {f, overrideMode::Force};
  const std::string& p = Prefs::read(st().prefer);
  if (!p.empty()) return {p, overrideMode::Prefer};
  return {"", overrideMode::Prefer};
}

// The string of the first matching pattern that carries one.
std::optional<std::string> associated(const Pred::t& p, const std::string& path) {
  // Testing first separates a path that matches nothing from one matched only by patterns without
  // a string, which assoc reports by throwing.
  if (!Pred::test(p, path)) return std::nullopt;
  try {
    return Pred::assoc(p, path);
  } catch (const Failure::NotFound&) {
    // Matching patterns without "->": they name no direction.
    return std::nullopt;
  }
}

std::pair<std::string, overrideMode> lookupPreferredRootPartial(const Path::t& path) {
  const std::string& s = Path::toString(path);
  // The partial force is asked before the partial preference, in the same order as the two global
  // ones.
  if (auto v = associated(st().forcepartial, s)) return {*v, overrideMode::Force};
  if (auto v = associated(st().preferpartial, s)) return {*v, overrideMode::Prefer};
  return {"", overrideMode::Prefer};
}

// Older or newer: the version with the earlier or later modification time.
void setDirectionByTime(Common::difference& d, directionChoice c) {
  // The default is tested and not the current direction, which an earlier preference may already
  // have changed.
  bool conflict = d.defaultDirection == direction::Conflict;
  // A deleted side has no time: it wins nothing but a conflict, where the
  // surviving version is kept.
  if (d.rc1.status == status::Deleted) {
    // A deleted side has the absent type as well, so its status must be tested before the type
    // tests below. Outside a conflict the direction is left as it is.
    if (conflict) d.direction = direction::Replica2ToReplica1;
    return;
  }
  if (d.rc2.status == status::Deleted) {
    if (conflict) d.direction = direction::Replica1ToReplica2;
    return;
  }
  // A side where the path has never been has no time either: the path is
  // new on the other side and is propagated from there. Comparing with the
  // absent side's dummy time would delete the new path.
  if (d.rc1.typ == typ::ABSENT) {
    d.direction = direction::Replica2ToReplica1;
    return;
  }
  if (d.rc2.typ == typ::ABSENT) {
    d.direction = direction::Replica1ToReplica2;
    return;
  }
  // Nor does a symbolic link: a change made on one side then leads, instead
  // of being reverted by a comparison of two dummy times.
  if (!conflict && (d.rc1.typ == typ::SYMLINK || d.rc2.typ == typ::SYMLINK)) {
    // Goes back to the default explicitly, because an earlier preference may have set another
    // direction.
    d.direction = d.defaultDirection;
    return;
  }
  // Negative when replica 1 is older. For times 100 and 200, `t` is -100: Older sends replica 1 to
  // 2, while Newer turns it into 100 and sends 2 to 1. Equal times give 0 and go from 2 to 1 under
  // either choice.
  double t = Props::time(d.rc1.desc) - Props::time(d.rc2.desc);
  if (c == directionChoice::Newer) t = -t;
  d.direction = t < 0 ? direction::Replica1ToReplica2 : direction::Replica2ToReplica1;
}

enum class actionKind { UPDATE, CREATION, DELETION };

// Classifies what a transfer does to the destination. A file over a file is an update and a file
// over nothing a creation; nothing over a file, or a directory over a file, counts as a deletion
// because the old entry goes away.
actionKind kindOf(const Common::replicaContent& from, const Common::replicaContent& to) {
  if (from.typ == to.typ) return actionKind::UPDATE;
  if (to.typ == typ::ABSENT) return actionKind::CREATION;
  return actionKind::DELETION;  // the source is absent, or the kind changes
}

const Prefs::pref<std::vector<std::string>>& cancelPref(actionKind k) {
  switch (k) {
    case actionKind::UPDATE:
      return st().noupdate;
    case actionKind::CREATION:
      return st().nocreation;
    case actionKind::DELETION:
      break;
  }
  return st().nodeletion;
}

const Pred::t& partialCancelPref(actionKind k) {
  switch (k) {
    case actionKind::UPDATE:
      return st().noupdatepartial;
    case actionKind::CREATION:
      return st().nocreationpartial;
    case actionKind::DELETION:
      break;
  }
  return st().nodeletionpartial;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The root must match the preference text exactly. The partial form gathers the strings of all
// matching patterns, so one path can be protected on both roots, whereas `associated` settles for
// the first string.
bool forbidden(actionKind k, const std::string& path, const std::string& root) {
  return contains(Prefs::read(cancelPref(k)), root) ||
         contains(Pred::assoc_all(partialCancelPref(k), path), root);
}

// `noupdate` also forbids deletions.
bool shouldCancel(const std::string& path, const Common::replicaContent& from,
                  const Common::replicaContent& to, const std::string& destRoot) {
  // `destRoot` is the root that would be written to, so a setting for the source root does not
  // stop the transfer.
  switch (kindOf(from, to)) {
    case actionKind::UPDATE:
      return forbidden(actionKind::UPDATE, path, destRoot);
    case actionKind::CREATION:
      return forbidden(actionKind::CREATION, path, destRoot);
    case actionKind::DELETION:
      break;
  }
  return forbidden(actionKind::UPDATE, path, destRoot) ||
         forbidden(actionKind::DELETION, path, destRoot);
}

// A merge writes its result into both replicas, replacing what each holds.
bool mergeForbidden(const std::string& path, const std::string& root) {
  return forbidden(actionKind::UPDATE, path, root) || forbidden(actionKind::DELETION, path, root);
}

void filterRis(std::vector<Common::reconItem>& items) {
  auto [root1, root2] = rawRootPair();
  for (Common::reconItem& ri : items) {
    auto* dd = std::get_if<Common::Different>(&ri.replicas);
    if (dd == nullptr) continue;
    Common::difference& d = dd->diff;
    const std::string& path = Path::toString(ri.path1);
    bool cancel = false;
    // The direction looked at here is the one left by the earlier preferences, so a forced
    // transfer is checked like any other.
    switch (d.direction) {
      case direction::Replica1ToReplica2:
        cancel = shouldCancel(path, d.rc1, d.rc2, root2);
        break;
      case direction::Replica2ToReplica1:
        cancel = shouldCancel(path, d.rc2, d.rc1, root1);
        break;
      case direction::Merge:
        // Both roots are checked, as either one being protected is enough to stop the merge.
        cancel = mergeForbidden(path, root1) || mergeForbidden(path, root2);
        break;
      case direction::Conflict:
        break;
    }
    // For a file deleted in replica 1 with root 2 listed in `nodeletion`, the direction 1 to 2 is
    // a deletion on root 2 and becomes a conflict. The default direction is not touched.
    if (cancel) d.direction = direction::Conflict;
  }
}

}  // namespace

// Returns the services installed before, so that a caller can put them back later. Needs init to
// have run.
Services setServices(Services s) {
  std::swap(st().services, s);
  return s;
}

std::vector<updatePair> updatePairsOf(
    std::vector<std::pair<Update::findResult, Update::findResult>> found) {
  // Takes its argument by reference in order to move the update tree out of it. A result without
  // parent properties gets an empty list.
  auto side = [](Update::findResult& f) {
    return updateSide{Path::makeGlobal(f.path), std::move(f.ui),
                      f.parentProps.value_or(std::vector<Props::t>{})};
  };
  std::vector<updatePair> updates;
  updates.reserve(found.size());
  for (auto& [a, b] : found) updates.emplace_back(side(a), side(b));
  return updates;
}

result reconcileAll(std::vector<updatePair> updates, bool allowPartial) {
  Trace::status("Reconciling changes");
  Util::debug("recon", [] { Util::msg("reconcileAll\n"); });
  return reconcileList(allowPartial, std::move(updates));
}

// The two words are compared before the roots, so they can be resolved without looking at any
// root. Every other value needs exactly two roots and must equal one of them; the root named is
// the one whose version wins, so root 1 gives the direction from 1 to 2.
directionChoice root2direction(const std::string& value) {
  if (value == "older") return directionChoice::Older;
  if (value == "newer") return directionChoice::Newer;
  auto [r1, r2] = rawRootPair();
  Util::debug("recon", [&] {
    Util::msg("root2direction called to choose %s from %s and %s\n", value, r1, r2);
  });
  if (value == r1) return directionChoice::Replica1ToReplica2;
  if (value == r2) return directionChoice::Replica2ToReplica1;
  throw Util::Fatal(Pprintf::sprintf(
      "%s (given as argument to 'prefer' or 'force' preference)\nis not one of the current "
      "roots:\n  %s\n  %s",
      value, r1, r2));
}

void setDirection(Common::reconItem& ri, directionChoice c, overrideMode m) {
  auto* dd = std::get_if<Common::Different>(&ri.replicas);
  // A problem item has no direction to set.
  if (dd == nullptr) return;
  Common::difference& d = dd->diff;
  // This line is the whole difference between the two modes: `prefer` acts only on items detected
  // as conflicts, `force` on every difference.
  if (m == overrideMode::Prefer && d.defaultDirection != direction::Conflict) return;
  switch (c) {
    case directionChoice::Replica1ToReplica2:
      d.direction = direction::Replica1ToReplica2;
      return;
    case directionChoice::Replica2ToReplica1:
      d.direction = direction::Replica2ToReplica1;
      return;
    case directionChoice::Merge:
      PV_ASSERT(services().shouldMerge);
      // For a path that is not to be merged the request is ignored and the current direction
      // stays.
      if (services().shouldMerge(ri.path1)) d.direction = direction::Merge;
      return;
    case directionChoice::Older:
    case directionChoice::Newer:
      setDirectionByTime(d, c);
      return;
  }
}

void revertToDefaultDirection(Common::reconItem& ri) {
  if (auto* d = std::get_if<Common::Different>(&ri.replicas))
    d->diff.direction = d->diff.defaultDirection;
}

// The order gives the precedence. With `force` naming root 1 and `forcepartial` naming root 2 for
// a path, the item is first set from 1 to 2 and then from 2 to 1.
void overrideReconcilerChoices(std::vector<Common::reconItem>& items) {
  auto [value, mode] = lookupPreferredRoot();
  if (!value.empty()) {
    // Resolved once for the whole list, so a value that names no root throws before any item is
    // changed.
    directionChoice c = root2direction(value);
    for (Common::reconItem& ri : items) setDirection(ri, c, mode);
  }
  for (Common::reconItem& ri : items) {
    auto [v, m] = lookupPreferredRootPartial(ri.path1);
    if (!v.empty()) setDirection(ri, root2direction(v), m);
  }
  // Runs last, so that no direction chosen above gets past the forbidding preferences. It asks for
  // the two roots even if none of those is set.
  filterRis(items);
}

void checkThatPreferredRootIsValid() {
  PV_ASSERT(services().rawRoots);
  std::vector<std::string> roots = services().rawRoots();
  // With another number of roots the values cannot be told apart from
  // roots; installing the roots then reports the wrong number.
  bool twoRoots = roots.size() == 2;
  auto test = [&](const std::string& name, const std::string& v) {
    if (v.empty() || v == "newer") return;
    if (v == "older") {
      if (!Prefs::read(Props::syncTimes()))
        throw Util::Transient(
            Pprintf::sprintf("The '%s=%s' preference can only be used with 'times=true'", name, v));
      return;
    }
    // Called only for the error it throws on an unknown root; the direction is discarded.
    if (twoRoots) root2direction(v);
  };
  // Only the global value in effect is tested: while `force` is set, `prefer` is not looked at.
  auto [value, mode] = lookupPreferredRoot();
  if (!value.empty()) test(mode == overrideMode::Force ? "force" : "prefer", value);
  for (const std::string& v : Pred::extern_associated_strings(st().forcepartial))
    test("forcepartial", v);
  for (const std::string& v : Pred::extern_associated_strings(st().preferpartial))
    test("preferpartial", v);

  // The preferences below can only be checked against a known pair of roots.
  if (!twoRoots) return;
  // Every value must be a root as written: `older` and `newer` have no meaning here and are
  // refused like any other unknown name.
  auto mustBeRoot = [&](const std::string& name, const std::vector<std::string>& values) {
    for (const std::string& v : values)
      if (!contains(roots, v))
        throw Util::Fatal(Pprintf::sprintf(
            "%s (given as argument to '%s' preference)\nis not one of the current roots:\n  "
            "%s\n  %s",
            v, name, roots[0], roots[1]));
  };
  mustBeRoot("nodeletion", Prefs::read(st().nodeletion));
  mustBeRoot("noupdate", Prefs::read(st().noupdate));
  mustBeRoot("nocreation", Prefs::read(st().nocreation));
  mustBeRoot("nodeletionpartial", Pred::extern_associated_strings(st().nodeletionpartial));
  mustBeRoot("noupdatepartial", Pred::extern_associated_strings(st().noupdatepartial));
  mustBeRoot("nocreationpartial", Pred::extern_associated_strings(st().nocreationpartial));
}

// This and the following accessors give out references into the shared state, so they can be
// called only after init.
const Prefs::pref<std::string>& force() {
  return st().force;
}
const Prefs::pref<std::string>& prefer() {
  return st().prefer;
}
const Pred::t& forcepartial() {
  return st().forcepartial;
}
const Pred::t& preferpartial() {
  return st().preferpartial;
}
const Prefs::pref<std::vector<std::string>>& nodeletion() {
  return st().nodeletion;
}
const Prefs::pref<std::vector<std::string>>& noupdate() {
  return st().noupdate;
}
const Prefs::pref<std::vector<std::string>>& nocreation() {
  return st().nocreation;
}
const Pred::t& nodeletionpartial() {
  return st().nodeletionpartial;
}
const Pred::t& noupdatepartial() {
  return st().noupdatepartial;
}
const Pred::t& nocreationpartial() {
  return st().nocreationpartial;
}

void init() {
  // A second call does nothing, so the preferences are not registered twice and installed services
  // are kept.
  if (gState != nullptr) return;
  auto force = Prefs::createString(
      {.name = "force",
       .dflt = "",
       .doc = "!force changes from this replica to the other",
       .fulldoc =
           "Including the preference {\\tt -force} \\ARG{root} causes Parivo to resolve all "
           "differences, even non-conflicting changes, in favor of \\ARG{root}.  This "
           "effectively changes Parivo from a synchronizer into a mirroring utility.  The "
           "root must be given exactly as in a {\\tt root} preference.  The values {\\tt "
           "newer} and {\\tt older} choose, for every path, the version with the later or the "
           "earlier modification time; they need {\\tt times} to be set, and a path that "
           "exists in one replica only is always copied from there.  This preference is "
           "overridden by {\\tt forcepartial}.  Only for users who know exactly what they "
           "are doing."});
  Pred::t forcepartial = Pred::create(
      {.name = "forcepartial",
       .advanced = true,
       .fulldoc = "Including the preference {\\tt forcepartial =} \\ARG{PATHSPEC} {\\tt ->} "
                  "\\ARG{root} causes Parivo to resolve all differences, even "
                  "non-conflicting changes, in favor of \\ARG{root} for the paths matching "
                  "\\ARG{PATHSPEC}; {\\tt newer} and {\\tt older} may stand for the root as "
                  "for {\\tt force}.  It overrides {\\tt force} for those paths.  Only for "
                  "users who know exactly what they are doing."});
  auto prefer = Prefs::createString(
      {.name = "prefer",
       .dflt = "",
       .doc = "!choose this replica's version for conflicting changes",
       .fulldoc = "Including the preference {\\tt -prefer} \\ARG{root} causes Parivo always "
                  "to resolve conflicts in favor of \\ARG{root}, rather than asking for "
                  "guidance from the user; non-conflicting changes keep their direction.  The "
                  "root must be given exactly as in a {\\tt root} preference; {\\tt newer} "
                  "and {\\tt older} choose by modification time as for {\\tt force}.  This "
                  "preference is overridden by {\\tt preferpartial}.  Only for users who know "
                  "exactly what they are doing."});
  Pred::t preferpartial = Pred::create(
      {.name = "preferpartial",
       .advanced = true,
       .fulldoc = "Including the preference {\\tt preferpartial =} \\ARG{PATHSPEC} {\\tt ->} "
                  "\\ARG{root} causes Parivo always to resolve conflicts in favor of "
                  "\\ARG{root} for the paths matching \\ARG{PATHSPEC}.  It overrides {\\tt "
                  "prefer} for those paths.  Only for users who know exactly what they are "
                  "doing."});
  auto nodeletion = Prefs::createStringList(
      {.name = "nodeletion",
       .doc = "prevent file deletions on one replica",
       .fulldoc = "Including the preference {\\tt -nodeletion} \\ARG{root} prevents Parivo "
                  "from performing any file deletion on \\ARG{root}, given exactly as in a "
                  "{\\tt root} preference; such a change is shown as a conflict instead.  It "
                  "may be given twice, once for each root."});
  auto noupdate = Prefs::createStringList(
      {.name = "noupdate",
       .doc = "prevent file updates and deletions on one replica",
       .fulldoc = "Including the preference {\\tt -noupdate} \\ARG{root} prevents Parivo from "
                  "performing any file update or deletion on \\ARG{root}, given exactly as in "
                  "a {\\tt root} preference; such a change is shown as a conflict instead.  "
                  "It may be given twice, once for each root."});
  auto nocreation = Prefs::createStringList(
      {.name = "nocreation",
       .doc = "prevent file creations on one replica",
       .fulldoc = "Including the preference {\\tt -nocreation} \\ARG{root} prevents Parivo "
                  "from performing any file creation on \\ARG{root}, given exactly as in a "
                  "{\\tt root} preference; such a change is shown as a conflict instead.  It "
                  "may be given twice, once for each root."});
  // Builds the three partial preferences that forbid an operation, which differ only in their name
  // and in the operation named in the documentation.
  auto partial = [](const char* name, const char* what) {
    return Pred::create(
        {.name = name,
         .advanced = true,
         .fulldoc =
             std::string("Including the preference {\\tt ") + name +
             " =} \\ARG{PATHSPEC} {\\tt ->} \\ARG{root} prevents Parivo from performing any " +
             what +
             " on \\ARG{root} within the paths matching \\ARG{PATHSPEC}.  {\\tt "
             "BelowPath} patterns are the ones to use here."});
  };
  Pred::t nodeletionpartial = partial("nodeletionpartial", "file deletion");
  Pred::t noupdatepartial = partial("noupdatepartial", "file update or deletion");
  Pred::t nocreationpartial = partial("nocreationpartial", "file creation");
  // The values must come in the order of State's fields. Several neighbours have the same type, so
  // swapping `noupdate` and `nocreation`, for example, would still compile but forbid the wrong
  // operation. The pointer is set only after every preference has been created, so st() does not
  // see a half-built state.
  gState = new State{Services{},
                     std::move(force),
                     std::move(prefer),
                     std::move(forcepartial),
                     std::move(preferpartial),
                     std::move(nodeletion),
                     std::move(noupdate),
                     std::move(nocreation),
                     std::move(nodeletionpartial),
                     std::move(noupdatepartial),
                     std::move(nocreationpartial)};
}

}  // namespace Recon
