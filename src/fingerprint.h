// What identifies a file's contents: the MD5 digest of its data (or of a
// range of it), a pseudo fingerprint standing in for a file whose data was
// not read, or nothing. Update detection compares them with the archive,
// propagation checks copies and resumes partial transfers with them, and
// copy hints look files up by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fspath.h"
#include "path.h"
#include "pbase/marshal.h"
#include "system/dirat.h"

namespace Fingerprint {

// The bytes as stored in archives and sent over the connection: 16 bytes of
// digest, the empty string, or "LEN" <size> "@" <16-byte digest of the path>.
// A digest is kept in place, with no allocation; only the rare pseudo
// fingerprint lives on the heap (its address aligned, where leak checkers
// look for it).
class alignas(8) t {
 public:
  // The empty fingerprint.
  t() = default;
  t(const t& o);
  t(t&& o) noexcept;
  t& operator=(const t& o);
  t& operator=(t&& o) noexcept;
  ~t();
  // The bytes, valid while the fingerprint lives unchanged.
  std::string_view view() const;
  std::string bytes() const { return std::string(view()); }
  bool operator==(const t& o) const { return view() == o.view(); }

 private:
  enum : std::uint8_t { kEmpty, kDigest, kHeap };
  explicit t(std::string b);
  const std::string* heap() const;
  friend t ofDigest(std::string digest);
  friend t pseudo(const Path::t& p, std::int64_t size);
  friend t fromWire(std::string s);
  // The digest itself, or (kHeap) the address of the owned string.
  unsigned char b_[16] = {};
  std::uint8_t kind_ = kEmpty;
};

// No fingerprint (also that of an absent resource fork).
inline t dummy() {
  return t();
}

// The largest range subfile digests at once (2^30 - 1 bytes).
inline constexpr std::int64_t kMaxSubfileLength = (std::int64_t{1} << 30) - 1;

// A 16-byte MD5 digest as a fingerprint.
t ofDigest(std::string digest);

// The whole file fspath/path, through the replica dispatcher; system errors
// become the transient failure of "digesting <path>".
t file(const Fspath::t& root, const Path::local& p);
// The same file opened as the entry `name` of dir, the directory above p
// held by a walk (a link in its place opened only when follow is set).
t fileAt(const Fspath::t& root, const Path::local& p, const System::DirAt& dir,
         const std::string& name, bool follow);
// Exactly `length` bytes from `offset` of the file; transient failures when
// the range is too long or the file ends before it.
t subfile(const Fspath::t& p, std::int64_t offset, std::int64_t length);
// Stands in for the data of a file of this path and size. Never equal to a
// digest: it is longer.
t pseudo(const Path::t& p, std::int64_t size);
bool ispseudo(const t& f);

// A pseudo fingerprint as it is; any other in lower-case hexadecimal.
std::string toString(const t& f);
// 1234577 for the empty fingerprint, else its first three bytes (little
// end first).
int hash(const t& f);
inline bool equal(const t& a, const t& b) {
  return a == b;
}

// A fingerprint received from a peer or read from an archive;
// Marshal::Error "input_value: bad fingerprint" unless it has one of the
// three shapes above.
t fromWire(std::string s);

void init();

}  // namespace Fingerprint

template <>
struct Marshal::Codec<Fingerprint::t> {
  static void write(Writer& w, const Fingerprint::t& f) { w.writeString(f.view()); }
  static void read(Reader& r, Fingerprint::t& f) {
    std::string s;
    r.read(s);
    f = Fingerprint::fromWire(std::move(s));
  }
};
