// Encoding and decoding a list of a million (string, 64-bit integer, string)
// records, the shape of the bulk of an archive; throughput in encoded bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bytearray.h"
#include "pbase/marshal.h"

namespace {

struct Entry {
  std::string path;
  Marshal::Int64 size;
  std::string digest;
  static constexpr auto marshalFields() {
    return std::tuple{&Entry::path, &Entry::size, &Entry::digest};
  }
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> v = [] {
    std::vector<Entry> r;
    r.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) {
      std::string digest(16, '\0');
      for (int k = 0; k < 16; ++k) digest[k] = static_cast<char>((i * 31 + k * 97) & 0xFF);
      r.push_back(
          {"projects/src/module" + std::to_string(i % 977) + "/file" + std::to_string(i) + ".cpp",
           static_cast<std::int64_t>(i) * 4099, std::move(digest)});
    }
    return r;
  }();
  return v;
}

void BM_Encode(benchmark::State& state) {
  const auto& v = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = Marshal::to_string(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Into a byte buffer, as every remote message body is: the buffer takes over
// the encoder's storage.
void BM_EncodeToBytearray(benchmark::State& state) {
  const auto& v = entries();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytearray::t b = Bytearray::marshal(v, Marshal::Sharing::Off);
    bytes = b.length();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeToBytearray)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string s = Marshal::to_string(entries());
  for (auto _ : state) {
    auto v = Marshal::from_string<std::vector<Entry>>(s);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size()) * state.iterations());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
