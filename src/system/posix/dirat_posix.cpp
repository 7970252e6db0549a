#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define PV_HAVE_OPENAT2 1
#endif
#endif

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "system/dirat.h"
#include "system/failure.h"
#include "system/posix/posix_util.h"

namespace System {

namespace {

FileKind kindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::Regular;
  if (S_ISDIR(m)) return FileKind::Directory;
  if (S_ISCHR(m)) return FileKind::CharDevice;
  if (S_ISBLK(m)) return FileKind::BlockDevice;
  if (S_ISLNK(m)) return FileKind::Link;
  if (S_ISFIFO(m)) return FileKind::Fifo;
  return FileKind::Socket;
}

Stats statsOf(const struct stat& st) {
  Stats s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.kind = kindOf(st.st_mode);
  s.perm = st.st_mode & 07777;
  s.nlink = st.st_nlink;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.rdev = st.st_rdev;
  s.size = st.st_size;
  s.atime = {st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
  s.mtime = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  s.ctime = {st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec)};
  return s;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openRetrying(int dirfd, const std::string& name, int flags, const std::string& shown) {
  for (;;) {
    int fd = ::openat(dirfd, PosixUtil::cString(name, "open"), flags);
    if (fd >= 0) return fd;
    if (errno != EINTR) Failure::raiseLastError("open", shown);
  }
}

}  // namespace

DirAt DirAt::open(const fspath& p) {
  return DirAt(openRetrying(AT_FDCWD, p, kDirFlags, p), p);
}

DirAt DirAt::openFollowing(const fspath& p) {
  return DirAt(openRetrying(AT_FDCWD, p, kDirFlags & ~O_NOFOLLOW, p), p);
}

DirAt::~DirAt() {
  // The stream owns the descriptor once made.
  if (stream_)
    ::closedir(static_cast<DIR*>(stream_));
  else if (fd_ >= 0)
    ::close(fd_);
}

DirAt DirAt::openChild(const std::string& name) const {
  std::string shown = name_ + "/" + name;
  return DirAt(openRetrying(fd_, name, kDirFlags, shown), shown);
}

DirAt DirAt::openChildFollowing(const std::string& name) const {
  std::string shown = name_ + "/" + name;
  return DirAt(openRetrying(fd_, name, kDirFlags & ~O_NOFOLLOW, shown), shown);
}

std::vector<std::string> DirAt::names() const {
  // The stream reads through the handle itself (the walk lists each
  // directory it holds once, and a copy of the descriptor would cost calls
  // of its own); relative operations on the handle do not move it. A later
  // listing starts again from the first entry.
  DIR* d = static_cast<DIR*>(stream_);
  if (!d) {
    d = ::fdopendir(fd_);
    if (!d) Failure::raiseLastError("opendir", name_);
    stream_ = d;
  } else {
    ::rewinddir(d);
  }
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) Failure::raiseLastError("readdir", name_);
      return out;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.emplace_back(n);
  }
}

Stats DirAt::lstatChild(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, PosixUtil::cString(name, "lstat"), &st, AT_SYMLINK_NOFOLLOW) != 0)
    Failure::raiseLastError("lstat", name_ + "/" + name);
  return statsOf(st);
}

