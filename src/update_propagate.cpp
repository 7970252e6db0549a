// The archive changes propagation asks for, and the module's root commands.
//
// Every change here is made in place on the stored archive: a path is
// walked down once, its entry changed, and the walk climbs back up removing
// what became empty. Copying the levels on the way, as a persistent map
// would, costs the whole archive per call in a value-semantics tree of a
// million entries.
#include <algorithm>
#include <memory>
#include <utility>

#include "fpcache.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "remote.h"
#include "system/channel.h"
#include "system/failure.h"
#include "system/system.h"
#include "update.h"

// The tree of a markEqual request travels as its variant would: a node is
// block 0 (children, optional value), a leaf block 1 (value).
template <typename K, typename V>
struct Marshal::Codec<Tree::t<K, V>> {
  using T = Tree::t<K, V>;
  // The tag and the number of fields go first and the fields follow in a fixed order. read takes
  // them in the same order, so the two must be changed together, and on both hosts.
  static void write(Writer& w, const T& t) {
    if (const auto* l = std::get_if<typename T::Leaf>(&t.node)) {
      w.writeBlock(1, 1);
      w.write(l->value);
      return;
    }
    const auto& n = std::get<typename T::Node>(t.node);
    w.writeBlock(0, 2);
    w.write(n.children);
    w.write(n.value);
  }
  static void read(Reader& r, T& t) {
    // The header is checked before any field is read: tag 1 with one field is a leaf, tag 0 with
    // two fields is a node, and every other pair is refused as ill formed.
    Reader::Block b = r.readBlock();
    if (b.tag == 1 && b.size == 1) {
      typename T::Leaf l;
      r.read(l.value);
      t.node = std::move(l);
      return;
    }
    if (b.tag != 0 || b.size != 2) Reader::illFormed();
    typename T::Node n;
    r.read(n.children);
    r.read(n.value);
    t.node = std::move(n);
  }
};

namespace Update {

namespace {

void debug(const std::function<void()>& f) {
  Util::debug("update", f);
}

// Internal invariants: detection and propagation never break them, so a
// break is a programming error, not the user's.
[[noreturn]] void internalError(const std::string& what) {
  Failure::assertionFailed(__FILE__, __LINE__, what);
}

// One instance per process. The four commands stay empty until initPropagate registers them, and
// the client functions below dereference them without a check.
struct PropagateState {
  // The default does nothing, so markEqualLocal can call it without asking whether a stasher was
  // set.
  stasherFun stasher = [](const Fspath::t&, const Path::local&) {};
  std::optional<Remote::rootCmdClient<Path::t, Path::local>> translatePath;
  std::optional<Remote::rootCmdClient<replicaEqualTree, void>> markEqual;
  std::optional<Remote::rootCmdClient<std::pair<Path::t, archive>, void>> replaceArchive;
  std::optional<Remote::rootCmdClient<std::monostate, void>> inspectFilesystem;
};
PropagateState* gProp = nullptr;
PropagateState& ps() {
  PV_ASSERT(gProp != nullptr);
  return *gProp;
}

const archive& noArchive() {
  // Static because getPathInArchive returns a pointer to it, which must outlive the call.
  static const archive none = NoArchive{};
  return none;
}

// Hands out the stored archive itself, not a copy, so a write through the reference takes effect
// at once. Callers that need a scratch version must copy it, as updateArchive and checkNoUpdates
// do.
archive& storedArchive(const Fspath::t& fspath) {
  std::string g = thisRootsGlobalName(fspath);
  try {
    return archiveForUpdate(g);
  } catch (const Failure::NotFound&) {
    throw Util::Fatal(Pprintf::sprintf("No archive is loaded for root %s", g));
  }
}

// The bytes the resource fork adds to a file's size; a stamp of any other kind adds 0.
std::int64_t ressStampLength(const Osx::ressStamp& r) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&r)) return h->length.value;
  if (const auto* a = std::get_if<Osx::AppleDoubleStamp>(&r)) return a->length.value;
  return 0;
}

// Osx::ressUnchanged compares a stamp with an info, while the checks here have two stamps, so one
// of them is converted. For AppleDouble only the inode, the two times and the length are carried
// over.
Osx::ressInfo ressStampAsInfo(const Osx::ressStamp& r) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&r)) return *h;
  if (const auto* a = std::get_if<Osx::AppleDoubleStamp>(&r)) {
    Osx::AppleDoubleRess x;
    x.inode = a->inode;
    x.mtime = a->mtime;
    x.ctime = a->ctime;
    x.length = a->length;
    return x;
  }
  return Osx::NoRess{};
}

