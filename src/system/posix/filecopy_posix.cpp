#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // copy_file_range, syncfs, sync_file_range
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system/failure.h"
#include "system/filecopy.h"
#include "system/posix/posix_util.h"

namespace Filecopy {

namespace detail {

std::size_t readSome(Channel::OsFd in, char* buf, std::size_t n) {
  int fd = PosixUtil::fdOf(in);
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) Failure::raiseLastError("read", "");
  }
}

void writeAll(Channel::OsFd out, const char* p, std::size_t n) {
  int fd = PosixUtil::fdOf(out);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      Failure::raiseLastError("write", "");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace detail

std::int64_t copy(Channel::OsFd in, Channel::OsFd out, std::int64_t length,
                  const notifyFn& notify) {
#ifdef __linux__
  int fi = PosixUtil::fdOf(in), fo = PosixUtil::fdOf(out);
  std::int64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min(length - done, kStep));
    ssize_t r = ::copy_file_range(fi, nullptr, fo, nullptr, want, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The kernel cannot copy between these two: the loop takes over from
      // where it stopped (both offsets are where the kernel left them).
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
          errno == EBADF || errno == ETXTBSY || errno == EPERM)
        break;
      Failure::raiseLastError("copy_file_range", "");
    }
    // 0 is the end of the input, or a file (of /proc, say) whose length the
    // kernel cannot tell: the loop reads on until the input really ends.
    if (r == 0) break;
    done += r;
    if (notify) notify(r);
  }
  if (done >= length) return done;
  return done + copyByLoop(in, out, length - done, notify);
#else
  return copyByLoop(in, out, length, notify);
#endif
}

void startWriteback(Channel::OsFd fd) noexcept {
#ifdef __linux__
  // The whole file, queued for writing and not waited for. A descriptor
  // the kernel cannot write back (a pipe, say) refuses it, harmlessly.
  (void)::sync_file_range(PosixUtil::fdOf(fd), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

bool canSyncFileSystem() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

void syncFileSystem(const System::fspath& p) {
#ifdef __linux__
  const char* c = PosixUtil::cString(p, "syncfs");
  int fd;
  do {
    fd = ::open(c, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Failure::raiseLastError("open", p);
  Channel::OwnedFd owned(PosixUtil::osFd(fd));
  if (::syncfs(fd) != 0) Failure::raiseLastError("syncfs", p);
  owned.close();
#else
  (void)p;
  PV_ASSERT(false && "no file-system flush on this platform");
#endif
}

}  // namespace Filecopy
