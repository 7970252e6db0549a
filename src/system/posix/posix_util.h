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

// Starts prog with args (args[0] included) and the given standard
// descriptors; with search, prog is looked up along PATH.
pid_t spawn(const std::string& prog, const std::vector<std::string>& args, Channel::OsFd in,
            Channel::OsFd out, Channel::OsFd err, bool search);

System::ProcessStatus statusOf(int waitStatus);

}  // namespace PosixUtil
