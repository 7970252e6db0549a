/*
 * Holds the process-wide preferences for roots, paths and ignore or merge patterns, and the list
 * of installed roots. init creates the preferences and must come first. installRoots takes the
 * root texts, checks them and stores the canonized roots in installed, which the root queries and
 * the iterators read. expandWildcardPaths therefore needs the roots installed before it can list a
 * directory, and propagatePrefs needs them to know which hosts get a copy of the preferences.
 */
#include "globals.h"

#include <algorithm>

#include "clroot.h"
#include "fspath.h"
#include "os.h"
#include "pbase/util.h"

namespace Globals {
namespace {

struct State {
  Prefs::pref<std::vector<std::string>> root;
  Prefs::pref<std::vector<Path::t>> paths;
  Prefs::pref<bool> batch, confirmbigdel, someHostIsRunningWindows, allHostsAreRunningWindows, fat;
  // Empty until init creates them. The accessors dereference them directly, so they may be called
  // only after init.
  std::optional<Pred::t> ignore, ignorenot, merge;
  std::vector<Common::root> installed;  // in the user's order
  std::optional<Remote::hostCmdClient<std::vector<Prefs::dumpEntry>, void>> installPrefs;
};

State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

bool isRemote(const Common::root& r) {
  return std::holds_alternative<Common::RemoteHost>(r.host);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

// The arguments are taken by value so that they live in the coroutine across its suspensions.
Lwt::thread<void> installBoth(std::vector<std::string> texts, std::vector<Clroot::clroot> parsed,
                              std::optional<Remote::passwordCallback> cb) {
  // The second root's connection is started first.
  std::vector<Lwt::thread<Common::root>> ts(texts.size());
  // The decrement sits in the condition because the index is unsigned: with two texts i takes the
  // values 1 and 0, and the loop ends without a comparison below zero.
  for (std::size_t i = texts.size(); i-- > 0;)
    ts[i] = Remote::canonizeRoot(texts[i], parsed[i], cb);
  std::vector<Common::root> rs;
  // Awaited by index, not by completion, so the list keeps the user's order although the
  // connections were started in reverse.
  for (auto& t : ts) rs.push_back(co_await t);
  // Reached only when every root has been canonized; a failure above leaves the previously
  // installed list in place.
  st().installed = std::move(rs);
}

}  // namespace

const Prefs::pref<std::vector<std::string>>& root() {
  return st().root;
}
const Prefs::pref<std::vector<Path::t>>& paths() {
  return st().paths;
}
const Prefs::pref<bool>& batch() {
  return st().batch;
}
const Prefs::pref<bool>& confirmbigdel() {
  return st().confirmbigdel;
}
const Pred::t& ignore() {
  return *st().ignore;
}
const Pred::t& ignorenot() {
  return *st().ignorenot;
}
const Pred::t& merge() {
  return *st().merge;
}
const Prefs::pref<bool>& someHostIsRunningWindows() {
  return st().someHostIsRunningWindows;
}
const Prefs::pref<bool>& allHostsAreRunningWindows() {
  return st().allHostsAreRunningWindows;
}
const Prefs::pref<bool>& fat() {
  return st().fat;
}

void setRawRoots(const std::vector<std::string>& texts) {
  // Stored latest-first, as every list preference.
  std::vector<std::string> v(texts.rbegin(), texts.rend());
  Prefs::set(st().root, v);
}

// Undoes the latest-first storage: a stored list of "b", "a" comes back as "a", "b", the order in
// which the user gave them.
std::vector<std::string> rawRoots() {
  const auto& v = Prefs::read(st().root);
  return std::vector<std::string>(v.rbegin(), v.rend());
}

// The caller must know that exactly two roots are set; installRoots, by contrast, reports a wrong
// number as an error for the user.
std::pair<std::string, std::string> rawRootPair() {
  std::vector<std::string> r = rawRoots();
  PV_ASSERT(r.size() == 2);
  return {r[0], r[1]};
}

// A wrong number of roots or a second remote root is returned as a failed thread, which the caller
// sees when waiting for it. On success the result finishes once both roots are in installed.
Lwt::thread<void> installRoots(std::optional<Remote::passwordCallback> cb) {
  std::vector<std::string> texts = rawRoots();
  if (texts.size() != 2)
    return Lwt::failWith<void>(Util::Fatal(
        Pprintf::sprintf("Wrong number of roots: 2 expected, but %d provided (%s)\n(Maybe you "
                         "specified roots both on the command line and in the profile?)",
                         static_cast<long>(texts.size()), joined(texts))));
  // Every root is parsed, and the pair checked, before anything connects.
  std::vector<Clroot::clroot> parsed;
  for (const std::string& t : texts) parsed.push_back(Clroot::parseRoot(t));
  // Anything other than ConnectLocal counts as remote. One local and one remote root give 1 and
  // pass; two remote ones give 2 and are refused.
  long remote = std::count_if(parsed.begin(), parsed.end(), [](const Clroot::clroot& r) {
    return !std::holds_alternative<Clroot::ConnectLocal>(r);
  });
  if (remote > 1)
    return Lwt::failWith<void>(Util::Fatal("cannot synchronize more than one remote root"));
  return installBoth(std::move(texts), std::move(parsed), std::move(cb));
}

// The pair is in the user's order, which may differ from that of rootsInCanonicalOrder; code that
// pairs results with roots must not mix the two.
std::pair<Common::root, Common::root> roots() {
  const auto& r = st().installed;
  PV_ASSERT(r.size() == 2);
  return {r[0], r[1]};
}

std::vector<Common::root> rootsList() {
  return st().installed;
}

std::vector<Common::root> rootsInCanonicalOrder() {
  return Common::sortRoots(st().installed);
}

Common::root localRoot() {
  std::vector<Common::root> rs = rootsInCanonicalOrder();
  PV_ASSERT(!rs.empty());
  return rs.front();
}

// Replaces the list directly, without the parsing and checks of installRoots; the given order then
// counts as the user's order.
void setInstalledRoots(std::vector<Common::root> rs) {
  st().installed = std::move(rs);
}

namespace detail {

// Fewer than two roots, or two that compare equal, count as being in order.
bool userOrderIsCanonical() {
  const auto& r = st().installed;
  return r.size() < 2 || Common::compareRoots(r[0], r[1]) <= 0;
}

bool someRootIsRemote() {
  const auto& r = st().installed;
  return std::any_of(r.begin(), r.end(), isRemote);
}

// When another root is remote, a local root first yields through five zero-length sleeps. That
// gives the scheduler turns in which the remote root's work can get going before local work takes
// up the process. Remote roots, and local ones with no remote partner, go on at once.
Lwt::thread<void> delayFor(Common::root r) {
  if (isRemote(r) || !someRootIsRemote()) co_return;
  for (int i = 0; i < 5; i++) co_await Lwt_unix::sleep(0);
}

}  // namespace detail

// The function is started for the roots in canonical order, subject to delayFor, and the roots
// then proceed side by side. The inner lambda copies f and r because it may run after its loop
// step has ended.
Lwt::thread<void> allRootsIter(std::function<Lwt::thread<void>(Common::root)> f) {
  std::vector<Lwt::thread<void>> ts;
  for (const Common::root& r : rootsInCanonicalOrder())
    ts.push_back(Lwt::bind(detail::delayFor(r), [f, r]() { return f(r); }));
  // Waiting begins only after every thread exists; waiting inside the first loop would handle the
  // roots one after another. A failure is rethrown here, and the threads behind it in the list are
  // then not waited for.
  for (auto& t : ts) co_await t;
}

// Unlike allRootsIter, this goes strictly one host at a time and in the user's order, so a failure
// keeps the later hosts from being called. The loop walks a copy of the list, which a change of
// installed during a wait cannot disturb.
Lwt::thread<void> allHostsIter(std::function<Lwt::thread<void>(std::string)> f) {
  for (const Common::root& r : rootsList()) {
    std::string host = isRemote(r) ? std::get<Common::RemoteHost>(r.host).name : "";
    co_await f(host);
  }
}

void expandWildcardPaths() {
  std::optional<Fspath::t> expansionRoot;
  std::vector<Common::root> rs = rootsInCanonicalOrder();
  if (rs.size() == 2 && !isRemote(rs[0])) expansionRoot = rs[0].fspath;
  std::vector<Path::t> out;
  for (const Path::t& p : Prefs::read(st().paths)) {
    Util::debug("globals",
                [&] { Util::msg("Checking path '%s' for expansions\n", Path::toString(p)); });
    auto last = Path::deconstructRev(p);
    if (!last || last->first.str() != "*") {
      out.push_back(p);
      continue;
    }
    // Checked only when a wildcard is met, so a non-local first root is no obstacle to plain
    // paths.
    if (!expansionRoot)
      throw Util::Fatal(Pprintf::sprintf("Path %s ends with *, %s", Path::toString(p),
                                         "but first root (after canonizing) is non-local"));
    Util::debug("globals", [&] { Util::msg("Expanding path %s\n", Path::toString(p)); });
    const Path::t& parent = last->second;
    for (const Name::t& n : Os::childrenOf(*expansionRoot, Path::forceLocal(parent)))
      out.push_back(Path::child(parent, n));
  }
  // Set after the loop, which reads the old list by reference; an error on the way leaves the
  // preference unchanged.
  Prefs::set(st().paths, out);
}

// ignorenot wins: a path matched by both patterns is not ignored. Only the path itself is tested
// here, not its parents.
bool shouldIgnore(const Path::t& p) {
  const std::string& s = Path::toString(p);
  return Pred::test(ignore(), s) && !Pred::test(ignorenot(), s);
}

// The patterns are taken out as texts, extended at the front and interned again as a whole, so the
// existing ones stay in force.
void addRegexpToIgnore(const std::string& pattern) {
  std::vector<std::string> v = Pred::extern_(ignore());
  v.insert(v.begin(), pattern);
  Pred::intern(ignore(), v);
}

bool shouldMerge(const Path::t& p) {
  return Pred::test(merge(), Path::toString(p));
}

std::string mergeCmdForPath(const Path::t& p) {
  return Pred::assoc(merge(), Path::toString(p));
}

Lwt::thread<void> propagatePrefs() {
  // The dump is taken once and shared, so every remote host gets the same state and copies of the
  // lambda stay cheap. Local roots need nothing sent, since they use this process's preferences.
  auto dump = std::make_shared<std::vector<Prefs::dumpEntry>>(Prefs::dump());
  return allRootsIter([dump](Common::root r) -> Lwt::thread<void> {
    if (!isRemote(r)) return Lwt::return_unit();
    return (*st().installPrefs)(std::get<Common::RemoteHost>(r.host).name, *dump);
  });
}

// Sends a dump chosen by the caller to a single host, where propagatePrefs sends the current
// preferences to all remote roots.
Lwt::thread<void> installPrefs(std::string host, std::vector<Prefs::dumpEntry> d) {
  return (*st().installPrefs)(host, std::move(d));
}

void init() {
  // A repeated call must stop here, or the preferences and the host command would be registered
  // twice.
  if (statePtr()) return;
  statePtr() = new State();
  State& s = st();
  s.root = Prefs::createStringList(
      {.name = "root",
       .doc = "root of a replica (should be used exactly twice)",
       .fulldoc = "Each use of this preference names the root of one of the replicas. Exactly "
                  "two are needed: two in the profile, or none there and two on the command "
                  "line. They may come in either order, as they are sorted into a canonical "
                  "order; host names and paths are canonized, so that later runs find the same "
                  "archives."});
  s.paths = Prefs::createAdding<std::vector<Path::t>>(
      {.name = "path",
       .doc = "path to synchronize",
       .fulldoc = "Without this preference the whole replicas are synchronized. With it, only "
                  "the paths given and their children are; each is a path relative to the "
                  "roots, taken literally and not as a pattern."},
      [](std::vector<Path::t>& v, const std::string& text) {
        Path::t p = Path::fromString(text);  // a malformed text changes nothing
        // Appended, so the paths keep the order in which they were given, and the function below
        // writes them out in that same order.
        v.push_back(std::move(p));
      },
      [](const std::vector<Path::t>& v) {
        std::vector<std::string> out;
        for (const Path::t& p : v) out.push_back(Path::toString(p));
        return out;
      });
  s.batch = Prefs::createBool(
      {.name = "batch",
       .dflt = false,
       .doc = "batch mode: ask no questions at all",
       .fulldoc = "With this set the interface asks no questions at all: changes that do not "
                  "conflict are propagated and conflicts are skipped."});
  s.confirmbigdel = Prefs::createBool(
      {.name = "confirmbigdel",
       .dflt = true,
       .doc = "!ask about whole-replica (or path) deletes",
       .fulldoc = "With this set (the default), an extra confirmation is asked when a whole "
                  "replica, or with path a whole top-level path, appears to have been deleted; "
                  "in batch mode the synchronization is then aborted. Only the text interface "
                  "uses it. See also mountpoint."});
  // Both names set the one preference, so a profile may use either.
  Prefs::alias(s.confirmbigdel, "confirmbigdeletes");
  s.ignore =
      Pred::create({.name = "ignore",
                    .fulldoc = "Paths that match this pattern, and their children, are ignored."});
  s.ignorenot = Pred::create(
      {.name = "ignorenot",
       .fulldoc = "Paths that match this pattern are not ignored even when they match an "
                  "ignore pattern. A path below an ignored directory stays ignored, as the "
                  "scan skips an ignored directory with everything in it."});
  s.merge = Pred::create(
      {.name = "merge",
       .advanced = true,
       .fulldoc = "The command associated with a matching path runs a merge program on it; "
                  "such a path is also backed up as with backup."});
  s.someHostIsRunningWindows =
      Prefs::createBool({.name = "someHostIsRunningWindows", .dflt = false, .doc = "*"});
  s.allHostsAreRunningWindows =
      Prefs::createBool({.name = "allHostsAreRunningWindows", .dflt = false, .doc = "*"});
  s.fat = Prefs::createBool(
      {.name = "fat",
       .local = true,
       .dflt = false,
       .doc = "use appropriate options for FAT filesystems",
       .fulldoc = "For a replica on a FAT file system on a machine that is not Windows: "
                  "synchronizes with perms 0, dontchmod, ignorecase, no links and "
                  "ignoreinodenumbers, each of which an explicit setting in the profile "
                  "overrides."});
  // One registration yields both the client function kept here and the handler that loads a
  // received dump, so init has to run on the receiving side as well.
  s.installPrefs = Remote::registerHostCmd<std::vector<Prefs::dumpEntry>, void>(
      "installPrefs", [](std::vector<Prefs::dumpEntry> d) -> Lwt::thread<void> {
        Prefs::load(d);
        return Lwt::return_unit();
      });
}

}  // namespace Globals
