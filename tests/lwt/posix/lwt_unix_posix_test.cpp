// The event loop against the real system: child processes, signals,
// descriptor flags and numbers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

TEST(LwtUnixPosix, CtrlCEndsAnIdleWait) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  std::thread sender([before] {
    // Sent once the loop catches it, however slowly this machine runs.
    for (int i = 0; i < 2000; i++) {
      struct sigaction now {};
      ::sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != before.sa_handler) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

TEST(LwtUnixPosix, PipesIgnoreSigpipeAndKeepInheritedModes) {
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);

  PosixUtil::Pipe p = PosixUtil::makePipe();
  int rflags = ::fcntl(p.read, F_GETFL), wflags = ::fcntl(p.write, F_GETFL);
  auto r = Lwt_unix::wrapFd(PosixUtil::osFd(p.read));
  auto w = Lwt_unix::wrapFd(PosixUtil::osFd(p.write));
  Lwt_unix::run(writeAll(w, "through helpers"));
  Lwt_unix::close(w);
  EXPECT_EQ(Lwt_unix::run(readAll(r)), "through helpers");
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
  PosixUtil::Pipe p = PosixUtil::makePipe();
  auto r = Lwt_unix::wrapFd(PosixUtil::osFd(p.read));
  auto buf = std::make_shared<std::string>(16, '\0');
  auto pending = Lwt_unix::read(r, buf, 0, 16);
  awaitBlockedRead(p.read);
  Lwt_unix::close(r);
  EXPECT_EQ(failureKind(runFailure(pending)), Failure::ErrorKind::Ebadf);
  // The helper still reads the old pipe: its number stays taken meanwhile.
  PosixUtil::Pipe q = PosixUtil::makePipe();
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
  PosixUtil::Pipe p = PosixUtil::makePipe();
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
  auto out = Lwt_unix::intern_in_channel(*chans->out);
  auto err = Lwt_unix::intern_in_channel(*chans->err);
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
