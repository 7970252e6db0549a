// The source side of a delta transfer as a process of its own: reads the
// destination's signatures on standard input, sends the new file's token
// buffers on standard output. Each message is a 4-byte little-endian length
// and that many bytes; the connection layer's framing will take its place.
//
//   transfer_peer NEW-FILE LENGTH
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "bytearray.h"
#include "lwt/lwt.h"
#include "pbase/util.h"
#include "startup.h"
#include "system/channel.h"
#include "system/system.h"
#include "transfer.h"

namespace {

std::string readFrame(Channel::In& in) {
  unsigned char h[4];
  in.reallyInput(reinterpret_cast<char*>(h), 4);
  std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
  // Signatures of 2^24 blocks of 16-byte digests stay below this.
  if (n > (1u << 30)) throw Util::Fatal("signature frame too long");
  return in.reallyInputString(n);
}

void writeFrame(Channel::Out& out, const unsigned char* p, std::size_t n) {
  unsigned char h[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  out.output(std::string_view(reinterpret_cast<const char*>(h), 4));
  out.output(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  if (argc != 3) {
    Util::msg("usage: transfer_peer NEW-FILE LENGTH\n");
    return 2;
  }
  try {
    std::string sig = readFrame(Channel::stdIn());
    auto sigs = std::make_shared<const Transfer::Rsync::blockSignatures>(
        Bytearray::unmarshal<Transfer::Rsync::blockSignatures>(Bytearray::of_string(sig), 0));
    std::shared_ptr<Channel::In> file =
        System::ops().open_in_bin(System::ops().fspathFromString(argv[1]));
    Putil::Filesize::t len = std::strtoll(argv[2], nullptr, 10);
    Channel::Out& out = Channel::stdOut();
    Lwt::thread<void> done = Transfer::Rsync::rsyncCompress(
        sigs, file, len, [](Putil::Filesize::t) {},
        [&out](Transfer::transferInstruction ti) {
          writeFrame(out, ti.buffer.data() + ti.offset, ti.length);
          return Lwt::return_unit();
        });
    Lwt::poll(done);
    out.flush();
  } catch (...) {
    Util::msg("%s\n", Util::printException(std::current_exception()));
    return 1;
  }
  return 0;
}
