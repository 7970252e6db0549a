// A directory opened without following a symbolic link in its place, with
// operations on its entries relative to it. A walk that goes down through
// such handles cannot be sent outside the tree it started in by a directory
// that is swapped for a link while the walk runs: the link is met as a link.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "system/channel.h"
#include "system/system_types.h"

namespace System {

class DirAt {
 public:
  // Fails (ELOOP or ENOTDIR) when p itself is a symbolic link or not a
  // directory; links among p's parents are followed as usual.
  static DirAt open(const fspath& p);
  // p opened with every link in it followed, itself too (a replica's root,
  // which the user named).
  static DirAt openFollowing(const fspath& p);
  DirAt(DirAt&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), stream_(o.stream_) {
    o.fd_ = -1;
    o.stream_ = nullptr;
  }
  DirAt& operator=(DirAt&&) = delete;
  DirAt(const DirAt&) = delete;
  ~DirAt();

  // The directory entry `name` of this directory, opened the same way.
  DirAt openChild(const std::string& name) const;
  // The same, a link in its place followed (one the user asked to follow).
  DirAt openChildFollowing(const std::string& name) const;
  // Every entry but "." and "..", in reading order.
  std::vector<std::string> names() const;
  // The entry itself, a link not followed.
  Stats lstatChild(const std::string& name) const;
  // The same, with nothing where no entry is (the name missing): a walk
  // asks it of every entry it meets, and an entry gone since the listing is
  // no failure. Other failures are thrown.
  std::optional<Stats> lstatChildIfExists(const std::string& name) const;
  void unlinkChild(const std::string& name) const;
  void rmdirChild(const std::string& name) const;
  void chmodSelf(int perm) const;
  // The permission bits of a regular file entry; a link in its place is
  // left alone (the call fails).
  void chmodChildFile(const std::string& name, int perm) const;
  void mkdirChild(const std::string& name, int perm) const;
  // Replaces an existing target, as rename does.
  void renameChild(const std::string& name, const DirAt& to, const std::string& toName) const;
  void symlinkChild(const std::string& target, const std::string& name) const;
  // Opens the entry; a link in its place is followed only when follow is
  // set (else the open fails). Always close-on-exec.
  Channel::OwnedFd openFileChild(const std::string& name, const std::vector<OpenFlag>& flags,
                                 int perm, bool follow) const;
  // The file at rel, a path of plain names below this directory, opened as
  // openFileChild opens an entry with follow unset, in one call, where the
  // system itself keeps the whole resolution below this directory: it
  // refuses a symbolic link anywhere on the way or in the final place, and
  // anything that would lead out (a directory moved or swapped for a link
  // meanwhile included). Nothing where the system cannot (an older kernel,
  // another system): the caller then goes down name by name. Fails as an
  // open does.
  std::optional<Channel::OwnedFd> openFileBeneath(const std::string& rel,
                                                  const std::vector<OpenFlag>& flags,
                                                  int perm) const;
  // Like chmod, utimes and chown on the entry's path: a link in the
  // entry's place is followed, the directories above it never are.
  void chmodChild(const std::string& name, int perm) const;
  void utimesChild(const std::string& name, double atime, double mtime) const;
  void chownChild(const std::string& name, std::int64_t uid, std::int64_t gid) const;
  // The directory `levels` steps above this one as the tree is now (0: this
  // one), reached through ".." and so never through a link: where a held
  // directory has been moved, this shows whether it is still below a root.
  Stats statAbove(std::size_t levels) const;
  // The file an open descriptor stands for.
  static Stats statOpen(Channel::OsFd fd);
  // The path this handle was opened as, for messages.
  const std::string& name() const { return name_; }
  // Names it otherwise (a handle reached through "..").
  void setName(std::string n) { name_ = std::move(n); }

 private:
  DirAt(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
  // Where the platform reads a listing through a stream of its own on the
  // handle, that stream, made at the first listing and kept with it.
  mutable void* stream_ = nullptr;
};

}  // namespace System
