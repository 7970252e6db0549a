// Commands both ends of the protocol tests register, and socket pairs.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bytearray.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "pbase/util.h"
#include "remote.h"

namespace RemoteTest {

// A chunk as the file-content copy sends it: a file id as a wire integer,
// then the token bytes as they are, with no encoding around them.
struct TokenChunk {
  int file = 0;
  Bytearray::t bytes;
};
struct TokenChunkMarshaling {
  static std::size_t marshal(const TokenChunk& c, Remote::chunks& out) {
    out.push_back(Remote::encodeInt(c.file));
    out.push_back({c.bytes, 0, c.bytes.length()});
    return Remote::intSize + c.bytes.length();
  }
  static TokenChunk unmarshal(const Bytearray::t& unit, std::size_t ofs) {
    TokenChunk c;
    c.file = Remote::decodeInt(unit, ofs);
    std::size_t from = ofs + Remote::intSize;
    c.bytes = Bytearray::create(unit.length() - from);
    std::memcpy(c.bytes.data(), unit.data() + from, unit.length() - from);
    return c;
  }
};

inline std::vector<std::string>& collected() {
  static std::vector<std::string> v;
  return v;
}
inline std::size_t& tokenBytes() {
  static std::size_t n = 0;
  return n;
}
// Requests of "hang" wait here until a test releases them.
inline std::vector<Lwt::thread<void>>& gates() {
  static std::vector<Lwt::thread<void>> v;
  return v;
}
inline void releaseGates() {
  auto gs = std::move(gates());
  gates().clear();
  for (auto& g : gs)
    if (g.isSleeping()) Lwt::wakeup(g);
}

struct Cmds {
  Remote::serverCmd<std::string, std::string> echo;
  Remote::serverCmd<std::monostate, void> empty;
  Remote::serverCmd<std::string, void> failTransient, failFatal, boom;
  Remote::serverCmd<std::monostate, void> hang;
  Remote::serverCmd<std::monostate, std::vector<std::string>> takeCollected;
  Remote::streamCmd<std::string> collect;
  Remote::streamCmd<TokenChunk, TokenChunkMarshaling> xfer;
};

inline Cmds makeCmds() {
  using Remote::connection;
  // Either end of a test may play the server.
  constexpr Remote::callers both = Remote::callers::Both;
  return Cmds{
      Remote::registerServerCmd<std::string, std::string>(
          "echo", [](connection, std::string s) -> Lwt::thread<std::string> { co_return s; },
          both),
      Remote::registerServerCmd<std::monostate, void>(
          "empty", [](connection, std::monostate) { return Lwt::return_unit(); }, both),
      Remote::registerServerCmd<std::string, void>(
          "failTransient",
          [](connection, std::string s) -> Lwt::thread<void> { throw Util::Transient(s); }, both),
      Remote::registerServerCmd<std::string, void>(
          "failFatal",
          [](connection, std::string s) -> Lwt::thread<void> { throw Util::Fatal(s); }, both),
      Remote::registerServerCmd<std::string, void>(
          "boom",
          [](connection, std::string s) -> Lwt::thread<void> { throw std::runtime_error(s); },
          both),
      Remote::registerServerCmd<std::monostate, void>(
          "hang",
          [](connection, std::monostate) -> Lwt::thread<void> {
            Lwt::thread<void> g;
            gates().push_back(g);
            co_await g;
          },
          both),
      Remote::registerServerCmd<std::monostate, std::vector<std::string>>(
          "takeCollected",
          [](connection, std::monostate) {
            auto v = std::move(collected());
            collected().clear();
            return Lwt::return_(std::move(v));
          },
          both),
      Remote::registerStreamCmd<std::string>("collect",
                                             [](connection, std::string s) {
                                               if (s == "bad")
                                                 throw Util::Transient("chunk refused");
                                               collected().push_back(std::move(s));
                                             },
                                             both),
      Remote::registerStreamCmd<TokenChunk, TokenChunkMarshaling>(
          "xfer", [](connection, TokenChunk c) { tokenBytes() += c.bytes.length(); }, both),
  };
}

// Registered once per process, after the initializers.
inline Cmds& cmds() {
  static Cmds c = makeCmds();
  return c;
}

// Ends the server process at once, as a crash would; not in cmds(), so that
// no fuzzed request can reach it.
inline Remote::serverCmd<std::monostate, int>& quitCmd() {
  static auto c = Remote::registerServerCmd<std::monostate, int>(
      "quit", [](Remote::connection, std::monostate) -> Lwt::thread<int> { std::_Exit(0); });
  return c;
}

inline Lwt_unix::descr listener(int& port) {
  auto s = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::setsockopt(s, Lwt_unix::SocketBoolOption::ReuseAddr, true);
  Lwt_unix::bind(s, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", 0});
  Lwt_unix::listen(s, 4);
  port = Lwt_unix::getsockname(s).port;
  return s;
}

inline Lwt_unix::descr connectTo(int port) {
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::run(Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port}));
  return c;
}

// Two connected sockets on the loopback interface.
inline std::pair<Lwt_unix::descr, Lwt_unix::descr> socketPair() {
  int port = 0;
  auto l = listener(port);
  auto acc = Lwt_unix::accept(l);
  auto c = connectTo(port);
  auto accepted = Lwt_unix::run(acc);
  Lwt_unix::close(l);
  return {c, accepted.first};
}

inline Lwt::thread<void> writeAll(Lwt_unix::descr d, std::string s) {
  std::size_t off = 0;
  while (off < s.size()) off += co_await Lwt_unix::write(d, s, off, s.size() - off);
}

// Exactly n bytes, or fewer at the end of input.
inline Lwt::thread<std::string> readExactly(Lwt_unix::descr d, std::size_t n) {
  auto buf = std::make_shared<std::string>(16384, '\0');
  std::string out;
  while (out.size() < n) {
    long k = co_await Lwt_unix::read(d, buf, 0, std::min<std::size_t>(16384, n - out.size()));
    if (k == 0) break;
    out.append(buf->data(), k);
  }
  co_return out;
}

// The server's start: the greeting, then its receive loop.
inline Lwt::thread<void> serve(Remote::connection c) {
  Remote::chunks hello;
  hello.push_back(
      {Bytearray::of_string(Remote::connectionHeader()), 0, Remote::connectionHeader().size()});
  auto greeted = Remote::dump(c, std::move(hello));
  (void)greeted;
  return Remote::receive(c);
}

// The client's start: the greeting check, then the receive loop, whose
// thread is returned, and the negotiation.
inline Lwt::thread<void> openClient(Remote::connection c) {
  Lwt_unix::run(Remote::checkHeader(c));
  auto loop = Remote::receive(c);
  Remote::negociateFlowControl(c);
  return loop;
}

// Runs turns of the loop until the condition holds (at most n turns).
template <typename F>
bool runUntil(F cond, int n = 100000) {
  for (int i = 0; i < n && !cond(); i++) Lwt_unix::run(Lwt_unix::yield());
  return cond();
}

}  // namespace RemoteTest
