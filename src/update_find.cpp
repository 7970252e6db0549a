// The entry of update detection: the client loads and checks both
// archives and asks each replica's host to walk its replica; a host walks
// only what its file watcher reported when the interface asks for that and
// nothing that decides the walk changed since the watcher was started.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "fpcache.h"
#include "fswatch.h"
#include "fswatchold.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "putil.h"
#include "remote.h"
#include "system/failure.h"
#include "update.h"

namespace Update {

namespace {

using findArg = std::tuple<bool, std::vector<Path::t>, subpathsArg>;

// One instance per process, made by initFind. The client side uses the find command, while
// findLocal reads and changes the watched map in whichever process runs it, so each host keeps its
// own record of started watchers.
struct FindState {
  Prefs::pref<std::vector<std::string>> mountpoint;
  // archive hash -> (directory stamp, paths) of the scan that started the
  // older watcher for that root.
  std::unordered_map<std::string, std::pair<std::int64_t, std::vector<Path::t>>> watched{7};
  // Empty until initFind registers the command, and findUpdatesThread dereferences it without a
  // check.
  std::optional<Remote::rootCmdClient<findArg, std::vector<findResult>>> find;
};
FindState* gFind = nullptr;
// The module's functions reach their state through here, so calling one before initFind stops at
// the assertion instead of following a null pointer.
FindState& fst() {
  PV_ASSERT(gFind != nullptr);
  return *gFind;
}

void debug(const std::function<void()>& f) {
  Util::debug("update", f);
}

// The path as spelled in this replica's archive, as far as the archive
// knows it: a path that is not scanned still names the same files on both
// sides.
Path::local translateThroughArchive(const archive& a, const Path::t& p) {
  Path::local out;
  const archive* cur = &a;
  for (const Name::t& n : Path::toNames(p)) {
    const NameMapEntry* e = nullptr;
    // At the first name the archive does not know, cur becomes null and stays null, so the
    // remaining names are taken as given. If findi matches docs to a stored Docs and new is
    // unknown, docs/new/a comes out as Docs/new/a.
    if (const auto* d = cur ? std::get_if<ArchiveDir>(cur) : nullptr) e = d->children.findi(n);
    out = Path::child(out, e ? e->name : n);
    cur = e ? &e->value.a : nullptr;
  }
  return out;
}

std::string pathsText(const std::vector<Path::t>& paths) {
  std::string s;
  for (const Path::t& p : paths) s += (s.empty() ? "" : " ") + Path::toString(p);
  return s;
}

// Returns a copy, so callers change the subtree on its own and put it back with setChild. No value
// means that nothing is recorded under the name.
std::optional<pathTree> childTree(const pathTree& t, const Name::t& n) {
  for (const auto& [k, sub] : t.children)
    if (Name::compare(k, n) == 0) return sub;
  return std::nullopt;
}

void setChild(pathTree& t, const Name::t& n, pathTree sub) {
  // The children stay sorted by Name::compare and hold a name once; this binary search relies on
  // that order, so insert only through here. When the name is already there, the key keeps its
  // first spelling and only the subtree is replaced.
  auto it = std::lower_bound(t.children.begin(), t.children.end(), n, [](const auto& e, const Name::t& k) {
    return Name::compare(e.first, k) < 0;
  });
  if (it != t.children.end() && Name::compare(it->first, n) == 0)
    it->second = std::move(sub);
  else
    t.children.insert(it, {n, std::move(sub)});
}

}  // namespace

const Prefs::pref<std::vector<std::string>>& mountpointPref() {
  return fst().mountpoint;
}

// ---- Path trees ----

std::optional<pathTree> addPathToTree(const Path::t& p, const std::optional<pathTree>& t) {
  auto split = Path::deconstruct(p);
  // The end of the path yields a tree that stands for the path and everything below it, and drops
  // any finer tree recorded there: adding a/b and then a leaves just a.
  if (!split) return pathTree{};
  const auto& [n, rest] = *split;
  // The whole subtree is already wanted, so a longer path adds nothing: after a, adding a/b
  // changes nothing.
  if (t && t->leaf) return t;
  pathTree node{false, {}};
  if (t) node = *t;
  // Each branch of this function returns a tree, so the dereferenced result has a value; the
  // optional return type only lets the result be passed back in as the next tree.
  setChild(node, n, *addPathToTree(rest, t ? childTree(*t, n) : std::nullopt));
  return node;
}

std::optional<pathTree> pathTreeOfList(const std::vector<Path::t>& paths) {
  // An empty list leaves this without a value, which means that there is nothing to scan. That
  // differs from a leaf, which means scan everything.
  std::optional<pathTree> t;
  for (const Path::t& p : paths) t = addPathToTree(p, t);
  return t;
}

std::optional<pathTree> removePathFromTree(const Path::t& p, const pathTree& t) {
  auto split = Path::deconstruct(p);
  if (!split) return std::nullopt;
  // A tree cannot say everything except p, so a leaf is kept whole. With the change a and the
  // paths a/b and a, both paths get a full scan and a/b is covered twice; no change is lost.
  if (t.leaf) return t;
  const auto& [n, rest] = *split;
  std::optional<pathTree> sub = childTree(t, n);
  if (!sub) return t;
  pathTree node = t;
  if (std::optional<pathTree> left = removePathFromTree(rest, *sub)) {
    setChild(node, n, std::move(*left));
    return node;
  }
  node.children.erase(std::find_if(node.children.begin(), node.children.end(),
                                   [&](const auto& e) { return Name::compare(e.first, n) == 0; }));
  // A node without children is dropped, and so are its parents in turn if this empties them.
  // Otherwise getSubTree would return a tree for a path that has no change left.
  if (node.children.empty()) return std::nullopt;
  return node;
}

std::optional<pathTree> getSubTree(const Path::t& p, const std::optional<pathTree>& t) {
  if (!t) return std::nullopt;
  auto split = Path::deconstruct(p);
  if (!split) return t;
  // The change was reported at or above p, so everything from p down must be scanned.
  if (t->leaf) return t;
  const auto& [n, rest] = *split;
  std::optional<pathTree> sub = childTree(*t, n);
  if (!sub) return std::nullopt;
  return getSubTree(rest, sub);
}

std::vector<std::pair<Path::t, std::optional<pathTree>>> filterPaths(
    const std::vector<Path::t>& paths, const std::vector<Path::t>& changes) {
  // Indices are sorted instead of the paths, so that the result can come out in the caller's
  // order. With paths a and a/b and changes a/b/x and a/c, a/b is served first and takes x, which
  // is then removed, and a is left with c.
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0);
  // Deeper and later paths first, so that a change goes only to the
  // longest path above it.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Equal paths go by descending index, so of two identical paths the later one takes the
    // changes and the earlier one gets none, unless a leaf covers both.
    int c = Path::compare(paths[a], paths[b]);
    return c > 0 || (c == 0 && a > b);
  });
  std::optional<pathTree> t = pathTreeOfList(changes);
  std::vector<std::optional<pathTree>> trees(paths.size());
  for (std::size_t i : order) {
    trees[i] = getSubTree(paths[i], t);
    if (t) t = removePathFromTree(paths[i], *t);
  }
  std::vector<std::pair<Path::t, std::optional<pathTree>>> out;
  // Position i of the result belongs to paths[i]; findUpdatesThread later pairs the answers of the
  // two hosts by position alone.
  for (std::size_t i = 0; i < paths.size(); ++i) out.emplace_back(paths[i], std::move(trees[i]));
  return out;
}

