// Whole-buffer reads and writes over the event loop, and the text of a
// failed thread, for the loop's tests.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_unix_impl.h"

namespace LwtTestSupport {

inline Lwt::thread<void> writeAll(Lwt_unix::descr d, std::string s) {
  std::size_t off = 0;
  while (off < s.size()) off += co_await Lwt_unix::write(d, s, off, s.size() - off);
}

// Everything up to the end of input.
inline Lwt::thread<std::string> readAll(Lwt_unix::descr d) {
  auto buf = std::make_shared<std::string>(Lwt_unix_impl::kBufferSize, '\0');
  std::string out;
  for (;;) {
    long n = co_await Lwt_unix::read(d, buf, 0, buf->size());
    if (n == 0) co_return out;
    out.append(buf->data(), n);
  }
}

// The text of the failure a thread ended with.
template <typename T>
std::string failureText(const Lwt::thread<T>& t) {
  try {
    std::rethrow_exception(t.failure());
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace LwtTestSupport
