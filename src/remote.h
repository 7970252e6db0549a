// The protocol between two copies of the program: wire integers, tagged
// units and messages; a connection's buffers, prioritized output queues and
// write token; the registry of named remote commands with its receive loop;
// one-way streams with their abort and check-back.
//
// A command is declared once, at start-up, with its argument and result
// types; its marshalling comes from the types' codec layouts
// (pbase/marshal.h), so no command writes bytes by hand:
//
//   auto echo = Remote::registerServerCmd<std::string, std::string>(
//       "echo", [](Remote::connection, std::string s) -> Lwt::thread<std::string> {
//         co_return s;
//       });
//   ... std::string r = co_await echo(conn, "hi");
//
// Every byte a peer sends is outside input: a unit is checked against the
// tag the reader expects, its value is decoded with the codec's bounds, and
// a unit's buffer grows only as its bytes arrive. A damaged message closes
// its connection with a clear Util::Fatal; it never reaches a command's body
// and never brings down anything else.
//
// A connection owns its descriptors and everything waiting on it: when it is
// lost or closed, every thread waiting for a reply or for output fails with
// the reason (the lost-connection failure for a vanished peer), and its
// descriptors are closed, so nothing stays suspended on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bytearray.h"
#include "clroot.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"

namespace Common {
struct root;
}

namespace Remote {

// ---------------------------------------------------------------------------
// Wire encoding.

inline constexpr std::size_t intSize = 5;
// Wire integers carry 0 .. 2^30 - 1.
inline constexpr int kMaxWireInt = (1 << 30) - 1;

// What one connection takes from its peer is bounded, at figures honest
// traffic stays far below (the largest honest message is the update list or
// archive of a whole replica, some 70 bytes a path, and decodes to a few
// times that): past one, the connection ends with a protocol error.
// - A unit's length, in either direction (a peer's claim costs memory only
//   as its bytes arrive, but it may send them).
inline constexpr std::size_t kMaxUnitLength = std::size_t(256) << 20;
// - What a unit's value may cost once decoded (Marshal::Reader::limitCost):
//   a few bytes of input can stand for a large record each.
inline constexpr std::uint64_t kDecodeCostPerByte = 32;
inline constexpr std::uint64_t kMaxDecodeCost = std::uint64_t(4) << 30;
constexpr std::uint64_t decodeCostLimit(std::size_t payload) {
  std::uint64_t l = kDecodeCostPerByte * payload + (std::uint64_t(1) << 20);
  return l < kMaxDecodeCost ? l : kMaxDecodeCost;
}
// - The answers a connection holds for its peer, not yet written (each
//   counted with a fixed overhead besides its bytes): above this the
//   receive loop reads no further message until they have gone, so a peer
//   that sends requests and never reads the answers stops being read.
inline constexpr std::size_t kMaxUnsentReplies = std::size_t(16) << 20;
inline constexpr std::size_t kReplyOverhead = 1024;
// - Requests of one connection being processed at once (each may wait for
//   the peer, so they cannot hold the receive loop back).
inline constexpr std::size_t kMaxRequestsInProgress = 100000;

// Bytes of a buffer, from an offset; messages are lists of them and are
// copied only into a connection's output buffer.
struct outputChunk {
  Bytearray::t buf;
  std::size_t ofs = 0;
  std::size_t len = 0;
};
using chunks = std::vector<outputChunk>;

outputChunk encodeInt(int v);
void encodeIntInto(unsigned char* p, int v);
// Util::Fatal "Protocol error: corrupted message received;..." on a wrong
// check byte.
int decodeInt(const Bytearray::t& b, std::size_t ofs);
int decodeInt(const unsigned char* p);

// Message ids: 2, 3, ..., 999,999,999, 2, ...; 0 is the write token.
int newMsgId();
void setMsgIdCounterForTesting(int v);
template <typename V>
using MsgIdMap = std::map<int, V>;

// Bytes written to and read from every connection.
double emittedBytes();
double receivedBytes();

// The failure of a vanished peer: Util::Fatal "Lost connection with the server".
Util::Fatal lostConnection();

// A damaged or ill-typed message from the peer. It is a Util::Fatal, so it
// travels and is shown like one; it also ends its connection.
class ProtocolError : public Util::Fatal {
 public:
  using Util::Fatal::Fatal;
};

// A marshalling pair: how a value of T becomes a unit's payload and back.
//   static std::size_t marshal(const T& v, chunks& out);  // appends, returns the payload length
//   static T unmarshal(const Bytearray::t& unit, std::size_t ofs);
// The default one writes the value in the generic encoding, sharing off.
template <typename T>
struct defaultMarshalingFunctions {
  static std::size_t marshal(const T& v, chunks& out) {
    Bytearray::t b = Bytearray::marshal(v, Marshal::Sharing::Off);
    std::size_t n = b.length();
    out.push_back({std::move(b), 0, n});
    return n;
  }
  static T unmarshal(const Bytearray::t& unit, std::size_t ofs) {
    return Bytearray::unmarshal<T>(unit, ofs, decodeCostLimit(unit.length() - ofs));
  }
};

// Registers a tag of this process; Util::Fatal "tag %s is already registered".
Bytearray::t registerTag(const std::string& tag);

namespace detail {
void debugSend(const Bytearray::t& tag, const chunks& out, std::size_t from, std::size_t payload);
[[noreturn]] void badTag(const Bytearray::t& tag, const Bytearray::t& unit);
[[noreturn]] void undecodable(const Bytearray::t& tag, const std::string& why);
[[noreturn]] void unitTooLong(const Bytearray::t& tag);
}  // namespace detail

// The unit writer and reader of one tag.
template <typename T, typename M = defaultMarshalingFunctions<T>>
class unitCodec {
 public:
  explicit unitCodec(const std::string& tag) : tag_(registerTag(tag)) {}

