// Host facts on Windows: no user and group databases of the POSIX kind.
#include <windows.h>

#include <io.h>

#include "system/hostinfo.h"
#include "system/win/win_util.h"

namespace System {

// Windows has no numeric user or group ids, so an empty answer here is the normal one and not a
// failure.
std::optional<std::string> userNameOfId(std::int64_t) {
  return std::nullopt;
}
std::optional<std::string> groupNameOfId(std::int64_t) {
  return std::nullopt;
}
std::optional<std::int64_t> userIdOfName(const std::string&) {
  return std::nullopt;
}
std::optional<std::int64_t> groupIdOfName(const std::string&) {
  return std::nullopt;
}

int currentUmask() {
  // The mask can only be read by setting one, so it is zero until the next line puts it back.
  int m = ::_umask(0);
  ::_umask(m);
  return m;
}

std::int64_t processId() {
  return static_cast<std::int64_t>(::GetCurrentProcessId());
}

bool processExists(std::int64_t pid) {
  // A larger value would be cut by the cast: 0x100000004 would look up process 4.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER means no such process; a refusal such as access denied still proves
  // one.
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n))
    WinUtil::raiseLast("gethostname", "");
  return WinUtil::fromUtf16(buf, n);
}

}  // namespace System
