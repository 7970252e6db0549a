// The program's driver: what runs once every module is initialized. It
// scans the command line without applying it, serves the options that end
// the program at once (the version, the preference documentation, the
// manual) and the two server modes, and otherwise picks the interface and
// hands the run to it. Each program's link step calls Body with the
// interface implementation it was built with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pbase/util.h"
#include "uicommon.h"

namespace Main {

// The raw command-line scan: canonical option name to the texts given,
// the last occurrence first.
using scan = Util::StringMap<std::vector<std::string>>;

// Scans the command line. Ends the program (Util::ExitRequest) for
// `version`, `prefsdocs` and `doc` (status 0) and for the server modes
// (`server`, `socket`: 0 when done, 1 after a failure); otherwise returns
// the scan. Usage errors and -help end it with status 2 in the scan itself.
scan prePass();

// Chooses the interface (the last `ui` on the command line, else the
// implementation's default; a bad value prints the usage and ends with
// status 1) and starts it. Never returns: should the interface's start
// return, the program ends with status 0.
[[noreturn]] void Body(const Uicommon::UI& ui);

// Runs a server mode: any failure is written as "Parivo failed: ..." and
// ends the program with status 1; otherwise it ends with status 0.
[[noreturn]] void catch_all(const std::function<void()>& f);

// What `-doc` prints for its value: the topic list ("topics"), the whole
// manual ("all"), one section, or how to find the topics.
std::string docText(const std::string& value);

void init();

}  // namespace Main
