/*
 * Computes content fingerprints and converts them between bytes, text and hash values. The value
 * type keeps either a 16-byte digest or the address of an owned string in the same 16 bytes, and
 * kind_ says which; copying, moving and destruction all depend on that tag. Digests of files and
 * ranges enter through ofDigest, path-and-size substitutes through pseudo, and received bytes
 * through fromWire, which checks their shape first. Everything else reads the bytes through
 * view().
 */
#include "fingerprint.h"

#include <cstring>

#include "fs.h"
#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "system/failure.h"

namespace Fingerprint {
namespace {

constexpr std::size_t kDigestSize = 16;

// A decimal size; the program's "no size" is -1.
bool isDecimal(std::string_view s) {
  // One leading minus is dropped, so "-1" passes, while "-" alone is left empty and refused.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "LEN" <decimal size> "@" <16 bytes>.
bool isPseudoShape(std::string_view s) {
  // The shortest form has 21 bytes: "LEN", one size character, "@" and the digest. For size 120
  // the string has 23 bytes, so the size is the 23 - 3 - 1 - 16 = 3 bytes from index 3.
  if (s.size() < 3 + 1 + 1 + kDigestSize || s.substr(0, 3) != "LEN") return false;
  std::string_view size = s.substr(3, s.size() - 3 - 1 - kDigestSize);
  // The "@" is located by counting back from the end, since the raw digest bytes may contain that
  // character too.
  return s[s.size() - 1 - kDigestSize] == '@' && isDecimal(size);
}

}  // namespace

// Length alone picks the storage: 16 bytes stay in place, an empty string leaves the default
// kEmpty, and any other length goes to the heap.
t::t(std::string b) {
  if (b.size() == kDigestSize) {
    std::memcpy(b_, b.data(), kDigestSize);
    kind_ = kDigest;
  } else if (!b.empty()) {
    const std::string* h = new std::string(std::move(b));
    // Only the address is stored. memcpy is used because b_ is a byte array, not a pointer object;
    // heap() reads it back the same way.
    std::memcpy(b_, &h, sizeof h);
    kind_ = kHeap;
  }
}

const std::string* t::heap() const {
  const std::string* h = nullptr;
  if (kind_ == kHeap) std::memcpy(&h, b_, sizeof h);
  return h;
}

t::t(const t& o) : kind_(o.kind_) {
  if (const std::string* h = o.heap()) {
    // A heap string is duplicated, because two objects holding one address would both delete it.
    const std::string* c = new std::string(*h);
    std::memcpy(b_, &c, sizeof c);
  } else {
    std::memcpy(b_, o.b_, sizeof b_);
  }
}

t::t(t&& o) noexcept : kind_(o.kind_) {
  std::memcpy(b_, o.b_, sizeof b_);
  // Ownership moves with the bytes. The source still holds the old address, but as kEmpty it no
  // longer reads or deletes it.
  o.kind_ = kEmpty;
}

t& t::operator=(const t& o) {
  // The copy is made before the old value is released, so a failed allocation leaves this object
  // unchanged.
  if (this != &o) *this = t(o);
  return *this;
}

t& t::operator=(t&& o) noexcept {
  if (this != &o) {
    // The old string must go before b_ is overwritten, as its address is kept nowhere else. For
    // the other kinds heap() is null and delete does nothing.
    delete heap();
    std::memcpy(b_, o.b_, sizeof b_);
    kind_ = o.kind_;
    o.kind_ = kEmpty;
  }
  return *this;
}

t::~t() {
  delete heap();
}

std::string_view t::view() const {
  switch (kind_) {
    case kDigest:
      return {reinterpret_cast<const char*>(b_), kDigestSize};
    case kHeap:
      return *heap();
    default:
      return {};
  }
}

t ofDigest(std::string digest) {
  // Any other length would be stored as a heap string and no longer count as a digest.
  PV_ASSERT(digest.size() == kDigestSize);
  return t(std::move(digest));
}

t file(const Fspath::t& root, const Path::local& p) {
  Fspath::t f = Fspath::concat(root, p);
  // Every file read goes through here: the operation's name, which holds
  // the path, is made only for a failure.
  try {
    return ofDigest(Fs::fingerprint(f));
  } catch (...) {
    Util::detail::convertCurrent("digesting " + Fspath::toPrintString(f),
                                 Util::FailureKind::Transient);
  }
}

t fileAt(const Fspath::t& root, const Path::local& p, const System::DirAt& dir,
         const std::string& name, bool follow) {
  Fspath::t f = Fspath::concat(root, p);
  try {
    return ofDigest(Fs::fingerprintAt(dir, name, follow, f));
  } catch (...) {
    Util::detail::convertCurrent("digesting " + Fspath::toPrintString(f),
                                 Util::FailureKind::Transient);
  }
}

t subfile(const Fspath::t& p, std::int64_t offset, std::int64_t length) {
  // A zero length is accepted: the loop is skipped and the result is the MD5 of no data.
  if (offset < 0 || length < 0) throw Failure::InvalidArgument("Fingerprint.subfile");
  if (length > kMaxSubfileLength)
    throw Util::Transient(
        Pprintf::sprintf("File '%s' too big for fingerprinting", Fspath::toPrintString(p)));
  return Util::convertUnixErrorsToTransient("digesting subfile", [&] {
    // Closed on every way out; only the close after a complete read may
    // report a failure. A symbolic link swapped into the place of the file
    // would have another file fingerprinted: such a link fails to open.
    std::unique_ptr<Channel::In> in =
        Fs::open_in_gen({System::ChannelOpenFlag::RdOnly, System::ChannelOpenFlag::Binary,
                         System::ChannelOpenFlag::NoFollow},
                        0, p);
    in->seek(offset);
    Digest::Md5 md5;
    std::string buf(65536, '\0');
    std::int64_t left = length;
    while (left > 0) {
      // A length of 100000 asks for 65536 bytes, then 34464. A shorter read is fine, since left
      // falls by what actually arrived.
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      std::size_t n = in->input(buf.data(), want);
      if (n == 0)
        throw Util::Transient(Pprintf::sprintf("Error in digesting subfile '%s': truncated file",
                                               Fspath::toPrintString(p)));
      md5.update(buf.data(), n);
      left -= static_cast<std::int64_t>(n);
    }
    in->close();
    return ofDigest(md5.finish());
  });
}

t pseudo(const Path::t& p, std::int64_t size) {
  // The path digest keeps two files of equal size at different paths apart.
  return t("LEN" + std::to_string(size) + "@" + Digest::string(Path::toString(p)));
}

bool ispseudo(const t& f) {
  // A real digest is 16 bytes and may itself begin with "LEN"; only the
  // longer pseudo form counts.
  std::string_view b = f.view();
  return b.size() > kDigestSize && b.substr(0, 3) == "LEN";
}

std::string toString(const t& f) {
  // The result still contains 16 raw digest bytes, so it need not be printable text.
  if (ispseudo(f)) return f.bytes();
  return Digest::toHex(f.view());
}

int hash(const t& f) {
  std::string_view b = f.view();
  if (b.empty()) return 1234577;
  PV_ASSERT(b.size() >= 3);
  // The bytes 01 02 03 give 1 + 2 * 256 + 3 * 65536 = 197121. Three bytes fit in 24 bits, so the
  // result is never negative.
  std::uint32_t h = static_cast<std::uint8_t>(b[0]) |
                    (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 8) |
                    (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 16);
  return static_cast<int>(h);
}

t fromWire(std::string s) {
  // Checking the shape here keeps a one- or two-byte string from reaching the assertion in hash.
  if (!s.empty() && s.size() != kDigestSize && !isPseudoShape(s))
    throw Marshal::Error("input_value: bad fingerprint");
  return t(std::move(s));
}

void init() {}

}  // namespace Fingerprint