  // Appends the unit: its length, the tag, the payload.
  void write(const T& v, chunks& out) const {
    std::size_t at = out.size();
    out.push_back({});
    out.push_back({tag_, 0, tag_.length()});
    std::size_t payload = M::marshal(v, out);
    if (payload > kMaxUnitLength - tag_.length()) detail::unitTooLong(tag_);
    out[at] = encodeInt(static_cast<int>(tag_.length() + payload));
    detail::debugSend(tag_, out, at + 2, payload);
  }

  // The value of a received unit that must start with the tag. Damage is a
  // ProtocolError.
  T read(const Bytearray::t& unit) const {
    std::size_t n = tag_.length();
    if (unit.length() < n || std::memcmp(unit.data(), tag_.data(), n) != 0)
      detail::badTag(tag_, unit);
    try {
      return M::unmarshal(unit, n);
    } catch (const ProtocolError&) {
      throw;
    } catch (const Util::Fatal& e) {
      detail::undecodable(tag_, e.message());
    } catch (const Marshal::Error& e) {
      detail::undecodable(tag_, e.message());
    } catch (const Failure::InvalidArgument& e) {
      detail::undecodable(tag_, e.message());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      detail::undecodable(tag_, e.what());
    }
  }

  const Bytearray::t& tag() const { return tag_; }

