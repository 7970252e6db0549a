// The protocol between two processes over one loopback socket: empty request
// round trips, a stream of 64 KB chunks, and, on the same socket in the same
// run, a plain read/write loop moving the same bytes.
//
// The program starts a copy of itself as the peer ("--peer PORT").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt_unix.h"
#include "remote.h"
#include "startup.h"
#include "system/system.h"

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunksPerIteration = 64;  // 4 MB
// 65,536 × 64 = 4,194,304 bytes of payload. The plain and the protocol benchmark both report this
// figure, leaving out headers and file ids, so their throughputs compare directly.
constexpr std::size_t kBytesPerIteration = kChunk * kChunksPerIteration;

// A chunk as the file-content copy sends it: a file id, then the bytes as
// they are. Read back as a slice of the unit, without a copy.
struct TokenChunk {
  int file = 0;
  Remote::outputChunk bytes;
};
// The two functions must agree on the layout: the id in Remote::intSize bytes, then the payload.
// marshal returns the number of bytes it appended to the output.
struct TokenChunkMarshaling {
  static std::size_t marshal(const TokenChunk& c, Remote::chunks& out) {
    out.push_back(Remote::encodeInt(c.file));
    out.push_back(c.bytes);
    return Remote::intSize + c.bytes.len;
  }
  static TokenChunk unmarshal(const Bytearray::t& unit, std::size_t ofs) {
    TokenChunk c;
    c.file = Remote::decodeInt(unit, ofs);
    std::size_t from = ofs + Remote::intSize;
    // The payload's length is not sent: it is whatever the unit holds after the id. The bytes
    // therefore have to stay the last field.
    c.bytes = {unit, from, unit.length() - from};
    return c;
  }
};

std::size_t received = 0;

struct Cmds {
  Remote::serverCmd<std::monostate, void> empty;
  Remote::streamCmd<TokenChunk, TokenChunkMarshaling> chunk;
};
// Registers both commands at the first call in a process. Client and peer each call it before the
// protocol starts, and the names have to be the same on both sides.
Cmds& cmds() {
  static Cmds c{
      Remote::registerServerCmd<std::monostate, void>(
          "benchEmpty", [](Remote::connection, std::monostate) { return Lwt::return_unit(); }),
      Remote::registerStreamCmd<TokenChunk, TokenChunkMarshaling>(
          "benchChunk", [](Remote::connection, TokenChunk c) { received += c.bytes.len; })};
  return c;
}

// A write may accept only part: if 60 of 100 bytes go out, the next call starts at 60 with 40
// left. The shared pointer keeps the string alive while the coroutine is suspended.
Lwt::thread<void> writeAll(Lwt_unix::descr d, std::shared_ptr<std::string> s) {
  std::size_t off = 0;
  while (off < s->size()) off += co_await Lwt_unix::write(d, *s, off, s->size() - off);
}

// Never asks for more than is still missing, so bytes that belong to the next reader stay in the
// socket.
Lwt::thread<std::string> readExactly(Lwt_unix::descr d, std::size_t n) {
  auto buf = std::make_shared<std::string>(16384, '\0');
  std::string out;
  while (out.size() < n) {
    long k = co_await Lwt_unix::read(d, buf, 0, std::min<std::size_t>(16384, n - out.size()));
    // Zero means the other end has closed; without this check the loop would spin for ever.
    if (k == 0) throw Util::Fatal("peer gone");
    out.append(buf->data(), k);
  }
  co_return out;
}

// Reads and drops n bytes.
Lwt::thread<void> sink(Lwt_unix::descr d, std::size_t n) {
  // One buffer is reused, so draining 4 MB takes at least 256 reads but no 4 MB string.
  auto buf = std::make_shared<std::string>(16384, '\0');
  while (n > 0) {
    long k = co_await Lwt_unix::read(d, buf, 0, std::min<std::size_t>(16384, n));
    if (k == 0) throw Util::Fatal("peer gone");
    n -= static_cast<std::size_t>(k);
  }
}

// Eight bytes, least significant first, whatever the host's byte order: 4,194,304 (0x400000)
// becomes 00 00 40 00 00 00 00 00.
std::string header(std::uint64_t n) {
  std::string h(8, '\0');
  for (int i = 0; i < 8; i++) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}
std::uint64_t unheader(const std::string& h) {
  std::uint64_t n = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
  // ones.
  for (int i = 0; i < 8; i++) n |= std::uint64_t(static_cast<unsigned char>(h[i])) << (8 * i);
  return n;
}

