#include "system/system_impl.h"

namespace System_impl {

using System::fspath;
using System::FullOps;
using System::ReplicaOps;

void Dispatcher::symlink(const fspath& t, const fspath& l) {
  select(&ReplicaOps::symlink, t, l);
}
fspath Dispatcher::readlink(const fspath& p) {
  return select(&ReplicaOps::readlink, p);
}
void Dispatcher::chown(const fspath& p, std::int64_t u, std::int64_t g) {
  select(&ReplicaOps::chown, p, u, g);
}
void Dispatcher::chmod(const fspath& p, int perm) {
  select(&ReplicaOps::chmod, p, perm);
}
void Dispatcher::utimes(const fspath& p, double a, double m) {
  select(&ReplicaOps::utimes, p, a, m);
}
void Dispatcher::unlink(const fspath& p) {
  select(&ReplicaOps::unlink, p);
}
void Dispatcher::rmdir(const fspath& p) {
  select(&ReplicaOps::rmdir, p);
}
void Dispatcher::mkdir(const fspath& p, int perm) {
  select(&ReplicaOps::mkdir, p, perm);
}
void Dispatcher::rename(const fspath& a, const fspath& b) {
  select(&ReplicaOps::rename, a, b);
}
System::Stats Dispatcher::stat(const fspath& p) {
  return select(&ReplicaOps::stat, p);
}
System::Stats Dispatcher::lstat(const fspath& p) {
  return select(&ReplicaOps::lstat, p);
}
System::DirHandle Dispatcher::opendir(const fspath& p) {
  return select(&ReplicaOps::opendir, p);
}
Channel::OwnedFd Dispatcher::openfile(const fspath& p, const std::vector<System::OpenFlag>& f,
                                      int perm) {
  return select(&ReplicaOps::openfile, p, f, perm);
}
std::unique_ptr<Channel::Out> Dispatcher::open_out_gen(
    const std::vector<System::ChannelOpenFlag>& f, int perm, const fspath& p) {
  return select(&ReplicaOps::open_out_gen, f, perm, p);
}
std::unique_ptr<Channel::In> Dispatcher::open_in_bin(const fspath& p) {
  return select(&ReplicaOps::open_in_bin, p);
}
bool Dispatcher::file_exists(const fspath& p) {
  return select(&ReplicaOps::file_exists, p);
}
std::string Dispatcher::fingerprint(const fspath& p) {
  return select(&ReplicaOps::fingerprint, p);
}
bool Dispatcher::canSetTime(const fspath& p) {
  return select(&ReplicaOps::canSetTime, p);
}
bool Dispatcher::hasInodeNumbers() {
  return select(&ReplicaOps::hasInodeNumbers);
}

fspath Dispatcher::fspathConcat(const fspath& d, const std::string& n) {
  return select(&FullOps::fspathConcat, d, n);
}
fspath Dispatcher::fspathDirname(const fspath& p) {
  return select(&FullOps::fspathDirname, p);
}
std::unique_ptr<Channel::In> Dispatcher::open_in_gen(const std::vector<System::ChannelOpenFlag>& f,
                                                     int perm, const fspath& p) {
  return select(&FullOps::open_in_gen, f, perm, p);
}
void Dispatcher::link(const fspath& a, const fspath& b) {
  select(&FullOps::link, a, b);
}
fspath Dispatcher::getcwd() {
  return select(&FullOps::getcwd);
}
void Dispatcher::chdir(const fspath& p) {
  select(&FullOps::chdir, p);
}

}  // namespace System_impl
