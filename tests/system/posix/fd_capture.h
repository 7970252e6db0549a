// Test helper: sends what a process writes on some descriptor (1 or 2) into
// a pipe for the length of a block, and gives the bytes back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class FdCapture {
 public:
  // Captures each of fds into one pipe of its own, or all of them into one
  // shared pipe (to see how their bytes interleave).
  explicit FdCapture(std::vector<int> fds, bool shared = false) : fds_(std::move(fds)) {
    std::fflush(nullptr);
    for (std::size_t i = 0; i < fds_.size(); i++) {
      int p[2];
      if (!shared || i == 0) {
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
      while ((n = ::read(r, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
      ::close(r);
      out.push_back(s);
    }
    return out;
  }

 private:
  std::vector<int> fds_, saved_, reads_, writes_;
  bool done_ = false;
};
