// libFuzzer target for the receive loop: any byte stream from a peer must
// end in a clean failure of its connection (or be served), never a crash, a
// hang or a leak. The input is what the peer sends; replies go to a pipe
// nobody reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bytearray.h"
#include "case.h"
#include "fspath.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "lwt/pqueue.h"
#include "name.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/mymap.h"
#include "pbase/parg.h"
#include "pbase/pprintf.h"
#include "pbase/proplist.h"
#include "pbase/rx.h"
#include "pbase/safelist.h"
#include "projectinfo.h"
#include "putil.h"
#include "remote.h"
#include "remote_test_support.h"
#include "system/channel.h"
#include "system/system.h"
#include "unicode.h"
#include "unicode_tables.h"

namespace {

// What the receive loop stands on, in start-up order.
void initLayers() {
  System::init();
  Channel::init();
  ProjectInfo::init();
  Pprintf::init();
  Util::init();
  Unicode_tables::init();
  Unicode::init();
  Marshal::init();
  Safelist::init();
  MyMap::init();
  Bytearray::init();
  Parg::init();
  Prefs::init();
  Trace::init();
  Proplist::init();
  Rx::init();
  Lwt::init();
  Pqueue::init();
  Lwt_util::init();
  Lwt_unix_impl::init();
  Lwt_unix::init();
  Putil::init();
  Case::init();
  Name::init();
  Path::init();
  Fspath::init();
  Remote::init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    initLayers();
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
