// One component of a path inside a replica. A name is never empty and never
// holds '/', so joining names can never climb out of the replica or reach
// a second level. It is compared, hashed and normalized only through the
// current case mode; its bytes are kept exactly as the file system gave
// them.
//
// A name that comes from outside the process (a peer, an archive, the
// watcher helper) is checked harder when it is decoded: it could have been
// written by a damaged or hostile program, and it is about to be joined onto
// a root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pbase/marshal.h"

namespace Path {
struct Access;
}

namespace Name {

class t {
 public:
  // No name yet (a slot about to be filled, as a decoder's target).
  t() = default;
  const std::string& str() const { return s_; }

 private:
  explicit t(std::string s) : s_(std::move(s)) {}
  friend t fromString(std::string_view s);
  friend t fromWire(std::string s);
  friend t normalize(const t& n);
  friend struct Path::Access;
  std::string s_;
};

// A component written by the user or built by the program. Refuses the
// empty string (invalid argument), '/' and NUL bytes, "." and ".."
// (transient failures).
t fromString(std::string_view s);

// Why a name received from outside may not be used, or nothing when it may:
// empty, '/', NUL, "." or "..", and on Windows '\' or ':' as well (either
// would let the name reach outside the directory it is meant to be in).
std::optional<std::string> foreignProblem(std::string_view s);
// A received name; Marshal::Error "input_value: bad file name" when refused.
t fromWire(std::string s);

inline const std::string& toString(const t& n) {
  return n.str();
}
int compare(const t& a, const t& b);
bool eq(const t& a, const t& b);
int hash(const t& n);
t normalize(const t& n);
bool badEncoding(const t& n);
// A name no Windows file can carry: reserved characters or control bytes,
// a device name (alone or with an extension), or a trailing '.' or blank.
bool badFile(const t& n);

void init();

}  // namespace Name

template <>
struct Marshal::Codec<Name::t>
    : Marshal::AsCodec<Name::t, std::string, &Name::toString, &Name::fromWire> {};
