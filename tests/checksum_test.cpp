// The rolling weak checksum against its definition.
#include "checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The definition, term by term in 64-bit arithmetic: r = sum of
// b_k * 16381^(n-k) mod 2^31.
std::uint32_t oracle(const unsigned char* p, std::size_t n) {
  // The first byte gets the highest power and the last one 16381 to the power 1, so two bytes give
  // b0 * 16381^2 + b1 * 16381. Reducing at each step keeps products below 2^45, well within 64
  // bits.
  std::uint64_t r = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t pw = 1;
    for (std::size_t e = 0; e < n - k; ++e) pw = (pw * 16381) % (1ull << 31);
    r = (r + p[k] * pw) % (1ull << 31);
  }
  return static_cast<std::uint32_t>(r);
}

std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<unsigned char> v(n);
  for (auto& c : v) c = static_cast<unsigned char>(g());
  return v;
}

TEST(Checksum, Power) {
  EXPECT_EQ(Checksum::power(16381, 0), 1u);
  EXPECT_EQ(Checksum::power(16381, 1), 16381u);
  // The square, 268337161, is still below 2^31; exponent 1001 below is what tests the reduction.
  EXPECT_EQ(Checksum::power(16381, 2), (16381ull * 16381) % (1ull << 31));
  std::uint64_t r = 1;
  for (int i = 0; i < 1001; ++i) r = (r * 16381) % (1ull << 31);
  EXPECT_EQ(Checksum::power(16381, 1001), r);
}

TEST(Checksum, RollTableEntries) {
  Checksum::rollTable t = Checksum::init(700);
  // A byte leaving a window of 700 has weight 16381^700, and moving the window multiplies it once
  // more. Each entry is therefore the byte times 16381^701.
  std::uint64_t p = Checksum::power(16381, 701);
  for (std::uint64_t c = 0; c < 256; ++c) EXPECT_EQ(t.entry[c], (c * p) % (1ull << 31));
}

TEST(Checksum, SubstringMatchesDefinition) {
  auto d = randomBytes(300, 1);
  // Lengths below, at and around multiples of the interleaving width.
  for (std::size_t n :
       {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 255u, 300u})
    EXPECT_EQ(Checksum::substring(d.data(), n), oracle(d.data(), n)) << n;
  std::vector<unsigned char> ff(97, 0xff);
  EXPECT_EQ(Checksum::substring(ff.data(), ff.size()), oracle(ff.data(), ff.size()));
  std::string s = "xxabcdefgh";
  EXPECT_EQ(Checksum::substring(s, 2, 8),
            oracle(reinterpret_cast<const unsigned char*>(s.data()) + 2, 8));
}

TEST(Checksum, RolledEqualsFreshOnEveryWindow) {
  auto d = randomBytes(20000, 7);
  // Runs of equal bytes as well as noise.
  for (std::size_t i = 5000; i < 7000; ++i) d[i] = 0;
  for (std::size_t i = 9000; i < 11000; ++i) d[i] = 0xff;
  for (std::size_t n : {1u, 2u, 5u, 700u, 1000u, 4099u}) {
    Checksum::rollTable t = Checksum::init(n);
    std::uint32_t r = Checksum::substring(d.data(), n);
    // Mismatches are counted, so a broken roll yields one message per window size instead of
    // thousands.
    std::size_t bad = 0;
    for (std::size_t i = 1; i + n <= d.size(); ++i) {
      // Takes out the byte before the new window and brings in its last one. The result feeds the
      // next step, so an error would carry on.
      r = Checksum::roll(t, r, d[i - 1], d[i + n - 1]);
      if (r != Checksum::substring(d.data() + i, n)) ++bad;
      ASSERT_LT(r, 1u << 31);
    }
    EXPECT_EQ(bad, 0u) << "window " << n;
  }
}

}  // namespace