 private:
  Bytearray::t tag_;
};

// The kind of a message, carried by its "rsp" unit.
struct NormalResult {
  bool operator==(const NormalResult&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct StreamAbort {
  bool operator==(const StreamAbort&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct TransientExn {
  std::string text;
  bool operator==(const TransientExn&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&TransientExn::text}; }
};
struct FatalExn {
  std::string text;
  bool operator==(const FatalExn&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&FatalExn::text}; }
};
struct Request {
  std::string name;
  bool operator==(const Request&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Request::name}; }
};
struct Stream {
  std::string name;
  bool operator==(const Stream&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Stream::name}; }
};
using msgType = std::variant<NormalResult, StreamAbort, TransientExn, FatalExn, Request, Stream>;

const unitCodec<msgType>& rspUnit();

namespace detail {
// The "rsp" unit of a kind, encoded once: every request of a command and
// every chunk of a stream carries the same one.
Bytearray::t encodedKind(const msgType& kind);
// A message's id and its kind's unit in one buffer, the head of every
// message sent.
outputChunk messageHead(int id, const Bytearray::t& kind);
}  // namespace detail

// ---------------------------------------------------------------------------
// Connections.

inline constexpr std::size_t bufferSize = 16384;

// The greeting a server writes first: "Parivo " and the major version.
const std::string& connectionHeader();

enum class outputKind { Normal, Idle, Flush, Urgent };

class Connection;
using connection = std::shared_ptr<Connection>;

// A connection over its descriptors (the same one twice for a socket),
// which it owns from now on. A client starts without the write permission,
// a server with it.
connection makeConnection(bool canWrite, Lwt_unix::descr in, Lwt_unix::descr out);

// Queue output; the threads end when the bytes are in the output buffer
// (dumpUrgent: written out), not when they reach the peer.
[[nodiscard]] Lwt::thread<void> dump(const connection& c, chunks cs);
[[nodiscard]] Lwt::thread<void> dumpIdle(const connection& c, chunks cs);
[[nodiscard]] Lwt::thread<void> dumpUrgent(const connection& c, chunks cs);

// The write token has been received.
void allowWrites(const connection& c);
// Ends the turn-taking on this side.
void disableFlowControl(const connection& c);
// The client's negotiation: asks the peer to drop the turn-taking (unless
// `halfduplex`) and drops it here when the answer comes.
void negociateFlowControl(const connection& c);

// The next n bytes of input into b at ofs.
[[nodiscard]] Lwt::thread<void> grab(connection c, Bytearray::t b, std::size_t ofs, std::size_t n);
// The bytes held in the input buffer, without reading.
std::string peekWithoutBlocking(const connection& c);
// One unit (its length and bytes) from the input.
[[nodiscard]] Lwt::thread<Bytearray::t> receivePacket(connection c);
// Reads and checks the greeting.
[[nodiscard]] Lwt::thread<void> checkHeader(connection c);

// The receive loop; run once per connection. Its thread fails with the
// reason the connection ended, once it has ended.
[[nodiscard]] Lwt::thread<void> receive(connection c);

// Ends the connection: every thread waiting on it fails with the reason,
// queued output is dropped and its descriptors are closed. Once only; later
// calls do nothing.
void close(const connection& c, std::exception_ptr reason);
void close(const connection& c);
bool isClosed(const connection& c);

// Facts about one connection, for tests and measurements.
struct connectionStats {
  std::uint64_t writes = 0;
  std::size_t largestWrite = 0;
  std::uint64_t tokensSent = 0;
  std::uint64_t tokensReceived = 0;
  std::uint64_t requestsReceived = 0;
  std::uint64_t streamChunksReceived = 0;
  std::uint64_t streamAbortsSent = 0;
  std::size_t waiters = 0;  // requests waiting for their reply
  std::size_t unsentReplies = 0;  // the cost of the answers not yet written
  std::size_t requestsInProgress = 0;
  std::uint64_t pausesForUnsentReplies = 0;
  bool canWrite = false;
  bool flowControl = false;
};
connectionStats stats(const connection& c);

// ---------------------------------------------------------------------------
// The registry.

const Prefs::pref<bool>& stream();
const Prefs::pref<bool>& halfduplex();

// The server side of a command: the argument unit in, the result unit out.
using serverSide = std::function<Lwt::thread<chunks>(connection, Bytearray::t)>;
using streamHandler = std::function<void(connection, Bytearray::t)>;

// Who may ask for a command over a connection. Each command states it when
// it is registered: a server runs what its client asks for (the default); a
// client runs for its server only the few commands the server needs to call
// back (its warnings and messages, the source side of a file transfer).
// Whatever else a peer asks for is a protocol error that ends the
// connection, so a server cannot make its client install preferences, write
// files or read trees. The side of a connection is fixed when it is made: a
// server's starts with the write permission, a client's without.
enum class callers { Client, Server, Both };

namespace detail {
void addServerCmd(const std::string& name, serverSide s, callers who);
void addStreamCmd(const std::string& name, streamHandler h, callers who);
bool hasServerCmd(const std::string& name);
// Registers a waiter for id on c; fails at once when c has ended.
Lwt::thread<Bytearray::t> waitForReply(const connection& c, int id);
void debugSending(int id);
// A reply's unit could not be decoded: the connection ends with the failure.
[[noreturn]] void resultUndecodable(const connection& c, std::exception_ptr e);
Lwt::thread<void> afterReplyTurn();

template <typename T>
using Wire = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename Arg, typename Res, typename AM, typename RM>
struct Cmd {
  std::string name;
  unitCodec<Arg, AM> args;
  unitCodec<Wire<Res>, RM> res;
  std::function<Lwt::thread<Res>(connection, Arg)> f;
  Bytearray::t requestKind;
  Cmd(std::string n, std::function<Lwt::thread<Res>(connection, Arg)> fn)
      : name(n),
        args(n + "-args"),
        res(n + "-res"),
        f(std::move(fn)),
        requestKind(encodedKind(Request{n})) {}
};

template <typename Arg, typename Res, typename AM, typename RM>
Lwt::thread<chunks> runServerSide(std::shared_ptr<Cmd<Arg, Res, AM, RM>> cmd, connection c,
                                  Bytearray::t unit) {
  Arg a = cmd->args.read(unit);
  chunks out;
  if constexpr (std::is_void_v<Res>) {
    co_await cmd->f(c, std::move(a));
    cmd->res.write(std::monostate{}, out);
  } else {
    Res r = co_await cmd->f(c, std::move(a));
    cmd->res.write(r, out);
  }
  co_return out;
}

template <typename Arg, typename Res, typename AM, typename RM>
Lwt::thread<Res> client(std::shared_ptr<Cmd<Arg, Res, AM, RM>> cmd, connection c, Arg a) {
  int id = newMsgId();
  PV_ASSERT(id >= 0);
  chunks msg;
  msg.push_back(messageHead(id, cmd->requestKind));
  cmd->args.write(a, msg);
  // Registered before anything is written, so that no reply is unexpected.
  Lwt::thread<Bytearray::t> reply = waitForReply(c, id);
  debugSending(id);
  co_await dump(c, std::move(msg));
  Bytearray::t unit;
  std::exception_ptr failed;
  try {
    unit = co_await reply;
  } catch (...) {
    failed = std::current_exception();
  }
  co_await afterReplyTurn();
  if (failed) std::rethrow_exception(failed);
  Wire<Res> r{};
  try {
    r = cmd->res.read(unit);
  } catch (...) {
    resultUndecodable(c, std::current_exception());
  }
  if constexpr (!std::is_void_v<Res>) co_return r;
}

}  // namespace detail

// The client of a command: (connection, argument) -> thread of the result.
template <typename Arg, typename Res, typename AM = defaultMarshalingFunctions<Arg>,
          typename RM = defaultMarshalingFunctions<detail::Wire<Res>>>
class serverCmd {
 public:
  using cmd_type = detail::Cmd<Arg, Res, AM, RM>;
  explicit serverCmd(std::shared_ptr<cmd_type> c) : cmd_(std::move(c)) {}
  [[nodiscard]] Lwt::thread<Res> operator()(connection c, Arg a) const {
    return detail::client<Arg, Res, AM, RM>(cmd_, std::move(c), std::move(a));
  }
  const std::string& name() const { return cmd_->name; }

