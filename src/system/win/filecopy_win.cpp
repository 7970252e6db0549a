#include <windows.h>

#include <algorithm>
#include <vector>

#include "system/failure.h"
#include "system/filecopy.h"
#include "system/win/win_util.h"

namespace Filecopy {

namespace {

constexpr std::int64_t kStep = 8 << 20;
constexpr DWORD kLoopBuffer = 256 << 10;

[[noreturn]] void raiseLast(const char* function) {
  Failure::raiseCode(static_cast<int>(::GetLastError()), function, "");
}

}  // namespace

std::int64_t copyByLoop(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                        const notifyFn& notify) {
  HANDLE hi = WinUtil::handleOf(in), ho = WinUtil::handleOf(out);
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(
      std::max<std::int64_t>(length, 1), static_cast<std::int64_t>(kLoopBuffer))));
  std::int64_t done = 0, unreported = 0;
  while (done < length) {
    DWORD want = static_cast<DWORD>(std::min<std::int64_t>(length - done, std::int64_t(buf.size())));
    DWORD got = 0;
    if (!::ReadFile(hi, buf.data(), want, &got, nullptr)) raiseLast("ReadFile");
    if (got == 0) break;
    DWORD off = 0;
    while (off < got) {
      DWORD w = 0;
      if (!::WriteFile(ho, buf.data() + off, got - off, &w, nullptr)) raiseLast("WriteFile");
      off += w;
    }
    done += got;
    unreported += got;
    if (unreported >= kStep) {
      if (notify) notify(unreported);
      unreported = 0;
    }
  }
  if (unreported > 0 && notify) notify(unreported);
  return done;
}

std::int64_t copy(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                  const notifyFn& notify) {
  return copyByLoop(in, out, length, notify);
}

// Flushing a whole volume needs administrator rights on Windows: callers
// flush the files they wrote instead.
bool canSyncFileSystem() {
  return false;
}

void syncFileSystem(const System::fspath&) {
  PV_ASSERT(false && "no file-system flush on this platform");
}

}  // namespace Filecopy
