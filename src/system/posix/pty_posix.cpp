// Pseudo-terminals on POSIX hosts, and the start of a child on one.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "system/failure.h"
#include "system/posix/posix_util.h"
#include "system/pty.h"

extern char** environ;

namespace System {

namespace {

using PosixUtil::fdOf;

// ---- The child, between fork and exec --------------------------------------
// The program has other threads (the event loop's helpers, reapers), whose
// locks the child inherits as they were at the fork: from the fork to the
// exec only async-signal-safe calls are made, on memory prepared before.

// A copy numbered 3 or higher, so that putting the copies in place on 0, 1
// and 2 overwrites none of the originals still to be copied. Not
// close-on-exec.
int safe_dup(int fd) {
  return ::fcntl(fd, F_DUPFD, 3);
}

// Given descriptors may repeat (one socket as input and output): a second
// close of one fails, which is no matter.
void safe_close(int fd) {
  ::close(fd);
}

bool perform_redirections(int in, int out, int err) {
  int copies[3] = {safe_dup(in), safe_dup(out), safe_dup(err)};
  for (int c : copies)
    if (c < 0) return false;
  safe_close(in);
  safe_close(out);
  safe_close(err);
  for (int i = 0; i < 3; i++)
    if (::dup2(copies[i], i) < 0) return false;
  for (int c : copies) safe_close(c);
  return true;
}

[[noreturn]] void childFailed() {
  static const char msg[] = "Some error in create_session child\n";
  ssize_t n = ::write(2, msg, sizeof msg - 1);
  (void)n;
  ::_exit(127);
}

// What the child needs, built before the fork: the places to try the
// program at (the search along PATH done ahead), and the vectors to exec.
struct ExecPlan {
  std::vector<std::string> candidates;
  std::vector<std::string> args;
  std::vector<char*> argv;
  // For a file that is no executable format: /bin/sh runs it as a script,
  // as the path search of the C library does. Slot 1 is the candidate.
  std::vector<char*> shArgv;
  std::string shell = "/bin/sh";
};

ExecPlan planExec(const std::string& prog, const std::vector<std::string>& args) {
  PosixUtil::cString(prog, "create_session");
  for (const auto& a : args) PosixUtil::cString(a, "create_session");
  if (prog.empty()) Failure::raiseCode(ENOENT, "create_session", prog);
  ExecPlan p;
  if (prog.find('/') != std::string::npos) {
    p.candidates.push_back(prog);
  } else {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::size_t i = 0;
    for (;;) {
      std::size_t j = dirs.find(':', i);
      std::string dir = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
      p.candidates.push_back((dir.empty() ? "." : dir) + "/" + prog);
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  p.args = args;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.shArgv.push_back(p.shell.data());
  p.shArgv.push_back(nullptr);  // the candidate, set in the child
  for (std::size_t k = 1; k < p.args.size(); k++) p.shArgv.push_back(p.args[k].data());
  p.shArgv.push_back(nullptr);
  return p;
}

[[noreturn]] void childBody(int controlling, int terminal, int in, int out, int err,
                            ExecPlan& plan) {
  ::close(controlling);
  if (::setsid() < 0) childFailed();
  if (::ioctl(terminal, TIOCSCTTY, 0) < 0) childFailed();
  struct termios t;
  if (::tcgetattr(terminal, &t) < 0) childFailed();
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(terminal, TCSANOW, &t) < 0) childFailed();
  // A copy of the terminal stays open in the program until it opens the
  // terminal itself; the original is close-on-exec.
  if (safe_dup(terminal) < 0) childFailed();
  if (!perform_redirections(in, out, err)) childFailed();
  PosixUtil::restoreStartSignalsInChild();
  for (std::string& c : plan.candidates) {
    ::execve(c.c_str(), plan.argv.data(), environ);
    if (errno == ENOEXEC) {
      plan.shArgv[1] = c.data();
      ::execve(plan.shell.c_str(), plan.shArgv.data(), environ);
    }
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  childFailed();
}

// ---- The parent -------------------------------------------------------------

// Waits for the child on a thread of its own and closes the terminal side
// once it has ended, so that the relay on the controlling side ends then.
struct Watch {
  std::mutex m;
  std::condition_variable cv;
  pid_t pid = 0;  // -1: no child came
  bool done = false;
  int status = 0;
  int error = 0;
  Channel::OwnedFd terminal;
};

void watchBody(std::shared_ptr<Watch> w) {
  pid_t pid;
  {
    std::unique_lock<std::mutex> lk(w->m);
    w->cv.wait(lk, [&] { return w->pid != 0; });
    pid = w->pid;
  }
  int st = 0, error = 0;
  if (pid > 0) {
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lk(w->m);
  w->terminal = Channel::OwnedFd();  // closes it
  w->status = st;
  w->error = error;
  w->done = true;
  w->cv.notify_all();
}

class TerminalProcess final : public Process {
 public:
  TerminalProcess(pid_t pid, std::shared_ptr<Watch> w) : pid_(pid), w_(std::move(w)) {}
  std::int64_t pid() const override { return pid_; }
  ProcessStatus wait() override {
    if (waited_) throw Failure::InvalidArgument("close_process: the process was already waited for");
    waited_ = true;
    std::unique_lock<std::mutex> lk(w_->m);
    w_->cv.wait(lk, [&] { return w_->done; });
    if (w_->error != 0) Failure::raiseCode(w_->error, "waitpid", "");
    return PosixUtil::statusOf(w_->status);
  }
  bool hasExited() override {
    std::lock_guard<std::mutex> lk(w_->m);
    return w_->done;
  }

 private:
  pid_t pid_;
  std::shared_ptr<Watch> w_;
  bool waited_ = false;
};

}  // namespace

PtyPair c_openpty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) Failure::raiseLastError("openpty", "");
  PtyPair p;
  p.controlling = Channel::OwnedFd(PosixUtil::osFd(m));
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) Failure::raiseLastError("openpty", "");
  int r = ::ptsname_r(m, name, sizeof name);
  if (r != 0) Failure::raiseCode(r, "openpty", "");
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) Failure::raiseLastError("openpty", name);
  p.terminal = Channel::OwnedFd(PosixUtil::osFd(s));
  return p;
}