 private:
  std::shared_ptr<cmd_type> cmd_;
};

// A command whose function receives the connection the request came on.
// Util::Fatal "N already registered!" for a name taken.
template <typename Arg, typename Res, typename AM = defaultMarshalingFunctions<Arg>,
          typename RM = defaultMarshalingFunctions<detail::Wire<Res>>>
serverCmd<Arg, Res, AM, RM> registerSpecialServerCmd(
    const std::string& name, std::function<Lwt::thread<Res>(connection, Arg)> f,
    callers who = callers::Client) {
  if (detail::hasServerCmd(name)) throw Util::Fatal(name + " already registered!");
  auto cmd = std::make_shared<detail::Cmd<Arg, Res, AM, RM>>(name, std::move(f));
  detail::addServerCmd(
      name,
      [cmd](connection c, Bytearray::t unit) {
        return detail::runServerSide<Arg, Res, AM, RM>(cmd, std::move(c), std::move(unit));
      },
      who);
  return serverCmd<Arg, Res, AM, RM>(cmd);
}

template <typename Arg, typename Res>
serverCmd<Arg, Res> registerServerCmd(const std::string& name,
                                      std::function<Lwt::thread<Res>(connection, Arg)> f,
                                      callers who = callers::Client) {
  return registerSpecialServerCmd<Arg, Res>(name, std::move(f), who);
}

// Connections of remote hosts by canonical host name.
void recordConnection(const std::string& host, const connection& c);
// Util::Fatal "Remote.hostConnection" when the host has none.
connection hostConnection(const std::string& host);

// A command that runs on a host: the empty host name is this process.
template <typename Arg, typename Res>
class hostCmdClient {
 public:
  hostCmdClient(serverCmd<Arg, Res> remote, std::shared_ptr<std::function<Lwt::thread<Res>(Arg)>> f)
      : remote_(std::move(remote)), f_(std::move(f)) {}
  [[nodiscard]] Lwt::thread<Res> operator()(const std::string& host, Arg a) const {
    if (host.empty()) return Lwt::apply(*f_, std::move(a));
    return remote_(hostConnection(host), std::move(a));
  }

