// Name lookup for the program's sockets: a host and a port (or service)
// become the numeric addresses the event loop's sockets take.
#pragma once

#include <string>
#include <vector>

namespace System {

struct StreamAddress {
  bool inet6 = false;  // else IPv4
  std::string addr;    // numeric
  int port = 0;
};

// The addresses of a stream socket for host and port, in the order the
// system gives them; `passive` asks for addresses to bind. Failure::IoError
// with the system's text when the lookup fails. An empty host means every
// interface when `passive`; otherwise it is refused
// (Failure::InvalidArgument), as the system would quietly take it for this
// host.
std::vector<StreamAddress> lookupStreamAddresses(const std::string& host, const std::string& port,
                                                 bool passive);

}  // namespace System
