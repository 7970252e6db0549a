#include "fingerprint.h"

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
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "LEN" <decimal size> "@" <16 bytes>.
bool isPseudoShape(std::string_view s) {
  if (s.size() < 3 + 1 + 1 + kDigestSize || s.substr(0, 3) != "LEN") return false;
  std::string_view size = s.substr(3, s.size() - 3 - 1 - kDigestSize);
  return s[s.size() - 1 - kDigestSize] == '@' && isDecimal(size);
}

}  // namespace

t ofDigest(std::string digest) {
  PV_ASSERT(digest.size() == kDigestSize);
  return t(std::move(digest));
}

t file(const Fspath::t& root, const Path::local& p) {
  Fspath::t f = Fspath::concat(root, p);
  return Util::convertUnixErrorsToTransient("digesting " + Fspath::toPrintString(f),
                                            [&] { return ofDigest(Fs::fingerprint(f)); });
}

t subfile(const Fspath::t& p, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) throw Failure::InvalidArgument("Fingerprint.subfile");
  if (length > kMaxSubfileLength)
    throw Util::Transient(
        Pprintf::sprintf("File '%s' too big for fingerprinting", Fspath::toPrintString(p)));
  return Util::convertUnixErrorsToTransient("digesting subfile", [&] {
    // Closed on every way out; only the close after a complete read may
    // report a failure.
    std::unique_ptr<Channel::In> in = Fs::open_in_bin(p);
    in->seek(offset);
    Digest::Md5 md5;
    std::string buf(65536, '\0');
    std::int64_t left = length;
    while (left > 0) {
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
  return t("LEN" + std::to_string(size) + "@" + Digest::string(Path::toString(p)));
}

bool ispseudo(const t& f) {
  // A real digest is 16 bytes and may itself begin with "LEN"; only the
  // longer pseudo form counts.
  return f.bytes().size() > kDigestSize && f.bytes().compare(0, 3, "LEN") == 0;
}

std::string toString(const t& f) {
  if (ispseudo(f)) return f.bytes();
  return Digest::toHex(f.bytes());
}

int hash(const t& f) {
  const std::string& b = f.bytes();
  if (b.empty()) return 1234577;
  PV_ASSERT(b.size() >= 3);
  std::uint32_t h = static_cast<std::uint8_t>(b[0]) |
                    (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 8) |
                    (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 16);
  return static_cast<int>(h);
}

t fromWire(std::string s) {
  if (!s.empty() && s.size() != kDigestSize && !isPseudoShape(s))
    throw Marshal::Error("input_value: bad fingerprint");
  return t(std::move(s));
}

void init() {}

}  // namespace Fingerprint
