// The failure kinds raised below the program's own Util::Fatal and
// Util::Transient: what the system interface and the event loop throw, and
// what Util converts into user-visible texts.
#pragma once

#include <exception>
#include <string>

namespace Failure {

// Error kinds the program knows by name (listed once, in
// failure_kinds.def); anything else is Unknown and keeps the numeric code
// the system gave.
enum class ErrorKind {
#define PV_ERROR_KIND(kind, NAME) kind,
#include "system/failure_kinds.def"
  Unknown
};

struct Error {
  ErrorKind kind = ErrorKind::Unknown;
  int code = 0;  // the system's own number, kept for every kind
  bool operator==(const Error&) const = default;
};

// Mapping between the platform's error numbers and kinds, and the system's
// text for an error (implemented per platform).
Error fromSystemCode(int code);
std::string errorMessage(const Error& e);
const char* kindName(ErrorKind k);

// The failures that carry a message of their own: a failed system call, an
// I/O failure of a channel, an invalid argument. Code that reports any of
// them the same way catches this one type.
class SystemFailure : public std::exception {
 public:
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 protected:
  explicit SystemFailure(std::string m) : msg_(std::move(m)) {}

 private:
  std::string msg_;
};

// A failed system call: the error, the function's name and its argument.
class SyscallError : public SystemFailure {
 public:
  SyscallError(Error e, std::string function, std::string arg);
  const Error& error() const { return error_; }
  const std::string& function() const { return function_; }
  const std::string& arg() const { return arg_; }

 private:
  Error error_;
  std::string function_, arg_;
};

// The platform's error of a kind; Unknown has the code -1, which no system
// call gives.
Error errorOf(ErrorKind k);

// Raises SyscallError from the platform's current error number.
[[noreturn]] void raiseLastError(const std::string& function, const std::string& arg);
[[noreturn]] void raiseCode(int code, const std::string& function, const std::string& arg);

// An I/O failure of the runtime's channels, with its message.
class IoError : public SystemFailure {
 public:
  explicit IoError(std::string m) : SystemFailure(std::move(m)) {}
};

class BlockedIo : public std::exception {
 public:
  const char* what() const noexcept override { return "Sys_blocked_io"; }
};

class NotFound : public std::exception {
 public:
  const char* what() const noexcept override { return "Not_found"; }
};

class EndOfFile : public std::exception {
 public:
  const char* what() const noexcept override { return "End_of_file"; }
};

class InvalidArgument : public SystemFailure {
 public:
  explicit InvalidArgument(std::string m) : SystemFailure(std::move(m)) {}
};

// The user pressed Ctrl-C while the event loop waited.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Interrupted"; }
};

// A broken internal invariant. It is thrown, never aborted on, so that the
// terminal and the locks are restored on the way out.
class AssertionFailure : public std::exception {
 public:
  AssertionFailure(const char* file, int line, const std::string& what);
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

[[noreturn]] void assertionFailed(const char* file, int line, const std::string& what);

}  // namespace Failure

#define PV_ASSERT(cond)                                                 \
  do {                                                                  \
    if (!(cond)) ::Failure::assertionFailed(__FILE__, __LINE__, #cond); \
  } while (0)
