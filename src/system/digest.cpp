// The digest helpers over the platform's MD5 (system/<platform>/digest_*.cpp).
#include "system/digest.h"

namespace Digest {

std::string string(std::string_view s) {
  Md5 m;
  m.update(s);
  return m.finish();
}

std::string channel(Channel::In& in) {
  Md5 m;
  // As large as a channel's default buffer, so with nothing buffered input() reads straight into
  // it, without a second copy.
  char buf[65536];
  for (;;) {
    std::size_t n = in.input(buf, sizeof buf);
    if (n == 0) break;
    m.update(buf, n);
  }
  return m.finish();
}

std::string toHex(std::string_view d) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  // Unsigned, since a negative char would index before the table; 0xAF gives 10 and 15, so "af".
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace Digest
