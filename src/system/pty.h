// Pseudo-terminals, for the children that ask their questions on their
// controlling terminal instead of their standard input: a remote shell
// asking for a password or a key passphrase. The program holds one side
// and relays what the child writes there; the child's standard streams
// stay whatever the caller gives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "system/channel.h"
#include "system/system.h"

namespace System {

struct PtyPair {
  Channel::OwnedFd controlling;  // the side the program reads and writes
  Channel::OwnedFd terminal;     // the child's controlling terminal
};

// A new pseudo-terminal pair, both sides close-on-exec. A SyscallError
// naming "openpty" where there is none to be had (always on Windows, with
// ENOSYS).
PtyPair c_openpty();

// Makes the terminal h the controlling terminal of the calling process,
// which must lead a session that has none. ENOSYS on Windows.
void setControllingTerminal(Channel::OsFd h);

// Starts prog with args (args[0] included), searched along PATH, in a
// session of its own whose controlling terminal is `terminal`, with echo
// off and in, out and err as its standard input, output and error (any of
// them may be 0, 1 or 2 themselves, in any order). When a step in the child
// fails before the program runs, the child prints "Some error in
// create_session child\n" on its standard error and exits with 127.
//
// The terminal side is held here until the child has ended, then closed:
// the controlling side then reads the end of the terminal (EIO on Linux),
// and not earlier, while the child may have closed its own copies before
// it opens the terminal again to ask. The returned process reaps the child
// (wait() gives its status; dropping it leaves that to a watcher).
std::unique_ptr<Process> startOnTerminal(Channel::OsFd controlling, Channel::OwnedFd terminal,
                                         const std::string& prog,
                                         const std::vector<std::string>& args, Channel::OsFd in,
                                         Channel::OsFd out, Channel::OsFd err);

}  // namespace System
