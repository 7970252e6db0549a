// Windows offers no pseudo-terminal of the POSIX kind: every operation
// fails at once, and the callers start their children as plain processes.
#include "system/failure.h"
#include "system/pty.h"

namespace System {

namespace {
[[noreturn]] void unsupported(const char* function) {
  throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Enosys), function, "");
}
}  // namespace

PtyPair c_openpty() {
  unsupported("openpty");
}

void setControllingTerminal(Channel::OsFd) {
  unsupported("setControllingTerminal");
}

std::unique_ptr<Process> startOnTerminal(Channel::OsFd, Channel::OwnedFd, const std::string&,
                                         const std::vector<std::string>&, Channel::OsFd,
                                         Channel::OsFd, Channel::OsFd) {
  unsupported("create_session");
}

}  // namespace System
