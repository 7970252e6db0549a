#include "fs.h"

#include "system/failure.h"
#include "system/system_impl.h"

namespace Fs {
namespace {

System_impl::Dispatcher& d() {
  return System_impl::dispatcher();
}

const std::string& s(const Fspath::t& p) {
  return Fspath::toSysPath(p);
}

}  // namespace

void symlink(const std::string& target, const Fspath::t& link) {
  d().symlink(target, s(link));
}
std::string readlink(const Fspath::t& p) {
  return d().readlink(s(p));
}
void chown(const Fspath::t& p, std::int64_t uid, std::int64_t gid) {
  d().chown(s(p), uid, gid);
}
void chmod(const Fspath::t& p, int perm) {
  d().chmod(s(p), perm);
}
void utimes(const Fspath::t& p, double atime, double mtime) {
  d().utimes(s(p), atime, mtime);
}
void unlink(const Fspath::t& p) {
  d().unlink(s(p));
}
void rmdir(const Fspath::t& p) {
  d().rmdir(s(p));
}
void mkdir(const Fspath::t& p, int perm) {
  d().mkdir(s(p), perm);
}
void rename(const Fspath::t& from, const Fspath::t& to) {
  d().rename(s(from), s(to));
}
System::Stats stat(const Fspath::t& p) {
  return d().stat(s(p));
}
System::Stats lstat(const Fspath::t& p) {
  return d().lstat(s(p));
}
System::DirHandle opendir(const Fspath::t& p) {
  return d().opendir(s(p));
}
Channel::OwnedFd openfile(const Fspath::t& p, const std::vector<System::OpenFlag>& flags,
                          int perm) {
  return d().openfile(s(p), flags, perm);
}
std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                         int perm, const Fspath::t& p) {
  return d().open_in_gen(flags, perm, s(p));
}
std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const Fspath::t& p) {
  return d().open_out_gen(flags, perm, s(p));
}
std::unique_ptr<Channel::In> open_in_bin(const Fspath::t& p) {
  return d().open_in_bin(s(p));
}
bool file_exists(const Fspath::t& p) {
  try {
    (void)d().stat(s(p));
    return true;
  } catch (const Failure::SyscallError& e) {
    auto k = e.error().kind;
    if (k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir) return false;
    throw;
  }
}
std::string fingerprint(const Fspath::t& p) {
  return d().fingerprint(s(p));
}
bool canSetTime(const Fspath::t& p) {
  return d().canSetTime(s(p));
}
bool hasInodeNumbers() {
  return d().hasInodeNumbers();
}
void setUnicodeEncoding(bool unicode) {
  System_impl::setUnicodeEncoding(unicode);
}

void init() {}

}  // namespace Fs