// ---- Walking to a path ----

// (the path as the archive spells it, the entry there or NoArchive).
std::pair<Path::local, const archive*> getPathInArchive(const archive& root, const Path::t& path) {
  Path::local walked;
  const archive* cur = &root;
  // After the first name that is not found, cur points to the empty entry, which is no directory,
  // so the remaining names also take the second branch and keep the caller's spelling. An empty
  // path returns the root. The pointer is good only until the archive changes.
  for (const Name::t& n : Path::toNames(path)) {
    const NameMapEntry* e = nullptr;
    if (const auto* d = std::get_if<ArchiveDir>(cur)) e = d->children.findi(n);
    if (e) {
      walked = Path::child(walked, e->name);
      cur = &e->value.a;
    } else {
      walked = Path::child(walked, n);
      cur = &noArchive();
    }
  }
  return {walked, cur};
}

// How to put back what one change replaced: the entry at the end of the
// stored names (the root when name is none) was old.
struct Undo {
  // Stays false when the call left the archive alone, and undo then does nothing.
  bool changed = false;
  // Names rather than pointers, because other changes to the same maps between the record and its
  // undoing may move the entries.
  std::vector<Name::t> parents;
  std::optional<Name::t> name;
  // Holding NoArchive here means that no entry existed, so undoing the change removes the name
  // again.
  archive old;
};

void undo(archive& root, Undo& u) {
  if (!u.changed) return;
  archive* cur = &root;
  for (const Name::t& n : u.parents) {
    auto* d = std::get_if<ArchiveDir>(cur);
    // The parents must still be there. That holds when records are undone newest first, because
    // each undo brings back the archive its predecessor left behind.
    NameMapEntry* e = d ? d->children.findiMut(n) : nullptr;
    PV_ASSERT(e != nullptr);
    cur = &e->value.a;
  }
  if (!u.name) {
    *cur = std::move(u.old);
    return;
  }
  // The entry itself may be gone by now, for example after a deletion, so it is set through its
  // parent's map, which covers both replacing and adding again.
  auto* d = std::get_if<ArchiveDir>(cur);
  PV_ASSERT(d != nullptr);
  if (std::holds_alternative<NoArchive>(u.old))
    d->children.remove(*u.name);
  else
    d->children.add(*u.name, ArchiveValue(std::move(u.old)));
}

// Changes the entry in place; it may fail only before it changes anything.
using action = std::function<void(archive& entry, const Path::local& walked)>;

void traceLevel(const archive& entry, const Fspath::t& fspath, const Path::local& walked,
                const std::vector<Name::t>& names, std::size_t from) {
  // Leaves early because describing the entry and joining the names would otherwise be paid for at
  // every level of every change.
  if (!Trace::enabled("update+")) return;
  std::string rest;
  for (std::size_t i = from; i < names.size(); ++i) rest += (i > from ? "/" : "") + names[i].str();
  Channel::stdErr().output(Pprintf::sprintf("updatePathInArchive %s %s [%s] [%s]\n",
                                            archive2string(entry), Fspath::toDebugString(fspath),
                                            Path::toString(walked), rest));
  Channel::stdErr().flush();
}

// True only for directories that were invented to reach a path; a real directory without children
// must not be taken for one when the climb removes empty levels.
bool isMadeUp(const archive& a) {
  const auto* d = std::get_if<ArchiveDir>(&a);
  return d && d->madeUp;
}

// Builds one invented level with exactly one child, so such a directory is never empty when it is
// made.
archive madeUpDir(const Name::t& n, archive below) {
  NameMap m;
  m.add(n, ArchiveValue(std::move(below)));
  ArchiveDir d{Props::dummy(), std::move(m)};
  d.madeUp = true;
  return d;
}

