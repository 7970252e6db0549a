// The event loop's public face: run, timers, asynchronous reads and writes,
// pipes and sockets, and the line reading of event-loop channels.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lwt/lwt_native.h"
#include "lwt/lwt_unix_impl.h"
#include "system/channel.h"

namespace Lwt_unix {

using Lwt_unix_impl::descr;
using Lwt_unix_impl::SockAddr;
using Lwt_unix_impl::SocketBoolOption;
using Lwt_unix_impl::SocketDomain;
using Lwt_unix_impl::SocketType;

using Lwt_unix_impl::accept;
using Lwt_unix_impl::bind;
using Lwt_unix_impl::close;
using Lwt_unix_impl::connect;
using Lwt_unix_impl::getsockname;
using Lwt_unix_impl::listen;
using Lwt_unix_impl::pipe_in;
using Lwt_unix_impl::pipe_out;
using Lwt_unix_impl::read;
using Lwt_unix_impl::run;
using Lwt_unix_impl::set_close_on_exec;
using Lwt_unix_impl::setsockopt;
using Lwt_unix_impl::sleep;
using Lwt_unix_impl::socket;
using Lwt_unix_impl::wait_read;
using Lwt_unix_impl::write;
using Lwt_unix_impl::yield;

// An interruption (Ctrl-C, a request to end) not yet raised, raised as
// Failure::Interrupted where long local work loops (see lwt_native.h).
using Lwt_native::checkInterrupt;
using Lwt_native::interruptPending;

// Job control: the stop (Ctrl-Z) and continue signals, served on the
// loop's thread at its next wait (see lwt_native.h).
using Lwt_native::catchJobSignal;
using Lwt_native::defaultJobSignal;
using Lwt_native::JobSignal;
using Lwt_native::raiseJobSignal;

// A descriptor on a handle whose blocking mode must stay as it is (the
// standard input and output a server inherits, shared with other
// processes): pipes and sockets are polled by the loop, anything else is
// served by helper threads.
descr wrapFd(Channel::OsFd h);

// An event-loop channel over an input channel: its reads happen off the
// loop's thread, so the loop never blocks on it. It shares the channel's
// ownership, and a read still under way when it is dropped keeps the
// channel until that read returns; the channel must not be used directly
// meanwhile. Bytes it has buffered but not handed out when it is dropped,
// and what a read under way then obtains, go to the channel's next
// event-loop channel.
class in_channel {
 public:
  explicit in_channel(std::shared_ptr<Channel::In> ch);
  ~in_channel();
  in_channel(const in_channel&) = delete;
  in_channel& operator=(const in_channel&) = delete;

  struct State {
    descr d;
    std::shared_ptr<std::string> buf;
    std::size_t pos = 0, end = 0;
    bool eof = false;
    bool reading = false;
  };
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

std::unique_ptr<in_channel> intern_in_channel(std::shared_ptr<Channel::In> ch);
// The next line without its line feed; Failure::EndOfFile at the end of
// input before any byte. A last line without a line feed is returned as is.
Lwt::thread<std::string> input_line(in_channel& ic);

// The stack of the thread that runs the program's logic; see
// docs/ARCHITECTURE.md.
constexpr std::size_t kLogicStackBytes =
    sizeof(void*) >= 8 ? std::size_t(4) << 30 : std::size_t(1) << 30;
// Runs f on a thread with a stack of kLogicStackBytes (reserved, committed
// only as used) and waits for it; f's failure is raised here.
void runOnLogicStack(const std::function<void()>& f);

void init();

}  // namespace Lwt_unix
