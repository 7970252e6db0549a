// The remote-shell terminal relay. A remote shell (ssh) asks for passwords,
// key passphrases and host-key confirmations on its controlling terminal,
// not on its standard input, which carries the protocol. When the user
// interface can ask such questions itself, the shell is started in a
// session of its own on a pseudo-terminal that the client holds, and what
// the shell writes there is handed to the interface as a prompt, the answer
// going back as a line. Where the platform has no pseudo-terminals, the
// shell is a plain child that asks on the console by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "system/channel.h"
#include "system/pty.h"
#include "system/system.h"

namespace Terminal {

// What the relay reads from the terminal at a time.
constexpr std::size_t kReadBufferSize = 10000;

// A new pseudo-terminal pair, or none where the system gives none.
std::optional<System::PtyPair> openpty();

struct session {
  // The controlling side of the child's terminal, read and written through
  // the event loop; owned by whoever relays on it. None for a plain child.
  std::optional<Lwt_unix::descr> terminal;
  // The child; dropping it leaves the reaping to the system interface.
  std::unique_ptr<System::Process> process;
};

// Starts prog with args (args[0] included, searched along PATH) and the
// given standard descriptors: on a pseudo-terminal of its own where there
// is one, else as a plain process. Failures of the start in this process
// are raised (the system's failure kinds); a failure in the child after it
// has split off makes it exit with 127.
session create_session(const std::string& prog, const std::vector<std::string>& args,
                       Channel::OsFd in, Channel::OsFd out, Channel::OsFd err);

// Relays the terminal until the child has closed it: each read that holds
// more than line ends is a prompt for `answer`, whose answer is written back
// followed by "\n". The relay owns the terminal and closes it at its end.
// It never fails: a failure (of the terminal or of `answer`) ends only the
// relay, and closing the terminal then hangs up the child's questions.
Lwt::thread<void> handlePasswordRequests(Lwt_unix::descr terminal,
                                         std::function<std::string(const std::string&)> answer);

void init();

}  // namespace Terminal
