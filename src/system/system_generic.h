// The byte-string implementation of the system interface: paths and texts
// go to the platform's ordinary operations unchanged.
#pragma once

#include "system/system.h"

namespace System_generic {

System::FullOps& impl();

// The path rules of this implementation, shared with anything that must
// agree with them.
System::fspath fspathConcat(const System::fspath& dir, const std::string& name);
System::fspath fspathDirname(const System::fspath& p);
std::string fspathToDebugString(const System::fspath& p);

// The terminal state functions over a given terminal descriptor; the
// interface's terminalStateFunctions uses standard input.
System::TerminalState terminalStateOf(Channel::OsFd fd);

void setArgv(int argc, char** argv);

}  // namespace System_generic
