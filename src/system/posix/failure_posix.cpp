// Error numbers of POSIX systems.
#include <cerrno>
#include <cstring>

#include "system/failure.h"

namespace Failure {

namespace {

struct Entry {
  int code;
  ErrorKind kind;
};

// In the list's order, so that a number two names share reads as the kind
// listed first.
constexpr Entry kEntries[] = {
#define PV_ERROR_KIND(kind, NAME) {NAME, ErrorKind::kind},
#include "system/failure_kinds.def"
};

}  // namespace

Error fromSystemCode(int code) {
  for (const Entry& e : kEntries)
    if (e.code == code) return Error{e.kind, code};
  return Error{ErrorKind::Unknown, code};
}

Error errorOf(ErrorKind k) {
  for (const Entry& e : kEntries)
    if (e.kind == k) return Error{k, e.code};
  return Error{ErrorKind::Unknown, -1};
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
