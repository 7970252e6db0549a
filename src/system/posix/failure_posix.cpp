// Error numbers of POSIX systems.
#include <cerrno>
#include <cstring>

#include "system/failure.h"

namespace Failure {

Error fromSystemCode(int code) {
  using K = ErrorKind;
  K k;
  switch (code) {
    case E2BIG:
      k = K::E2big;
      break;
    case EACCES:
      k = K::Eacces;
      break;
    case EBADF:
      k = K::Ebadf;
      break;
    case EBUSY:
      k = K::Ebusy;
      break;
    case ECHILD:
      k = K::Echild;
      break;
    case EDEADLK:
      k = K::Edeadlk;
      break;
    case EDOM:
      k = K::Edom;
      break;
    case EEXIST:
      k = K::Eexist;
      break;
    case EFAULT:
      k = K::Efault;
      break;
    case EFBIG:
      k = K::Efbig;
      break;
    case EINTR:
      k = K::Eintr;
      break;
    case EINVAL:
      k = K::Einval;
      break;
    case EIO:
      k = K::Eio;
      break;
    case EISDIR:
      k = K::Eisdir;
      break;
    case EMFILE:
      k = K::Emfile;
      break;
    case EMLINK:
      k = K::Emlink;
      break;
    case ENAMETOOLONG:
      k = K::Enametoolong;
      break;
    case ENFILE:
      k = K::Enfile;
      break;
    case ENODEV:
      k = K::Enodev;
      break;
    case ENOENT:
      k = K::Enoent;
      break;
    case ENOEXEC:
      k = K::Enoexec;
      break;
    case ENOLCK:
      k = K::Enolck;
      break;
    case ENOMEM:
      k = K::Enomem;
      break;
    case ENOSPC:
      k = K::Enospc;
      break;
    case ENOSYS:
      k = K::Enosys;
      break;
    case ENOTDIR:
      k = K::Enotdir;
      break;
    case ENOTEMPTY:
      k = K::Enotempty;
      break;
    case ENOTTY:
      k = K::Enotty;
      break;
    case ENXIO:
      k = K::Enxio;
      break;
    case EPERM:
      k = K::Eperm;
      break;
    case EPIPE:
      k = K::Epipe;
      break;
    case ERANGE:
      k = K::Erange;
      break;
    case EROFS:
      k = K::Erofs;
      break;
    case ESPIPE:
      k = K::Espipe;
      break;
    case ESRCH:
      k = K::Esrch;
      break;
    case EXDEV:
      k = K::Exdev;
      break;
    case EINPROGRESS:
      k = K::Einprogress;
      break;
    case EALREADY:
      k = K::Ealready;
      break;
    case ENOTSOCK:
      k = K::Enotsock;
      break;
    case EDESTADDRREQ:
      k = K::Edestaddrreq;
      break;
    case EMSGSIZE:
      k = K::Emsgsize;
      break;
    case EPROTOTYPE:
      k = K::Eprototype;
      break;
    case ENOPROTOOPT:
      k = K::Enoprotoopt;
      break;
    case EPROTONOSUPPORT:
      k = K::Eprotonosupport;
      break;
    case ESOCKTNOSUPPORT:
      k = K::Esocktnosupport;
      break;
    case EOPNOTSUPP:
      k = K::Eopnotsupp;
      break;
    case EPFNOSUPPORT:
      k = K::Epfnosupport;
      break;
    case EAFNOSUPPORT:
      k = K::Eafnosupport;
      break;
    case EADDRINUSE:
      k = K::Eaddrinuse;
      break;
    case EADDRNOTAVAIL:
      k = K::Eaddrnotavail;
      break;
    case ENETDOWN:
      k = K::Enetdown;
      break;
    case ENETUNREACH:
      k = K::Enetunreach;
      break;
    case ENETRESET:
      k = K::Enetreset;
      break;
    case ECONNABORTED:
      k = K::Econnaborted;
      break;
    case ECONNRESET:
      k = K::Econnreset;
      break;
    case ENOBUFS:
      k = K::Enobufs;
      break;
    case EISCONN:
      k = K::Eisconn;
      break;
    case ENOTCONN:
      k = K::Enotconn;
      break;
    case ESHUTDOWN:
      k = K::Eshutdown;
      break;
    case ETOOMANYREFS:
      k = K::Etoomanyrefs;
      break;
    case ETIMEDOUT:
      k = K::Etimedout;
      break;
    case ECONNREFUSED:
      k = K::Econnrefused;
      break;
    case EHOSTDOWN:
      k = K::Ehostdown;
      break;
    case EHOSTUNREACH:
      k = K::Ehostunreach;
      break;
    case ELOOP:
      k = K::Eloop;
      break;
    case EOVERFLOW:
      k = K::Eoverflow;
      break;
    // On Linux EAGAIN and EWOULDBLOCK are one number; it reads as EAGAIN.
    case EAGAIN:
      k = K::Eagain;
      break;
    default:
      k = K::Unknown;
      break;
  }
  return Error{k, code};
}

std::string errorMessage(const Error& e) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(e.code, buf, sizeof buf);
  return s;
}

void raiseLastError(const std::string& function, const std::string& arg) {
  raiseCode(errno, function, arg);
}

}  // namespace Failure
