// The Unicode Windows implementation of the system interface: UTF-8 paths
// and texts inside the program, UTF-16 at the operating system. The steps
// that are pure rules (path rewriting, argument quoting, stat conversions,
// the open disposition) are exposed for the tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "system/system.h"

namespace System_win {

// How the byte strings of an instance reach the system: UTF-8 (the Unicode
// implementation) or the ANSI code page (the byte-string one).
enum class Encoding { Utf8, Ansi };

// An instance; extended: replica paths become extended-length paths.
std::unique_ptr<System::FullOps> M(bool extended, Encoding enc = Encoding::Utf8);

// Drive-letter and share paths as extended-length paths; anything else is
// returned unchanged.
std::string extendedPath(const std::string& p);

// One argument as the Windows command-line parser reads it back, and the
// command line of a whole argument list (the program's name first).
std::string quoteArgument(const std::string& a);
std::string commandLine(const std::vector<std::string>& args);

// Device and inode numbers: the low 31 bits of a 32-bit number,
// sign-extended from bit 30.
std::int64_t low31(std::uint32_t v);
// The inode of a 64-bit file index: 0 when its high half is 0.
std::int64_t inodeOf(std::uint32_t high, std::uint32_t low);
// A system time (100 ns units since 1601) in whole seconds since 1970.
std::int64_t secondsOf(std::uint64_t ticks);
// The system time of whole seconds since 1970; false when out of range.
bool ticksOf(double seconds, std::uint64_t& ticks);
// The stat record of a handle's file information.
System::Stats statsOf(const BY_HANDLE_FILE_INFORMATION& info);

// The open request of a list of open flags and permission bits.
struct OpenRequest {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  bool append = false;
};
OpenRequest openRequest(const std::vector<System::OpenFlag>& flags, int perm);

// rename's attempts: move until it succeeds, fails otherwise than by a
// sharing violation or a denied access, or eight attempts are made, with a
// doubling sleep (10 ms first) between them. Returns the last error, 0 on
// success.
DWORD moveWithRetries(const std::function<DWORD()>& move,
                      const std::function<void(DWORD)>& sleepMs);

}  // namespace System_win
