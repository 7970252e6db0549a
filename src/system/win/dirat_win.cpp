// Directory handles on Windows. A directory is held open without delete
// sharing, so that it cannot be renamed away or replaced by a link while a
// walk goes through it; a reparse point (a symbolic link or a junction) in
// its place is refused, never followed.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "system/dirat.h"
#include "system/system_generic.h"
#include "system/system_impl.h"
#include "system/win/system_win.h"
#include "system/win/win_util.h"

namespace System {

namespace {

// The handles behind the numbers of DirAt, which holds an int.
struct Open {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
};
std::mutex gMutex;
std::vector<Open>& table() {
  static std::vector<Open>* t = new std::vector<Open>;
  return *t;
}

int remember(HANDLE h, const std::string& path) {
  std::lock_guard<std::mutex> l(gMutex);
  auto& t = table();
  for (std::size_t i = 0; i < t.size(); i++)
    if (t[i].h == INVALID_HANDLE_VALUE) {
      t[i] = Open{h, path};
      return static_cast<int>(i);
    }
  t.push_back(Open{h, path});
  return static_cast<int>(t.size() - 1);
}

std::string pathOf(int fd) {
  std::lock_guard<std::mutex> l(gMutex);
  return table().at(static_cast<std::size_t>(fd)).path;
}

std::wstring wide(const std::string& p) {
  return WinUtil::utf16(System_win::extendedPath(p));
}

std::string child(int fd, const std::string& name) {
  return System_generic::fspathConcat(pathOf(fd), name);
}

// Opens without following a reparse point; what is there is described.
HANDLE openEntry(const std::string& p, DWORD access, DWORD share, BY_HANDLE_FILE_INFORMATION& info,
                 const char* fn, const std::string& shown) {
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  HANDLE h = ::CreateFileW(wide(p).c_str(), access, share, &sa, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) WinUtil::raiseLast(fn, shown);
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    WinUtil::raise(e, fn, shown);
  }
  return h;
}

// What an entry opened without following is: a reparse point stands as a
// link, whatever it points at.
Stats entryStats(const BY_HANDLE_FILE_INFORMATION& info) {
  Stats s = System_win::statsOf(info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) s.kind = FileKind::Link;
  return s;
}

HANDLE openDir(const std::string& p, const std::string& shown) {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = openEntry(p, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, info, "opendir", shown);
  DWORD e = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    e = ERROR_CANT_RESOLVE_FILENAME;
  else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    e = ERROR_DIRECTORY;
  if (e != 0) {
    ::CloseHandle(h);
    WinUtil::raise(e, "opendir", shown);
  }
  return h;
}

// The entries of a held directory are reached by path: the directory and
// every one above it that the caller holds cannot be renamed away or
// replaced while their handles are open, so the path names what the
// handles do.
System::FullOps& byPath() {
  return System_impl::dispatcher().ownUnicode();
}

// Opens a directory that may be a link the user asked to follow.
HANDLE openDirFollowing(const std::string& p, const std::string& shown) {
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  HANDLE h = ::CreateFileW(wide(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) WinUtil::raiseLast("opendir", shown);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    WinUtil::raise(e, "opendir", shown);
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    WinUtil::raise(ERROR_DIRECTORY, "opendir", shown);
  }
  return h;
}

void setReadOnly(const std::string& p, int perm, const std::string& shown) {
  std::wstring w = wide(p);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) WinUtil::raiseLast("chmod", shown);
  if (perm & 0200)
    a &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    a |= FILE_ATTRIBUTE_READONLY;
  if (!::SetFileAttributesW(w.c_str(), a)) WinUtil::raiseLast("chmod", shown);
}

}  // namespace

DirAt DirAt::open(const fspath& p) {
  HANDLE h = openDir(p, p);
  return DirAt(remember(h, p), p);
}

DirAt DirAt::openFollowing(const fspath& p) {
  HANDLE h = openDirFollowing(p, p);
  return DirAt(remember(h, p), p);
}

DirAt DirAt::openChildFollowing(const std::string& name) const {
  std::string p = child(fd_, name);
  HANDLE h = openDirFollowing(p, name_ + "\\" + name);
  return DirAt(remember(h, p), name_ + "\\" + name);
}

DirAt::~DirAt() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> l(gMutex);
  Open& o = table().at(static_cast<std::size_t>(fd_));
  ::CloseHandle(o.h);
  o = Open{};
}

DirAt DirAt::openChild(const std::string& name) const {
  std::string p = child(fd_, name);
  HANDLE h = openDir(p, name_ + "\\" + name);
  return DirAt(remember(h, p), name_ + "\\" + name);
}

std::vector<std::string> DirAt::names() const {
  std::vector<std::string> out;
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileW(wide(child(fd_, "*")).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return out;
    WinUtil::raise(e, "readdir", name_);
  }
  do {
    std::string n = WinUtil::fromUtf16(data.cFileName, wcslen(data.cFileName));
    if (n != "." && n != "..") out.push_back(n);
  } while (::FindNextFileW(h, &data));
  DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) WinUtil::raise(e, "readdir", name_);
  return out;
}

