#include "system/failure.h"

namespace Failure {

SyscallError::SyscallError(Error e, std::string function, std::string arg)
    : error_(e), function_(std::move(function)), arg_(std::move(arg)) {
  what_ = function_ + "(" + arg_ + "): " + errorMessage(error_);
}

AssertionFailure::AssertionFailure(const char* file, int line, const std::string& what)
    : what_("Assertion failed at " + std::string(file) + ":" + std::to_string(line) + ": " + what) {
}

void assertionFailed(const char* file, int line, const std::string& what) {
  throw AssertionFailure(file, line, what);
}

void raiseCode(int code, const std::string& function, const std::string& arg) {
  throw SyscallError(fromSystemCode(code), function, arg);
}

const char* kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::E2big:
      return "E2BIG";
    case ErrorKind::Eacces:
      return "EACCES";
    case ErrorKind::Eagain:
      return "EAGAIN";
    case ErrorKind::Ebadf:
      return "EBADF";
    case ErrorKind::Ebusy:
      return "EBUSY";
    case ErrorKind::Echild:
      return "ECHILD";
    case ErrorKind::Edeadlk:
      return "EDEADLK";
    case ErrorKind::Edom:
      return "EDOM";
    case ErrorKind::Eexist:
      return "EEXIST";
    case ErrorKind::Efault:
      return "EFAULT";
    case ErrorKind::Efbig:
      return "EFBIG";
    case ErrorKind::Eintr:
      return "EINTR";
    case ErrorKind::Einval:
      return "EINVAL";
    case ErrorKind::Eio:
      return "EIO";
    case ErrorKind::Eisdir:
      return "EISDIR";
    case ErrorKind::Emfile:
      return "EMFILE";
    case ErrorKind::Emlink:
      return "EMLINK";
    case ErrorKind::Enametoolong:
      return "ENAMETOOLONG";
    case ErrorKind::Enfile:
      return "ENFILE";
    case ErrorKind::Enodev:
      return "ENODEV";
    case ErrorKind::Enoent:
      return "ENOENT";
    case ErrorKind::Enoexec:
      return "ENOEXEC";
    case ErrorKind::Enolck:
      return "ENOLCK";
    case ErrorKind::Enomem:
      return "ENOMEM";
    case ErrorKind::Enospc:
      return "ENOSPC";
    case ErrorKind::Enosys:
      return "ENOSYS";
    case ErrorKind::Enotdir:
      return "ENOTDIR";
    case ErrorKind::Enotempty:
      return "ENOTEMPTY";
    case ErrorKind::Enotty:
      return "ENOTTY";
    case ErrorKind::Enxio:
      return "ENXIO";
    case ErrorKind::Eperm:
      return "EPERM";
    case ErrorKind::Epipe:
      return "EPIPE";
    case ErrorKind::Erange:
      return "ERANGE";
    case ErrorKind::Erofs:
      return "EROFS";
    case ErrorKind::Espipe:
      return "ESPIPE";
    case ErrorKind::Esrch:
      return "ESRCH";
    case ErrorKind::Exdev:
      return "EXDEV";
    case ErrorKind::Ewouldblock:
      return "EWOULDBLOCK";
    case ErrorKind::Einprogress:
      return "EINPROGRESS";
    case ErrorKind::Ealready:
      return "EALREADY";
    case ErrorKind::Enotsock:
      return "ENOTSOCK";
    case ErrorKind::Edestaddrreq:
      return "EDESTADDRREQ";
    case ErrorKind::Emsgsize:
      return "EMSGSIZE";
    case ErrorKind::Eprototype:
      return "EPROTOTYPE";
    case ErrorKind::Enoprotoopt:
      return "ENOPROTOOPT";
    case ErrorKind::Eprotonosupport:
      return "EPROTONOSUPPORT";
    case ErrorKind::Esocktnosupport:
      return "ESOCKTNOSUPPORT";
    case ErrorKind::Eopnotsupp:
      return "EOPNOTSUPP";
    case ErrorKind::Epfnosupport:
      return "EPFNOSUPPORT";
    case ErrorKind::Eafnosupport:
      return "EAFNOSUPPORT";
    case ErrorKind::Eaddrinuse:
      return "EADDRINUSE";
    case ErrorKind::Eaddrnotavail:
      return "EADDRNOTAVAIL";
    case ErrorKind::Enetdown:
      return "ENETDOWN";
    case ErrorKind::Enetunreach:
      return "ENETUNREACH";
    case ErrorKind::Enetreset:
      return "ENETRESET";
    case ErrorKind::Econnaborted:
      return "ECONNABORTED";
    case ErrorKind::Econnreset:
      return "ECONNRESET";
    case ErrorKind::Enobufs:
      return "ENOBUFS";
    case ErrorKind::Eisconn:
      return "EISCONN";
    case ErrorKind::Enotconn:
      return "ENOTCONN";
    case ErrorKind::Eshutdown:
      return "ESHUTDOWN";
    case ErrorKind::Etoomanyrefs:
      return "ETOOMANYREFS";
    case ErrorKind::Etimedout:
      return "ETIMEDOUT";
    case ErrorKind::Econnrefused:
      return "ECONNREFUSED";
    case ErrorKind::Ehostdown:
      return "EHOSTDOWN";
    case ErrorKind::Ehostunreach:
      return "EHOSTUNREACH";
    case ErrorKind::Eloop:
      return "ELOOP";
    case ErrorKind::Eoverflow:
      return "EOVERFLOW";
    case ErrorKind::Unknown:
      return "EUNKNOWNERR";
  }
  return "EUNKNOWNERR";
}

}  // namespace Failure
