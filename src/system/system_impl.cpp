/*
 * Forwards each replica operation to one of two implementations and hands back its result
 * unchanged. A method names the operation as a member pointer and passes it with its arguments to
 * select, which reads the flag, picks the arm and makes the virtual call. Nothing is cached or
 * caught on the way: a failure thrown by the implementation reaches the caller as it was thrown.
 * The flag and the two arms are the only state the calls share, so two calls in a row can reach
 * different implementations if either is changed between them.
 */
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
// Both paths go to the one implementation picked for this call; source and target are never split
// between the arms.
void Dispatcher::rename(const fspath& a, const fspath& b) {
  select(&ReplicaOps::rename, a, b);
}
System::Stats Dispatcher::stat(const fspath& p) {
  return select(&ReplicaOps::stat, p);
}
System::Stats Dispatcher::lstat(const fspath& p) {
  return select(&ReplicaOps::lstat, p);
}
// Forwarded although ReplicaOps has a body for it: the inherited one would call lstat and catch
// its Enoent or Enotdir, so each absent path would cost a throw and the implementation's direct
// answer would go unused.
std::optional<System::Stats> Dispatcher::lstatIfExists(const fspath& p) {
  return select(&ReplicaOps::lstatIfExists, p);
}
System::DirHandle Dispatcher::opendir(const fspath& p) {
  return select(&ReplicaOps::opendir, p);
}
Channel::OwnedFd Dispatcher::openfile(const fspath& p, const std::vector<System::OpenFlag>& f,
                                      int perm) {
  return select(&ReplicaOps::openfile, p, f, perm);
}
// The path comes last here, after flags and perm, where openfile takes it first.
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

// A null parent passes through as it is and makes name a whole path. The dispatcher keeps no note
// of which arm opened a handle: the next call on it goes by the flag at that time.
System::DirAt Dispatcher::openDirAt(const System::DirAt* parent, const fspath& name,
                                    bool follow) {
  return select(&ReplicaOps::openDirAt, parent, name, follow);
}
System::Stats Dispatcher::lstatAt(const System::DirAt& dir, const std::string& name) {
  return select(&ReplicaOps::lstatAt, dir, name);
}
std::optional<System::Stats> Dispatcher::lstatIfExistsAt(const System::DirAt& dir,
                                                         const std::string& name) {
  return select(&ReplicaOps::lstatIfExistsAt, dir, name);
}
std::vector<std::string> Dispatcher::namesAt(const System::DirAt& dir) {
  return select(&ReplicaOps::namesAt, dir);
}
System::Stats Dispatcher::statAboveAt(const System::DirAt& dir, std::size_t levels) {
  return select(&ReplicaOps::statAboveAt, dir, levels);
}
void Dispatcher::mkdirAt(const System::DirAt& dir, const std::string& name, int perm) {
  select(&ReplicaOps::mkdirAt, dir, name, perm);
}
void Dispatcher::unlinkAt(const System::DirAt& dir, const std::string& name) {
  select(&ReplicaOps::unlinkAt, dir, name);
}
void Dispatcher::rmdirAt(const System::DirAt& dir, const std::string& name) {
  select(&ReplicaOps::rmdirAt, dir, name);
}
void Dispatcher::renameAt(const System::DirAt& dir, const std::string& name,
                          const System::DirAt& toDir, const std::string& toName) {
  select(&ReplicaOps::renameAt, dir, name, toDir, toName);
}
void Dispatcher::symlinkAt(const std::string& target, const System::DirAt& dir,
                           const std::string& name) {
  select(&ReplicaOps::symlinkAt, target, dir, name);
}
Channel::OwnedFd Dispatcher::openfileAt(const System::DirAt& dir, const std::string& name,
                                        const std::vector<System::OpenFlag>& flags, int perm,
                                        bool follow) {
  return select(&ReplicaOps::openfileAt, dir, name, flags, perm, follow);
}
// Without this override the inherited body would answer nothing at every call, and an
// implementation's one-call open would never be reached.
std::optional<Channel::OwnedFd> Dispatcher::openfileBeneath(
    const System::DirAt& dir, const std::string& rel, const std::vector<System::OpenFlag>& flags,
    int perm) {
  return select(&ReplicaOps::openfileBeneath, dir, rel, flags, perm);
}
void Dispatcher::chmodAt(const System::DirAt& dir, const std::string& name, int perm) {
  select(&ReplicaOps::chmodAt, dir, name, perm);
}
void Dispatcher::utimesAt(const System::DirAt& dir, const std::string& name, double a,
                          double m) {
  select(&ReplicaOps::utimesAt, dir, name, a, m);
}
void Dispatcher::chownAt(const System::DirAt& dir, const std::string& name, std::int64_t u,
                         std::int64_t g) {
  select(&ReplicaOps::chownAt, dir, name, u, g);
}
System::Stats Dispatcher::fstat(Channel::OsFd fd) {
  return select(&ReplicaOps::fstat, fd);
}
// The move hands the descriptor on to the implementation's by-value parameter; fd must not be used
// here afterwards.
std::string Dispatcher::fingerprintOf(Channel::OwnedFd fd, const fspath& p) {
  return select(&ReplicaOps::fingerprintOf, std::move(fd), p);
}

// From here on the operations are declared in FullOps and not in ReplicaOps, so their member
// pointers match the other select overload, and a caller holding only a ReplicaOps reference
// cannot reach them.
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
