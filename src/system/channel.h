// Buffered binary channels of our own, over a byte sink or source. The
// platform supplies the descriptor-backed sinks and sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Channel {

// An operating-system handle: a file descriptor on POSIX; a HANDLE or a
// SOCKET on Windows, which are not C runtime descriptors. It is opaque
// outside the platform folders, and not an int, so that no descriptor
// number can be passed where a handle is meant on a platform where the two
// differ; the platform folders convert (PosixUtil::fdOf, PosixUtil::osFd).
class OsFd {
 public:
  // No handle.
  constexpr OsFd() = default;
  constexpr explicit OsFd(std::intptr_t raw) : raw_(raw) {}
  constexpr std::intptr_t raw() const { return raw_; }
  constexpr bool valid() const { return raw_ != -1; }
  bool operator==(const OsFd&) const = default;

 private:
  // -1 is no descriptor on POSIX, INVALID_HANDLE_VALUE and INVALID_SOCKET
  // on Windows.
  std::intptr_t raw_ = -1;
};

// The one owner of a handle: it closes the handle when it goes, so that no
// failure path has to. close() reports the failure of the close; the
// destructor cannot and ignores it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(OsFd h) : h_(h) {}
  OwnedFd(OwnedFd&& o) noexcept : h_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  OsFd get() const { return h_; }
  bool valid() const { return h_.valid(); }
  // Gives up ownership without closing.
  OsFd release();
  // Closes now; closing an empty one does nothing.
  void close();

 private:
  OsFd h_;
};

// Closes a handle (platform); failures are raised as Failure::SyscallError.
void closeHandle(OsFd h);

enum class StdStream { In, Out, Err };
// The process's standard input, output or error (platform).
OsFd stdHandle(StdStream s);
// Whether the handle is a terminal (a console on Windows), where a carriage
// return moves back to the start of the line (platform).
bool isTerminal(OsFd h);

struct Sink {
  virtual ~Sink() = default;
  // Writes some bytes, at least one when n > 0; failures are thrown.
  virtual std::size_t write(const char* p, std::size_t n) = 0;
  virtual void close() = 0;
  // Moves to an absolute offset; pipes and other streams cannot.
  virtual void seek(std::int64_t offset);
};

struct Source {
  virtual ~Source() = default;
  // Reads up to n bytes; 0 means end of input.
  virtual std::size_t read(char* p, std::size_t n) = 0;
  virtual void close() = 0;
  // Moves to an absolute offset; pipes and other streams cannot.
  virtual void seek(std::int64_t offset);
};

// A channel's buffer, unless it is given one.
inline constexpr std::size_t kDefaultBufferSize = 65536;

// The buffer for a channel over a file of this many bytes: no larger than
// the file (the buffer is only the size of the reads and writes, and a run
// of small files would otherwise cost a whole default buffer each), at
// least one byte, at most the default.
constexpr std::size_t bufferForFile(std::int64_t size) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kDefaultBufferSize)));
}

class Out {
 public:
  explicit Out(std::unique_ptr<Sink> sink, std::size_t bufSize = kDefaultBufferSize);
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // Flushes what it can and closes; failures are not reported here.
  ~Out();

  void output(std::string_view s);
  void outputChar(char c);
  void flush();
  // Flushes, then moves to an absolute offset of the sink.
  void seek(std::int64_t offset);
  // Flushes, then closes the sink; closing twice does nothing.
  void close();
  bool isClosed() const { return closed_; }

 private:
  std::unique_ptr<Sink> sink_;
  std::string buf_;
  std::size_t cap_;
  bool closed_ = false;
};

class In {
 public:
  explicit In(std::unique_ptr<Source> src, std::size_t bufSize = kDefaultBufferSize);
  In(const In&) = delete;
  In& operator=(const In&) = delete;
  ~In();

  // Up to n bytes (0 only at end of input).
  std::size_t input(char* p, std::size_t n);
  // Exactly n bytes, or Failure::EndOfFile.
  void reallyInput(char* p, std::size_t n);
  std::string reallyInputString(std::size_t n);
  // One byte, or Failure::EndOfFile.
  char inputChar();
  // The next line without its line feed; Failure::EndOfFile at end of input
  // before any byte. A last line without a line feed is returned as is.
  std::string inputLine();
  // Moves to an absolute offset of the source, dropping what was buffered.
  void seek(std::int64_t offset);
  void close();
  bool isClosed() const { return closed_; }

 private:
  bool fill();
  std::unique_ptr<Source> src_;
  // Made at the first small read: a file read only in large pieces (the
  // check after each copy) never needs it.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t pos_ = 0, end_ = 0;
  bool closed_ = false;
};

// Descriptor-backed sinks and sources (platform). Given ownership, close()
// closes the descriptor; given a bare handle, it leaves it open.
std::unique_ptr<Sink> fdSink(OwnedFd fd);
std::unique_ptr<Source> fdSource(OwnedFd fd);
std::unique_ptr<Sink> fdSink(OsFd borrowed);
std::unique_ptr<Source> fdSource(OsFd borrowed);

// In-memory sink and source, for capturing output and for tests.
class StringSink : public Sink {
 public:
  explicit StringSink(std::shared_ptr<std::string> into) : into_(std::move(into)) {}
  std::size_t write(const char* p, std::size_t n) override;
  void close() override {}

 private:
  std::shared_ptr<std::string> into_;
};

// The standard channels of the process, created by Channel::init().
Out& stdOut();
Out& stdErr();
In& stdIn();
void init();

}  // namespace Channel
