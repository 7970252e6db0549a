// The delta transfer's hot paths (the weak checksum, the search over a new
// file that matches nothing and over one that matches everything, the old
// file's signature), and a whole transfer between two processes for the
// comparison script bench/transfer_vs_rsync.sh:
//
//   transfer_bench --sync OLD NEW OUT   destination here, source in a child;
//                                       prints the bytes sent each way
//   transfer_bench --peer NEW LENGTH    the child: the source side
//
// Messages over the pipes are a 4-byte little-endian length and the bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bytearray.h"
#include "checksum.h"
#include "lwt/lwt.h"
#include "pbase/util.h"
#include "putil.h"
#include "startup.h"
#include "system/channel.h"
#include "system/system.h"
#include "transfer.h"

namespace {

namespace R = Transfer::Rsync;
using Putil::Filesize::t;

// ---- Micro-benchmarks --------------------------------------------------------

std::string randomData(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = g();
    // The last step copies only what is left: with n = 20 the steps at 0 and 8 copy 8 bytes each
    // and the one at 16 copies 4.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Reads from a string it does not own, so the string must outlive the channel built on it.
struct MemSource : Channel::Source {
  explicit MemSource(const std::string* d) : data(d) {}
  std::size_t read(char* p, std::size_t n) override {
    // At the end of the data k is 0 and so is the result. pos must stay within the string, since
    // the unsigned subtraction would wrap beyond it.
    std::size_t k = std::min(n, data->size() - pos);
    std::memcpy(p, data->data() + pos, k);
    pos += k;
    return k;
  }
  void seek(std::int64_t o) override { pos = static_cast<std::size_t>(o); }
  void close() override {}
  const std::string* data;
  std::size_t pos = 0;
};

std::shared_ptr<Channel::In> inOf(const std::string& s) {
  return std::make_shared<Channel::In>(std::make_unique<MemSource>(&s));
}

// The 16,777,216 bytes are made on the first call and shared from then on. The benchmarks fetch
// them before their timed loops, so the generation is not measured.
const std::string& oldData() {
  static const std::string s = randomData(16 << 20, 1);
  return s;
}

void BM_WeakChecksum(benchmark::State& st) {
  const std::string& d = oldData();
  const std::size_t block = static_cast<std::size_t>(st.range(0));
  for (auto _ : st) {
    std::uint32_t acc = 0;
    // Only whole blocks are summed: 700 bytes fit 23,967 times and leave a tail of 316, while 4096
    // divides the data exactly.
    for (std::size_t i = 0; i + block <= d.size(); i += block)
      acc ^= Checksum::substring(d, i, block);
    benchmark::DoNotOptimize(acc);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * d.size());
}
BENCHMARK(BM_WeakChecksum)->Arg(700)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_Roll(benchmark::State& st) {
  const std::string& d = oldData();
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  const std::size_t n = 4096;
  Checksum::rollTable tab = Checksum::init(n);
  for (auto _ : st) {
    // The first window is summed in full and the others are derived from it: step i takes out p[i
    // - 1] and brings in p[i + n - 1], so i = 1 swaps p[0] for p[4096]. That makes 16,773,120
    // rolls per iteration.
    std::uint32_t r = Checksum::substring(p, n);
    for (std::size_t i = 1; i + n <= d.size(); ++i)
      r = Checksum::roll(tab, r, p[i - 1], p[i + n - 1]);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * d.size());
}
BENCHMARK(BM_Roll)->Unit(benchmark::kMillisecond);

void BM_Preprocess(benchmark::State& st) {
  const std::string& d = oldData();
  for (auto _ : st) {
    auto in = inOf(d);
    benchmark::DoNotOptimize(R::rsyncPreprocess(*in, t(d.size()), t(d.size())));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * d.size());
}
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond);

// Compression of a new file against the old one's signatures.
void compressBench(benchmark::State& st, const std::string& neu) {
  const std::string& d = oldData();
  // The signatures are built once, outside the timed loop, so that only the search and the token
  // output are measured.
  auto in = inOf(d);
  auto sigs = std::make_shared<const R::blockSignatures>(
      R::rsyncPreprocess(*in, t(neu.size()), t(d.size())).first);
  std::size_t sent = 0;
  for (auto _ : st) {
    // Reset each time, so that the counter reports one compression and not the sum over the
    // iterations.
    sent = 0;
    Lwt::thread<void> th = R::rsyncCompress(
        sigs, inOf(neu), t(neu.size()), [](t) {},
        [&](Transfer::transferInstruction ti) {
          sent += ti.length;
          return Lwt::return_unit();
        });
    Lwt::poll(th);
  }
  st.counters["token_bytes"] = static_cast<double>(sent);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * neu.size());
}

void BM_CompressAllNew(benchmark::State& st) {
  // Another seed than the old data's, so that its blocks do not turn up here. Static, because the
  // library may call the function several times while it settles the iteration count.
  static const std::string neu = randomData(16 << 20, 2);
  compressBench(st, neu);
}
BENCHMARK(BM_CompressAllNew)->Unit(benchmark::kMillisecond);

