// Descriptor-backed channel ends on POSIX.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/channel.h"
#include "system/failure.h"

namespace Channel {
namespace {

[[noreturn]] void ioFail() { throw Failure::IoError(std::strerror(errno)); }

class FdSink : public Sink {
 public:
  FdSink(OsFd fd, bool owned) : fd_(fd), owned_(owned) {}
  std::size_t write(const char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::write(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) ioFail();
    }
  }
  void close() override {
    if (owned_ && fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0 && errno != EINTR) ioFail();
    }
  }

 private:
  OsFd fd_;
  bool owned_;
};

class FdSource : public Source {
 public:
  FdSource(OsFd fd, bool owned) : fd_(fd), owned_(owned) {}
  std::size_t read(char* p, std::size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) ioFail();
    }
  }
  void close() override {
    if (owned_ && fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0 && errno != EINTR) ioFail();
    }
  }

 private:
  OsFd fd_;
  bool owned_;
};

}  // namespace

std::unique_ptr<Sink> fdSink(OsFd fd, bool owned) { return std::make_unique<FdSink>(fd, owned); }
std::unique_ptr<Source> fdSource(OsFd fd, bool owned) {
  return std::make_unique<FdSource>(fd, owned);
}

}  // namespace Channel
