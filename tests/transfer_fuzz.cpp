// libFuzzer target for the destination's decoders of token buffers: any
// bytes must either be applied or fail that transfer with Util::Transient,
// never read or write out of bounds, loop, or write more than announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bytearray.h"
#include "checksum.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_unix_impl.h"
#include "lwt/lwt_util.h"
#include "lwt/pqueue.h"
#include "pbase/marshal.h"
#include "pbase/mymap.h"
#include "pbase/parg.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pbase/proplist.h"
#include "pbase/rx.h"
#include "pbase/safelist.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "putil.h"
#include "system/channel.h"
#include "system/system.h"
#include "transfer.h"
#include "unicode.h"
#include "unicode_tables.h"

namespace {

struct MemSource : Channel::Source {
  explicit MemSource(std::string d) : data(std::move(d)) {}
  std::size_t read(char* p, std::size_t n) override {
    std::size_t k = std::min(n, data.size() - pos);
    std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  }
  void seek(std::int64_t o) override { pos = std::min<std::size_t>(o, data.size()); }
  void close() override {}
  std::string data;
  std::size_t pos = 0;
};

struct CountingSink : Channel::Sink {
  explicit CountingSink(std::size_t* n) : n(n) {}
  std::size_t write(const char*, std::size_t k) override {
    *n += k;
    return k;
  }
  void close() override {}
  std::size_t* n;
};

// Eight signed blocks of 700 bytes and a tail; the last old block is
// missing from the file, as when it shrank during the transfer.
std::string oldFile() {
  std::string s(8 * 700 + 123, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s.substr(0, 7 * 700 + 50);
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

// Only the layers below the core are linked in: their initializers, in the
// program's start-up order, then the transfer's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  Checksum::init();
  Transfer::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Transfer::kBufferSize) return 0;
  // The first byte chooses the announced length; the rest is cut into two
  // buffers at the second byte's position.
  if (size < 2) return 0;
  const Putil::Filesize::t announced = static_cast<Putil::Filesize::t>(data[0]) * 40;
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = std::min<std::size_t>(data[1], body.size());
  Transfer::transferInstruction parts[2] = {{Bytearray::of_string(body), 0, cut},
                                            {Bytearray::of_string(body), cut, body.size() - cut}};

  std::size_t written = 0;
  {
    Channel::In old(std::make_unique<MemSource>(oldFile()));
    Channel::Out out(std::make_unique<CountingSink>(&written));
    Transfer::Rsync::decompressState st;
    st.blockSize = 700;
    st.blockCount = 8;
    st.announced = announced;
    try {
      for (const auto& ti : parts)
        if (Transfer::Rsync::rsyncDecompress(
                st, old, out, [](Putil::Filesize::t) {}, ti))
          break;
    } catch (const Util::Transient&) {
    }
    out.flush();
    check(static_cast<Putil::Filesize::t>(written) <= announced);
    check(st.written == static_cast<Putil::Filesize::t>(written));
  }
  written = 0;
  {
    Channel::Out out(std::make_unique<CountingSink>(&written));
    Transfer::receiveState st{announced};
    try {
      for (const auto& ti : parts)
        if (Transfer::receive(
                out, st, [](Putil::Filesize::t) {}, ti))
          break;
    } catch (const Util::Transient&) {
    }
    out.flush();
    check(static_cast<Putil::Filesize::t>(written) <= announced);
  }
  return 0;
}
