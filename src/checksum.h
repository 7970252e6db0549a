// The weak rolling checksum of the delta transfer: a polynomial residue
// modulo 2^31 that can be moved on by one byte in constant time, so the
// source can test a window at every offset of the new file. The per-byte
// step is inline: it is the inner loop of the block search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Checksum {

// A residue modulo 2^31 (0 <= r < 2^31).
using t = std::uint32_t;

inline constexpr std::uint32_t kBase = 16381;
inline constexpr std::uint32_t kMask = 0x7fffffff;

// Entry c is c * kBase^(n+1) mod 2^31 for a window of n bytes.
struct rollTable {
  std::array<std::uint32_t, 256> entry{};
};

// x^n mod 2^31 (x^0 = 1).
std::uint32_t power(std::uint32_t x, std::uint64_t n);
rollTable init(std::size_t n);

// r <- kBase * (r + b) for each byte of the slice, from r = 0.
t substring(const unsigned char* p, std::size_t n);
inline t substring(std::string_view s, std::size_t ofs, std::size_t len) {
  return substring(reinterpret_cast<const unsigned char*>(s.data()) + ofs, len);
}

// The window moved on by one byte: `out` was its first byte, `in` is the
// last byte of the new window. Arithmetic modulo 2^32 then masked is
// arithmetic modulo 2^31.
inline t roll(const rollTable& tab, t r, unsigned char out, unsigned char in) {
  return (kBase * (r + in) - tab.entry[out]) & kMask;
}

void init();

}  // namespace Checksum
