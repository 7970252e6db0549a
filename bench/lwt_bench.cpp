// Costs of the cooperative threads and of the event loop's turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "startup.h"

namespace {

// Building and resolving a chain of binds on a sleeping thread, per link.
void BM_BindChain(benchmark::State& state) {
  Startup::initAll();
  for (auto _ : state) {
    auto t0 = Lwt::wait<int>();
    Lwt::thread<int> t = t0;
    for (int i = 0; i < 1000; i++) t = Lwt::bind(t, [](int v) { return Lwt::return_(v + 1); });
    Lwt::wakeup(t0, 0);
    benchmark::DoNotOptimize(t.value());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BindChain);

// The same steps as a coroutine awaiting sleeping threads.
Lwt::thread<int> awaitAll(std::vector<Lwt::thread<int>>& ws) {
  int s = 0;
  for (auto& w : ws) s += co_await w;
  co_return s;
}
void BM_CoroutineAwaits(benchmark::State& state) {
  Startup::initAll();
  for (auto _ : state) {
    std::vector<Lwt::thread<int>> ws(1000);
    auto r = awaitAll(ws);
    for (auto& w : ws) Lwt::wakeup(w, 1);
    benchmark::DoNotOptimize(r.value());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CoroutineAwaits);

// One turn of the loop with one due sleeper.
void BM_YieldTurn(benchmark::State& state) {
  Startup::initAll();
  for (auto _ : state) Lwt_unix::run(Lwt_unix::yield());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YieldTurn);

// A stream relayed by a server: a peer writes into the server's standard
// input, the server copies it to its standard output, the peer reads it
// back, 16 KB at a time with one operation in flight at each step. The
// figure to watch is the ratio of BM_RelayServerStdio (the server's ends in
// blocking mode, as inherited, wrapped with wrapFd) to BM_RelayLoopEnds (the
// same pipes with the loop's own non-blocking ends), within one run.
constexpr std::size_t kStream = 8 << 20;

Lwt::thread<void> peerWrite(Lwt_unix::descr w, std::size_t total) {
  std::string chunk(Lwt_unix_impl::kBufferSize, 'x');
  std::size_t sent = 0;
  while (sent < total)
    sent += co_await Lwt_unix::write(w, chunk, 0, std::min(chunk.size(), total - sent));
}

Lwt::thread<void> relay(Lwt_unix::descr in, Lwt_unix::descr out, std::size_t total) {
  auto buf = std::make_shared<std::string>(Lwt_unix_impl::kBufferSize, '\0');
  std::size_t done = 0;
  while (done < total) {
    long n = co_await Lwt_unix::read(in, buf, 0, buf->size());
    long off = 0;
    while (off < n) off += co_await Lwt_unix::write(out, *buf, off, n - off);
    done += n;
  }
}

Lwt::thread<void> peerRead(Lwt_unix::descr r, std::size_t total) {
  auto buf = std::make_shared<std::string>(Lwt_unix_impl::kBufferSize, '\0');
  std::size_t got = 0;
  while (got < total) got += co_await Lwt_unix::read(r, buf, 0, buf->size());
}

void relayBench(benchmark::State& state, bool inherited) {
  Startup::initAll();
  auto [serverIn, peerW] = Lwt_unix::pipe_out();
  auto [peerR, serverOut] = Lwt_unix::pipe_in();
  auto wrap = [inherited](Channel::OsFd h) {
    return inherited ? Lwt_unix::wrapFd(h) : Lwt_native::wrapPollable(h);
  };
  auto in = wrap(serverIn), out = wrap(serverOut);
  for (auto _ : state)
    Lwt_unix::run(Lwt_util::join(
        {peerWrite(peerW, kStream), relay(in, out, kStream), peerRead(peerR, kStream)}));
  state.SetBytesProcessed(state.iterations() * kStream);
  for (auto& d : {in, out, peerW, peerR}) Lwt_unix::close(d);
}

void BM_RelayLoopEnds(benchmark::State& state) {
  relayBench(state, false);
}
BENCHMARK(BM_RelayLoopEnds)->UseRealTime();

void BM_RelayServerStdio(benchmark::State& state) {
  relayBench(state, true);
}
BENCHMARK(BM_RelayServerStdio)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
