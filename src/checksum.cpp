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
  // Sixteen interleaved Horner sums, lane j taking the bytes at offsets
  // j mod 16: lane j holds sum of b(16c+j) * B^(16(m-1-c)) after m rounds,
  // so the window's value is the sum of lane j times B^(16-j). The lanes
  // do not depend on each other, which lets the compiler vectorize them.
  constexpr int kLanes = 16;
  constexpr auto pw = [] {
    std::array<std::uint32_t, kLanes + 1> a{};  // a[k] = B^k mod 2^32
    a[0] = 1;
    for (int k = 1; k <= kLanes; ++k) a[k] = a[k - 1] * kBase;
    return a;
  }();
  std::uint32_t acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int j = 0; j < kLanes; ++j) acc[j] = acc[j] * pw[kLanes] + p[i + j];
  std::uint32_t r = 0;
  for (int j = 0; j < kLanes; ++j) r += acc[j] * pw[kLanes - j];
  for (; i < n; ++i) r = kBase * (r + p[i]);
  return r & kMask;
}

void init() {}

}  // namespace Checksum
