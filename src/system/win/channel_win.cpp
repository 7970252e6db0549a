// Handle-backed channel ends on Windows.
#include <windows.h>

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
  HandleEnd(OsFd fd, bool owned) : fd_(fd), h_(WinUtil::handleOf(fd)), owned_(owned) {}

  void closeHandle() {
    if (owned_ && h_ != INVALID_HANDLE_VALUE) {
      HANDLE h = h_;
      h_ = INVALID_HANDLE_VALUE;
      if (!::CloseHandle(h)) ioFail(::GetLastError());
    }
  }

 protected:
  HANDLE h() const { return h_ == INVALID_HANDLE_VALUE ? h_ : WinUtil::handleOf(fd_); }
  OsFd fd_;
  HANDLE h_;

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
  void seek(std::int64_t offset) override {
    LARGE_INTEGER li;
    li.QuadPart = offset;
    if (::GetFileType(h()) != FILE_TYPE_DISK) throw Failure::IoError("Illegal seek");
    if (!::SetFilePointerEx(h(), li, nullptr, FILE_BEGIN)) ioFail(::GetLastError());
  }
};

}  // namespace

OsFd stdHandle(StdStream s) {
  return OsFd(s == StdStream::In    ? WinUtil::kStdIn
              : s == StdStream::Out ? WinUtil::kStdOut
                                    : WinUtil::kStdErr);
}

std::unique_ptr<Sink> fdSink(OsFd fd, bool owned) {
  return std::make_unique<HandleSink>(fd, owned);
}
std::unique_ptr<Source> fdSource(OsFd fd, bool owned) {
  return std::make_unique<HandleSource>(fd, owned);
}

}  // namespace Channel
