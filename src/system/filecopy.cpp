/*
 * Copies through a bounded buffer, alternating one read with one full write and reporting progress
 * in batches, until length bytes are done or the input ends.
 */
#include "system/filecopy.h"

#include <algorithm>
#include <vector>

namespace Filecopy {

namespace {
constexpr std::size_t kLoopBuffer = 256 << 10;
}  // namespace

std::int64_t copyByLoop(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                        const notifyFn& notify) {
  // At least one byte, at most 256 KiB: a length of 1000 takes 1000 bytes, and one of 0 skips the
  // loop.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(length, 1), static_cast<std::int64_t>(kLoopBuffer))));
  std::int64_t done = 0, unreported = 0;
  while (done < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(length - done, std::int64_t(buf.size())));
    std::size_t got = detail::readSome(in, buf.data(), want);
    if (got == 0) break;
    detail::writeAll(out, buf.data(), got);
    done += static_cast<std::int64_t>(got);
    unreported += static_cast<std::int64_t>(got);
    // With full 256 KiB reads this is reached every 32 rounds (8 MiB).
    if (unreported >= kStep) {
      if (notify) notify(unreported);
      unreported = 0;
    }
  }
  if (unreported > 0 && notify) notify(unreported);
  return done;
}

}  // namespace Filecopy
