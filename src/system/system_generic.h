// The byte-string implementation of the system interface: paths and texts
// go to the platform's ordinary operations unchanged.
#pragma once

#include <string>
#include <string_view>

#include "system/system.h"

namespace System_generic {

System::FullOps& impl();

// The path rules of this implementation, shared with anything that must
// agree with them.
System::fspath fspathConcat(const System::fspath& dir, const std::string& name);
System::fspath fspathDirname(const System::fspath& p);
std::string fspathToDebugString(const System::fspath& p);

// Bytes in a C-like form for display and debug output: backslash, double
// quote, line feed, tab, carriage return and backspace as \\ \" \n \t \r \b,
// every other control or non-ASCII byte as a backslash and three decimal
// digits.
std::string escaped(std::string_view s);

// The terminal state functions over a given terminal descriptor; the
// interface's terminalStateFunctions uses standard input.
System::TerminalState terminalStateOf(Channel::OsFd fd);

void setArgv(int argc, char** argv);

}  // namespace System_generic