// Applies act to the entry at path. Directories missing on the way are
// made up, with dummy properties and their flag set, and go again once
// nothing is left below them, in this call or a later one. With keepOld
// the result can undo the change whatever the action did; without it only
// an action that fails before changing anything leaves the archive as it
// was.
Undo updatePathInArchive(archive& root, const Fspath::t& fspath, const Path::t& path,
                         bool keepOld, const action& act) {
  std::vector<Name::t> names = Path::toNames(path);
  std::vector<Name::t> stored;
  // These pointers lead into the maps of the levels above. Nothing may be added to or removed from
  // those maps while a deeper pointer is still in use, which is why the clean-up below works from
  // the bottom up.
  std::vector<archive*> chain{&root};  // chain[k]: the entry at depth k
  Path::local walked;
  std::size_t i = 0;
  for (; i < names.size(); ++i) {
    traceLevel(*chain.back(), fspath, walked, names, i);
    auto* d = std::get_if<ArchiveDir>(chain.back());
    NameMapEntry* e = d ? d->children.findiMut(names[i]) : nullptr;
    // From here on, i is the number of names found: all of them if the loop ran to its end,
    // otherwise the index of the first missing one.
    if (!e) break;
    stored.push_back(e->name);
    walked = Path::child(walked, e->name);
    chain.push_back(&e->value.a);
  }
  Undo u;
  // The undo record of a change of the entry at depth k.
  auto recordAt = [&](std::size_t k) {
    // With a, b, c stored and k = 3, the name is c and the parents are a and b. For k = 0 the name
    // stays empty, which tells undo to replace the root itself.
    u.changed = true;
    if (k > 0) {
      u.name = stored[k - 1];
      u.parents.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(k - 1));
    }
  };
  if (i == names.size()) {
    traceLevel(*chain.back(), fspath, walked, names, i);
    std::size_t leaf = chain.size() - 1;
    // The made-up directories right above that hold nothing else go with
    // the entry when it goes: the undo record starts at the highest.
    std::size_t top = leaf;
    // Take a/b/c where a is real and b is made up and holds only c: the leaf is at depth 3 and top
    // goes to 2, so the record keeps b with c inside. A record of c alone could not be undone
    // after a deletion, since b would be gone as well.
    while (top > 0 && isMadeUp(*chain[top - 1]) &&
           std::get<ArchiveDir>(*chain[top - 1]).children.size() == 1)
      --top;
    recordAt(top);
    // Copies everything from top down, which can be large, so only callers that may need to go
    // back ask for it.
    if (keepOld) u.old = *chain[top];
    try {
      act(*chain[leaf], walked);
    } catch (...) {
      // The action may have stopped halfway through the entry, so the saved copy goes back whole.
      // The caller gets no record for this call and must not try to undo it.
      if (keepOld) *chain[top] = u.old;
      throw;
    }
    // Starts only if the action emptied the entry. Each round removes it from its parent; a
    // made-up parent left empty turns into NoArchive and is removed in the next round, while a
    // real or still filled one ends the climb. The root has no parent and may stay as NoArchive.
    for (std::size_t k = leaf; k > 0 && std::holds_alternative<NoArchive>(*chain[k]); --k) {
      ArchiveDir& parent = std::get<ArchiveDir>(*chain[k - 1]);
      parent.children.remove(stored[k - 1]);
      if (parent.madeUp && parent.children.is_empty()) *chain[k - 1] = NoArchive{};
    }
    // Without keepOld there is no earlier state to return to, so this result must not be passed to
    // undo: it would remove the entry.
    if (!keepOld) u.old = NoArchive{};
    return u;
  }
  archive* cur = chain.back();
  // The names from i on are not in the archive.
  Path::local w = walked;
  for (std::size_t j = i; j < names.size(); ++j) w = Path::child(w, names[j]);
  // The action works on a detached entry, so if it throws, the archive has not been touched yet.
  archive leaf = NoArchive{};
  act(leaf, w);
  // Nothing below: no directory is made up, and what was there (nothing,
  // or an entry that is not a directory) stays.
  if (std::holds_alternative<NoArchive>(leaf)) return u;
  // Wraps from the innermost name outwards and stops before names[i]. For a/b/c/d with only a
  // known, i is 1: the entry is wrapped under d, then that under c, and the result is added to a
  // under b below.
  for (std::size_t j = names.size() - 1; j > i; --j) leaf = madeUpDir(names[j], std::move(leaf));
  if (auto* d = std::get_if<ArchiveDir>(cur)) {
    u.changed = true;
    u.parents = stored;
    u.name = names[i];
    d->children.add(names[i], ArchiveValue(std::move(leaf)));
    return u;
  }
  // An entry that is not a directory becomes one, made up to reach the path.
  recordAt(chain.size() - 1);
  // Moved and not copied, because the entry is overwritten in the next statement.
  u.old = std::move(*cur);
  *cur = madeUpDir(names[i], std::move(leaf));
  return u;
}

// ---- Applying an update item ----