 private:
  serverCmd<Arg, Res> remote_;
  // Shared with the server side; lives as long as the registry.
  std::shared_ptr<std::function<Lwt::thread<Res>(Arg)>> f_;
};

template <typename Arg, typename Res>
hostCmdClient<Arg, Res> registerHostCmd(const std::string& name,
                                        std::function<Lwt::thread<Res>(Arg)> f) {
  auto shared = std::make_shared<std::function<Lwt::thread<Res>(Arg)>>(std::move(f));
  auto remote = registerServerCmd<Arg, Res>(
      name, [shared](connection, Arg a) { return (*shared)(std::move(a)); });
  return hostCmdClient<Arg, Res>(remote, shared);
}

// The host name of a root: empty for a local one. (Templates over the root
// type, so that this layer needs no more of Common than its callers do.)
template <typename Root = Common::root>
std::string hostOfRoot(const Root& r) {
  return std::visit(
      [](const auto& h) -> std::string {
        if constexpr (requires { h.name; })
          return h.name;
        else
          return "";
      },
      r.host);
}
template <typename Root = Common::root>
connection connectionToRoot(const Root& r) {
  return hostConnection(hostOfRoot(r));
}

// A command on a root's host: its function receives the root's fspath and
// the argument.
template <typename Arg, typename Res, typename Root = Common::root>
class rootCmdClient {
 public:
  explicit rootCmdClient(hostCmdClient<std::pair<Fspath::t, Arg>, Res> h) : h_(std::move(h)) {}
  [[nodiscard]] Lwt::thread<Res> operator()(const Root& r, Arg a) const {
    return h_(hostOfRoot(r), std::pair<Fspath::t, Arg>(r.fspath, std::move(a)));
  }

 private:
  hostCmdClient<std::pair<Fspath::t, Arg>, Res> h_;
};

namespace detail {
// Util::Fatal unless the client at the other end of c canonized the root on
// this process: a server serves its client's roots and no other path.
void checkServedRoot(const connection& c, const Fspath::t& root);
}  // namespace detail

// A check of a request's argument that only a peer's request needs (what
// this process asks of itself it has set up itself): Util::Fatal or
// ProtocolError to refuse it.
template <typename Arg>
using requestCheck = std::function<void(const connection&, const Arg&)>;

template <typename Arg, typename Res>
rootCmdClient<Arg, Res> registerRootCmd(const std::string& name,
                                        std::function<Lwt::thread<Res>(Fspath::t, Arg)> f,
                                        requestCheck<std::pair<Fspath::t, Arg>> check = nullptr) {
  using A = std::pair<Fspath::t, Arg>;
  auto local = std::make_shared<std::function<Lwt::thread<Res>(A)>>(
      [f](A a) { return f(std::move(a.first), std::move(a.second)); });
  auto remote = registerServerCmd<A, Res>(name, [local, check](connection c, A a) {
    detail::checkServedRoot(c, a.first);
    if (check) check(c, a);
    return (*local)(std::move(a));
  });
  return rootCmdClient<Arg, Res>(hostCmdClient<A, Res>(remote, local));
}

// A command run on root1's host with a connection to root2's host: remote
// root1, the connection its request arrives on; local root1, root2's
// connection (root2 must then be remote).
template <typename Arg, typename Res, typename Root = Common::root>
class rootCmdWithConnectionClient {
 public:
  rootCmdWithConnectionClient(serverCmd<Arg, Res> remote,
                              std::shared_ptr<std::function<Lwt::thread<Res>(connection, Arg)>> f)
      : remote_(std::move(remote)), f_(std::move(f)) {}
  [[nodiscard]] Lwt::thread<Res> operator()(const Common::root& root1, const Common::root& root2,
                                            Arg a) const {
    if (!hostOfRoot(root1).empty()) return remote_(connectionToRoot(root1), std::move(a));
    return Lwt::apply(*f_, connectionToRoot(root2), std::move(a));
  }

