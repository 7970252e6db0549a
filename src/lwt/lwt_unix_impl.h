// The event loop: timers, the bookkeeping of pending reads, writes and
// socket waits, and the turns that resolve their threads. The operating
// system's side is the native layer (lwt_native.h); nothing here depends on
// the platform.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "bytearray.h"
#include "lwt/lwt.h"
#include "lwt/lwt_native.h"

namespace Lwt_unix_impl {

using descr = Lwt_native::DescrPtr;
using Lwt_native::SockAddr;
using Lwt_native::SocketBoolOption;
using Lwt_native::SocketDomain;
using Lwt_native::SocketType;

// The largest read or write.
constexpr std::size_t kBufferSize = 16384;

namespace detail {
// Runs one turn of the loop.
void turn();
}  // namespace detail

// Runs turns of the loop until the thread is resolved; returns its value or
// raises its failure. Nested runs share the one loop. A Ctrl-C, during the
// run or since the last wait, raises Failure::Interrupted.
template <typename T>
T run(const Lwt::thread<T>& t) {
  while (t.isSleeping()) detail::turn();
  if (t.isFailed()) std::rethrow_exception(t.failure());
  if constexpr (!std::is_void_v<T>) return t.value();
}
// The same for a thread handed over: when no other handle to it is left,
// its value is moved out instead of copied (a large result is not held
// twice).
template <typename T>
T run(Lwt::thread<T>&& t) {
  const Lwt::thread<T>& held = t;
  if constexpr (std::is_void_v<T>) {
    run(held);
  } else {
    while (held.isSleeping()) detail::turn();
    if (held.isFailed()) std::rethrow_exception(held.failure());
    if (held.node().use_count() == 1) return std::move(*held.node()->value);
    return held.value();
  }
}

Lwt::thread<void> sleep(double seconds);
Lwt::thread<void> yield();

// Reads at most min(len, 16384) bytes into *buf at off; 0 at end of input.
Lwt::thread<long> read(const descr& d, std::shared_ptr<std::string> buf, std::size_t off,
                       std::size_t len);
// Writes at most min(len, 16384) bytes of s from off; the data is copied at
// the call.
Lwt::thread<long> write(const descr& d, const std::string& s, std::size_t off, std::size_t len);
// Writes at most min(len, 16384) bytes of b from off, in place: b's storage
// is kept, unchanged, until the write completes (a change to it meanwhile
// may or may not be written).
Lwt::thread<long> write(const descr& d, const Bytearray::t& b, std::size_t off, std::size_t len);
// Resolved once the descriptor has input or its end.
Lwt::thread<void> wait_read(const descr& d);

std::pair<descr, Channel::OsFd> pipe_in();
std::pair<Channel::OsFd, descr> pipe_out();

descr socket(SocketDomain d, SocketType t, int protocol);
void bind(const descr& d, const SockAddr& a);
void setsockopt(const descr& d, SocketBoolOption o, bool v);
void listen(const descr& d, int backlog);
Lwt::thread<std::pair<descr, SockAddr>> accept(const descr& d);
Lwt::thread<void> connect(const descr& d, const SockAddr& a);
SockAddr getsockname(const descr& d);
void close(const descr& d);
void set_close_on_exec(const descr& d);

// Facts for tests and diagnostics.
int slotsInUse();
std::size_t pendingOperations();

void init();

}  // namespace Lwt_unix_impl