// In place; on a failure the entry may be half changed.
void updateArchiveRec(const Common::updateItem& ui, archive& entry) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return;
  // What could not be examined is forgotten and not kept, so the archive claims no agreement about
  // it.
  if (std::holds_alternative<Common::Error>(ui.v)) {
    entry = NoArchive{};
    return;
  }
  const auto& content = std::get<Common::Updates>(ui.v).content;
  if (std::holds_alternative<Common::Absent>(content)) {
    entry = NoArchive{};
  } else if (const auto* f = std::get_if<Common::File>(&content)) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents)) {
      // The item brings everything a file entry holds, so whatever was there before, even a
      // directory, is replaced.
      entry = ArchiveFile{f->props, c->fingerprint, c->stamp, c->ressStamp};
    } else {
      // A change of properties carries no fingerprint or stamps; these must come from an existing
      // file entry.
      auto* af = std::get_if<ArchiveFile>(&entry);
      if (!af) internalError("updateArchiveRec: a properties change of an entry that is no file");
      af->props = f->props;
    }
  } else if (const auto* d = std::get_if<Common::Dir>(&content)) {
    // The item describes a directory of the replica: no longer made up.
    if (auto* ad = std::get_if<ArchiveDir>(&entry)) {
      // The children already there are kept; only those the item names are changed below.
      ad->props = d->props;
      ad->madeUp = false;
    } else {
      entry = ArchiveDir{d->props, NameMap()};
    }
    NameMap& children = std::get<ArchiveDir>(entry).children;
    for (auto it = d->children.rbegin(); it != d->children.rend(); ++it) {
      const auto& [n, item] = *it;
      // The lookup may match a name in another spelling. An entry that vanished is removed, and
      // one that stays is stored again if the item spells it differently, so that the archive
      // follows the replica's spelling.
      if (NameMapEntry* e = children.findiMut(n)) {
        updateArchiveRec(item, e->value.a);
        if (std::holds_alternative<NoArchive>(e->value.a))
          children.remove(n);
        else if (Name::toString(e->name) != Name::toString(n))
          children.add(n, ArchiveValue(std::move(e->value.a)));  // under the item's form
      } else {
        // Worked out on the side first: an item that says absent, or has no updates for an unknown
        // name, leaves nothing behind and must not create an empty entry.
        archive a = NoArchive{};
        updateArchiveRec(item, a);
        if (!std::holds_alternative<NoArchive>(a)) children.add(n, ArchiveValue(std::move(a)));
      }
    }
  } else {
    entry = ArchiveSymlink{std::get<Common::Symlink>(content).target};
  }
}

archive stripArchive(const Path::t& path, const archive& a) {
  // An ignored path goes with everything below it, whatever the archive had recorded there.
  if (shouldIgnorePath(path)) return NoArchive{};
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    std::vector<NameMapEntry> kept;
    kept.reserve(d->children.size());
    for (const NameMapEntry& e : d->children) {
      archive c = stripArchive(Path::child(path, e.name), e.value.a);
      if (!std::holds_alternative<NoArchive>(c)) kept.push_back({e.name, ArchiveValue(std::move(c))});
    }
    // The children are visited in map order and keep their names, so the list is still sorted as
    // ofSorted needs. A directory stays even if all of its children were dropped.
    return ArchiveDir{Props::strip(d->props), NameMap::ofSorted(std::move(kept))};
  }
  if (const auto* f = std::get_if<ArchiveFile>(&a)) {
    ArchiveFile g = *f;
    g.props = Props::strip(f->props);
    return g;
  }
  // Symlinks and missing entries carry no properties to strip.
  return a;
}

// ---- Properties ----

void doUpdateProps(archive& entry, const std::optional<Props::t>& props,
                   const Common::updateItem& ui) {
  // Every check first: the entry is changed only once nothing can fail.
  const Common::Updates* up = std::get_if<Common::Updates>(&ui.v);
  // At most one of these two is set. Both stay null for an item without updates, and then only the
  // given properties matter.
  const Common::File* file = nullptr;
  const Common::Dir* dir = nullptr;
  if (up) {
    file = std::get_if<Common::File>(&up->content);
    dir = std::get_if<Common::Dir>(&up->content);
    if (!file && !dir) internalError("doUpdateProps: an item that is no file or directory");
    // The later step takes the entry as a file without testing it again, so this check has to come
    // first.
    if (file && std::holds_alternative<Common::ContentsSame>(file->contents) &&
        !std::holds_alternative<ArchiveFile>(entry))
      internalError("doUpdateProps: a properties change of an entry that is no file");
  } else if (!std::holds_alternative<Common::NoUpdates>(ui.v)) {
    internalError("doUpdateProps: an error item");
  }
  // Only needed when the item brings no content: otherwise the entry has become a file or a
  // directory by the time the properties are laid over it.
  if (props && !up && !std::holds_alternative<ArchiveFile>(entry) &&
      !std::holds_alternative<ArchiveDir>(entry))
    internalError("doUpdateProps: properties for an entry that is no file or directory");
  if (file) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&file->contents))
      entry = ArchiveFile{file->props, c->fingerprint, c->stamp, c->ressStamp};
    else
      std::get<ArchiveFile>(entry).props = file->props;
  } else if (dir) {
    // Only the directory itself is updated. Unlike updateArchiveRec, this does not apply the
    // item's children, so the archived ones stay as they are.
    if (auto* d = std::get_if<ArchiveDir>(&entry)) {
      d->props = dir->props;
      d->madeUp = false;
    } else {
      entry = ArchiveDir{dir->props, NameMap()};
    }
  }
  if (!props) return;
  // Comes after the item was applied, so where both say something about the properties, the ones
  // passed in win.
  if (auto* f = std::get_if<ArchiveFile>(&entry)) f->props = Props::override(f->props, *props);
  if (auto* d = std::get_if<ArchiveDir>(&entry)) d->props = Props::override(d->props, *props);
}

