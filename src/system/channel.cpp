#include "system/channel.h"

#include <cstring>
#include <vector>

#include "system/failure.h"

namespace Channel {
namespace {

// The buffers of closed output channels, kept for the next ones: a copy
// writes many small files one after the other, and a fresh block of up to
// 64 KiB for each costs the allocator more than the file's write does. A
// few are kept per thread, none larger than a default buffer.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kLargestSpare = 65536;

std::vector<std::string>& spareBuffers() {
  thread_local std::vector<std::string> spares;
  return spares;
}

// An empty buffer of at least cap bytes: the smallest spare that is large
// enough, else a new one.
std::string takeBuffer(std::size_t cap) {
  auto& spares = spareBuffers();
  std::size_t best = spares.size();
  for (std::size_t i = 0; i < spares.size(); i++)
    if (spares[i].capacity() >= cap &&
        (best == spares.size() || spares[i].capacity() < spares[best].capacity()))
      best = i;
  std::string buf;
  if (best < spares.size()) {
    buf = std::move(spares[best]);
    spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(best));
  } else {
    buf.reserve(cap);
  }
  return buf;
}

// Keeps buf for a later channel, in place of the smallest spare when all
// places are taken by larger ones.
void giveBackBuffer(std::string&& buf) {
  if (buf.capacity() > kLargestSpare) return;
  buf.clear();
  auto& spares = spareBuffers();
  if (spares.size() < kSpareBuffers) {
    spares.push_back(std::move(buf));
    return;
  }
  std::size_t smallest = 0;
  for (std::size_t i = 1; i < spares.size(); i++)
    if (spares[i].capacity() < spares[smallest].capacity()) smallest = i;
  if (spares[smallest].capacity() < buf.capacity()) spares[smallest] = std::move(buf);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    OwnedFd old(std::move(*this));
    h_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  try {
    close();
  } catch (...) {
  }
}

OsFd OwnedFd::release() {
  OsFd h = h_;
  h_ = OsFd();
  return h;
}

void OwnedFd::close() {
  if (h_.valid()) closeHandle(release());
}

Out::Out(std::unique_ptr<Sink> sink, std::size_t bufSize)
    : sink_(std::move(sink)), buf_(takeBuffer(bufSize)), cap_(bufSize) {}

Out::~Out() {
  try {
    close();
  } catch (...) {
  }
}

void Out::output(std::string_view s) {
  if (closed_) throw Failure::IoError("Bad file descriptor");
  if (buf_.size() + s.size() > cap_) {
    flush();
    if (s.size() >= cap_) {
      std::size_t off = 0;
      while (off < s.size()) off += sink_->write(s.data() + off, s.size() - off);
      return;
    }
  }
  buf_.append(s);
}

void Out::outputChar(char c) {
  output(std::string_view(&c, 1));
}

void Out::flush() {
  if (closed_) throw Failure::IoError("Bad file descriptor");
  std::size_t off = 0;
  try {
    while (off < buf_.size()) off += sink_->write(buf_.data() + off, buf_.size() - off);
  } catch (...) {
    buf_.erase(0, off);
    throw;
  }
  buf_.clear();
}

void Sink::seek(std::int64_t) {
  throw Failure::IoError("Illegal seek");
}

void Out::seek(std::int64_t offset) {
  flush();
  if (offset < 0) throw Failure::InvalidArgument("seek_out");
  sink_->seek(offset);
}

void Out::close() {
  if (closed_) return;
  closed_ = true;
  std::string pending;
  pending.swap(buf_);
  std::size_t off = 0;
  try {
    while (off < pending.size()) off += sink_->write(pending.data() + off, pending.size() - off);
  } catch (...) {
    giveBackBuffer(std::move(pending));
    sink_->close();
    throw;
  }
  giveBackBuffer(std::move(pending));
  sink_->close();
}

In::In(std::unique_ptr<Source> src, std::size_t bufSize)
    : src_(std::move(src)), cap_(bufSize == 0 ? 1 : bufSize) {}

In::~In() {
  try {
    close();
  } catch (...) {
  }
}

bool In::fill() {
  if (closed_) throw Failure::IoError("Bad file descriptor");
  pos_ = 0;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  end_ = src_->read(buf_.get(), cap_);
  return end_ > 0;
}

std::size_t In::input(char* p, std::size_t n) {
  if (n == 0) return 0;
  if (pos_ == end_) {
    // A read at least as large as the buffer, with nothing buffered, goes
    // straight into the caller's memory: a file's data read in large
    // pieces (digests, transfers) is not copied once more on the way.
    if (n >= cap_) {
      if (closed_) throw Failure::IoError("Bad file descriptor");
      return src_->read(p, n);
    }
    if (!fill()) return 0;
  }
  std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(p, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

void In::reallyInput(char* p, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    std::size_t k = input(p + off, n - off);
    if (k == 0) throw Failure::EndOfFile();
    off += k;
  }
}

std::string In::reallyInputString(std::size_t n) {
  std::string s(n, '\0');
  reallyInput(s.data(), n);
  return s;
}

char In::inputChar() {
  if (pos_ == end_ && !fill()) throw Failure::EndOfFile();
  return buf_[pos_++];
}

std::string In::inputLine() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == end_ && !fill()) {
      if (!any) throw Failure::EndOfFile();
      return line;
    }
    any = true;
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl) {
      std::size_t k = static_cast<const char*>(nl) - start;
      line.append(start, k);
      pos_ += k + 1;
      return line;
    }
    line.append(start, end_ - pos_);
    pos_ = end_;
  }
}

void Source::seek(std::int64_t) {
  throw Failure::IoError("Illegal seek");
}

void In::seek(std::int64_t offset) {
  if (closed_) throw Failure::IoError("Bad file descriptor");
  if (offset < 0) throw Failure::InvalidArgument("seek_in");
  src_->seek(offset);
  pos_ = end_ = 0;
}

void In::close() {
  if (closed_) return;
  closed_ = true;
  // What was buffered is gone with the channel: later reads fail.
  pos_ = end_ = 0;
  src_->close();
}

std::size_t StringSink::write(const char* p, std::size_t n) {
  into_->append(p, n);
  return n;
}

namespace {
Out* gOut = nullptr;
Out* gErr = nullptr;
In* gIn = nullptr;
}  // namespace

void init() {
  if (gOut) return;
  // Never destroyed: the standard channels live as long as the process, and
  // output made during exit must still find them.
  gOut = new Out(fdSink(stdHandle(StdStream::Out)));
  gErr = new Out(fdSink(stdHandle(StdStream::Err)), 4096);
  gIn = new In(fdSource(stdHandle(StdStream::In)));
}

Out& stdOut() {
  PV_ASSERT(gOut);
  return *gOut;
}
Out& stdErr() {
  PV_ASSERT(gErr);
  return *gErr;
}
In& stdIn() {
  PV_ASSERT(gIn);
  return *gIn;
}

}  // namespace Channel
