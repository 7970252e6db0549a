// Value types shared by the system interface and its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/failure.h"

namespace System {

// A path as the interface takes it: UTF-8 for the Unicode implementation, the
// system's own bytes for the byte-string one.
using fspath = std::string;

enum class FileKind { Regular, Directory, CharDevice, BlockDevice, Link, Fifo, Socket };

// A file time: seconds since 1970-01-01 00:00 UTC with the nanoseconds stat
// gives, kept apart so no precision is lost in a double.
struct FileTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  double toDouble() const { return static_cast<double>(sec) + nsec / 1e9; }
  bool operator==(const FileTime&) const = default;
  auto operator<=>(const FileTime&) const = default;
};

struct Stats {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  FileKind kind = FileKind::Regular;
  int perm = 0;
  std::uint64_t nlink = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::uint64_t rdev = 0;
  std::int64_t size = 0;
  FileTime atime, mtime, ctime;
};

struct ProcessStatus {
  enum class Kind { Exited, Signaled, Stopped };
  Kind kind = Kind::Exited;
  int code = 0;  // exit code or signal number
  bool operator==(const ProcessStatus&) const = default;
};

enum class OpenFlag { RdOnly, WrOnly, RdWr, NonBlock, Append, Creat, Trunc, Excl };
// NoFollow: fail (ELOOP) rather than open through a symbolic link in the
// final component.
enum class ChannelOpenFlag {
  RdOnly,
  WrOnly,
  Append,
  Create,
  Trunc,
  Excl,
  Binary,
  Text,
  NonBlock,
  NoFollow
};

// A directory listing. readdir gives the next name and raises
// Failure::EndOfFile when the listing is exhausted; closedir releases it and
// reports a failure to do so. A listing dropped while open is closed then,
// its failure ignored, so that no failure path leaks one.
class DirHandle {
 public:
  // What an implementation supplies.
  struct Listing {
    virtual ~Listing() = default;
    virtual std::string next() = 0;
    // Called at most once.
    virtual void close() = 0;
  };

  DirHandle() = default;
  explicit DirHandle(std::unique_ptr<Listing> l) : l_(std::move(l)) {}
  DirHandle(DirHandle&&) noexcept = default;
  DirHandle& operator=(DirHandle&& o) noexcept {
    if (this != &o) {
      DirHandle old(std::move(*this));
      l_ = std::move(o.l_);
    }
    return *this;
  }
  ~DirHandle() {
    try {
      closedir();
    } catch (...) {
    }
  }

  std::string readdir() {
    if (!l_)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Ebadf), "readdir", "");
    return l_->next();
  }
  // Every name the listing has left but "." and "..", in the listing's
  // order; the listing is closed after it.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (;;) {
      std::string n;
      try {
        n = readdir();
      } catch (const Failure::EndOfFile&) {
        break;
      }
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    closedir();
    return out;
  }
  // Closing twice does nothing.
  void closedir() {
    if (!l_) return;
    std::unique_ptr<Listing> l = std::move(l_);
    l->close();
  }

 private:
  std::unique_ptr<Listing> l_;
};

struct TerminalState {
  std::function<void()> restore;
  std::function<void()> raw;
  std::function<void()> beforeRead;
  std::function<void()> afterRead;
};

}  // namespace System