 private:
  serverCmd<Arg, Res> remote_;
  std::shared_ptr<std::function<Lwt::thread<Res>(connection, Arg)>> f_;
};

template <typename Arg, typename Res>
rootCmdWithConnectionClient<Arg, Res> registerRootCmdWithConnection(
    const std::string& name, std::function<Lwt::thread<Res>(connection, Arg)> f,
    requestCheck<Arg> check = nullptr) {
  auto shared = std::make_shared<std::function<Lwt::thread<Res>(connection, Arg)>>(std::move(f));
  auto remote = registerServerCmd<Arg, Res>(name, [shared, check](connection c, Arg a) {
    if (check) check(c, a);
    return (*shared)(std::move(c), std::move(a));
  });
  return rootCmdWithConnectionClient<Arg, Res>(remote, shared);
}

// ---------------------------------------------------------------------------
// Streams.

// Closes every host connection and waits a few seconds for the remote
// shells this process started to end, so that none outlives the program
// unreaped. Run once, as the program ends.
void endShellConnections() noexcept;

// The one stream a process sends at a time (its chunks; its check-back
// travels outside).
Lwt_util::region& streamRegion();

namespace detail {
struct StreamConnState;
// The sender's side of a chunk: fails with Util::Transient "Streaming
// aborted" once the receiver reported a failure of stream id.
bool streamAborted(const connection& c, int id);
void debugStreamChunk(int id);
void debugPingAfterError();
}  // namespace detail

template <typename Chunk, typename CM = defaultMarshalingFunctions<Chunk>>
class streamCmd {
 public:
  using send = std::function<Lwt::thread<void>(Chunk)>;

  streamCmd(std::string name, std::shared_ptr<unitCodec<Chunk, CM>> str,
            serverCmd<Chunk, void, CM> fallback, serverCmd<int, void> ping)
      : name_(std::move(name)),
        kind_(detail::encodedKind(Stream{name_})),
        str_(std::move(str)),
        fallback_(std::move(fallback)),
        ping_(std::move(ping)) {}

  // Runs body with a send function: with `stream` on, the chunks go one way
  // at idle priority and a check-back ends the stream; with it off, every
  // chunk is a request of the command.
  template <typename V>
  [[nodiscard]] Lwt::thread<V> operator()(connection c,
                                          std::function<Lwt::thread<V>(send)> body) const {
    if (!stream()->value) {
      auto fb = fallback_;
      send s = [fb, c](Chunk x) { return fb(c, std::move(x)); };
      return runBody<V>(std::move(body), std::move(s));
    }
    return streamed<V>(*this, std::move(c), std::move(body));
  }

 private:
  template <typename V>
  static Lwt::thread<V> runBody(std::function<Lwt::thread<V>(send)> body, send s) {
    co_return co_await body(std::move(s));
  }

