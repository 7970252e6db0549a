// Helpers shared by the Windows platform folders: handles at the seam,
// UTF-8 and UTF-16 at the seam, and Windows error codes.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "system/channel.h"
#include "system/failure.h"

namespace WinUtil {

// The standard streams as handles of the interface: the system's own
// numbers for them, never the value of a real handle.
constexpr std::intptr_t kStdIn =
    static_cast<std::intptr_t>(static_cast<std::int32_t>(STD_INPUT_HANDLE));
constexpr std::intptr_t kStdOut =
    static_cast<std::intptr_t>(static_cast<std::int32_t>(STD_OUTPUT_HANDLE));
constexpr std::intptr_t kStdErr =
    static_cast<std::intptr_t>(static_cast<std::int32_t>(STD_ERROR_HANDLE));

// The HANDLE behind the interface's handle type, and back.
HANDLE handleOf(Channel::OsFd fd);
Channel::OsFd osFd(HANDLE h);

// UTF-16 text, terminated, for the wide-character API.
using wstring = std::wstring;

// UTF-8 to UTF-16; std::nullopt-like failure as a flag: false when the text
// is not valid UTF-8. A NUL byte is refused too, since the system would cut
// the text there.
bool toUtf16(std::string_view s, wstring& out);
// UTF-16 to UTF-8 (a lone surrogate keeps its three-byte form).
std::string fromUtf16(const wchar_t* s, std::size_t n);
inline std::string fromUtf16(const wstring& s) {
  return fromUtf16(s.data(), s.size());
}

// Text conversion: the I/O failure "The text '%s' is not encoded in
// Unicode" for invalid UTF-8.
wstring utf16(std::string_view s);

// The system's error code as the interface's error.
Failure::Error errorOf(DWORD code);
[[noreturn]] void raise(DWORD code, const std::string& function, const std::string& arg);
[[noreturn]] void raiseLast(const std::string& function, const std::string& arg);
[[noreturn]] void raiseLastWsa(const std::string& function, const std::string& arg);

// Closes a handle on scope exit.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~HandleGuard() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) ::CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// Security attributes of a handle no child process inherits.
inline SECURITY_ATTRIBUTES noInherit() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  return sa;
}

}  // namespace WinUtil
