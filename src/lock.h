// A lock between processes that is the existence of a file: a host holds
// the lock named by a path while that file exists and it was this host that
// made it. Archive locking takes one per replica, in the program directory.
//
// On Unix the lock file only ever comes into existence as a hard link to a
// scratch file of the taker's own: link creation is atomic even on network
// file systems where exclusive creation is not, and the scratch file's link
// count tells whether this taker's link is the one that won. Windows has no
// such links, and there exclusive creation is the test.
//
// The file names its holder (host and process), so that a user told of a
// lock left behind can find the process or see that it is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "system/system_types.h"

namespace Lock {

// True when this call created the lock, false when the lock file already
// existed. System errors become Util::Transient of "Lock.acquire".
[[nodiscard]] bool acquire(const System::fspath& path);
// Deletes the lock file; every failure, a missing file included, is ignored.
void release(const System::fspath& path);
// Whether a file of that name exists; Util::Transient of "Lock.test".
bool is_locked(const System::fspath& path);

// Who made a lock file, as written in it.
struct owner {
  std::string host;
  std::int64_t pid = 0;
  bool operator==(const owner&) const = default;
};
// The text a lock file holds: the host name, a line feed, the process id in
// decimal, a line feed.
std::string ownerText(const owner& o);
// The holder named in a lock file; none when the file is missing,
// unreadable, or does not hold an owner text (a file of another program, or
// one whose writer died before writing it).
std::optional<owner> holder(const System::fspath& path);
// " (made by process <pid> on host <host>)" for a lock file that names its
// holder, else "": to be appended to a message naming the lock file.
std::string holderDescription(const System::fspath& path);

// The owner text this process writes.
owner thisProcess();

void init();

}  // namespace Lock
