/*
 * Serves lines from a channel through the event loop, besides thin forwards to the native layer.
 * input_line marks the shared state busy and starts readLine, which takes lines from the buffer
 * and refills it once drained; leftover bytes wait in the state for the next call.
 */
#include "lwt/lwt_unix.h"

#include <cstring>

namespace Lwt_unix {

descr wrapFd(Channel::OsFd h) {
  return Lwt_native::wrapFd(h);
}

in_channel::in_channel(std::shared_ptr<Channel::In> ch) : s_(std::make_shared<State>()) {
  s_->d = Lwt_native::wrapChannel(std::move(ch));
  s_->buf = std::make_shared<std::string>(Lwt_unix_impl::kBufferSize, '\0');
}

in_channel::~in_channel() {
  try {
    // With pos 3 and end 10, the 7 bytes not handed out return to the channel for its next reader.
    if (s_->pos < s_->end) Lwt_native::giveBack(s_->d, s_->buf->substr(s_->pos, s_->end - s_->pos));
    Lwt_native::close(s_->d);
  } catch (...) {
  }
}

std::unique_ptr<in_channel> intern_in_channel(std::shared_ptr<Channel::In> ch) {
  return std::make_unique<in_channel>(std::move(ch));
}

namespace {
// Holding the state by value keeps it alive across the wait if the in_channel is destroyed.
Lwt::thread<std::string> readLine(std::shared_ptr<in_channel::State> s) {
  // Cleared before the line is handed on, so that the continuation that
  // receives it may ask for the next one.
  struct Done {
    in_channel::State* s;
    ~Done() { s->reading = false; }
  } done{s.get()};
  std::string line;
  bool any = false;
  for (;;) {
    if (s->pos < s->end) {
      const char* b = s->buf->data() + s->pos;
      const void* nl = std::memchr(b, '\n', s->end - s->pos);
      if (nl != nullptr) {
        std::size_t k = static_cast<const char*>(nl) - b;
        line.append(b, k);
        s->pos += k + 1;
        co_return line;
      }
      // If "ab" is buffered and "c\nd" arrives next, the line is "abc" and "d" stays buffered.
      line.append(b, s->end - s->pos);
      any = true;
      s->pos = s->end;
    }
    if (s->eof) {
      if (!any) throw Failure::EndOfFile();
      co_return line;
    }
    long n = co_await Lwt_unix_impl::read(s->d, s->buf, 0, s->buf->size());
    s->pos = 0;
    s->end = static_cast<std::size_t>(n);
    // Remembered, so the call after an unterminated last line raises EndOfFile without reading
    // again.
    if (n == 0) s->eof = true;
  }
}
}  // namespace

Lwt::thread<std::string> input_line(in_channel& ic) {
  auto s = ic.state();
  // Lines are read one at a time; a second reader would interleave bytes.
  PV_ASSERT(!s->reading);
  s->reading = true;
  return readLine(s);
}

void runOnLogicStack(const std::function<void()>& f) {
  Lwt_native::runOnStack(kLogicStackBytes, f);
}

void init() {}

}  // namespace Lwt_unix
