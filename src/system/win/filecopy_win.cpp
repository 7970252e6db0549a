#include <windows.h>

#include <algorithm>

#include "system/failure.h"
#include "system/filecopy.h"
#include "system/win/win_util.h"

namespace Filecopy {

namespace {

[[noreturn]] void raiseLast(const char* function) {
  Failure::raiseCode(static_cast<int>(::GetLastError()), function, "");
}

}  // namespace

namespace detail {

std::size_t readSome(Channel::OsFd in, char* buf, std::size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(WinUtil::handleOf(in), buf, want, &got, nullptr)) raiseLast("ReadFile");
  return got;
}

void writeAll(Channel::OsFd out, const char* p, std::size_t n) {
  HANDLE h = WinUtil::handleOf(out);
  while (n > 0) {
    DWORD w = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(h, p, chunk, &w, nullptr)) raiseLast("WriteFile");
    p += w;
    n -= w;
  }
}

}  // namespace detail

std::int64_t copy(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                  const notifyFn& notify) {
  return copyByLoop(in, out, length, notify);
}

// Windows has no request to start writing a file back without waiting for
// it (FlushFileBuffers waits): its cache writes behind on its own.
void startWriteback(Channel::OsFd) noexcept {}

// Flushing a whole volume needs administrator rights on Windows: callers
// flush the files they wrote instead.
bool canSyncFileSystem() {
  return false;
}

void syncFileSystem(const System::fspath&) {
  PV_ASSERT(false && "no file-system flush on this platform");
}

}  // namespace Filecopy
