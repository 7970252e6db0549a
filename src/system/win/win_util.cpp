/*
 * Carries values between the program and the Windows API: descriptors to handles, UTF-8 to UTF-16
 * and back, and error codes to exceptions. Towards the system, utf16 turns a refusal by toUtf16
 * into an I/O failure; the way back, fromUtf16, refuses nothing. The raising helpers end in raise,
 * which builds the exception through errorOf. No state is kept here: standard streams and last
 * errors are asked of the system at each call.
 */
#include "system/win/win_util.h"

namespace WinUtil {

HANDLE handleOf(Channel::OsFd fd) {
  // The standard streams are looked up at every use, so that they follow
  // a redirection made after start-up.
  std::intptr_t r = fd.raw();
  // The three constants are small negative numbers (STD_INPUT_HANDLE is -10), and the cast to
  // DWORD restores what GetStdHandle expects. It answers null when the process has no such stream,
  // which is folded into INVALID_HANDLE_VALUE.
  if (r == kStdIn || r == kStdOut || r == kStdErr) {
    HANDLE h = ::GetStdHandle(static_cast<DWORD>(r));
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
  }
  return reinterpret_cast<HANDLE>(r);
}

Channel::OsFd osFd(HANDLE h) {
  return Channel::OsFd(reinterpret_cast<std::intptr_t>(h));
}

// The conversions are the program's own, not the system's: the system's
// would replace a lone surrogate of a name on disk, which then could not be
// named again. A lone surrogate keeps its three-byte form both ways.
bool toUtf16(std::string_view s, wstring& out) {
  out.clear();
  // UTF-16 never takes more units than UTF-8 takes bytes, so one reservation is enough. After a
  // false return, out holds the part converted so far and must not be used.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    unsigned code;
    std::size_t len;
    if (c == 0) return false;
    if (c < 0x80) {
      code = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      code = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      code = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      code = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    // Overlong forms and code points past the last plane.
    if ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    if (code < 0x10000) {
      out.push_back(static_cast<wchar_t>(code));
    } else {
      // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten,
      // 0x200, give 0xDE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    i += len;
  }
  return true;
}

std::string fromUtf16(const wchar_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  auto put = [&](unsigned c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < n; i++) {
    unsigned u = static_cast<std::uint16_t>(s[i]);
    // A NUL ends the text even before n is reached.
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      unsigned v = static_cast<std::uint16_t>(s[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i++;
        continue;
      }
    }
    // An unpaired surrogate lands here too: 0xD800 becomes ED A0 80, which toUtf16 reads back as
    // the same unit.
    put(u);
  }
  return out;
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
  // Call this straight after the failing function, since another system call in between may
  // overwrite the thread's last error.
  raise(::GetLastError(), function, arg);
}

void raiseLastWsa(const std::string& function, const std::string& arg) {
  raise(static_cast<DWORD>(::WSAGetLastError()), function, arg);
}

}  // namespace WinUtil
