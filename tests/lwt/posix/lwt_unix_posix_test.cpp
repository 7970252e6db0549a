// The event loop against the real system: child processes, signals,
// descriptor flags and numbers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lwt/lwt_test_support.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "system/posix/posix_util.h"
#include "system/system.h"

using Lwt::thread;
using Lwt_unix::descr;

namespace {

using LwtTestSupport::readAll;
using LwtTestSupport::writeAll;

Failure::ErrorKind failureKind(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure::SyscallError& s) {
    return s.error().kind;
  } catch (...) {
  }
  return Failure::ErrorKind::Unknown;
}

template <typename T>
std::exception_ptr runFailure(const thread<T>& t) {
  try {
    Lwt_unix::run(t);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Whether some thread of this process is blocked in read(2) on fd; nothing
// when the system does not show what its threads are doing.
std::optional<bool> someThreadReads(int fd) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  bool shown = false, found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/syscall");
    std::string first, arg;
    if (!(f >> first)) continue;
    shown = true;  // a number and the arguments, or "running"
    if (first == std::to_string(SYS_read) && f >> arg && std::stol(arg, nullptr, 16) == fd)
      found = true;
  }
  ::closedir(dir);
  if (!shown) return std::nullopt;
  return found;
}

// Waits until a helper has entered its blocking read (or, where that cannot
// be seen, a while).
void awaitBlockedRead(int fd) {
  if (!someThreadReads(fd).has_value()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return;
  }
  for (int i = 0; i < 2000 && !*someThreadReads(fd); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(*someThreadReads(fd));
}

// Waits (a bounded while) until the number fd is closed.
void awaitClosed(int fd) {
  for (int i = 0; i < 2000 && ::fcntl(fd, F_GETFD) >= 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A terminal pair in raw mode: the loop cannot poll reads of a terminal
// for another process's sake, so a terminal is served by a helper thread,
// which blocks in read(2) on it.
struct Pty {
  int write = -1;  // the master
  int read = -1;   // the terminal
  Pty() {
    write = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (write < 0 || ::grantpt(write) != 0 || ::unlockpt(write) != 0)
      throw std::runtime_error("pty");
    read = ::open(::ptsname(write), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (read < 0) throw std::runtime_error("pty");
    termios t{};
    ::tcgetattr(read, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(read, TCSANOW, &t);
  }
};

TEST(LwtUnixPosix, OneMegabyteThroughCat) {
  auto [childIn, toChild] = Lwt_unix::pipe_out();
  auto [fromChild, childOut] = Lwt_unix::pipe_in();
  pid_t pid = PosixUtil::spawn("cat", {"cat"}, childIn, childOut,
                               Channel::stdHandle(Channel::StdStream::Err), true);
  ::close(PosixUtil::fdOf(childIn));
  ::close(PosixUtil::fdOf(childOut));
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  auto sent = Lwt::bind(writeAll(toChild, data), [d = toChild] {
    Lwt_unix::close(d);
    return Lwt::return_unit();
  });
  auto got = readAll(fromChild);
  Lwt_unix::run(Lwt_util::join(
      {sent, Lwt::bind(got, [](const std::string&) { return Lwt::return_unit(); })}));
  EXPECT_TRUE(got.value() == data);
  Lwt_unix::close(fromChild);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Whether the thread tid is inside poll(2); nothing when the system does
// not show it.
std::optional<bool> threadPolls(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first)) return std::nullopt;
#ifdef SYS_poll
  if (first == std::to_string(SYS_poll)) return true;
#endif
  return first == std::to_string(SYS_ppoll);
}

TEST(LwtUnixPosix, CtrlCEndsAnIdleWait) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  EXPECT_NE(before.sa_handler, SIG_DFL);  // caught for the program's life
  pid_t loopThread = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread sender([loopThread] {
    // Sent once the loop waits, where that can be seen; any earlier Ctrl-C
    // ends the wait as well.
    for (int i = 0; i < 2000 && threadPolls(loopThread).value_or(true) == false; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(::getpid(), SIGINT);
  });
  // Nothing to wait for but the user: no sleeper, no operation.
  auto never = Lwt::wait<void>();
  EXPECT_THROW(Lwt_unix::run(never), Failure::Interrupted);
  sender.join();
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // The loop is intact afterwards.
  Lwt_unix::run(Lwt_unix::sleep(0.001));
}

TEST(LwtUnixPosix, CtrlCBetweenRunsReachesTheNextRun) {
  // Outside any run the process lives on, and the next wait reports it.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(Lwt_unix::run(Lwt_unix::yield()), Failure::Interrupted);
  // Reported once.
  Lwt_unix::run(Lwt_unix::yield());
}

// A request to end (kill, a closed terminal) is an interruption as Ctrl-C
// is; work that never waits sees it at its own checks, and once one check
// has raised it every later check does, while the loop goes on serving
// the clean-up. Each case in a child of its own: the checks stay raised.
TEST(LwtUnixPosix, TermAndHupInterruptAndChecksKeepRaising) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      try {
        Lwt_unix::checkInterrupt();
      } catch (...) {
        bad |= 1;  // nothing pending yet
      }
      ::raise(sig);
      if (!Lwt_unix::interruptPending()) bad |= 2;
      for (int i = 0; i < 2; i++) {
        try {
          Lwt_unix::checkInterrupt();
          bad |= 4;
        } catch (const Failure::Interrupted&) {
        }
      }
      try {
        Lwt_unix::run(Lwt_unix::sleep(0.001));
      } catch (...) {
        bad |= 8;  // the flag was taken by the check
      }
      ::_exit(bad);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

TEST(LwtUnixPosix, ASecondCtrlCOutsideTheLoopEndsTheProcess) {
  // A program busy outside the loop can still be stopped.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::raise(SIGINT);
    ::raise(SIGINT);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
}

// Run by the next test in a child started with SIGINT ignored.
TEST(LwtUnixPosix, IgnoredInterruptStaysIgnoredChild) {
  if (::getenv("PARIVO_TEST_SIGINT_IGNORED") == nullptr) GTEST_SKIP() << "run by its parent test";
  // Inside a run as well as outside it.
  auto t = Lwt::bind(Lwt_unix::yield(), [] {
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    ::raise(SIGINT);
    return Lwt_unix::yield();
  });
  EXPECT_NO_THROW(Lwt_unix::run(t));
}

TEST(LwtUnixPosix, AnInterruptIgnoredAtStartUpStaysIgnored) {
  std::vector<std::string> env = {"PARIVO_TEST_SIGINT_IGNORED=1"};
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* args[] = {"self", "--gtest_filter=LwtUnixPosix.IgnoredInterruptStaysIgnoredChild",
                        nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execve("/proc/self/exe", const_cast<char* const*>(args), envp.data());
    ::_exit(127);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(LwtUnixPosix, PipesIgnoreSigpipeAndKeepInheritedModes) {
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);

  PosixUtil::Pipe p = PosixUtil::makePipe();
  int rflags = ::fcntl(p.read, F_GETFL), wflags = ::fcntl(p.write, F_GETFL);
  auto r = Lwt_unix::wrapFd(PosixUtil::osFd(p.read));
  auto w = Lwt_unix::wrapFd(PosixUtil::osFd(p.write));
  Lwt_unix::run(writeAll(w, "through the poll"));
  Lwt_unix::close(w);
  EXPECT_EQ(Lwt_unix::run(readAll(r)), "through the poll");
  EXPECT_EQ(::fcntl(p.read, F_GETFL), rflags);  // never made non-blocking
  EXPECT_EQ(wflags & O_NONBLOCK, 0);
  Lwt_unix::close(r);

  // The loop's ends are close-on-exec.
  auto [rd, plain] = Lwt_unix::pipe_in();
  int rdFd = PosixUtil::fdOf(Lwt_native::handle(rd)), plainFd = PosixUtil::fdOf(plain);
  EXPECT_NE(::fcntl(rdFd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(rdFd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(plainFd, F_GETFL) & O_NONBLOCK, 0);
  Lwt_unix::close(rd);
  ::close(plainFd);
}

// Inherited pipes and sockets in blocking mode, as a server's standard
// input and output: polled by the loop, no thread blocked in them, their
// mode untouched, and more than a pipe holds goes through both ways.
TEST(LwtUnixPosix, InheritedPipesAndSocketsArePolledInTheirOwnMode) {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>((i * 7 + i / 13) & 0xff);
  struct Ends {
    const char* name;
    int read, write;
  };
  PosixUtil::Pipe p = PosixUtil::makePipe();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  for (const Ends& e : {Ends{"pipe", p.read, p.write}, Ends{"socket", sv[0], sv[1]}}) {
    auto r = Lwt_unix::wrapFd(PosixUtil::osFd(e.read));
    auto w = Lwt_unix::wrapFd(PosixUtil::osFd(e.write));
    auto buf = std::make_shared<std::string>(16, '\0');
    auto pending = Lwt_unix::read(r, buf, 0, 16);
    Lwt_unix::run(Lwt_unix::yield());
    EXPECT_EQ(someThreadReads(e.read).value_or(false), false) << e.name;
    Lwt_unix::run(writeAll(w, "x"));
    EXPECT_EQ(Lwt_unix::run(pending), 1) << e.name;
    auto sent = Lwt::bind(writeAll(w, data), [w] {
      Lwt_unix::close(w);
      return Lwt::return_unit();
    });
    auto got = readAll(r);
    Lwt_unix::run(Lwt_util::join(
        {sent, Lwt::bind(got, [](const std::string&) { return Lwt::return_unit(); })}));
    EXPECT_TRUE(got.value() == data) << e.name;
    EXPECT_EQ(::fcntl(e.read, F_GETFL) & O_NONBLOCK, 0) << e.name;
    Lwt_unix::close(r);
  }
}

TEST(LwtUnixPosix, AReusedNumberInheritsNoPendingRead) {
  auto [a, aw] = Lwt_unix::pipe_in();
  int number = PosixUtil::fdOf(Lwt_native::handle(a));
  auto buf = std::make_shared<std::string>(16, '\0');
  auto stale = Lwt_unix::read(a, buf, 0, 16);
  Lwt_unix::close(a);
  ::close(PosixUtil::fdOf(aw));
  auto [b, bw] = Lwt_unix::pipe_in();
  ASSERT_EQ(PosixUtil::fdOf(Lwt_native::handle(b)), number);  // the lowest free number again
  ASSERT_EQ(::write(PosixUtil::fdOf(bw), "new", 3), 3);
  EXPECT_EQ(failureKind(runFailure(stale)), Failure::ErrorKind::Ebadf);
  EXPECT_EQ(*buf, std::string(16, '\0'));
  auto fresh = std::make_shared<std::string>(3, '\0');
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(b, fresh, 0, 3)), 3);
  EXPECT_EQ(*fresh, "new");
  Lwt_unix::close(b);
  ::close(PosixUtil::fdOf(bw));
}

TEST(LwtUnixPosix, ClosingAHelperBlockedInARead) {
  Pty p;
  auto r = Lwt_unix::wrapFd(PosixUtil::osFd(p.read));
  auto buf = std::make_shared<std::string>(16, '\0');
  auto pending = Lwt_unix::read(r, buf, 0, 16);
  awaitBlockedRead(p.read);
  Lwt_unix::close(r);
  EXPECT_EQ(failureKind(runFailure(pending)), Failure::ErrorKind::Ebadf);
  // The helper still reads the old terminal: its number stays taken meanwhile.
  Pty q;
  EXPECT_NE(q.read, p.read);
  EXPECT_NE(q.write, p.read);
  ASSERT_EQ(::write(p.write, "late", 4), 4);  // ends the helper's read
  awaitClosed(p.read);
  EXPECT_LT(::fcntl(p.read, F_GETFD), 0);  // let go once the read returned
  EXPECT_EQ(*buf, std::string(16, '\0'));
  // A new descriptor gets a helper of its own.
  auto r2 = Lwt_unix::wrapFd(PosixUtil::osFd(q.read));
  ASSERT_EQ(::write(q.write, "ok", 2), 2);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(r2, buf, 0, 2)), 2);
  EXPECT_EQ(buf->substr(0, 2), "ok");
  Lwt_unix::close(r2);
  ::close(q.write);
  ::close(p.write);
}

TEST(LwtUnixPosix, ALateHelperReadTouchesNoLaterOperation) {
  Pty p;
  auto r = Lwt_unix::wrapFd(PosixUtil::osFd(p.read));
  auto buf = std::make_shared<std::string>(16, '\0');
  auto pending = Lwt_unix::read(r, buf, 0, 16);
  awaitBlockedRead(p.read);
  Lwt_unix::close(r);
  EXPECT_EQ(failureKind(runFailure(pending)), Failure::ErrorKind::Ebadf);
  // The next write takes the read's buffer from the pool; the helper's read
  // that returns now must not land in it.
  auto [plainR, w] = Lwt_unix::pipe_out();
  std::string data(16, 'A');
  auto sent = Lwt_unix::write(w, data, 0, data.size());
  ASSERT_EQ(::write(p.write, "late", 4), 4);
  awaitClosed(p.read);
  EXPECT_EQ(Lwt_unix::run(sent), 16);
  char got[16];
  ASSERT_EQ(::read(PosixUtil::fdOf(plainR), got, sizeof got), 16);
  EXPECT_EQ(std::string(got, sizeof got), data);
  Lwt_unix::close(w);
  ::close(PosixUtil::fdOf(plainR));
  ::close(p.write);
}

TEST(LwtUnixPosix, ProcessOutputAsEventLoopLines) {
  auto chans = System::ops().open_process_full("printf 'one\\ntwo\\n'; printf 'err\\n' >&2");
  // The event-loop channels take the process's output channels over.
  auto out = Lwt_unix::intern_in_channel(std::shared_ptr<Channel::In>(std::move(chans->out)));
  auto err = Lwt_unix::intern_in_channel(std::shared_ptr<Channel::In>(std::move(chans->err)));
  auto l1 = Lwt_unix::run(Lwt_unix::input_line(*out));
  auto e1 = Lwt_unix::run(Lwt_unix::input_line(*err));
  auto l2 = Lwt_unix::run(Lwt_unix::input_line(*out));
  EXPECT_EQ(l1, "one");
  EXPECT_EQ(l2, "two");
  EXPECT_EQ(e1, "err");
  EXPECT_THROW(Lwt_unix::run(Lwt_unix::input_line(*out)), Failure::EndOfFile);
  out.reset();
  err.reset();
  System::ops().close_process_full(std::move(chans));
}

}  // namespace
