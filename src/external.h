// External programs named by the user's configuration (a merge program, an
// external copy program): run a command line to its end and hand back its
// exit status with one text that reports what it printed. Standard output
// and standard error are read concurrently, so a command that fills one
// pipe while the other is being read cannot block.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "system/channel.h"
#include "system/system_types.h"

namespace External {

// Runs the command line to its end: (status, report). The report holds its
// output and its error output, trimmed (on native Windows: the command
// line and its output; the error output is not captured there), followed
// by the status text when it did not exit with 0. A non-zero exit is no
// failure; a command that cannot be started fails with the system's
// failure. The command reads nothing: its standard input is at its end
// from the start, so a program that reads it does not wait for the user.
Lwt::thread<std::pair<System::ProcessStatus, std::string>> runExternalProgram(std::string cmd);

// Every line of the channel up to its end, without line feeds, joined by
// "\n" (none after the last line; a last line without one counts).
std::string readChannelTillEof(Channel::In& ch);

// The same for each channel, in list order, all read at once.
Lwt::thread<std::vector<std::string>> readChannelsTillEof(
    std::vector<std::shared_ptr<Lwt_unix::in_channel>> chans);

void init();

}  // namespace External
