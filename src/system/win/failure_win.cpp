// Windows and Winsock error codes as the interface's error kinds, and the
// system's texts for them.
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <cstring>

#include "system/failure.h"
#include "system/win/win_util.h"

namespace Failure {

namespace {

// One row of kMap, which is searched both ways. By code, a row gives the kind; by kind, the first
// matching row wins, so the order of rows sharing a kind decides which code errorOf reports. A new
// row for an existing kind belongs after the row whose code should stay the representative one.
struct Mapping {
  DWORD code;
  ErrorKind kind;
};

using K = ErrorKind;

// The usual correspondence of Windows codes to POSIX error numbers.
constexpr Mapping kMap[] = {
    {ERROR_INVALID_FUNCTION, K::Einval},
    {ERROR_FILE_NOT_FOUND, K::Enoent},
    {ERROR_PATH_NOT_FOUND, K::Enoent},
    {ERROR_TOO_MANY_OPEN_FILES, K::Emfile},
    {ERROR_ACCESS_DENIED, K::Eacces},
    {ERROR_INVALID_HANDLE, K::Ebadf},
    {ERROR_ARENA_TRASHED, K::Enomem},
    {ERROR_NOT_ENOUGH_MEMORY, K::Enomem},
    {ERROR_INVALID_BLOCK, K::Enomem},
    {ERROR_BAD_ENVIRONMENT, K::E2big},
    {ERROR_BAD_FORMAT, K::Enoexec},
    {ERROR_INVALID_ACCESS, K::Einval},
    {ERROR_INVALID_DATA, K::Einval},
    {ERROR_OUTOFMEMORY, K::Enomem},
    {ERROR_INVALID_DRIVE, K::Enoent},
    {ERROR_CURRENT_DIRECTORY, K::Eacces},
    {ERROR_NOT_SAME_DEVICE, K::Exdev},
    {ERROR_NO_MORE_FILES, K::Enoent},
    {ERROR_WRITE_PROTECT, K::Eacces},
    {ERROR_SHARING_VIOLATION, K::Eacces},
    {ERROR_LOCK_VIOLATION, K::Eacces},
    {ERROR_BAD_NETPATH, K::Enoent},
    {ERROR_NETWORK_ACCESS_DENIED, K::Eacces},
    {ERROR_BAD_NET_NAME, K::Enoent},
    {ERROR_FILE_EXISTS, K::Eexist},
    {ERROR_CANNOT_MAKE, K::Eacces},
    {ERROR_FAIL_I24, K::Eacces},
    {ERROR_INVALID_PARAMETER, K::Einval},
    {ERROR_NO_PROC_SLOTS, K::Eagain},
    {ERROR_DRIVE_LOCKED, K::Eacces},
    {ERROR_BROKEN_PIPE, K::Epipe},
    {ERROR_DISK_FULL, K::Enospc},
    {ERROR_INVALID_TARGET_HANDLE, K::Ebadf},
    {ERROR_WAIT_NO_CHILDREN, K::Echild},
    {ERROR_CHILD_NOT_COMPLETE, K::Echild},
    {ERROR_DIRECT_ACCESS_HANDLE, K::Ebadf},
    {ERROR_NEGATIVE_SEEK, K::Einval},
    {ERROR_SEEK_ON_DEVICE, K::Eacces},
    {ERROR_DIR_NOT_EMPTY, K::Enotempty},
    {ERROR_NOT_LOCKED, K::Eacces},
    {ERROR_BAD_PATHNAME, K::Enoent},
    {ERROR_MAX_THRDS_REACHED, K::Eagain},
    {ERROR_LOCK_FAILED, K::Eacces},
    {ERROR_ALREADY_EXISTS, K::Eexist},
    {ERROR_FILENAME_EXCED_RANGE, K::Enametoolong},
    {ERROR_NESTING_NOT_ALLOWED, K::Eagain},
    {ERROR_NO_DATA, K::Epipe},
    {ERROR_DIRECTORY, K::Enotdir},
    {ERROR_BAD_EXE_FORMAT, K::Enoexec},
    {ERROR_NOT_ENOUGH_QUOTA, K::Enomem},
    {ERROR_PRIVILEGE_NOT_HELD, K::Eperm},
    {ERROR_CALL_NOT_IMPLEMENTED, K::Enosys},
    {ERROR_CANT_RESOLVE_FILENAME, K::Eloop},
    {WSAEINTR, K::Eintr},
    {WSAEBADF, K::Ebadf},
    {WSAEACCES, K::Eacces},
    {WSAEFAULT, K::Efault},
    {WSAEINVAL, K::Einval},
    {WSAEMFILE, K::Emfile},
    {WSAEWOULDBLOCK, K::Ewouldblock},
    {WSAEINPROGRESS, K::Einprogress},
    {WSAEALREADY, K::Ealready},
    {WSAENOTSOCK, K::Enotsock},
    {WSAEDESTADDRREQ, K::Edestaddrreq},
    {WSAEMSGSIZE, K::Emsgsize},
    {WSAEPROTOTYPE, K::Eprototype},
    {WSAENOPROTOOPT, K::Enoprotoopt},
    {WSAEPROTONOSUPPORT, K::Eprotonosupport},
    {WSAESOCKTNOSUPPORT, K::Esocktnosupport},
    {WSAEOPNOTSUPP, K::Eopnotsupp},
    {WSAEPFNOSUPPORT, K::Epfnosupport},
    {WSAEAFNOSUPPORT, K::Eafnosupport},
    {WSAEADDRINUSE, K::Eaddrinuse},
    {WSAEADDRNOTAVAIL, K::Eaddrnotavail},
    {WSAENETDOWN, K::Enetdown},
    {WSAENETUNREACH, K::Enetunreach},
    {WSAENETRESET, K::Enetreset},
    {WSAECONNABORTED, K::Econnaborted},
    {WSAECONNRESET, K::Econnreset},
    {WSAENOBUFS, K::Enobufs},
    {WSAEISCONN, K::Eisconn},
    {WSAENOTCONN, K::Enotconn},
    {WSAESHUTDOWN, K::Eshutdown},
    {WSAETOOMANYREFS, K::Etoomanyrefs},
    {WSAETIMEDOUT, K::Etimedout},
    {WSAECONNREFUSED, K::Econnrefused},
    {WSAELOOP, K::Eloop},
    {WSAENAMETOOLONG, K::Enametoolong},
    {WSAEHOSTDOWN, K::Ehostdown},
    {WSAEHOSTUNREACH, K::Ehostunreach},
    {WSAENOTEMPTY, K::Enotempty},
};

// The C runtime's number for the kinds it has one for; its texts match the
// other platforms' for the same errors.
int crtErrno(ErrorKind k) {
  // The kinds listed here get their text from strerror in errorMessage, whatever Windows code came
  // with them. Adding a case therefore changes the message for every code mapped to that kind.
  switch (k) {
    case K::E2big:
      return E2BIG;
    case K::Eacces:
      return EACCES;
    case K::Eagain:
      return EAGAIN;
    case K::Ebadf:
      return EBADF;
    case K::Ebusy:
      return EBUSY;
    case K::Echild:
      return ECHILD;
    case K::Edeadlk:
      return EDEADLK;
    case K::Edom:
      return EDOM;
    case K::Eexist:
      return EEXIST;
    case K::Efault:
      return EFAULT;
    case K::Efbig:
      return EFBIG;
    case K::Eintr:
      return EINTR;
    case K::Einval:
      return EINVAL;
    case K::Eio:
      return EIO;
    case K::Eisdir:
      return EISDIR;
    case K::Emfile:
      return EMFILE;
    case K::Emlink:
      return EMLINK;
    case K::Enametoolong:
      return ENAMETOOLONG;
    case K::Enfile:
      return ENFILE;
    case K::Enodev:
      return ENODEV;
    case K::Enoent:
      return ENOENT;
    case K::Enoexec:
      return ENOEXEC;
    case K::Enolck:
      return ENOLCK;
    case K::Enomem:
      return ENOMEM;
    case K::Enospc:
      return ENOSPC;
    case K::Enosys:
      return ENOSYS;
    case K::Enotdir:
      return ENOTDIR;
    case K::Enotempty:
      return ENOTEMPTY;
    case K::Enotty:
      return ENOTTY;
    case K::Enxio:
      return ENXIO;
    case K::Eperm:
      return EPERM;
    case K::Epipe:
      return EPIPE;
    case K::Erange:
      return ERANGE;
    case K::Erofs:
      return EROFS;
    case K::Espipe:
      return ESPIPE;
    case K::Esrch:
      return ESRCH;
    case K::Exdev:
      return EXDEV;
    // Zero is no error number, so it tells errorMessage to look elsewhere. The socket kinds such
    // as Econnreset end here, as does Eloop.
    default:
      return 0;
  }
}

// Gives the system's text for a Windows or Winsock code, trimmed to fit inside a longer message,
// and never returns an empty string.
std::string formatMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through the
  // fourth-from-last pointer argument, hence the cast of &buf; the buffer must go back through
  // LocalFree. IGNORE_INSERTS is needed because some system texts contain placeholders such as %1
  // and no arguments are supplied for them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string s;
  if (n > 0 && buf != nullptr) s = WinUtil::fromUtf16(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  // System texts usually end in a full stop and a line break: "Access is denied." followed by CR
  // LF becomes "Access is denied".
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  // Reached when the system has no text for the code, or when trimming left nothing.
  if (s.empty()) s = "Unknown error " + std::to_string(code);
  return s;
}

}  // namespace

// Builds an error from a kind alone, choosing the first code in kMap: Enoent gives
// ERROR_FILE_NOT_FOUND, though several other codes map to it as well. Ebusy has no row and gets
// code 0.
Error errorOf(ErrorKind k) {
  for (const Mapping& m : kMap)
    if (m.kind == k) return Error{k, static_cast<int>(m.code)};
  // A kind no Windows code maps to keeps no code.
  return Error{k, k == K::Unknown ? -1 : 0};
}

// Keeps the code it was given rather than the representative one: ERROR_PATH_NOT_FOUND (3) becomes
// Enoent with code 3, not 2. A code without a row, say 1234, becomes Unknown with code -1234,
// which errorMessage turns back.
Error fromSystemCode(int code) {
  for (const Mapping& m : kMap)
    if (m.code == static_cast<DWORD>(code)) return Error{m.kind, code};
  // Unknown codes are kept negated, apart from every mapped number.
  return Error{K::Unknown, -code};
}

// The order of the tests matters. Unknown comes first because only its code is stored negated. The
// C runtime's text comes next, so codes 2 and 3, both Enoent, read the same. What remains is
// described by its Windows code, as with Econnreset and 10054.
std::string errorMessage(const Error& e) {
  if (e.kind == K::Unknown) return formatMessage(static_cast<DWORD>(-e.code));
  if (int n = crtErrno(e.kind); n != 0) return std::strerror(n);
  // Code 0 means no Windows code is known; asking the system about it would yield its text for
  // success, so the kind's name is used.
  if (e.code == 0) return kindName(e.kind);
  return formatMessage(static_cast<DWORD>(e.code));
}

// Must be called straight after the failing call, on the same thread: the last error is kept per
// thread, and another system call in between, such as a CloseHandle during cleanup, may overwrite
// it.
void raiseLastError(const std::string& function, const std::string& arg) {
  raiseCode(static_cast<int>(::GetLastError()), function, arg);
}

}  // namespace Failure