// ---- Checking a destination ----

bool fastCheckMiss(const Path::t& path, const Props::t& props, const Osx::ressStamp& rs,
                   const Props::t& oldProps, const Osx::ressStamp& oldRs) {
  // Tells whether a file with changed contents would have passed the fast check as unchanged. With
  // the check on and equal times, a change from 100 to 100 bytes gives true if the resource forks
  // match too, but from 100 to 101 bytes gives false, since detection would notice that by itself.
  return useFastChecking() && Props::same_time(props, oldProps) &&
         Props::length(props) == Props::length(oldProps) &&
         !Fpcache::excelFile(Path::forceLocal(path)) &&
         Osx::ressUnchanged(ressStampAsInfo(oldRs), ressStampAsInfo(rs), std::nullopt, true);
}

void markPossiblyUpdatedRec(const Fspath::t& fspath, const Path::t& path,
                            const Common::updateItem& ui) {
  const auto* up = std::get_if<Common::Updates>(&ui.v);
  if (!up) return;
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents);
    const auto* prev = std::get_if<Common::Previous>(&up->prev);
    // Only a file that was a file before can have slipped through the fast check; for a new one
    // there is no earlier stamp that could have matched.
    if (c && prev && prev->typ == Fileinfo::typ::FILE &&
        fastCheckMiss(path, f->props, c->ressStamp, prev->props, prev->ressStamp))
      markPossiblyUpdated(fspath, path);
  } else if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    for (const auto& [n, item] : d->children)
      markPossiblyUpdatedRec(fspath, Path::child(path, n), item);
  }
}

[[noreturn]] void reportUpdate(bool hint, const std::string& text) {
  // Always throws, so the code after a call can rely on the reported case being excluded. The
  // error is transient, unlike the fatal one for a missing archive.
  std::string m = "Destination updated during synchronization\n" + text;
  if (hint)
    m +=
        "  (if this happens repeatedly on a file that has not been changed, \n"
        "  try running once with 'fastcheck' set to false)";
  throw Util::Transient(m);
}

void explainUpdate(const Path::t& path, const Common::updateItem& ui) {
  // Returning normally means that the destination still is what was expected; the first difference
  // found in the walk is thrown and the rest is not looked at.
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return;
  if (const auto* e = std::get_if<Common::Error>(&ui.v))
    throw Util::Transient("Could not check destination:\n" + e->message);
  const auto& up = std::get<Common::Updates>(ui.v);
  const std::string& p = Path::toString(path);
  const auto* prev = std::get_if<Common::Previous>(&up.prev);
  auto was = [&](Fileinfo::typ t) { return prev && prev->typ == t; };
  if (std::holds_alternative<Common::Absent>(up.content))
    reportUpdate(false, Pprintf::sprintf("The file %s has been deleted\n", p));
  if (const auto* f = std::get_if<Common::File>(&up.content)) {
    const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents);
    // New contents are the only other case for a file, so from here on c is set.
    if (!c) reportUpdate(false, Pprintf::sprintf("The properties of file %s have been modified\n", p));
    // Past this test prev is known to be set and to describe a file, which the dereferences below
    // depend on.
    if (!was(Fileinfo::typ::FILE))
      reportUpdate(false, Pprintf::sprintf("The file %s has been created\n", p));
    // The archive knew only a stand-in for the contents: the new digest
    // differs from it whether or not the file changed. Its length it did
    // know, and a file whose length moved has changed.
    if (Os::isPseudoFingerprint(prev->fingerprint) &&
        Props::length(f->props) == Props::length(prev->props))
      return;
    reportUpdate(fastCheckMiss(path, f->props, c->ressStamp, prev->props, prev->ressStamp),
                 Pprintf::sprintf("The contents of file %s have been modified\n", p));
  }
  if (const auto* d = std::get_if<Common::Dir>(&up.content)) {
    // The directory itself is judged before its children, so a new directory is reported once
    // under its own name and not through the first file in it.
    if (d->perm == Common::permChange::PropsUpdated) {
      if (was(Fileinfo::typ::DIRECTORY))
        reportUpdate(false, Pprintf::sprintf("The properties of directory %s have been modified\n", p));
      reportUpdate(false, Pprintf::sprintf("The directory %s has been created\n", p));
    }
    // Reached when only something below the directory may differ; if every child comes back
    // without an error, the directory counts as unchanged.
    for (const auto& [n, item] : d->children) explainUpdate(Path::child(path, n), item);
    return;
  }
  if (was(Fileinfo::typ::SYMLINK))
    reportUpdate(false, Pprintf::sprintf("The symlink %s has been modified\n", p));
  reportUpdate(false, Pprintf::sprintf("The symlink %s has been created\n", p));
}

