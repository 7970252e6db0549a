// libFuzzer target for the receive loop: any byte stream from a peer must
// end in a clean failure of its connection (or be served), never a crash, a
// hang or a leak. The input is what the peer sends; replies go to a pipe
// nobody reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lwt/lwt_unix.h"
#include "remote.h"
#include "remote_test_support.h"
#include "startup.h"
#include "system/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    Startup::initAll();
    RemoteTest::cmds();
    return true;
  }();
  (void)ready;
  auto [in, peerOut] = Lwt_unix::pipe_in();
  auto [peerIn, out] = Lwt_unix::pipe_out();
  {
    // Fits in the pipe at once: inputs are smaller than its capacity.
    Channel::OwnedFd w(peerOut);
    auto sink = Channel::fdSink(std::move(w));
    std::size_t off = 0;
    while (off < size) off += sink->write(reinterpret_cast<const char*>(data) + off, size - off);
    sink->close();
  }
  auto c = Remote::makeConnection(true, in, out);
  auto loop = Remote::receive(c);
  try {
    Lwt_unix::run(loop);
  } catch (const Util::Fatal&) {
  }
  RemoteTest::releaseGates();
  for (int i = 0; i < 3; i++) Lwt_unix::run(Lwt_unix::yield());
  Channel::closeHandle(peerIn);
  RemoteTest::collected().clear();
  return 0;
}