  // Static, with the command by value: a coroutine keeps no reference.
  // The stream region is held while the chunks go, not while the check-back
  // travels: the next stream sends while this one's answer is on its way,
  // so that a run of small files is not one round trip per file. The
  // chunks of one stream still go together, each stream's ahead of its
  // check-back.
  template <typename V>
  static Lwt::thread<V> streamed(streamCmd self, connection c,
                                 std::function<Lwt::thread<V>(send)> body) {
    int id = newMsgId();
    auto str = self.str_;
    send s = [str, kind = self.kind_, c, id](Chunk x) -> Lwt::thread<void> {
      detail::debugStreamChunk(id);
      if (detail::streamAborted(c, id))
        return Lwt::failWith<void>(Util::Transient("Streaming aborted"));
      chunks m;
      m.push_back(detail::messageHead(id, kind));
      str->write(x, m);
      return dumpIdle(c, std::move(m));
    };
    std::exception_ptr failed;
    std::optional<detail::Wire<V>> v;
    try {
      auto sent = Lwt_util::run_in_region(
          streamRegion(), 1, [body = std::move(body), s = std::move(s)]() { return runBody<V>(body, s); });
      if constexpr (std::is_void_v<V>) {
        co_await sent;
        v.emplace();
      } else {
        v.emplace(co_await sent);
      }
    } catch (...) {
      failed = std::current_exception();
      detail::debugPingAfterError();
    }
    co_await self.ping_(c, id);
    if (failed) std::rethrow_exception(failed);
    if constexpr (!std::is_void_v<V>) co_return std::move(*v);
  }