// ---- Sizes ----

size sizeAdd(size a, size b) {
  // A size is the number of items and the number of bytes; each part is added by itself.
  return {a.first + b.first, Putil::Filesize::add(a.second, b.second)};
}

size fileSize(const Props::t& props, const Osx::ressStamp& rs) {
  return {1, Putil::Filesize::add(Props::length(props), ressStampLength(rs))};
}

// A directory counts as one item of no bytes plus its contents: with files of 10 and 20 bytes and
// no resource forks the result is 3 items and 30 bytes. A symlink is one item without bytes, and a
// missing entry counts for nothing.
size archiveSize(const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    size s{1, 0};
    for (const NameMapEntry& e : d->children) s = sizeAdd(s, archiveSize(e.value.a));
    return s;
  }
  if (const auto* f = std::get_if<ArchiveFile>(&a)) return fileSize(f->props, f->ressStamp);
  if (std::holds_alternative<ArchiveSymlink>(a)) return {1, 0};
  return {0, 0};
}

// Gives the size the entry would have after the update, without building that entry: unchanged
// parts are measured in the archive and changed ones from the item.
size updateSizeRec(const archive& entry, const Common::updateItem& ui) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return archiveSize(entry);
  const auto* up = std::get_if<Common::Updates>(&ui.v);
  if (!up) return {0, 0};
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents))
      return fileSize(f->props, c->ressStamp);
    // The item has the new properties but says nothing about the resource fork, whose length must
    // come from the archived entry.
    const auto* af = std::get_if<ArchiveFile>(&entry);
    if (!af) internalError("updateSize: a properties change of an entry that is no file");
    return fileSize(f->props, af->ressStamp);
  }
  if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    size s{1, 0};
    const auto* ad = std::get_if<ArchiveDir>(&entry);
    // What the archive holds here is replaced, so only the item's children count, each measured as
    // if nothing had been there.
    if (!ad) {
      for (const auto& [n, item] : d->children) s = sizeAdd(s, updateSizeRec(noArchive(), item));
      return s;
    }
    // Every name among the archived children and the child items once.
    std::vector<const std::pair<Name::t, Common::updateItem>*> items;
    for (const auto& c : d->children) items.push_back(&c);
    // The merge below needs both sides in the same order, and the archived children come in map
    // order. Pointers are sorted so that the items are not copied.
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
      return Name::compare(a->first, b->first) < 0;
    });
    static const Common::updateItem kNoUpdates{Common::NoUpdates{}};
    auto ai = ad->children.begin();
    auto ii = items.begin();
    while (ai != ad->children.end() || ii != items.end()) {
      // A side that has run out always loses the comparison. With archived a and b and items b and
      // c, a counts with its archived size, b with its updated one and c as new.
      int c = ai == ad->children.end() ? 1
              : ii == items.end()      ? -1
                                       : Name::compare(ai->name, (*ii)->first);
      if (c < 0) {
        s = sizeAdd(s, updateSizeRec(ai->value.a, kNoUpdates));
        ++ai;
      } else if (c == 0) {
        s = sizeAdd(s, updateSizeRec(ai->value.a, (*ii)->second));
        ++ai;
        ++ii;
      } else {
        s = sizeAdd(s, updateSizeRec(noArchive(), (*ii)->second));
        ++ii;
      }
    }
    return s;
  }
  if (std::holds_alternative<Common::Symlink>(up->content)) return {1, 0};
  // A deletion leaves nothing to count.
  return {0, 0};
}

}  // namespace

