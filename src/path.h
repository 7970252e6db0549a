// A path relative to a replica root: the names joined by '/', the empty
// string standing for the root. Every value built here has no leading or
// trailing '/', no empty component and no "." or ".." component, so joining
// it onto a root can never leave the replica.
//
// Two views share the representation: the global one (Path::t) is the path
// as reconciliation sees it, the same for both replicas and compared under
// the case mode; the local one (Path::local) is one replica's own spelling
// of it (letter case, Unicode normalization). Keeping them distinct types
// means code that touches a replica's files must say which spelling it was
// handed; forceLocal and makeGlobal convert without changing a byte.
//
// One std::string per path: archives hold them by the million.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "name.h"
#include "pbase/marshal.h"
#include "pred.h"

namespace Path {

struct GlobalView;
struct LocalView;

template <typename View>
class basic {
 public:
  basic() = default;
  const std::string& str() const { return s_; }

 private:
  explicit basic(std::string s) : s_(std::move(s)) {}
  friend struct Access;
  std::string s_;
};

using t = basic<GlobalView>;
using local = basic<LocalView>;

// The one door to the raw constructors, for this module's operations on
// strings that already keep the invariant. Nothing else may use it: text
// from elsewhere goes through fromString, fromWire or Name::fromString.
struct Access {
  template <typename View>
  static basic<View> make(std::string s) {
    return basic<View>(std::move(s));
  }
  static Name::t name(std::string_view s) { return Name::t(s); }
};

inline const t empty{};

template <typename View>
bool isEmpty(const basic<View>& p) {
  return p.str().empty();
}

// When either side is empty the other; else first, '/', second.
template <typename View>
basic<View> concat(const basic<View>& a, const basic<View>& b) {
  if (a.str().empty()) return b;
  if (b.str().empty()) return a;
  std::string s;
  s.reserve(a.str().size() + 1 + b.str().size());
  s += a.str();
  s += '/';
  s += b.str();
  return Access::make<View>(std::move(s));
}

template <typename View>
basic<View> child(const basic<View>& p, const Name::t& n) {
  if (p.str().empty()) return Access::make<View>(std::string(n.str()));
  std::string s;
  s.reserve(p.str().size() + 1 + n.str().size());
  s += p.str();
  s += '/';
  s += n.str();
  return Access::make<View>(std::move(s));
}

template <typename View>
std::optional<Name::t> finalName(const basic<View>& p) {
  const std::string& s = p.str();
  if (s.empty()) return std::nullopt;
  std::size_t i = s.rfind('/');
  return Access::name(i == std::string::npos ? std::string_view(s)
                                             : std::string_view(s).substr(i + 1));
}

// (first name, rest), or nothing for the root.
template <typename View>
std::optional<std::pair<Name::t, basic<View>>> deconstruct(const basic<View>& p) {
  const std::string& s = p.str();
  if (s.empty()) return std::nullopt;
  std::size_t i = s.find('/');
  if (i == std::string::npos) return std::pair{Access::name(s), basic<View>()};
  return std::pair{Access::name(std::string_view(s).substr(0, i)),
                   Access::make<View>(s.substr(i + 1))};
}

// (last name, the path before it), or nothing for the root.
template <typename View>
std::optional<std::pair<Name::t, basic<View>>> deconstructRev(const basic<View>& p) {
  const std::string& s = p.str();
  if (s.empty()) return std::nullopt;
  std::size_t i = s.rfind('/');
  if (i == std::string::npos) return std::pair{Access::name(s), basic<View>()};
  return std::pair{Access::name(std::string_view(s).substr(i + 1)),
                   Access::make<View>(s.substr(0, i))};
}

template <typename View>
std::vector<Name::t> toNames(const basic<View>& p) {
  std::vector<Name::t> r;
  std::string_view s = p.str();
  while (!s.empty()) {
    std::size_t i = s.find('/');
    r.push_back(Access::name(s.substr(0, i)));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return r;
}

template <typename View>
const std::string& toString(const basic<View>& p) {
  return p.str();
}

// A path written by the user or received as text: on Windows '\' counts as
// '/'; absolute paths and ".." components are refused (transient failures),
// empty and "." components skipped, trailing '/' dropped.
t fromString(std::string_view s);

// Why a path received from outside may not be used, or nothing: a leading
// '/', an empty component, or a component Name::foreignProblem refuses.
std::optional<std::string> foreignProblem(std::string_view s);
// A received path; Marshal::Error "input_value: bad path" when refused.
t fromWire(std::string s);
local localFromWire(std::string s);

// The names joined by " / ".
std::string toDebugString(const local& p);

// s appended to the whole path.
local addSuffixToFinalName(const local& p, std::string_view s);
// s inserted in front of the final name.
local addPrefixToFinalName(const local& p, std::string_view s);
// s inserted before the extension of the final name ("a/r.txt" gives
// "a/r-1.txt", "a/README" gives "a/README-1", ".profile" "-1.profile").
local addToFinalName(const local& p, std::string_view s);

// The case mode's order of the two whole strings ('/' is an ordinary byte).
int compare(const t& a, const t& b);

// The links treated as the object they point to (preference `follow`).
const Pred::t& follow();
// Only Unix and Cygwin hosts follow links, and only those `follow` matches.
bool followLink(const local& p);

inline local forceLocal(const t& p) {
  return Access::make<LocalView>(p.str());
}
inline t makeGlobal(const local& p) {
  return Access::make<GlobalView>(p.str());
}

void init();

}  // namespace Path

template <>
struct Marshal::Codec<Path::t>
    : Marshal::AsCodec<Path::t, std::string, &Path::toString<Path::GlobalView>, &Path::fromWire> {};
template <>
struct Marshal::Codec<Path::local>
    : Marshal::AsCodec<Path::local, std::string, &Path::toString<Path::LocalView>,
                       &Path::localFromWire> {};
