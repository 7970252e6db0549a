// Handle-backed channel ends on Windows.
#include <windows.h>

#include <io.h>

#include "system/channel.h"
#include "system/failure.h"
#include "system/win/win_util.h"

namespace Channel {
namespace {

[[noreturn]] void ioFail(DWORD code) {
  throw Failure::IoError(Failure::errorMessage(WinUtil::errorOf(code)));
}

// A handle, closed at most once and only when owned.
class HandleEnd {
 public:
  HandleEnd(OsFd fd, bool owned) : fd_(fd), owned_(owned) {}

  void closeHandle() {
    if (owned_ && fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::_close(fd) != 0) ioFail(ERROR_INVALID_HANDLE);
    }
  }

 protected:
  HANDLE h() const { return WinUtil::handleOf(fd_); }
  OsFd fd_;

 private:
  bool owned_;
};

class HandleSink : public Sink, private HandleEnd {
 public:
  using HandleEnd::HandleEnd;
  std::size_t write(const char* p, std::size_t n) override {
    DWORD done = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!::WriteFile(h(), p, want, &done, nullptr)) ioFail(::GetLastError());
    return done;
  }
  void close() override { closeHandle(); }
};

class HandleSource : public Source, private HandleEnd {
 public:
  using HandleEnd::HandleEnd;
  std::size_t read(char* p, std::size_t n) override {
    DWORD done = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!::ReadFile(h(), p, want, &done, nullptr)) {
      DWORD e = ::GetLastError();
      // The writer of a pipe has gone: the end of the input.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
      ioFail(e);
    }
    return done;
  }
  void close() override { closeHandle(); }
};

}  // namespace

std::unique_ptr<Sink> fdSink(OsFd fd, bool owned) {
  return std::make_unique<HandleSink>(fd, owned);
}
std::unique_ptr<Source> fdSource(OsFd fd, bool owned) {
  return std::make_unique<HandleSource>(fd, owned);
}

}  // namespace Channel