std::optional<Stats> DirAt::lstatChildIfExists(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, PosixUtil::cString(name, "lstat"), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return statsOf(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  Failure::raiseLastError("lstat", name_ + "/" + name);
}

void DirAt::unlinkChild(const std::string& name) const {
  if (::unlinkat(fd_, PosixUtil::cString(name, "unlink"), 0) != 0)
    Failure::raiseLastError("unlink", name_ + "/" + name);
}

void DirAt::rmdirChild(const std::string& name) const {
  if (::unlinkat(fd_, PosixUtil::cString(name, "rmdir"), AT_REMOVEDIR) != 0)
    Failure::raiseLastError("rmdir", name_ + "/" + name);
}

void DirAt::chmodSelf(int perm) const {
  if (::fchmod(fd_, static_cast<mode_t>(perm)) != 0) Failure::raiseLastError("chmod", name_);
}

void DirAt::chmodChildFile(const std::string& name, int perm) const {
  std::string shown = name_ + "/" + name;
  // Opened without following and without blocking (a FIFO), so the bits
  // change on this entry and nowhere else.
  int fd = openRetrying(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, shown);
  int r = ::fchmod(fd, static_cast<mode_t>(perm));
  int e = errno;
  ::close(fd);
  if (r != 0) Failure::raiseCode(e, "chmod", shown);
}

void DirAt::mkdirChild(const std::string& name, int perm) const {
  if (::mkdirat(fd_, PosixUtil::cString(name, "mkdir"), static_cast<mode_t>(perm)) != 0)
    Failure::raiseLastError("mkdir", name_ + "/" + name);
}

void DirAt::renameChild(const std::string& name, const DirAt& to,
                        const std::string& toName) const {
  if (::renameat(fd_, PosixUtil::cString(name, "rename"), to.fd_,
                 PosixUtil::cString(toName, "rename")) != 0)
    Failure::raiseLastError("rename", name_ + "/" + name);
}

void DirAt::symlinkChild(const std::string& target, const std::string& name) const {
  if (::symlinkat(PosixUtil::cString(target, "symlink"), fd_,
                  PosixUtil::cString(name, "symlink")) != 0)
    Failure::raiseLastError("symlink", name_ + "/" + name);
}

namespace {

int openFlagsOf(const std::vector<OpenFlag>& flags, bool follow) {
  int acc = O_RDONLY, other = O_CLOEXEC;
  for (OpenFlag f : flags) {
    switch (f) {
      case OpenFlag::RdOnly:
        acc = O_RDONLY;
        break;
      case OpenFlag::WrOnly:
        acc = O_WRONLY;
        break;
      case OpenFlag::RdWr:
        acc = O_RDWR;
        break;
      case OpenFlag::NonBlock:
        other |= O_NONBLOCK;
        break;
      case OpenFlag::Append:
        other |= O_APPEND;
        break;
      case OpenFlag::Creat:
        other |= O_CREAT;
        break;
      case OpenFlag::Trunc:
        other |= O_TRUNC;
        break;
      case OpenFlag::Excl:
        other |= O_EXCL;
        break;
    }
  }
  if (!follow) other |= O_NOFOLLOW;
  return acc | other;
}

#ifdef PV_HAVE_OPENAT2
// Cleared at the first sign that the kernel has no openat2.
std::atomic<bool> gBeneathWorks{true};
#endif

}  // namespace

Channel::OwnedFd DirAt::openFileChild(const std::string& name, const std::vector<OpenFlag>& flags,
                                      int perm, bool follow) const {
  int how = openFlagsOf(flags, follow);
  const char* c = PosixUtil::cString(name, "open");
  for (;;) {
    int fd = ::openat(fd_, c, how, static_cast<mode_t>(perm));
    if (fd >= 0) return Channel::OwnedFd(PosixUtil::osFd(fd));
    if (errno != EINTR) Failure::raiseLastError("open", name_ + "/" + name);
  }
}

std::optional<Channel::OwnedFd> DirAt::openFileBeneath(const std::string& rel,
                                                       const std::vector<OpenFlag>& flags,
                                                       int perm) const {
#ifdef PV_HAVE_OPENAT2
  if (!gBeneathWorks.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(openFlagsOf(flags, false));
  // O_CREAT is the only case the kernel reads the mode in; it refuses one
  // given without it.
  if (how.flags & O_CREAT) how.mode = static_cast<std::uint64_t>(perm) & 07777;
  // No link at all, so none of the kernel's own either: a path below a
  // root is reached through real directories only, and never above it.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* c = PosixUtil::cString(rel, "open");
  for (;;) {
    long fd = ::syscall(SYS_openat2, fd_, c, &how, sizeof how);
    if (fd >= 0) return Channel::OwnedFd(PosixUtil::osFd(static_cast<int>(fd)));
    if (errno == EINTR) continue;
    // The kernel saw a rename race it could not rule out (EAGAIN), or
    // lacks the call or one of its flags: the walk decides instead.
    if (errno == EAGAIN) return std::nullopt;
    if (errno == ENOSYS || errno == E2BIG || (errno == EINVAL && !(how.flags & O_CREAT))) {
      gBeneathWorks.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    Failure::raiseLastError("open", name_ + "/" + rel);
  }
#else
  (void)rel;
  (void)flags;
  (void)perm;
  return std::nullopt;
#endif
}

void DirAt::chmodChild(const std::string& name, int perm) const {
  if (::fchmodat(fd_, PosixUtil::cString(name, "chmod"), static_cast<mode_t>(perm), 0) != 0)
    Failure::raiseLastError("chmod", name_ + "/" + name);
}

void DirAt::utimesChild(const std::string& name, double atime, double mtime) const {
  std::string shown = name_ + "/" + name;
  const char* c = PosixUtil::cString(name, "utimes");
  // Times come from peers and archives; one that time_t cannot hold is
  // refused rather than converted.
  struct timespec ts[2];
  int i = 0;
  for (double t : {atime, mtime}) {
    if (!std::isfinite(t) || t < -9.2e18 || t >= 9.2e18) Failure::raiseCode(EINVAL, "utimes", shown);
    double s = std::floor(t);
    ts[i].tv_sec = static_cast<time_t>(s);
    ts[i].tv_nsec = static_cast<long>(std::llround((t - s) * 1e9));
    if (ts[i].tv_nsec >= 1000000000L) {
      ts[i].tv_sec += 1;
      ts[i].tv_nsec -= 1000000000L;
    }
    i++;
  }
  if (::utimensat(fd_, c, ts, 0) != 0) Failure::raiseLastError("utimes", shown);
}

void DirAt::chownChild(const std::string& name, std::int64_t uid, std::int64_t gid) const {
  if (::fchownat(fd_, PosixUtil::cString(name, "chown"), static_cast<uid_t>(uid),
                 static_cast<gid_t>(gid), 0) != 0)
    Failure::raiseLastError("chown", name_ + "/" + name);
}

Stats DirAt::statAbove(std::size_t levels) const {
  // The kernel climbs a run of ".." in one call; a run is kept well below
  // the longest path a call takes, so a deep tree costs a call per run.
  constexpr std::size_t kRun = 1000;
  auto dots = [](std::size_t n) {
    std::string p = "..";
    for (std::size_t k = 1; k < n; k++) p += "/..";
    return p;
  };
  int at = fd_, held = -1;
  while (levels > kRun) {
    int next = openRetrying(at, dots(kRun), kDirFlags, name_);
    if (held >= 0) ::close(held);
    at = held = next;
    levels -= kRun;
  }
  struct stat st;
  std::string p = levels == 0 ? "." : dots(levels);
  int r = ::fstatat(at, p.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  int e = errno;
  if (held >= 0) ::close(held);
  if (r != 0) Failure::raiseCode(e, "lstat", name_ + "/" + p);
  return statsOf(st);
}

Stats DirAt::statOpen(Channel::OsFd fd) {
  struct stat st;
  if (::fstat(PosixUtil::fdOf(fd), &st) != 0) Failure::raiseLastError("fstat", "");
  return statsOf(st);
}

}  // namespace System
