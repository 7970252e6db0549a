// Small POSIX helpers shared by the platform folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "system/channel.h"
#include "system/system_types.h"

namespace PosixUtil {

// The descriptor behind a handle, and the handle of a descriptor.
inline int fdOf(Channel::OsFd h) {
  return static_cast<int>(h.raw());
}
inline Channel::OsFd osFd(int fd) {
  return Channel::OsFd(fd);
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// A close-on-exec pipe.
Pipe makePipe();

// A close-on-exec pipe whose ends close themselves.
struct OwnedPipe {
  Channel::OwnedFd read, write;
};
OwnedPipe makeOwnedPipe();

// The text of a C string argument, refused when it holds a NUL byte: the
// system would take it cut at the NUL (D/victim\0.tmp is D/victim) and act
// on another file. The failure is EINVAL from function, before any call.
const char* cString(const std::string& s, const char* function);

// Records the signal dispositions and mask the process starts with, before
// anything changes them; System::init calls it first.
void recordStartSignals();

// In a child between fork and exec: puts back the recorded dispositions and
// mask, with async-signal-safe calls only. recordStartSignals must have run
// in the parent before the fork.
void restoreStartSignalsInChild() noexcept;

// Starts prog with args (args[0] included) and the given standard
// descriptors; with search, prog is looked up along PATH. The child starts
// with the signal dispositions and mask recorded at start-up.
pid_t spawn(const std::string& prog, const std::vector<std::string>& args, Channel::OsFd in,
            Channel::OsFd out, Channel::OsFd err, bool search);

System::ProcessStatus statusOf(int waitStatus);

}  // namespace PosixUtil
