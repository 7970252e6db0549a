#include "checksum.h"

namespace Checksum {

std::uint32_t power(std::uint32_t x, std::uint64_t n) {
  std::uint32_t r = 1;
  x &= kMask;
  while (n > 0) {
    if (n & 1) r = (r * x) & kMask;
    x = (x * x) & kMask;
    n >>= 1;
  }
  return r;
}

rollTable init(std::size_t n) {
  rollTable t;
  std::uint32_t p = power(kBase, static_cast<std::uint64_t>(n) + 1);
  for (std::uint32_t c = 0; c < 256; ++c) t.entry[c] = (c * p) & kMask;
  return t;
}

t substring(const unsigned char* p, std::size_t n) {
  // Four steps of r <- B (r + b) unfold to
  //   r <- B^4 r + B^4 b0 + B^3 b1 + B^2 b2 + B b3,
  // whose products are independent of each other.
  constexpr std::uint32_t b1 = kBase, b2 = b1 * kBase, b3 = b2 * kBase, b4 = b3 * kBase;
  std::uint32_t r = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) r = b4 * r + b4 * p[i] + b3 * p[i + 1] + b2 * p[i + 2] + b1 * p[i + 3];
  for (; i < n; ++i) r = kBase * (r + p[i]);
  return r & kMask;
}

void init() {}

}  // namespace Checksum
