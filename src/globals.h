// The pair of replica roots of a run and the preferences every other part
// consults: the roots as given and as installed, the paths to synchronize,
// batch mode, the ignore and merge patterns, the hosts' systems. Most
// per-root work of a run is sent through its iterations, which address the
// roots in one canonical order (a local root first) while handing results
// back in the order the user gave the roots.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "path.h"
#include "pbase/prefs.h"
#include "pred.h"
#include "remote.h"

namespace Globals {

const Prefs::pref<std::vector<std::string>>& root();
const Prefs::pref<std::vector<Path::t>>& paths();  // `path`
const Prefs::pref<bool>& batch();
const Prefs::pref<bool>& confirmbigdel();
const Pred::t& ignore();
const Pred::t& ignorenot();
const Pred::t& merge();
const Prefs::pref<bool>& someHostIsRunningWindows();
const Prefs::pref<bool>& allHostsAreRunningWindows();
const Prefs::pref<bool>& fat();

// ---- Roots ----

// The `root` preference gets the texts, as explicitly set.
void setRawRoots(const std::vector<std::string>& texts);
// In the order given.
std::vector<std::string> rawRoots();
std::pair<std::string, std::string> rawRootPair();

// Parses and canonizes both roots. Both are parsed, and at most one may be
// remote ("cannot synchronize more than one remote root"), before any
// connection is opened.
[[nodiscard]] Lwt::thread<void> installRoots(std::optional<Remote::passwordCallback> cb);

std::pair<Common::root, Common::root> roots();
std::vector<Common::root> rootsList();
std::vector<Common::root> rootsInCanonicalOrder();
Common::root localRoot();
// Installs roots without connecting (tests, and callers that canonized
// the roots themselves).
void setInstalledRoots(std::vector<Common::root> rs);

namespace detail {
bool userOrderIsCanonical();
bool someRootIsRemote();
// The delay of a local root's action while a remote root is installed: the
// remote request leaves first and both hosts work at once.
Lwt::thread<void> delayFor(Common::root r);
// f(r) once the root's delay is over. Its value is moved along, not copied
// as a bind's would be: a root's result can be its whole update tree.
template <typename T>
[[nodiscard]] Lwt::thread<T> afterDelay(std::function<Lwt::thread<T>(Common::root)> f,
                                        Common::root r) {
  co_await delayFor(r);
  auto t = f(r);
  co_return co_await Lwt::take(t);
}
}  // namespace detail

// The list as the user ordered the roots, from one in canonical order.
template <typename T>
std::vector<T> reorderCanonicalListToUsersOrder(std::vector<T> l) {
  if (!detail::userOrderIsCanonical()) std::reverse(l.begin(), l.end());
  return l;
}

// ---- Iterations ----

[[nodiscard]] Lwt::thread<void> allRootsIter(std::function<Lwt::thread<void>(Common::root)> f);

template <typename V>
[[nodiscard]] Lwt::thread<void> allRootsIter2(std::function<Lwt::thread<void>(Common::root, V)> f,
                                              std::vector<V> values) {
  std::vector<Common::root> users = rootsList();
  if (users.size() != values.size()) throw Failure::InvalidArgument("Util.combine");
  std::vector<std::pair<Common::root, V>> pairs;
  for (std::size_t i = 0; i < users.size(); i++) pairs.emplace_back(users[i], values[i]);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return Common::compareRoots(a.first, b.first) < 0;
  });
  std::vector<Lwt::thread<void>> ts;
  for (auto& [r, v] : pairs) {
    ts.push_back(Lwt::bind(detail::delayFor(r), [f, r, v]() { return f(r, v); }));
  }
  for (auto& t : ts) co_await t;
}

template <typename T>
[[nodiscard]] Lwt::thread<std::vector<T>> allRootsMapWithWaitingAction(
    std::function<Lwt::thread<T>(Common::root)> f, std::function<void(Common::root)> waiting) {
  std::vector<Common::root> rs = rootsInCanonicalOrder();
  std::vector<Lwt::thread<T>> ts;
  for (const Common::root& r : rs) ts.push_back(detail::afterDelay<T>(f, r));
  std::vector<T> out;
  for (std::size_t i = 0; i < ts.size(); i++) {
    if (waiting) waiting(rs[i]);
    out.push_back(co_await Lwt::take(ts[i]));
  }
  co_return reorderCanonicalListToUsersOrder(std::move(out));
}

template <typename T>
[[nodiscard]] Lwt::thread<std::vector<T>> allRootsMap(
    std::function<Lwt::thread<T>(Common::root)> f) {
  return allRootsMapWithWaitingAction<T>(std::move(f), nullptr);
}

// On each root's host ("" for a local root), in the user's order, one after
// the other.
[[nodiscard]] Lwt::thread<void> allHostsIter(std::function<Lwt::thread<void>(std::string)> f);

// ---- Paths and patterns ----

// A `path` whose last name is "*" becomes the children of its parent in the
// local first root.
void expandWildcardPaths();
bool shouldIgnore(const Path::t& p);
void addRegexpToIgnore(const std::string& pattern);
bool shouldMerge(const Path::t& p);
// Failure::NotFound when no `merge` pattern matches.
std::string mergeCmdForPath(const Path::t& p);

// ---- Preferences to the server ----

// Every preference's value to the host of each remote root.
[[nodiscard]] Lwt::thread<void> propagatePrefs();
// The host command that installs preference values on a host: a value for
// a preference the host does not know fails, unless it is a local one.
[[nodiscard]] Lwt::thread<void> installPrefs(std::string host, std::vector<Prefs::dumpEntry> d);

void init();

}  // namespace Globals
