// Small POSIX helpers shared by the platform folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "system/system_types.h"

namespace PosixUtil {

struct Pipe {
  int read = -1;
  int write = -1;
};

// A close-on-exec pipe.
Pipe makePipe();

// Starts prog with args (args[0] included) and the given standard
// descriptors; with search, prog is looked up along PATH.
pid_t spawn(const std::string& prog, const std::vector<std::string>& args, int in, int out, int err,
            bool search);

System::ProcessStatus statusOf(int waitStatus);

}  // namespace PosixUtil
