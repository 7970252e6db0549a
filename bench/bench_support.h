// Helpers shared by the benchmarks.
#pragma once

#include <cstdint>
#include <vector>

namespace BenchSupport {

// A fixed xorshift sequence: every run measures the same inputs.
struct Rand {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::uint32_t>(x >> 11);
  }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[next() % v.size()];
  }
};

}  // namespace BenchSupport