void setControllingTerminal(Channel::OsFd h) {
  if (::ioctl(fdOf(h), TIOCSCTTY, 0) < 0) Failure::raiseLastError("setControllingTerminal", "");
}

std::unique_ptr<Process> startOnTerminal(Channel::OsFd controlling, Channel::OwnedFd terminal,
                                         const std::string& prog,
                                         const std::vector<std::string>& args, Channel::OsFd in,
                                         Channel::OsFd out, Channel::OsFd err) {
  ExecPlan plan = planExec(prog, args);
  PosixUtil::recordStartSignals();  // read in the child
  auto w = std::make_shared<Watch>();
  int term = fdOf(terminal.get());
  w->terminal = std::move(terminal);
  std::thread watcher;
  try {
    watcher = std::thread(watchBody, w);
  } catch (const std::system_error& e) {
    Failure::raiseCode(e.code().value(), "create_session", prog);
  }
  watcher.detach();
  auto release = [&](pid_t pid) {
    std::lock_guard<std::mutex> lk(w->m);
    w->pid = pid;
    w->cv.notify_all();
  };
  pid_t pid = ::fork();
  if (pid == 0) childBody(fdOf(controlling), term, fdOf(in), fdOf(out), fdOf(err), plan);
  if (pid < 0) {
    int e = errno;
    release(-1);
    Failure::raiseCode(e, "fork", prog);
  }
  release(pid);
  return std::make_unique<TerminalProcess>(pid, std::move(w));
}

}  // namespace System