// The peer: the plain phase (a count, that many bytes, a one-byte answer,
// until a count of 0), then a protocol server until the client goes.
int peer(int port) {
  cmds();
  auto d = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::run(Lwt_unix::connect(d, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port}));
  Lwt_unix::setsockopt(d, Lwt_unix::SocketBoolOption::TcpNoDelay, true);
  for (;;) {
    std::uint64_t n = unheader(Lwt_unix::run(readExactly(d, 8)));
    if (n == 0) break;
    Lwt_unix::run(sink(d, n));
    // Answered only after all n bytes are read, so the client's time covers full delivery.
    Lwt_unix::run(writeAll(d, std::make_shared<std::string>("k")));
  }
  auto c = Remote::makeConnection(true, d, d);
  Remote::chunks hello;
  // The client's checkHeader waits for this greeting, so it is sent before anything else of the
  // protocol.
  hello.push_back(
      {Bytearray::of_string(Remote::connectionHeader()), 0, Remote::connectionHeader().size()});
  auto greeted = Remote::dump(c, std::move(hello));
  (void)greeted;
  try {
    Lwt_unix::run(Remote::receive(c));
  } catch (const Util::Fatal&) {
  }
  return 0;
}

// All benchmarks share this socket. Once conn is set, the protocol owns the traffic on it, and
// plain writes would break its framing.
Lwt_unix::descr sock;
Remote::connection conn;

void BM_PlainSocket(benchmark::State& state) {
  auto data = std::make_shared<std::string>(kBytesPerIteration, 'p');
  auto h = std::make_shared<std::string>(header(kBytesPerIteration));
  for (auto _ : state) {
    Lwt_unix::run(writeAll(sock, h));
    Lwt_unix::run(writeAll(sock, data));
    Lwt_unix::run(readExactly(sock, 1));
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

void openProtocol() {
  if (conn) return;
  // A count of 0 takes the peer out of its plain loop. There is no way back.
  Lwt_unix::run(writeAll(sock, std::make_shared<std::string>(header(0))));
  conn = Remote::makeConnection(false, sock, sock);
  // Has to finish before the receive loop starts, as both read from the same socket.
  Lwt_unix::run(Remote::checkHeader(conn));
  // Left running in the background: later calls to Lwt_unix::run drive it, and it takes in the
  // replies.
  auto loop = Remote::receive(conn);
  (void)loop;
  Remote::negociateFlowControl(conn);
  // An untimed round trip, so that the first measured one doesn't pay for the set-up.
  Lwt_unix::run(cmds().empty(conn, {}));
}

void BM_StreamOf64KChunks(benchmark::State& state) {
  openProtocol();
  Bytearray::t tokens = Bytearray::create(kChunk);
  std::memset(tokens.data(), 's', kChunk);
  using Send = Remote::streamCmd<TokenChunk, TokenChunkMarshaling>::send;
  for (auto _ : state) {
    auto t = cmds().chunk(
        conn, std::function<Lwt::thread<void>(Send)>([tokens](Send send) -> Lwt::thread<void> {
          for (std::size_t i = 0; i < kChunksPerIteration; i++) {
            // The handler looks only at the length, so the id 7 has no effect there.
            TokenChunk c{7, {tokens, 0, tokens.length()}};
            co_await send(c);
          }
        }));
    Lwt_unix::run(t);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

void BM_EmptyRoundTrip(benchmark::State& state) {
  openProtocol();
  for (auto _ : state) Lwt_unix::run(cmds().empty(conn, {}));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Benchmarks run in the order registered, and the plain one has to come before openProtocol
// switches the peer over. Real time is used because much of the work happens in the other process.
BENCHMARK(BM_PlainSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamOf64KChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyRoundTrip)->UseRealTime();

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  if (argc == 3 && std::string(argv[1]) == "--peer") return peer(std::atoi(argv[2]));
  cmds();
  auto l = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::setsockopt(l, Lwt_unix::SocketBoolOption::ReuseAddr, true);
  // Port 0 lets the system choose a free port; getsockname then tells which, for the peer's
  // command line.
  Lwt_unix::bind(l, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", 0});
  Lwt_unix::listen(l, 1);
  int port = Lwt_unix::getsockname(l).port;
  auto acc = Lwt_unix::accept(l);
  // Started only once the socket is listening, so the peer's connect can't come too early.
  auto proc =
      System::ops().open_process_in(std::string(argv[0]) + " --peer " + std::to_string(port));
  sock = Lwt_unix::run(acc).first;
  Lwt_unix::close(l);
  Lwt_unix::setsockopt(sock, Lwt_unix::SocketBoolOption::TcpNoDelay, true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // conn is empty if a filter left out the protocol benchmarks; then only the bare socket is
  // closed. This precedes closing the process, since the peer serves until the connection goes.
  if (conn)
    Remote::close(conn);
  else
    Lwt_unix::close(sock);
  System::ops().close_process_in(std::move(proc));
  return 0;
}
