// Update trees and reconciliation items built by hand, the services
// reconciliation reaches the archives and the roots through, recorded, and
// a readable line for an item.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "fingerprint.h"
#include "model_support.h"
#include "path.h"
#include "props.h"
#include "recon.h"
#include "system/failure.h"

namespace ReconSupport {

using Common::updateItem;

// Starts from the dummy properties and overwrites permissions, time and length, so equal arguments
// build equal values. The time goes in as NotSynced, and the mask beside the permission bits is
// -1, every bit set.
inline Props::t props(int bits, double time = 0.0, std::int64_t length = 0) {
  Props::t p = Props::dummy();
  p.perm = Props::perm{bits, -1};
  p.time = Props::NotSynced{time};
  p.length = length;
  return p;
}

// The digest is c sixteen times over, so equal characters give equal fingerprints and different
// ones differ. was() records '0' as the archive's contents, so contents meant to look new need
// another character.
inline Os::fullfingerprint fp(char c) {
  return {Fingerprint::ofDigest(std::string(16, c)), Fingerprint::dummy()};
}

// What the archive held.
inline Common::prevState fresh() {
  return Common::New{};
}
// Directories and links get the fingerprint of '0' as well; between previous states only the kind
// and the properties vary.
inline Common::prevState was(Fileinfo::typ t, Props::t p = props(0644)) {
  return Common::Previous{t, p, fp('0'), Osx::NoRess{}};
}
inline Common::prevState wasFile(Props::t p = props(0644)) {
  return was(Fileinfo::typ::FILE, p);
}
inline Common::prevState wasDir(Props::t p = props(0755)) {
  return was(Fileinfo::typ::DIRECTORY, p);
}
inline Common::prevState wasLink() {
  return was(Fileinfo::typ::SYMLINK, Props::dummy());
}

inline updateItem none() {
  return {Common::NoUpdates{}};
}
inline updateItem err(const std::string& m) {
  return {Common::Error{m}};
}
// The kind of what was deleted comes from prev alone: a deleted directory has to be written
// absent(wasDir()).
inline updateItem absent(Common::prevState prev = wasFile()) {
  return {Common::Updates{Common::Absent{}, std::move(prev)}};
}
// New contents with fingerprint c; c = 0 for the same contents.
inline updateItem file(char c, Props::t p = props(0644), Common::prevState prev = wasFile()) {
  // The test below is for the null character, not the digit '0'. file(0, props(0600)) keeps
  // ContentsSame and differs from the archive's default 0644 in permissions only, while file('a')
  // carries fp('a').
  Common::contentsChange ch = Common::ContentsSame{};
  if (c != 0) ch = Common::ContentsUpdated{fp(c), Fileinfo::InodeStamp{1}, Osx::NoRess{}};
  return {Common::Updates{Common::File{std::move(p), ch}, std::move(prev)}};
}
inline updateItem newFile(char c, Props::t p = props(0644)) {
  return file(c, std::move(p), fresh());
}
inline updateItem link(const std::string& target, Common::prevState prev = wasLink()) {
  return {Common::Updates{Common::Symlink{target}, std::move(prev)}};
}

using children = std::vector<std::pair<std::string, updateItem>>;
// Lets a test name only the fields that matter to it, as in dir({.kids = ..., .prev = fresh()}).
// Designated initializers must follow the declaration order, so reordering these fields breaks the
// callers.
struct dirSpec {
  children kids{};
  Props::t p = props(0755);
  Common::permChange perm = Common::permChange::PropsSame;
  Common::prevState prev = wasDir();
  bool emptied = false;
};
inline updateItem dir(dirSpec d) {
  Common::Dir v;
  v.props = d.p;
  v.perm = d.perm;
  v.emptied = d.emptied;
  // Children are appended in the order given and nothing here sorts them, so a test lists them in
  // name order itself. d was taken by value, so its subtrees can be moved out.
  for (auto& [n, ui] : d.kids) v.children.emplace_back(Name::fromString(n), std::move(ui));
  return {Common::Updates{std::move(v), std::move(d.prev)}};
}

inline Path::t path(const std::string& s) {
  return Path::fromString(s);
}

inline Recon::updatePair pair(const std::string& p1, updateItem ui1, updateItem ui2,
                              const std::string& p2 = "") {
  // An empty p2 means the same path on both replicas, so a pair whose second path alone is the
  // whole replica cannot be written this way. Both lists of parent properties are left empty; a
  // test that needs them builds the updatePair by hand.
  return {{path(p1), std::move(ui1), {}}, {path(p2.empty() ? p1 : p2), std::move(ui2), {}}};
}

inline std::string typName(Fileinfo::typ t) {
  return Fileinfo::type2string(t);
}
inline std::string statusName(Common::status s) {
  switch (s) {
    case Common::status::Deleted:
      return "Deleted";
    case Common::status::Modified:
      return "Modified";
    case Common::status::PropsChanged:
      return "PropsChanged";
    case Common::status::Created:
      return "Created";
    // Leaves the switch for the shared return, which also gives the function a value on every path
    // out of it.
    case Common::status::Unchanged:
      break;
  }
  return "Unchanged";
}
inline std::string directionName(Common::direction d) {
  switch (d) {
    case Common::direction::Conflict:
      return "<-?->";
    case Common::direction::Merge:
      return "<-M->";
    case Common::direction::Replica1ToReplica2:
      return "---->";
    case Common::direction::Replica2ToReplica1:
      break;
  }
  return "<----";
}

// The leading space belongs to the result, so describe() can append it directly after the kind:
// {"e1","e2"} gives " [e1,e2]" and no errors give nothing.
inline std::string errorsText(const std::vector<std::string>& e) {
  if (e.empty()) return "";
  std::string s = " [";
  for (std::size_t i = 0; i < e.size(); ++i) s += (i ? "," : "") + e[i];
  return s + "]";
}

// "path: <status> <kind><errors> <dir> <status> <kind><errors>", or
// "path: problem <message>"; path2 follows path1 after '|' when they differ.
inline std::string describe(const Common::reconItem& ri) {
  std::string s = Path::toString(ri.path1);
  if (ri.path2.str() != ri.path1.str()) s += "|" + Path::toString(ri.path2);
  if (const auto* p = std::get_if<Common::Problem>(&ri.replicas))
    return s + ": problem " + p->message;
  const Common::difference& d = std::get<Common::Different>(ri.replicas).diff;
  s += ": " + statusName(d.rc1.status) + " " + typName(d.rc1.typ) + errorsText(d.errors1) + " " +
       directionName(d.direction) + " " + statusName(d.rc2.status) + " " + typName(d.rc2.typ) +
       errorsText(d.errors2);
  // The suffix appears only when something moved the direction away from the first proposal, as a
  // preference does: "----> ... (proposed <-?->)".
  if (d.defaultDirection != d.direction)
    s += " (proposed " + directionName(d.defaultDirection) + ")";
  return s;
}

inline std::vector<std::string> describeAll(const std::vector<Common::reconItem>& items) {
  std::vector<std::string> r;
  for (const auto& ri : items) r.push_back(describe(ri));
  return r;
}

// The equal paths of a marked tree, "path1" or "path1|path2".
inline std::vector<std::string> equalPaths(const Recon::equalTree& t) {
  using P = std::pair<std::string, std::string>;
  // An empty prefix gets no slash, so a child of the whole replica reads "x" and not "/x".
  auto join = [](const std::string& a, std::string_view b) {
    return a.empty() ? std::string(b) : a + "/" + std::string(b);
  };
  std::vector<std::string> r;
  // The accumulator is the pair of paths down to the current node, one per replica, because the
  // two spellings may differ. Each key extends both, and each marked node then adds one line to r
  // in the order of the walk.
  Tree::iteri(
      t, P{},
      [&](const P& p, const Recon::equalKey& k) {
        return P{join(p.first, k.first.str()), join(p.second, k.second.str())};
      },
      [&](const P& p, const Recon::equalContents&) {
        r.push_back(p.first == p.second ? p.first : p.first + "|" + p.second);
      });
  return r;
}

// Services recorded, for the length of a scope; the preferences are back
// to their defaults at both ends.
class ServicesScope {
 public:
  // The preferences are set first, in the initializer list, and the services go in last, once
  // roots_ is filled. The lambdas hold this and read the public fields when called, so a test may
  // still set mergePaths, brokenSizes or failMark after construction.
  explicit ServicesScope(std::vector<std::string> roots = {"/r1", "/r2"},
                         const std::vector<std::string>& prefLines = {})
      : prefs_(withTerse(prefLines)) {
    Recon::Services s;
    s.rawRoots = [this] { return roots_; };
    // An exact match on the path's text; no pattern is involved.
    s.shouldMerge = [this](const Path::t& p) { return mergePaths.count(p.str()) > 0; };
    s.updateSize = [this](const Path::t& p, const Common::updateItem& ui) {
      if (brokenSizes.count(p.str())) Failure::assertionFailed(__FILE__, __LINE__, "broken size");
      // Sizes are simple enough to predict: a file counts 1 with its length, a directory or link 1
      // with length 0, and a deletion, an error or no update 0 and 0. A directory's children are
      // not added up.
      const auto* u = std::get_if<Common::Updates>(&ui.v);
      if (u == nullptr) return std::pair<int, std::int64_t>{0, 0};
      if (const auto* f = std::get_if<Common::File>(&u->content))
        return std::pair<int, std::int64_t>{1, Props::length(f->props)};
      if (std::holds_alternative<Common::Absent>(u->content))
        return std::pair<int, std::int64_t>{0, 0};
      return std::pair<int, std::int64_t>{1, 0};
    };
    s.markEqual = [this](const Recon::equalTree& t) {
      // Thrown before anything is recorded, so a failed mark leaves events and marked as they
      // were.
      if (failMark) throw Util::Fatal("archive unreachable");
      EXPECT_EQ(commits, 0) << "marked after the commit";
      events.push_back("mark " + std::to_string(Tree::size(t)));
      for (auto& p : equalPaths(t)) marked.push_back(p);
    };
    s.commitUpdates = [this] {
      ++commits;
      events.push_back("commit");
    };
    roots_ = std::move(roots);
    saved_ = Recon::setServices(std::move(s));
  }
  // The former services return before the members die, so no installed lambda is left pointing at
  // a dead scope. Scopes in one function nest: the later one saves the earlier one's services and
  // hands them back first.
  ~ServicesScope() { Recon::setServices(std::move(saved_)); }
  // A copy would restore the saved services a second time, and the installed lambdas would still
  // point at the original.
  ServicesScope(const ServicesScope&) = delete;
  ServicesScope& operator=(const ServicesScope&) = delete;

  std::set<std::string> mergePaths;
  std::set<std::string> brokenSizes;  // paths whose size fails an internal check
  bool failMark = false;
  std::vector<std::string> events;  // "mark <n>", "commit"
  std::vector<std::string> marked;  // every path marked, in order
  int commits = 0;

 private:
  // The status line stays off the test's output.
  static std::vector<std::string> withTerse(std::vector<std::string> lines) {
    lines.insert(lines.begin(), "terse = true");
    return lines;
  }
  ModelSupport::PrefsScope prefs_;
  std::vector<std::string> roots_;
  Recon::Services saved_;
};

}  // namespace ReconSupport
