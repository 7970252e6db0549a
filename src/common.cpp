/*
 * Answers questions about roots and reconciliation items: how roots print and sort, what action an
 * item calls for, how many bytes it moves, which propagation pass it belongs to, and what a diff
 * of two file versions needs. The item functions unpack the Different alternative first and give a
 * fixed answer for a Problem. Direction then decides which side is the source, and actionOf turns
 * the two statuses into an action that riLength and propagationPass build on. Nothing here keeps
 * state, and the items are only read.
 */
#include "common.h"

#include <algorithm>

#include "pbase/util.h"

namespace Common {

std::string root2hostname(const root& r) {
  if (auto* h = std::get_if<RemoteHost>(&r.host)) return h->name;
  return "local";
}

std::string root2string(const root& r) {
  // The separator is added whatever the path starts with: host "h" and a path printed as "/data"
  // give "//h//data".
  if (auto* h = std::get_if<RemoteHost>(&r.host))
    return "//" + h->name + "/" + Fspath::toString(r.fspath);
  return Fspath::toString(r.fspath);
}

namespace {
// string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

int compareRoots(const root& a, const root& b) {
  const auto* ha = std::get_if<RemoteHost>(&a.host);
  const auto* hb = std::get_if<RemoteHost>(&b.host);
  if (!ha && hb) return -1;
  if (ha && !hb) return 1;
  if (ha && hb) {
    if (int c = sign(ha->name.compare(hb->name))) return c;
  }
  // Reached for two local roots or two roots on the same host; only then does the path decide.
  return sign(Fspath::compare(a.fspath, b.fspath));
}

std::vector<root> sortRoots(std::vector<root> roots) {
  // Roots that compare equal keep their input order.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const root& a, const root& b) { return compareRoots(a, b) < 0; });
  return roots;
}

namespace {
bool onlyProps(status s) {
  return s == status::PropsChanged || s == status::Unchanged;
}
}  // namespace

// SetProps needs both sides free of content changes. With a PropsChanged source and a Modified
// destination the result is Copy, since the destination's contents have to be replaced too.
action actionOf(const replicaContent& source, const replicaContent& destination) {
  if (source.status == status::Deleted) return action::Delete;
  if (onlyProps(source.status) && onlyProps(destination.status)) return action::SetProps;
  return action::Copy;
}

Putil::Filesize::t riLength(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  if (!d) return Putil::Filesize::zero;
  const difference& diff = d->diff;
  if (onlyProps(diff.rc1.status) && onlyProps(diff.rc2.status)) return Putil::Filesize::zero;
  auto len = [](const replicaContent& src, const replicaContent& dst) -> Putil::Filesize::t {
    if (actionOf(src, dst) == action::SetProps) return Putil::Filesize::zero;
    // The second half of size is the byte count; the first is the number of items.
    return src.size.second.value;
  };
  switch (diff.direction) {
    case direction::Replica1ToReplica2:
      return len(diff.rc1, diff.rc2);
    case direction::Replica2ToReplica1:
      return len(diff.rc2, diff.rc1);
    case direction::Conflict:
    case direction::Merge:
      break;
  }
  return Putil::Filesize::zero;
}

namespace {

const Updates* updates(const updateItem& ui) {
  return std::get_if<Updates>(&ui.v);
}

// Updates of File with new contents.
const ContentsUpdated* changed(const updateItem& ui, const Updates** u, const File** f) {
  *u = updates(ui);
  // On a null result *f may not have been written, so callers may use *u and *f only when the
  // result is non-null. Both point into ui.
  if (!*u) return nullptr;
  *f = std::get_if<File>(&(*u)->content);
  if (!*f) return nullptr;
  return std::get_if<ContentsUpdated>(&(*f)->contents);
}

// NoUpdates, or Updates of File with the same contents.
bool unchangedContents(const updateItem& ui) {
  if (std::holds_alternative<NoUpdates>(ui.v)) return true;
  const Updates* u = updates(ui);
  if (!u) return false;
  const File* f = std::get_if<File>(&u->content);
  return f && std::holds_alternative<ContentsSame>(f->contents);
}

// Null when the path is New or previously held something other than a file.
const Previous* previousFile(const Updates& u) {
  const Previous* p = std::get_if<Previous>(&u.prev);
  return p && p->typ == Fileinfo::typ::FILE ? p : nullptr;
}

}  // namespace

fileInfosResult fileInfos(const updateItem& ui1, const updateItem& ui2) {
  const Updates *u1 = nullptr, *u2 = nullptr;
  const File *f1 = nullptr, *f2 = nullptr;
  const ContentsUpdated* c1 = changed(ui1, &u1, &f1);
  const ContentsUpdated* c2 = changed(ui2, &u2, &f2);
  // An unchanged side may be NoUpdates, which carries no properties or fingerprint, so its half of
  // the result comes from the previous state recorded by the changed side.
  if (c1 && previousFile(*u1) && unchangedContents(ui2)) {
    const Previous& p = *previousFile(*u1);
    return {f1->props, c1->fingerprint, c1->ressStamp, p.props, p.fingerprint, p.ressStamp};
  }
  if (unchangedContents(ui1) && c2 && previousFile(*u2)) {
    const Previous& p = *previousFile(*u2);
    return {p.props, p.fingerprint, p.ressStamp, f2->props, c2->fingerprint, c2->ressStamp};
  }
  // Both sides have new contents, so each describes itself and no previous state is needed.
  if (c1 && c2)
    return {f1->props, c1->fingerprint, c1->ressStamp, f2->props, c2->fingerprint, c2->ressStamp};
  throw Util::Transient("Can't diff");
}

bool problematic(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  return !d || d->diff.direction == direction::Conflict;
}

bool partiallyProblematic(const reconItem& ri) {
  if (problematic(ri)) return true;
  // This get cannot throw: problematic() has already returned true for a Problem.
  const difference& d = std::get<Different>(ri.replicas).diff;
  return !d.errors1.empty() || !d.errors2.empty();
}

bool isDeletion(const reconItem& ri) {
  const auto* d = std::get_if<Different>(&ri.replicas);
  if (!d) return false;
  switch (d->diff.direction) {
    case direction::Replica1ToReplica2:
      return d->diff.rc1.typ == Fileinfo::typ::ABSENT;
    case direction::Replica2ToReplica1:
      return d->diff.rc2.typ == Fileinfo::typ::ABSENT;
    default:
      return false;
  }
}

pass propagationPass(const reconItem& ri) {
  // Tested first, so a deletion never reaches the permission test below.
  if (isDeletion(ri)) return pass::Deletions;
  const auto* d = std::get_if<Different>(&ri.replicas);
  if (!d) return pass::Changes;
  const difference& diff = d->diff;
  const replicaContent* src = nullptr;
  const replicaContent* dst = nullptr;
  switch (diff.direction) {
    case direction::Replica1ToReplica2:
      src = &diff.rc1, dst = &diff.rc2;
      break;
    case direction::Replica2ToReplica1:
      src = &diff.rc2, dst = &diff.rc1;
      break;
    case direction::Conflict:
    case direction::Merge:
      return pass::Changes;
  }
  const int ownerWriteAndSearch = 0300;
  // Both owner bits must be present to stay in Changes: 0755 & 0300 is 0300 and passes, while 0555
  // & 0300 is 0100, which puts the directory in the last pass.
  if (actionOf(*src, *dst) == action::SetProps && src->typ == Fileinfo::typ::DIRECTORY &&
      (Props::perms(src->desc) & ownerWriteAndSearch) != ownerWriteAndSearch)
    return pass::ClosingDirectories;
  return pass::Changes;
}

void init() {}

}  // namespace Common
