/*
 * Turns system error numbers and broken invariants into typed exceptions: raiseCode classifies a
 * number through fromSystemCode, and SyscallError builds its text from the result.
 */
#include "system/failure.h"

namespace Failure {

// The base is initialised first, so the message copies function and arg before they are moved
// from: open and /x give "open(/x): " and the system's text.
SyscallError::SyscallError(Error e, std::string function, std::string arg)
    : SystemFailure(function + "(" + arg + "): " + errorMessage(e)),
      error_(e),
      function_(std::move(function)),
      arg_(std::move(arg)) {}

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
#define PV_ERROR_KIND(kind, NAME) \
  case ErrorKind::kind:           \
    return #NAME;
#include "system/failure_kinds.def"
    case ErrorKind::Unknown:
      return "EUNKNOWNERR";
  }
  return "EUNKNOWNERR";
}

}  // namespace Failure
