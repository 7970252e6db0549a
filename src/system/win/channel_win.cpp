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

// A handle, owned or borrowed; an owned one is closed at most once. The
// standard streams are looked up at every use (see WinUtil::handleOf).
class HandleEnd {
 public:
  explicit HandleEnd(OwnedFd fd) : fd_(fd.get()), owned_(std::move(fd)) {}
  explicit HandleEnd(OsFd borrowed) : fd_(borrowed) {}

  void closeHandle() {
    fd_ = OsFd();
    try {
      owned_.close();
    } catch (const Failure::SyscallError& e) {
      // A channel's failures are I/O failures, closing included.
      throw Failure::IoError(Failure::errorMessage(e.error()));
    }
  }

 protected:
  HANDLE h() const { return fd_.valid() ? WinUtil::handleOf(fd_) : INVALID_HANDLE_VALUE; }

 private:
  OsFd fd_;
  OwnedFd owned_;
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
  void seek(std::int64_t offset) override {
    if (::GetFileType(h()) != FILE_TYPE_DISK) throw Failure::IoError("Illegal seek");
    LARGE_INTEGER li;
    li.QuadPart = offset;
    if (!::SetFilePointerEx(h(), li, nullptr, FILE_BEGIN)) ioFail(::GetLastError());
  }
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
    if (::GetFileType(h()) != FILE_TYPE_DISK) throw Failure::IoError("Illegal seek");
    LARGE_INTEGER li;
    li.QuadPart = offset;
    if (!::SetFilePointerEx(h(), li, nullptr, FILE_BEGIN)) ioFail(::GetLastError());
  }
};

}  // namespace

std::unique_ptr<Sink> fdSink(OwnedFd fd) {
  return std::make_unique<HandleSink>(std::move(fd));
}
std::unique_ptr<Source> fdSource(OwnedFd fd) {
  return std::make_unique<HandleSource>(std::move(fd));
}
std::unique_ptr<Sink> fdSink(OsFd borrowed) {
  return std::make_unique<HandleSink>(borrowed);
}
std::unique_ptr<Source> fdSource(OsFd borrowed) {
  return std::make_unique<HandleSource>(borrowed);
}

void closeHandle(OsFd h) {
  std::intptr_t r = h.raw();
  // The standard streams are not ours to close through their markers.
  if (r == WinUtil::kStdIn || r == WinUtil::kStdOut || r == WinUtil::kStdErr) return;
  if (!::CloseHandle(WinUtil::handleOf(h))) WinUtil::raiseLast("close", "");
}

OsFd stdHandle(StdStream s) {
  return OsFd(s == StdStream::In    ? WinUtil::kStdIn
              : s == StdStream::Out ? WinUtil::kStdOut
                                    : WinUtil::kStdErr);
}

bool isTerminal(OsFd h) {
  if (!h.valid()) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(WinUtil::handleOf(h), &mode) != 0;
}

}  // namespace Channel
