// Test helper: sends what a process writes on some descriptor (1 or 2) into
// a pipe for the length of a block, and gives the bytes back; or into a
// pseudo-terminal in raw mode, for code that writes otherwise to a terminal.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class FdCapture {
 public:
  // Captures each of fds into one pipe of its own, or all of them into one
  // shared pipe (to see how their bytes interleave).
  // With `terminal`, the first of them (alone or shared) is a terminal.
  explicit FdCapture(std::vector<int> fds, bool shared = false, bool terminal = false)
      : fds_(std::move(fds)) {
    std::fflush(nullptr);
    for (std::size_t i = 0; i < fds_.size(); i++) {
      int p[2];
      if (terminal && i == 0) {
        openTerminal(p);
        reads_.push_back(p[0]);
        writes_.push_back(p[1]);
      } else if (!shared || i == 0) {
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Pipes are small; tests write little, but never block on a full one.
        ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        reads_.push_back(p[0]);
        writes_.push_back(p[1]);
      }
      saved_.push_back(::dup(fds_[i]));
      ::dup2(writes_.back(), fds_[i]);
    }
  }
  ~FdCapture() {
    if (!done_) take();
  }

  // Restores the descriptors and returns what each pipe received.
  std::vector<std::string> take() {
    done_ = true;
    for (std::size_t i = 0; i < fds_.size(); i++) {
      ::dup2(saved_[i], fds_[i]);
      ::close(saved_[i]);
    }
    for (int w : writes_) ::close(w);
    std::vector<std::string> out;
    for (int r : reads_) {
      std::string s;
      char buf[4096];
      ssize_t n;
      // A terminal's controlling side ends with EIO once the other is closed.
      while ((n = ::read(r, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
      ::close(r);
      out.push_back(s);
    }
    return out;
  }

 private:
  // p[0] the controlling side, p[1] the terminal, raw: bytes pass unchanged.
  static void openTerminal(int p[2]) {
    p[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p[0] < 0 || ::grantpt(p[0]) != 0 || ::unlockpt(p[0]) != 0)
      throw std::runtime_error("posix_openpt");
    const char* name = ::ptsname(p[0]);
    p[1] = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (p[1] < 0) throw std::runtime_error("open terminal");
    termios t;
    ::tcgetattr(p[1], &t);
    ::cfmakeraw(&t);
    ::tcsetattr(p[1], TCSANOW, &t);
  }

  std::vector<int> fds_, saved_, reads_, writes_;
  bool done_ = false;
};