// ---- Exported ----

void setStasherFun(stasherFun f) {
  // Called before each change of markEqualLocal, so a stasher set here affects only the paths
  // marked after that.
  ps().stasher = std::move(f);
}

Path::local translatePathLocal(const Fspath::t& fspath, const Path::t& path) {
  // Keeps only the spelling; a path the archive does not know is still returned, with its unknown
  // names as given.
  return getPathInArchive(storedArchive(fspath), path).first;
}

Lwt::thread<Path::local> translatePath(Common::root root, Path::t path) {
  return (*ps().translatePath)(root, std::move(path));
}

archive updateArchive(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui) {
  debug([&] {
    Util::msg("updateArchive %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  // Works on a stripped copy, so the stored archive does not change. The caller gets the entry as
  // it would be after the update, and stores it with replaceArchive if it wants that.
  archive a = stripArchive(path, *getPathInArchive(storedArchive(fspath), path).second);
  updateArchiveRec(ui, a);
  return a;
}

void markEqual(const equalTree& t) {
  std::size_t n = Tree::size(t);
  debug([&] { Util::msg("Marking %d paths equal\n", static_cast<int>(n)); });
  // Returns before the tree is split and sent, so an empty request costs no exchange with the
  // other host.
  if (n == 0) return;
  using K = std::pair<Name::t, Name::t>;
  using V = std::pair<Common::updateContent, Common::updateContent>;
  // Each key holds the name in the first and in the second replica, and each value the content on
  // each side. The tree is split so that each host is sent only its own spelling and stamps.
  replicaEqualTree t1 = Tree::map([](const K& k) { return k.first; },
                                  [](const V& v) { return v.first; }, t);
  replicaEqualTree t2 = Tree::map([](const K& k) { return k.second; },
                                  [](const V& v) { return v.second; }, t);
  std::function<Lwt::thread<void>(Common::root, replicaEqualTree)> f =
      [](Common::root r, replicaEqualTree x) { return (*ps().markEqual)(r, std::move(x)); };
  // Waits for both hosts. The undoing in markEqualLocal works within one host, so a failure on one
  // does not take back what the other has already recorded.
  Lwt_unix::run(Globals::allRootsIter2<replicaEqualTree>(f, {std::move(t1), std::move(t2)}));
}

void markEqualLocal(const Fspath::t& fspath, const replicaEqualTree& t) {
  archive& root = storedArchive(fspath);
  // The archive keeps all of this call or none of it: every change can be
  // undone, in the reverse order, until the last path is done.
  std::vector<Undo> done;
  try {
    Tree::iteri(
        t, Path::empty, [](const Path::t& p, const Name::t& n) { return Path::child(p, n); },
        [&](const Path::t& path, const Common::updateContent& c) {
          debug([&] {
            Util::msg("markEqualLocal %s %s\n", Fspath::toDebugString(fspath),
                      Path::toString(path));
          });
          // The earlier state is only a filler here: updateArchiveRec reads nothing but the
          // content.
          Common::updateItem ui{Common::Updates{c, Common::New{}}};
          done.push_back(updatePathInArchive(root, fspath, path, true,
                                             [&](archive& entry, const Path::local& walked) {
                                               // The stasher runs before the entry changes, so it
                                               // still finds the old archived state, and it gets
                                               // the path in the archive's spelling. If it throws,
                                               // the path counts as failed and the whole call is
                                               // undone.
                                               ps().stasher(fspath, walked);
                                               updateArchiveRec(ui, entry);
                                             }));
        });
  } catch (...) {
    // The path that failed is not in the list; updatePathInArchive has already restored it. The
    // others go newest first, because a later record may name directories that an earlier change
    // created.
    for (auto it = done.rbegin(); it != done.rend(); ++it) undo(root, *it);
    throw;
  }
}

Lwt::thread<void> replaceArchive(Common::root root, Path::t path, archive entry) {
  return (*ps().replaceArchive)(root, std::pair<Path::t, archive>(std::move(path), std::move(entry)));
}

void replaceArchiveLocal(const Fspath::t& fspath, const Path::t& path, archive entry) {
  debug([&] {
    Util::msg("replaceArchiveLocal %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  // Passing NoArchive deletes the path, together with any made-up directories this leaves empty;
  // for an unknown path it then changes nothing.
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [&](archive& e, const Path::local&) { e = std::move(entry); });
}

void updateProps(const Fspath::t& fspath, const Path::t& path, const std::optional<Props::t>& props,
                 const Common::updateItem& ui) {
  debug([&] {
    Util::msg("updateProps %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  // No old state is kept: doUpdateProps makes its checks before it changes the entry, so a failed
  // one leaves the archive as it was.
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [&](archive& e, const Path::local&) { doUpdateProps(e, props, ui); });
}

archive checkNoUpdates(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui) {
  debug([&] {
    Util::msg("checkNoUpdates %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  // The replica is read under the archive's spelling in local, while the messages and the ignore
  // rules use the path as given.
  auto [local, entry] = getPathInArchive(storedArchive(fspath), path);
  archive expected = *entry;
  // The update found earlier is applied to a copy, which then describes what should be on disk
  // now. Any difference from it means that someone changed the destination in the meantime.
  updateArchiveRec(ui, expected);
  // Nothing is trusted: every file is read again, no directory mark holds.
  scanInfo settings;
  settings.fastCheck = false;
  settings.dirFastCheck = false;
  settings.dirStamp = Props::changedDirStamp;
  settings.archHash = "";
  settings.showStatus = false;
  buildResult r = buildUpdateRec(expected, fspath, local, settings);
  // Must come before explainUpdate, which throws on a difference; otherwise a file the fast check
  // had missed would be missed again in the next run.
  markPossiblyUpdatedRec(fspath, path, r.second);
  explainUpdate(path, r.second);
  return expected;
}

void markPossiblyUpdated(const Fspath::t& fspath, const Path::t& path) {
  debug([&] {
    Util::msg("markPossiblyUpdated %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  // The replaced stamp cannot match a real inode, so the next detection has to read the file.
  // Directories, symlinks and unknown paths are left alone, and no directories are made up for a
  // path that is not there.
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [](archive& e, const Path::local&) {
                        if (auto* f = std::get_if<ArchiveFile>(&e))
                          f->stamp = Fileinfo::InodeStamp{kImpossibleInode};
                      });
}

size updateSize(const Path::t& path, const Common::updateItem& ui) {
  // Measured in the client's own archive, so no host has to be asked.
  const archive& root = storedArchive(Globals::localRoot().fspath);
  return updateSizeRec(*getPathInArchive(root, path).second, ui);
}

void iterFiles(
    const Fspath::t& fspath, const Path::local& path, const archive& entry,
    const std::function<void(const Fspath::t&, const Path::local&, const Os::fullfingerprint&)>& f) {
  // Goes through the archive and not the disk, in map order and with the stored names. Symlinks
  // and missing entries are passed over.
  if (const auto* af = std::get_if<ArchiveFile>(&entry)) {
    f(fspath, path, af->fingerprint);
  } else if (const auto* d = std::get_if<ArchiveDir>(&entry)) {
    for (const NameMapEntry& e : d->children) iterFiles(fspath, Path::child(path, e.name), e.value.a, f);
  }
}

// ---- Root commands ----

Lwt::thread<void> inspectFilesystem(Common::root root) {
  return (*ps().inspectFilesystem)(root, std::monostate{});
}

void initPropagate() {
  // The state must be made only once: a second one would lose the stasher that was set and
  // register the commands again.
  if (gProp) return;
  gProp = new PropagateState;  // lives as long as the process
  PropagateState& s = *gProp;
  // The commands of archive loading, commit and detection register next to
  // those functions.
  s.translatePath = Remote::registerRootCmd<Path::t, Path::local>(
      "translatePath", [](Fspath::t fspath, Path::t path) -> Lwt::thread<Path::local> {
        // The handlers are coroutines, so an exception thrown in the local function becomes a
        // failed thread without any handler of its own.
        co_return translatePathLocal(fspath, path);
      });
  s.markEqual = Remote::registerRootCmd<replicaEqualTree, void>(
      "markEqual", [](Fspath::t fspath, replicaEqualTree t) -> Lwt::thread<void> {
        markEqualLocal(fspath, t);
        co_return;
      });
  s.replaceArchive = Remote::registerRootCmd<std::pair<Path::t, archive>, void>(
      "replaceArchive",
      [](Fspath::t fspath, std::pair<Path::t, archive> a) -> Lwt::thread<void> {
        // The entry is moved on because an archive can be a large tree, and nothing here needs it
        // afterwards.
        replaceArchiveLocal(fspath, a.first, std::move(a.second));
        co_return;
      });
  // Answers at once and does not look at the root it is given.
  s.inspectFilesystem = Remote::registerRootCmd<std::monostate, void>(
      "inspectFilesystem", [](Fspath::t, std::monostate) -> Lwt::thread<void> { co_return; });
}

}  // namespace Update
