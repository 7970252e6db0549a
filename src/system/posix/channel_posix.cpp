// Descriptor-backed channel ends on POSIX.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/channel.h"
#include "system/failure.h"
#include "system/posix/posix_util.h"

namespace Channel {
namespace {

// Reads errno, so it must directly follow the failed call, before anything else can change it.
[[noreturn]] void ioFail() {
  throw Failure::IoError(std::strerror(errno));
}

// A descriptor, owned or borrowed; an owned one is closed at most once.
class FdEnd {
 public:
  // fd_ is declared before owned_, so the number is read before fd is moved from; swapping the two
  // members would break this.
  explicit FdEnd(OwnedFd fd) : fd_(PosixUtil::fdOf(fd.get())), owned_(std::move(fd)) {}
  explicit FdEnd(OsFd borrowed) : fd_(PosixUtil::fdOf(borrowed)) {}

  void closeFd() {
    // Cleared before the close, which may throw: a later read or write then fails with EBADF
    // instead of reaching a file that was given the same number since. A borrowed descriptor is
    // only forgotten here, as owned_ holds nothing, and stays open for its owner.
    fd_ = -1;
    try {
      owned_.close();
    } catch (const Failure::SyscallError& e) {
      // A channel's failures are I/O failures, closing included.
      throw Failure::IoError(Failure::errorMessage(e.error()));
    }
  }

 protected:
  int fd_;

 private:
  OwnedFd owned_;
};

class FdSink : public Sink, private FdEnd {
 public:
  using FdEnd::FdEnd;
  // May write fewer than n bytes; the count is returned and the rest is left to the caller. A
  // signal that arrives before any byte is written gives EINTR, and the same call is repeated.
  std::size_t write(const char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::write(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) ioFail();
    }
  }
  void close() override { closeFd(); }
  void seek(std::int64_t offset) override {
    static_assert(sizeof(off_t) >= 8, "offsets beyond 2 GiB need a 64-bit off_t");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) ioFail();
  }
};

class FdSource : public Source, private FdEnd {
 public:
  using FdEnd::FdEnd;
  // For a nonzero n, 0 means the end of the file; a short count alone does not.
  std::size_t read(char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) ioFail();
    }
  }
  void close() override { closeFd(); }
  void seek(std::int64_t offset) override {
    static_assert(sizeof(off_t) >= 8, "offsets beyond 2 GiB need a 64-bit off_t");
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) ioFail();
  }
};

}  // namespace

std::unique_ptr<Sink> fdSink(OwnedFd fd) {
  return std::make_unique<FdSink>(std::move(fd));
}
std::unique_ptr<Source> fdSource(OwnedFd fd) {
  return std::make_unique<FdSource>(std::move(fd));
}
std::unique_ptr<Sink> fdSink(OsFd borrowed) {
  return std::make_unique<FdSink>(borrowed);
}
std::unique_ptr<Source> fdSource(OsFd borrowed) {
  return std::make_unique<FdSource>(borrowed);
}

void closeHandle(OsFd h) {
  // On Linux the descriptor is gone even when close fails, EINTR included:
  // it is never retried, which could close a number reused meanwhile.
  if (::close(PosixUtil::fdOf(h)) != 0 && errno != EINTR) Failure::raiseLastError("close", "");
}

OsFd stdHandle(StdStream s) {
  switch (s) {
    case StdStream::In:
      return PosixUtil::osFd(STDIN_FILENO);
    case StdStream::Out:
      return PosixUtil::osFd(STDOUT_FILENO);
    case StdStream::Err:
      return PosixUtil::osFd(STDERR_FILENO);
  }
  return OsFd();
}

bool isTerminal(OsFd h) {
  // An invalid handle is answered with false before fdOf is asked for its number.
  return h.valid() && ::isatty(PosixUtil::fdOf(h)) == 1;
}

}  // namespace Channel
