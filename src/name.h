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

#include <cstddef>
#include <cstring>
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
  t(const t& o);
  t(t&& o) noexcept : b_{} { take(o); }
  t& operator=(const t& o);
  t& operator=(t&& o) noexcept;
  ~t() { drop(); }
  std::string_view str() const {
    if (!onHeap()) return {b_, static_cast<unsigned char>(b_[kInline])};
    const char* h = block();
    std::size_t n;
    std::memcpy(&n, h, sizeof n);
    return {h + sizeof n, n};
  }

 private:
  explicit t(std::string_view s);
  friend t fromString(std::string_view s);
  friend t fromWire(std::string_view s);
  friend t normalize(const t& n);
  friend struct Path::Access;

  // An archive keeps a name for every path of a replica, twice in a local
  // run: a name of up to kInline bytes (most are) is kept in place, its
  // length in the last byte; a longer one in a block of its own (its
  // length, then its bytes), whose address is in the first bytes and
  // kOnHeap in the last.
  static constexpr std::size_t kInline = 15;
  static constexpr unsigned char kOnHeap = 0xFF;
  bool onHeap() const { return static_cast<unsigned char>(b_[kInline]) == kOnHeap; }
  char* block() const {
    char* h;
    std::memcpy(&h, b_, sizeof h);
    return h;
  }
  void set(std::string_view s);
  void take(t& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  void drop() noexcept;
  alignas(void*) char b_[kInline + 1] = {};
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
t fromWire(std::string_view s);

inline std::string_view toString(const t& n) {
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

// A name travels as its string.
template <>
struct Marshal::Codec<Name::t> {
  static void write(Writer& w, const Name::t& n) { w.writeString(n.str()); }
  static void read(Reader& r, Name::t& n) { n = Name::fromWire(r.readString()); }
};