// ---- On the replica's host ----

std::int64_t checkNoUpdatePredicateChange(const std::string& globalName) {
  // Everything here decides which files a walk sees. A directory marked unchanged under other
  // patterns could hide files that now count, so a change in any pattern must lead to a new stamp.
  updatePredicates current = {
      {"immutable", Pred::extern_(immutablePred())},
      {"immutablenot", Pred::extern_(immutablenotPred())},
      {"ignore", Pred::extern_(Globals::ignore())},
      {"ignorenot", Pred::extern_(Globals::ignorenot())},
      {"follow", Pred::extern_(Path::follow())},
  };
  bool rsrc = Prefs::read(Osx::rsrcAux());
  Proplist::t props = Proplist::empty();
  try {
    props = getArchiveProps(globalName);
  } catch (const Failure::NotFound&) {
  }
  // A key missing from the properties becomes an empty optional, so an archive that never recorded
  // these values takes the same way as one whose values changed.
  auto lookup = [&](const auto& key) -> std::optional<std::decay_t<decltype(Proplist::find(key, props))>> {
    try {
      return Proplist::find(key, props);
    } catch (const Failure::NotFound&) {
      return std::nullopt;
    }
  };
  updatePredicates recorded = lookup(updatePredicatesKey()).value_or(updatePredicates{});
  std::optional<bool> recordedRsrc = lookup(rsrcPrefKey());
  std::optional<Marshal::Int64> stamp = lookup(unchangedDirStampKey());
  // The old stamp survives only if the patterns, the resource fork setting and the stamp itself
  // are all recorded and the first two match. Anything missing counts as a change.
  if (recorded == current && recordedRsrc && *recordedRsrc == rsrc && stamp) return stamp->value;
  std::int64_t fresh = Props::freshDirStamp();
  // Made within the millisecond of the old one, it would keep the marks
  // it must void.
  if (stamp && fresh == stamp->value) ++fresh;
  props = Proplist::add(rsrcPrefKey(), rsrc, props);
  props = Proplist::add(updatePredicatesKey(), current, props);
  props = Proplist::add(unchangedDirStampKey(), Marshal::Int64(fresh), props);
  // Stored together with the settings it belongs to, so that the next call with the same settings
  // finds a match and returns this same stamp.
  setArchivePropsLocal(globalName, std::move(props));
  return fresh;
}

