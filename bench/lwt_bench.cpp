// Costs of the cooperative threads and of the event loop's turns.
#include <benchmark/benchmark.h>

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

// Bytes through a pipe served by the loop on both ends.
Lwt::thread<void> pump(Lwt_unix::descr w, Lwt_unix::descr r, std::size_t total) {
  std::string chunk(Lwt_unix_impl::kBufferSize, 'x');
  auto buf = std::make_shared<std::string>(Lwt_unix_impl::kBufferSize, '\0');
  std::size_t sent = 0, got = 0;
  while (got < total) {
    Lwt::thread<long> wt = Lwt::return_(0L);
    if (sent < total) wt = Lwt_unix::write(w, chunk, 0, chunk.size());
    got += co_await Lwt_unix::read(r, buf, 0, buf->size());
    sent += co_await wt;
  }
}
void BM_PipeThroughput(benchmark::State& state) {
  Startup::initAll();
  auto [r, plainW] = Lwt_unix::pipe_in();
  auto w = Lwt_unix::wrapFd(plainW);  // the writer through its helper thread
  constexpr std::size_t total = 8 << 20;
  for (auto _ : state) Lwt_unix::run(pump(w, r, total));
  state.SetBytesProcessed(state.iterations() * total);
  Lwt_unix::close(r);
  Lwt_unix::close(w);
}
BENCHMARK(BM_PipeThroughput);

}  // namespace

BENCHMARK_MAIN();
