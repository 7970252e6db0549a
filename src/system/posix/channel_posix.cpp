// Descriptor-backed channel ends on POSIX.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/channel.h"
#include "system/failure.h"
#include "system/posix/posix_util.h"

namespace Channel {
namespace {

[[noreturn]] void ioFail() {
  throw Failure::IoError(std::strerror(errno));
}

// A descriptor, closed at most once and only when owned.
class FdEnd {
 public:
  FdEnd(OsFd fd, bool owned) : fd_(PosixUtil::fdOf(fd)), owned_(owned) {}

  void closeFd() {
    if (owned_ && fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0 && errno != EINTR) ioFail();
    }
  }

 protected:
  int fd_;

 private:
  bool owned_;
};

class FdSink : public Sink, private FdEnd {
 public:
  using FdEnd::FdEnd;
  std::size_t write(const char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::write(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) ioFail();
    }
  }
  void close() override { closeFd(); }
};

class FdSource : public Source, private FdEnd {
 public:
  using FdEnd::FdEnd;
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

std::unique_ptr<Sink> fdSink(OsFd fd, bool owned) {
  return std::make_unique<FdSink>(fd, owned);
}
std::unique_ptr<Source> fdSource(OsFd fd, bool owned) {
  return std::make_unique<FdSource>(fd, owned);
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

}  // namespace Channel