Stats DirAt::lstatChild(const std::string& name) const {
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = openEntry(child(fd_, name), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       info, "lstat", name_ + "\\" + name);
  ::CloseHandle(h);
  return entryStats(info);
}

std::optional<Stats> DirAt::lstatChildIfExists(const std::string& name) const {
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  HANDLE h = ::CreateFileW(wide(child(fd_, name)).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::nullopt;
    WinUtil::raise(e, "lstat", name_ + "\\" + name);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    WinUtil::raise(e, "lstat", name_ + "\\" + name);
  }
  ::CloseHandle(h);
  return entryStats(info);
}

void DirAt::unlinkChild(const std::string& name) const {
  if (!::DeleteFileW(wide(child(fd_, name)).c_str()))
    WinUtil::raiseLast("unlink", name_ + "\\" + name);
}

void DirAt::rmdirChild(const std::string& name) const {
  if (!::RemoveDirectoryW(wide(child(fd_, name)).c_str()))
    WinUtil::raiseLast("rmdir", name_ + "\\" + name);
}

void DirAt::chmodSelf(int perm) const {
  setReadOnly(pathOf(fd_), perm, name_);
}

void DirAt::chmodChildFile(const std::string& name, int perm) const {
  std::string p = child(fd_, name), shown = name_ + "\\" + name;
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h =
      openEntry(p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, info, "chmod", shown);
  ::CloseHandle(h);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    WinUtil::raise(ERROR_CANT_RESOLVE_FILENAME, "chmod", shown);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    WinUtil::raise(ERROR_ACCESS_DENIED, "chmod", shown);
  setReadOnly(p, perm, shown);
}

void DirAt::mkdirChild(const std::string& name, int perm) const {
  byPath().mkdir(child(fd_, name), perm);
}

void DirAt::renameChild(const std::string& name, const DirAt& to,
                        const std::string& toName) const {
  byPath().rename(child(fd_, name), child(to.fd_, toName));
}

void DirAt::symlinkChild(const std::string& target, const std::string& name) const {
  byPath().symlink(target, child(fd_, name));
}

std::optional<Channel::OwnedFd> DirAt::openFileBeneath(const std::string&,
                                                       const std::vector<OpenFlag>&, int) const {
  // No call resolves a whole path while refusing reparse points on the way:
  // the caller goes down one name at a time.
  return std::nullopt;
}

Channel::OwnedFd DirAt::openFileChild(const std::string& name, const std::vector<OpenFlag>& flags,
                                      int perm, bool follow) const {
  std::string p = child(fd_, name);
  if (follow) return byPath().openfile(p, flags, perm);
  // A reparse point in the final place is refused, as O_NOFOLLOW does: the
  // entry is opened once, as itself, and what that handle stands for is
  // checked; the handle is then the one used, so nothing put in the
  // entry's place after the check is ever reached.
  std::string shown = name_ + "\\" + name;
  System_win::OpenRequest r = System_win::openRequest(flags, perm);
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  HANDLE h = ::CreateFileW(wide(p).c_str(), r.access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           r.disposition, r.attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) WinUtil::raiseLast("open", shown);
  Channel::OwnedFd fd(WinUtil::osFd(h));  // closes the handle on every failure below
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) WinUtil::raiseLast("open", shown);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    WinUtil::raise(ERROR_CANT_RESOLVE_FILENAME, "open", shown);
  if (r.append) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) WinUtil::raiseLast("open", shown);
  }
  return fd;
}

void DirAt::chmodChild(const std::string& name, int perm) const {
  byPath().chmod(child(fd_, name), perm);
}

void DirAt::utimesChild(const std::string& name, double atime, double mtime) const {
  byPath().utimes(child(fd_, name), atime, mtime);
}

void DirAt::chownChild(const std::string& name, std::int64_t uid, std::int64_t gid) const {
  byPath().chown(child(fd_, name), uid, gid);
}

Stats DirAt::statAbove(std::size_t levels) const {
  // A held directory cannot be moved here (see the top), so the directory
  // above it is the one its path names.
  std::string p = pathOf(fd_);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  for (std::size_t k = 0; k < levels; k++) {
    std::size_t cut = p.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) WinUtil::raise(ERROR_PATH_NOT_FOUND, "lstat", name_);
    p.erase(cut);
    // A drive's root keeps its separator.
    if (p.size() == 2 && p[1] == ':') p += '\\';
  }
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h = openEntry(p, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, info, "lstat",
                       p);
  ::CloseHandle(h);
  return entryStats(info);
}

Stats DirAt::statOpen(Channel::OsFd fd) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(WinUtil::handleOf(fd), &info))
    WinUtil::raiseLast("fstat", "");
  return System_win::statsOf(info);
}

}  // namespace System