void BM_CompressIdentical(benchmark::State& st) {
  compressBench(st, oldData());
}
BENCHMARK(BM_CompressIdentical)->Unit(benchmark::kMillisecond);

void BM_CompressOneByteInserted(benchmark::State& st) {
  // The extra byte at offset 8,388,608 moves everything after it by one, so the later old blocks
  // are found only at offsets that are no multiple of the block size.
  static const std::string neu = oldData().substr(0, 8 << 20) + "x" + oldData().substr(8 << 20);
  compressBench(st, neu);
}
BENCHMARK(BM_CompressOneByteInserted)->Unit(benchmark::kMillisecond);

// ---- A transfer between two processes ----------------------------------------

void putFrame(Channel::Out& out, const unsigned char* p, std::size_t n) {
  // For n = 300 the header is 2C 01 00 00. The length must fit in 32 bits, as higher bits are
  // dropped.
  char h[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
               static_cast<char>(n >> 24)};
  out.output(std::string_view(h, 4));
  out.output(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::string getFrame(Channel::In& in, std::uint32_t limit) {
  unsigned char h[4];
  in.reallyInput(reinterpret_cast<char*>(h), 4);
  // h[3] is widened before its shift because a byte of 128 or more, shifted by 24 as an int, would
  // reach the sign bit.
  std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
  if (n > limit) throw Util::Fatal("frame too long");
  return in.reallyInputString(n);
}

// Standard output carries the frames here, so messages for the user have to go to standard error,
// as they do in main.
int peer(const std::string& newPath, t len) {
  std::string sig = getFrame(Channel::stdIn(), 1u << 30);
  auto sigs = std::make_shared<const R::blockSignatures>(
      Bytearray::unmarshal<R::blockSignatures>(Bytearray::of_string(sig), 0));
  std::shared_ptr<Channel::In> file = System::ops().open_in_bin(newPath);
  Channel::Out& out = Channel::stdOut();
  Lwt::thread<void> th = R::rsyncCompress(
      sigs, file, len, [](t) {},
      [&out](Transfer::transferInstruction ti) {
        putFrame(out, ti.buffer.data() + ti.offset, ti.length);
        return Lwt::return_unit();
      });
  Lwt::poll(th);
  // The destination blocks until it has read the frame that ends its loop, so nothing may stay in
  // the buffer.
  out.flush();
  return 0;
}

int sync(const std::string& oldPath, const std::string& newPath, const std::string& outPath) {
  t lOld = System::ops().stat(oldPath).size;
  t lNew = System::ops().stat(newPath).size;
  std::unique_ptr<Channel::In> old = System::ops().open_in_bin(oldPath);
  auto [sigs, bs] = R::rsyncPreprocess(*old, lNew, lOld);
  using F = System::ChannelOpenFlag;
  std::unique_ptr<Channel::Out> out =
      System::ops().open_out_gen({F::WrOnly, F::Create, F::Trunc, F::Binary}, 0600, outPath);
  // The exec replaces the shell with the child, so the status collected below is the child's own.
  // Quoting keeps a path with spaces one argument, and passing lNew makes both sides work with the
  // same length.
  auto c = System::ops().open_process_full("exec " + Putil::quotes(System::ops().argv()[0]) +
                                           " --peer " + Putil::quotes(newPath) + " " +
                                           std::to_string(lNew));
  Bytearray::t wire = Bytearray::marshal(sigs, Marshal::Sharing::Off);
  putFrame(*c->in, wire.data(), wire.length());
  // Must come before the first read: signature bytes still buffered on this side would leave the
  // two processes waiting for each other.
  c->in->close();
  std::size_t up = 4 + wire.length(), down = 0;
  R::decompressState st = R::makeDecompressState(sigs, lNew);
  bool ended = false;
  while (!ended) {
    std::string b = getFrame(*c->out, Transfer::kBufferSize);
    down += 4 + b.size();
    ended = R::rsyncDecompress(
        st, *old, *out, [](t) {},
        Transfer::transferInstruction{Bytearray::of_string(b), 0, b.size()});
  }
  out->close();
  System::ProcessStatus ps = System::ops().close_process_full(std::move(c));
  if (ps.kind != System::ProcessStatus::Kind::Exited || ps.code != 0) {
    std::fprintf(stderr, "the source process failed\n");
    return 1;
  }
  // Both totals include the 4 bytes of each frame's length, unlike the token_bytes counter of the
  // micro-benchmarks, which adds up the token lengths alone.
  std::printf("block_size %d signature_bytes %zu token_bytes %zu\n", bs, up, down);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  try {
    // Any other argument list falls through to the benchmark library, which reports the arguments
    // it does not know.
    if (argc == 5 && std::string(argv[1]) == "--sync") return sync(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::string(argv[1]) == "--peer")
      return peer(argv[2], std::strtoll(argv[3], nullptr, 10));
  } catch (...) {
    std::fprintf(stderr, "%s\n", Util::printException(std::current_exception()).c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
