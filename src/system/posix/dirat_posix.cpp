#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

DirAt::~DirAt() {
  if (fd_ >= 0) ::close(fd_);
}

DirAt DirAt::openChild(const std::string& name) const {
  std::string shown = name_ + "/" + name;
  return DirAt(openRetrying(fd_, name, kDirFlags, shown), shown);
}

std::vector<std::string> DirAt::names() const {
  // The stream takes its own descriptor, so closing it leaves ours open.
  int fd = ::dup(fd_);
  if (fd < 0) Failure::raiseLastError("opendir", name_);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    Failure::raiseCode(e, "opendir", name_);
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) Failure::raiseCode(err, "readdir", name_);
      return out;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
}

Stats DirAt::lstatChild(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, PosixUtil::cString(name, "lstat"), &st, AT_SYMLINK_NOFOLLOW) != 0)
    Failure::raiseLastError("lstat", name_ + "/" + name);
  return statsOf(st);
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

}  // namespace System