void abortIfAnyMountpointsAreMissing(const Fspath::t& root) {
  for (const std::string& text : Prefs::read(fst().mountpoint)) {
    Path::t p = Path::fromString(text);
    // The path is taken as written in the preference, without translation through the archive. The
    // first missing one ends the run with a fatal error.
    if (Fileinfo::get(false, root, Path::forceLocal(p)).kind == Fileinfo::typ::ABSENT)
      throw Util::Fatal(Pprintf::sprintf(
          "Path %s / %s is designated as a mountpoint, but points to nothing on host %s\n",
          Fspath::toString(root), Path::toString(p), Os::myCanonicalHostName()));
  }
}

std::vector<findResult> findLocal(bool wantWatch, const Fspath::t& root,
                                  const std::vector<Path::t>& paths, const subpathsArg& subpaths) {
  debug([&] { Util::msg("findLocal %s (%s)\n", Fspath::toDebugString(root), pathsText(paths)); });
  std::string hash = archiveHash(root);
  Os::includeInTempNames(hash);
  std::string g = thisRootsGlobalName(root);
  // Without a stored archive the walk starts from nothing, so what it finds has no earlier state
  // to be compared with.
  archive a = NoArchive{};
  try {
    a = getArchive(g);
  } catch (const Failure::NotFound&) {
  }
  // Must come before the walk and before the watcher test below: both use the stamp, and a new one
  // voids the directory marks as well as the watcher's record.
  std::int64_t dirStamp = checkNoUpdatePredicateChange(g);
  scanInfo settings;
  settings.fastCheck = useFastChecking();
  // Skipping whole directories needs the fast check and a Unix host; elsewhere every directory on
  // the way is looked into.
  settings.dirFastCheck = settings.fastCheck && Util::osType() == Util::OsType::Unix;
  settings.dirStamp = dirStamp;
  settings.archHash = hash;
  settings.showStatus = !Trace::runningAsServer();
  // Opened here and closed by Fpcache::finish on both ways out of the walk, the failing one
  // included.
  Fpcache::init(settings.fastCheck, Prefs::read(ignorearchivesPref()),
                Os::fileInParivoDir(Update::archiveName(root, archiveKind::FingerprintCache).first));
  std::vector<std::pair<Path::t, std::optional<pathTree>>> scan;
  auto w = fst().watched.find(hash);
  // The watcher's reports only add up to a full answer if the scan that started it covered the
  // same paths, in the same order, under the same stamp. Asking for b, a after a, b therefore
  // leads to a full scan.
  bool unchanged = w != fst().watched.end() && w->second.first == dirStamp &&
                   std::equal(w->second.second.begin(), w->second.second.end(), paths.begin(),
                              paths.end(), [](const Path::t& x, const Path::t& y) {
                                return Path::compare(x, y) == 0;
                              });
  if (subpaths && unchanged) {
    // The paths the caller asks for are scanned even if the watcher reported nothing there; the
    // watcher's own reports are added unless they are ignored.
    std::vector<Path::t> wanted = subpaths->first;
    for (const Path::t& p : Fswatchold::getChanges(hash))
      if (!isIgnored(p)) wanted.push_back(p);
    scan = filterPaths(paths, wanted);
  } else {
    // The watcher starts before the walk, so that a change made while the walk runs is still
    // reported next time. If it is not wanted or does not start, the old record is erased, which
    // forces the next call into a full scan too.
    if (wantWatch && Fswatchold::start(hash, root))
      fst().watched[hash] = {dirStamp, paths};
    else
      fst().watched.erase(hash);
    for (const Path::t& p : paths) scan.emplace_back(p, pathTree{});
  }
  std::vector<findResult> out(scan.size());
  try {
    // Runs from the last path to the first but stores at k, so the results keep the order of the
    // paths.
    for (std::size_t k = scan.size(); k-- > 0;) {
      const auto& [p, tree] = scan[k];
      if (tree && !isIgnored(p)) {
        walkResult r = buildUpdate(a, root, p, Path::local{}, p, *tree, settings);
        // The walk hands back a new archive only when it has one; the following paths must then be
        // walked against it, or its changes would be lost.
        if (r.root) a = std::move(*r.root);
        out[k] = findResult{std::move(r.translated), std::move(r.item), std::move(r.parentProps)};
      } else {
        out[k] = findResult{translateThroughArchive(a, p), Common::updateItem{Common::NoUpdates{}},
                            std::nullopt};
      }
    }
  } catch (...) {
    // The archive was changed only in the local variable, so after a failure the stored one is
    // still as it was before the call.
    Fpcache::finish();
    throw;
  }
  Fpcache::finish();
  setArchiveLocal(g, std::move(a));
  // Runs after the archive has been set, so a missing mountpoint stops the run before any results
  // are returned but does not take back what the walk recorded.
  abortIfAnyMountpointsAreMissing(root);
  return out;
}

