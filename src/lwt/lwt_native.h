// The platform half of the event loop. It starts reads and writes and
// reports their completion, waits for completions, timers and socket
// readiness in one wait, creates the program's pipes and sockets, and arms
// and checks the socket waits of the event slots. It knows nothing of
// cooperative threads or timers and owns no data buffers: the loop passes
// buffers that stay in place until the completion is processed, and
// operation ids that come back with each completion.
//
// Descriptors are served in one of three ways: the loop's own pipe ends and
// sockets, non-blocking, on the loop's thread; inherited handles that can be
// polled (pipes and sockets, such as a server's standard input and output),
// also on the loop's thread but without changing their blocking mode, which
// other processes share; and whatever cannot be polled (terminals, files),
// served by one helper thread per handle and direction.
//
// Signals: the loop ignores SIGPIPE (a write to a vanished reader fails with
// EPIPE instead) and catches SIGINT, SIGTERM and SIGHUP for the program's
// life as interruptions, each unless it was ignored at start-up. A caught signal is reset to its default by exec;
// a child that must not inherit SIGPIPE ignored needs it reset explicitly.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "system/channel.h"
#include "system/failure.h"

namespace Lwt_native {

using Handle = Channel::OsFd;

// Opaque per platform.
struct Descr;
using DescrPtr = std::shared_ptr<Descr>;

enum class SocketDomain { Unix, Inet, Inet6 };
enum class SocketType { Stream, Dgram, Raw, Seqpacket };
enum class SocketBoolOption {
  Debug,
  Broadcast,
  ReuseAddr,
  KeepAlive,
  DontRoute,
  OobInline,
  TcpNoDelay
};

// A socket address: a path for the Unix domain, a numeric address text and
// a port for the others.
struct SockAddr {
  SocketDomain domain = SocketDomain::Inet;
  std::string addr;
  int port = 0;
  bool operator==(const SockAddr&) const = default;
};

enum class Direction { Read, Write };
enum class SocketWait { Connect, Accept };

// A finished operation: its id, the byte count or -1 with the error (or,
// for channel reads, the failure raised), and the operation's name.
struct Completion {
  int id = 0;
  long count = 0;
  Failure::Error error;
  const char* name = "";
  std::exception_ptr exn;
};
using CompletionCallback = void (*)(const Completion&);

// Registers the loop's callback; returns the number of event slots.
int init(CompletionCallback cb);

// Waits for completions and the armed socket waits. timeoutMs < 0: no
// limit. Returns a signalled slot, -1 on time-out or -2 when woken by
// completions; every queued completion goes to the callback first. A Ctrl-C,
// during the wait or since the last one, ends it with Failure::Interrupted
// (completions stay queued).
int wait(int timeoutMs, int slotsInUse);

// Work that runs long without waiting (a local walk, a local copy) would
// notice an interruption only at the next wait, which a run between two
// local roots may never reach: it calls checkInterrupt where it loops,
// which raises Failure::Interrupted for an interruption not yet raised.
// Once it has raised one, it raises at every later call: all the work of
// the ending run stops (the other root's walk, the items not yet copied),
// while waits go on serving the clean-up (the release of the locks).
// interruptPending tells of an interruption without raising it.
void checkInterrupt();
bool interruptPending();

// Starting operations; the buffer stays in place until the completion.
void read(const DescrPtr& d, char* buf, std::size_t len, int id);
void write(const DescrPtr& d, const char* buf, std::size_t len, int id);
// Completes with count 0 once the descriptor has input (or end of input).
void waitReadable(const DescrPtr& d, int id);
bool supportsWaitRead();

void registerWait(const DescrPtr& d, SocketWait kind, int slot);
// Checks and disarms a signalled socket wait; raises "check_connection".
void checkConnection(const DescrPtr& d, SocketWait kind, int slot);

// Pipes: (loop's read end, plain write end) and (plain read end, loop's
// write end). Every end is close-on-exec; process creation hands the plain
// end to the child as one of its standard descriptors.
std::pair<DescrPtr, Handle> pipeIn();
std::pair<Handle, DescrPtr> pipeOut();

DescrPtr socket(SocketDomain d, SocketType t, int protocol);
void bind(const DescrPtr& d, const SockAddr& a);
void listen(const DescrPtr& d, int backlog);
void setsockopt(const DescrPtr& d, SocketBoolOption o, bool v);
// True when connected at once; false when the connection is in progress.
bool connectStart(const DescrPtr& d, const SockAddr& a);
// Accepts one pending connection (EAGAIN when none is ready).
std::pair<DescrPtr, SockAddr> acceptNow(const DescrPtr& d);
SockAddr getsockname(const DescrPtr& d);

// A descriptor on an inherited handle, whose blocking mode is left as it
// is: polled when it is a pipe or a socket, helper-threaded otherwise.
DescrPtr wrapFd(Handle h);
// A descriptor whose reads take bytes from the channel on a helper thread,
// which shares the channel's ownership while it reads. A channel has one
// reader at a time: a read on a second descriptor waits for the read still
// under way on an abandoned one, and gets what that read obtained.
DescrPtr wrapChannel(std::shared_ptr<Channel::In> ch);
// Hands bytes taken from a channel descriptor but not used back to the
// channel's next reader, ahead of anything read later.
void giveBack(const DescrPtr& d, std::string bytes);
DescrPtr wrapPollable(Handle h);
Handle handle(const DescrPtr& d);
void setCloseOnExec(const DescrPtr& d);
// Closes the handle; every operation and socket wait pending on it fails
// with EBADF at the next wait, and helper threads end after their current
// operation.
void close(const DescrPtr& d);

// Job control (POSIX hosts; nothing elsewhere). A caught stop or continue
// signal only marks itself and wakes the loop: the function given for it
// runs at the loop's next wait, on the loop's thread, outside the handler.
enum class JobSignal { Stop, Continue };
void catchJobSignal(JobSignal s, std::function<void()> f);
// Back to the signal's default action; a mark not yet served is dropped.
void defaultJobSignal(JobSignal s);
// Sends the signal to the process itself.
void raiseJobSignal(JobSignal s);

// Runs f on a new thread with a stack of the given size and waits for it;
// f's failure is raised here.
void runOnStack(std::size_t stackBytes, const std::function<void()>& f);

}  // namespace Lwt_native
