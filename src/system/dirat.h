// A directory opened without following a symbolic link in its place, with
// operations on its entries relative to it. A walk that goes down through
// such handles cannot be sent outside the tree it started in by a directory
// that is swapped for a link while the walk runs: the link is met as a link.
#pragma once

#include <string>
#include <vector>

#include "system/system_types.h"

namespace System {

class DirAt {
 public:
  // Fails (ELOOP or ENOTDIR) when p itself is a symbolic link or not a
  // directory; links among p's parents are followed as usual.
  static DirAt open(const fspath& p);
  DirAt(DirAt&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  DirAt& operator=(DirAt&&) = delete;
  DirAt(const DirAt&) = delete;
  ~DirAt();

  // The directory entry `name` of this directory, opened the same way.
  DirAt openChild(const std::string& name) const;
  // Every entry but "." and "..", in reading order.
  std::vector<std::string> names() const;
  // The entry itself, a link not followed.
  Stats lstatChild(const std::string& name) const;
  void unlinkChild(const std::string& name) const;
  void rmdirChild(const std::string& name) const;
  void chmodSelf(int perm) const;
  // The permission bits of a regular file entry; a link in its place is
  // left alone (the call fails).
  void chmodChildFile(const std::string& name, int perm) const;
  // The path this handle was opened as, for messages.
  const std::string& name() const { return name_; }

 private:
  DirAt(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

}  // namespace System