// ---- On the client ----

Lwt::thread<std::vector<std::pair<findResult, findResult>>> findUpdatesThread(
    bool wantWatch, std::vector<Path::t> paths, subpathsArg subpaths) {
  auto l = loadArchives(true);
  loadResult loaded = co_await l;
  // The quick load found that the two archives do not agree. Recovery and the full load run under
  // the archive locks.
  if (!loaded.identical) {
    co_await lockArchives();
    std::exception_ptr failed;
    try {
      co_await doArchiveCrashRecovery();
      auto full = loadArchives(false);
      co_await full;
    } catch (...) {
      // A coroutine may not await inside a handler, so the exception is kept and thrown again only
      // after the locks have been released.
      failed = std::current_exception();
    }
    try {
      co_await unlockArchives();
    } catch (...) {
      // A failure to unlock counts only if nothing failed before it; otherwise the first error,
      // which is nearer to the cause, is the one reported.
      if (!failed) failed = std::current_exception();
    }
    if (failed) std::rethrow_exception(failed);
  }
  co_await checkArchiveCaseSensitivity();
  if (Prefs::read(dumpArchivesPref())) co_await dumpArchives();
  Trace::timer timer = Trace::startTimer("Collecting changes");
  auto cmd = *fst().find;
  // Both hosts get the same argument, so their answers have the same length and order and can be
  // paired by index below.
  findArg arg{wantWatch, paths, subpaths};
  auto t = Globals::allRootsMapWithWaitingAction<std::vector<findResult>>(
      [cmd, arg](Common::root r) {
        debug([&] { Util::msg("findOnRoot %s\n", Common::root2string(r)); });
        return cmd(r, arg);
      },
      [](Common::root r) {
        if (std::holds_alternative<Common::RemoteHost>(r.host)) {
          Putil::showUpdateStatus("");
          Trace::statusDetail("Waiting for changes from server");
        }
      });
  std::vector<std::vector<findResult>> per = co_await t;
  Trace::showTimer(timer);
  std::vector<std::pair<findResult, findResult>> out;
  // With any number of answers other than two there is nothing to pair, and the result is empty.
  if (per.size() == 2) {
    if (per[0].size() != per[1].size())
      throw Util::Fatal("Internal error: the hosts answered for different numbers of paths");
    for (std::size_t i = 0; i < per[0].size(); ++i)
      out.emplace_back(std::move(per[0][i]), std::move(per[1][i]));
  }
  Trace::status("");
  co_return out;
}

std::vector<std::pair<findResult, findResult>> findUpdatesOnPaths(
    bool wantWatch, const std::vector<Path::t>& paths, const subpathsArg& subpaths) {
  // Runs the thread to its end, so the caller waits for both hosts, and a failure on either comes
  // out here as an exception.
  return Lwt_unix::run(findUpdatesThread(wantWatch, paths, subpaths));
}

std::vector<std::pair<findResult, findResult>> findUpdates(bool wantWatch,
                                                          const subpathsArg& subpaths) {
  return findUpdatesOnPaths(wantWatch, Prefs::read(Globals::paths()), subpaths);
}

void initFind() {
  // A second call must not replace the state: the watcher records would be lost and the command
  // registered twice.
  if (gFind) return;
  gFind = new FindState;  // lives as long as the process
  FindState& s = *gFind;
  s.mountpoint = Prefs::createStringList(
      {.name = "mountpoint",
       .doc = "!abort if this path does not exist",
       .fulldoc = "Including the preference \\texttt{-mountpoint PATH} causes Parivo to "
                  "double-check, at the end of update detection, that \\texttt{PATH} exists "
                  "and abort if it does not.  This is useful when Parivo is used to synchronize "
                  "removable media.  This preference can be given more than once."});
  s.find = Remote::registerRootCmd<findArg, std::vector<findResult>>(
      "find", [](Fspath::t root, findArg a) -> Lwt::thread<std::vector<findResult>> {
        // This is a plain function, not a coroutine, so an exception from findLocal has to be
        // turned into a failed thread by hand.
        try {
          return Lwt::return_(
              findLocal(std::get<0>(a), root, std::get<1>(a), std::get<2>(a)));
        } catch (...) {
          return Lwt::fail<std::vector<findResult>>(std::current_exception());
        }
      });
}

}  // namespace Update