  std::string name_;
  Bytearray::t kind_;
  std::shared_ptr<unitCodec<Chunk, CM>> str_;
  serverCmd<Chunk, void, CM> fallback_;
  serverCmd<int, void> ping_;
};

namespace detail {
// The receiver's check-back: the failure recorded for the stream, if any.
Lwt::thread<void> pingLocal(connection c, int id);
}  // namespace detail

// A one-way stream command N: its chunk handler runs inside the receive
// loop, synchronously, in arrival order. Registers N (the fallback request)
// and N "Ping" (the check-back) too; `who` is the side that sends the
// stream, for all three.
template <typename Chunk, typename CM = defaultMarshalingFunctions<Chunk>>
streamCmd<Chunk, CM> registerStreamCmd(const std::string& name,
                                       std::function<void(connection, Chunk)> f,
                                       callers who = callers::Client) {
  if (detail::hasServerCmd(name)) throw Util::Fatal(name + " already registered!");
  auto str = std::make_shared<unitCodec<Chunk, CM>>(name + "-str");
  auto handler = std::make_shared<std::function<void(connection, Chunk)>>(std::move(f));
  detail::addStreamCmd(
      name,
      [str, handler](connection c, Bytearray::t unit) {
        Chunk x = str->read(unit);
        (*handler)(std::move(c), std::move(x));
      },
      who);
  auto fallback = registerSpecialServerCmd<Chunk, void, CM>(
      name,
      [handler](connection c, Chunk x) -> Lwt::thread<void> {
        (*handler)(std::move(c), std::move(x));
        return Lwt::return_unit();
      },
      who);
  auto ping = registerServerCmd<int, void>(
      name + "Ping", [](connection c, int id) { return detail::pingLocal(std::move(c), id); },
      who);
  return streamCmd<Chunk, CM>(name, str, fallback, ping);
}

// ---------------------------------------------------------------------------

namespace Thread {
// An asynchronous try-finally: on a Util::Transient or Util::Fatal of the
// action, cleanup runs with it and the failure goes on (a failing cleanup is
// made fatal); other failures pass without cleanup.
Lwt::thread<void> unwindProtect(std::function<Lwt::thread<void>()> action,
                                std::function<Lwt::thread<void>(std::exception_ptr)> cleanup);
}  // namespace Thread

// The layer's own commands.
namespace detail {
const rootCmdClient<std::string, bool>& commandAvailableCmd();
}
// True when the root's host has registered the command.
template <typename Root = Common::root>
[[nodiscard]] Lwt::thread<bool> commandAvailable(const Root& root, std::string name) {
  return detail::commandAvailableCmd()(root, std::move(name));
}
[[nodiscard]] Lwt::thread<void> showWarningOnClient(connection c, std::string text);
[[nodiscard]] Lwt::thread<void> forwardMsgToClient(connection c, Trace::msg m);

// ---------------------------------------------------------------------------
// Reaching a server: the remote shell or the socket, the greeting, and the
// canonization of a root on the host that holds it.
//
// The remote shell's argument vector is built from the user's own settings
// and from the parts of a root text. Only `sshargs` and `rshargs` are split
// into words; every other field (the host, the user, the port, the server
// command) is one argument, and the root parser has already refused a host
// or user the shell could take for an option and a port that is not a
// number, so a root text cannot add arguments of its own.

const Prefs::pref<std::string>& sshcmd();
const Prefs::pref<std::string>& rshcmd();
const Prefs::pref<std::string>& sshargs();
const Prefs::pref<std::string>& rshargs();
const Prefs::pref<std::string>& servercmd();
const Prefs::pref<bool>& addversionno();
const Prefs::pref<bool>& killserver();

// The program to start and its whole argument vector (argument 0 first).
struct shellCommand {
  std::string program;
  std::vector<std::string> argv;
  bool operator==(const shellCommand&) const = default;
};
// Util::Fatal for a host or user beginning with '-' or a port that is not
// a number, should one get past the root parser.
shellCommand shellCommandFor(const std::string& shell, const std::string& host,
                             const std::optional<std::string>& user,
                             const std::optional<std::string>& port);

// Asked for an answer to a prompt of the remote shell: (root text, prompt).
using passwordCallback = std::function<std::string(const std::string&, const std::string&)>;

// A local root is canonized here; a remote one on its server, over the
// connection opened earlier for the same parsed root or a new one.
[[nodiscard]] Lwt::thread<Common::root> canonizeRoot(std::string rootText, Clroot::clroot r,
                                                     std::optional<passwordCallback> cb);
[[nodiscard]] Lwt::thread<connection> buildShellConnection(std::string shell, std::string host,
                                                           std::optional<std::string> user,
                                                           std::optional<std::string> port,
                                                           std::string rootText,
                                                           std::optional<passwordCallback> cb);
[[nodiscard]] Lwt::thread<connection> buildSocketConnection(std::string host, std::string port);
enum class socketKind { Connect, Bind };
// A connected or a listening socket (backlog 1). A client must name its
// server: an empty host fails as a connection that found no address. An
// empty host to bind is every interface.
[[nodiscard]] Lwt::thread<Lwt_unix::descr> buildSocket(std::string host, std::string port,
                                                       socketKind kind);
// Checks the greeting, starts the receive loop and the flow-control
// negotiation, and returns the client's connection.
[[nodiscard]] Lwt::thread<connection> initConnection(Lwt_unix::descr in, Lwt_unix::descr out);

// The connection set-up's memory, for a new run and for tests.
void forgetConnections();

// ---------------------------------------------------------------------------
// Server loops.
//
// A server answers root commands only for the roots its client canonized
// on it over this connection: a client names paths, and nothing else on the
// server's host is its to read or change. A socket server serves one client
// after another; each starts with the server's own preferences, not with
// what the previous client sent.

// Actions run when a server's client has gone, however it went (a module
// that holds something for the client registers its release here).
void atSessionEnd(std::function<void()> f);
// One client on standard input and output; returns when it has gone.
void beAServer();
// Clients on a TCP port, one after another, until one that set `killserver`
// has gone. Without a host the socket is bound to 127.0.0.1 only.
void waitOnPort(const std::optional<std::string>& host, const std::string& port);
[[nodiscard]] Lwt::thread<void> commandLoop(Lwt_unix::descr in, Lwt_unix::descr out);

// True when the root was canonized on this process for the client at the
// other end of c.
bool servesRoot(const connection& c, const Fspath::t& root);
namespace detail {
// The client at the other end of c canonized the root here.
void recordServedRoot(const connection& c, const Fspath::t& root);
// For tests that run root commands without canonizing: serves the root to
// the client at the other end of c.
void serveRootForTesting(const connection& c, const Fspath::t& root);
}  // namespace detail

// The initializer of the connection set-up and the server loops (their
// preferences and commands), after init().
void initConnect();

void init();

}  // namespace Remote
