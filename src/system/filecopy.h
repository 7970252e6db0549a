// Moving file data between two open files by the fastest safe means the
// platform offers, and flushing a whole file system to stable storage.
//
// A local copy of a large tree is bound by the copy loop: on Linux the
// kernel copies between the two files itself (copy_file_range: no trip of
// the data through this process, and a shared extent where the file system
// can make one), falling back to a plain read and write loop wherever the
// kernel refuses (another file system, an older kernel, a special file).
// Both copy from the files' current offsets and advance them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "system/channel.h"
#include "system/system_types.h"

namespace Filecopy {

// Told of the bytes copied since its last call, at least every few MiB.
using notifyFn = std::function<void(std::int64_t)>;

// Copies at most length bytes from in to out; returns the bytes copied,
// fewer only when in ended first. Failures are Failure::SyscallError.
std::int64_t copy(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                  const notifyFn& notify);
// The plain loop alone: the fall-back of copy.
std::int64_t copyByLoop(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                        const notifyFn& notify);

// One kernel copy or loop read is at most this long, so that progress is
// told of at least this often.
inline constexpr std::int64_t kStep = 8 << 20;

namespace detail {
// The platform's halves of the plain loop: a read of at most n bytes (0 at
// the end of the file) and a write of all n, each retried when interrupted.
std::size_t readSome(Channel::OsFd in, char* buf, std::size_t n);
void writeAll(Channel::OsFd out, const char* buf, std::size_t n);
}  // namespace detail

// Asks the system to start writing the file's data to storage now, without
// waiting for it: a run that flushes its file system before it commits
// then finds most of its files already written, where they would all wait
// for that one flush. Only a hint, never a promise of durability: where
// the platform has no such request, or refuses it for this file, nothing
// happens, and a failure to write shows at the flush.
void startWriteback(Channel::OsFd fd) noexcept;

// Whether this platform can flush a whole file system at once.
bool canSyncFileSystem();
// Forces everything written to the file system holding the path (a
// directory or a file) to stable storage: data, new names and renames.
// Failure::SyscallError on failure; an assertion failure where
// canSyncFileSystem() is false.
void syncFileSystem(const System::fspath& p);

}  // namespace Filecopy
