#include "system/win/win_util.h"

#include "unicode.h"

namespace WinUtil {

HANDLE handleOf(Channel::OsFd fd) {
  // The standard streams are looked up at every use, so that they follow
  // a redirection made after start-up.
  std::intptr_t r = fd.raw();
  if (r == kStdIn || r == kStdOut || r == kStdErr) {
    HANDLE h = ::GetStdHandle(static_cast<DWORD>(r));
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
  }
  return reinterpret_cast<HANDLE>(r);
}

Channel::OsFd osFd(HANDLE h) {
  return Channel::OsFd(reinterpret_cast<std::intptr_t>(h));
}

bool toUtf16(std::string_view s, wstring& out) {
  if (s.find('\0') != std::string_view::npos) return false;
  std::string u;
  try {
    u = Unicode::to_utf_16(s);
  } catch (const Unicode::Invalid&) {
    return false;
  }
  // Little-endian units with a terminating zero unit.
  std::size_t n = u.size() / 2;
  out.assign(n - 1, L'\0');
  for (std::size_t i = 0; i + 1 < n; i++)
    out[i] = static_cast<wchar_t>(static_cast<unsigned char>(u[2 * i]) |
                                  static_cast<unsigned char>(u[2 * i + 1]) << 8);
  return true;
}

std::string fromUtf16(const wchar_t* s, std::size_t n) {
  std::string u(2 * n, '\0');
  for (std::size_t i = 0; i < n; i++) {
    u[2 * i] = static_cast<char>(s[i] & 0xFF);
    u[2 * i + 1] = static_cast<char>((s[i] >> 8) & 0xFF);
  }
  return Unicode::from_utf_16(u);
}

wstring utf16(std::string_view s) {
  wstring w;
  if (!toUtf16(s, w))
    throw Failure::IoError("The text '" + std::string(s) + "' is not encoded in Unicode");
  return w;
}

Failure::Error errorOf(DWORD code) {
  return Failure::fromSystemCode(static_cast<int>(code));
}

void raise(DWORD code, const std::string& function, const std::string& arg) {
  throw Failure::SyscallError(errorOf(code), function, arg);
}

void raiseLast(const std::string& function, const std::string& arg) {
  raise(::GetLastError(), function, arg);
}

void raiseLastWsa(const std::string& function, const std::string& arg) {
  raise(static_cast<DWORD>(::WSAGetLastError()), function, arg);
}

}  // namespace WinUtil
