/*
 * Remembers where file contents were last seen: one process-wide table maps a fingerprint to a
 * root and a path. init creates the preference that switches the hints, so it comes first.
 * insertEntry then files locations, lookup returns one together with a handle that holds its
 * fingerprint, and deleteEntry takes such a handle back to drop the entry. Entries refer to their
 * root by index, which ties the table to the list of roots.
 */
#include "xferhint.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pbase/util.h"
#include "system/failure.h"

namespace Xferhint {

namespace {

struct Hash {
  std::size_t operator()(const Os::fullfingerprint& f) const {
    return static_cast<unsigned>(Os::fullfingerprintHash(f));
  }
};
struct Equal {
  bool operator()(const Os::fullfingerprint& a, const Os::fullfingerprint& b) const {
    return Os::fullfingerprintEqual(a, b);
  }
};

// An entry names its root by number: a first run records every file it
// copies, and the root's text in each entry would cost more than the rest.
struct Location {
  std::uint32_t root;
  Path::t path;
};

struct State {
  Prefs::pref<bool> xferbycopying;
  std::vector<Fspath::t> roots;  // a process has one or two
  std::unordered_map<Os::fullfingerprint, Location, Hash, Equal> table;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

// Searches the short list in order and appends a root that is not there yet: the first root gets
// 0, a second one 1, and a root seen again gets its old number.
std::uint32_t rootNumber(State& s, const Fspath::t& root) {
  for (std::size_t i = 0; i < s.roots.size(); i++)
    if (s.roots[i] == root) return static_cast<std::uint32_t>(i);
  s.roots.push_back(root);
  return static_cast<std::uint32_t>(s.roots.size() - 1);
}

}  // namespace

const Prefs::pref<bool>& xferbycopying() {
  return st().xferbycopying;
}

std::optional<std::tuple<Fspath::t, Path::t, handle>> lookup(const Os::fullfingerprint& fp) {
  State& s = st();
  PV_ASSERT(Prefs::read(s.xferbycopying));
  Util::debug("xferhint",
              [&] { Util::msg("lookup: fp = %s\n", Os::fullfingerprint_to_string(fp)); });
  auto it = s.table.find(fp);
  if (it == s.table.end()) return std::nullopt;
  // Root and path are copied out, and the handle holds the fingerprint rather than an iterator, so
  // later inserts that rehash the table leave the result usable.
  return std::tuple{s.roots[it->second.root], it->second.path, handle{fp}};
}

void insertEntry(const Fspath::t& root, const Path::t& path, const Os::fullfingerprint& fp) {
  State& s = st();
  if (!Prefs::read(s.xferbycopying) || Os::isPseudoFingerprint(fp)) return;
  Util::debug("xferhint", [&] {
    Util::msg("insertEntry: fspath=%s, path=%s, fp=%s\n", Fspath::toDebugString(root),
              Path::toString(path), Os::fullfingerprint_to_string(fp));
  });
  s.table.insert_or_assign(fp, Location{rootNumber(s, root), path});
}

void deleteEntry(const handle& h) {
  State& s = st();
  Util::debug("xferhint",
              [&] { Util::msg("deleteEntry: fp=%s\n", Os::fullfingerprint_to_string(h.fp)); });
  s.table.erase(h.fp);
}

// Entries index into roots, so both are emptied together: with only the roots gone, a look-up
// would index past the end.
void clear() {
  st().table.clear();
  st().roots.clear();
}

void init() {
  State& s = st();
  // A second call changes nothing, so the preference is created once.
  if (s.xferbycopying) return;
  s.table.reserve(10000);
  s.xferbycopying = Prefs::createBool(
      {.name = "xferbycopying",
       .dflt = true,
       .doc = "!optimize transfers using local copies",
       .fulldoc = "When this preference is set, Parivo will try to avoid transferring file "
                  "contents across the network by recognizing when a file with the required "
                  "contents already exists in the target replica.  This usually allows file "
                  "moves to be propagated very quickly.  The default value is \\texttt{true}."});
}

}  // namespace Xferhint
