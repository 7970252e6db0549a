// The driver's part that runs before any interface: the server modes. A
// copy started with `server` serves one client on its standard input and
// output; one started with `socket` serves clients on a TCP port. Either
// ends the process.
#pragma once

#include <string>
#include <vector>

#include "pbase/util.h"

namespace Main {

// Runs a server mode when the raw command-line scan asks for one and ends
// the program with its status (Util::ExitRequest: 0 when the server is
// done, 1 after "Parivo failed: ..."); otherwise returns.
void serveIfAsked(const Util::StringMap<std::vector<std::string>>& scan);

void init();

}  // namespace Main
