// The start of a child on a pseudo-terminal: its standard descriptors are
// put in place whichever of 0, 1 and 2 they were given as, and the terminal
// is its controlling terminal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/failure.h"
#include "system/posix/posix_util.h"
#include "system/pty.h"

namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    r = p[0];
    w = p[1];
  }
};

TEST(PtyStart, StandardDescriptorsGivenAsZeroOneTwoInAnyOrder) {
  // (in, out, err) as the numbers the child is given them under.
  const std::vector<std::vector<int>> cases = {
      {0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
  const std::string script =
      "read x; echo out:$x; echo err:$x >&2; (: </dev/tty) && echo has-tty; "
      "[ -t 0 ] || echo stdin-is-no-terminal";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    System::PtyPair pty = System::c_openpty();
    Pipe in, out, err;
    int saved[3];
    for (int i = 0; i < 3; i++) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
    // This process's own 0, 1 and 2 become the child's descriptors for the
    // length of the start.
    ::dup2(in.r, c[0]);
    ::dup2(out.w, c[1]);
    ::dup2(err.w, c[2]);
    std::unique_ptr<System::Process> p;
    std::string failure;
    try {
      p = System::startOnTerminal(pty.controlling.get(), std::move(pty.terminal), "sh",
                                  {"sh", "-c", script}, PosixUtil::osFd(c[0]),
                                  PosixUtil::osFd(c[1]), PosixUtil::osFd(c[2]));
    } catch (const Failure::SystemFailure& e) {
      failure = e.message();
    }
    for (int i = 0; i < 3; i++) {
      ::dup2(saved[i], i);
      ::close(saved[i]);
    }
    ASSERT_EQ(failure, "");
    for (int fd : {in.r, out.w, err.w}) ::close(fd);
    ASSERT_EQ(::write(in.w, "hello\n", 6), 6);
    ::close(in.w);
    EXPECT_EQ(readAll(out.r), "out:hello\nhas-tty\nstdin-is-no-terminal\n");
    EXPECT_EQ(readAll(err.r), "err:hello\n");
    ::close(out.r);
    ::close(err.r);
    EXPECT_EQ(p->wait(), (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 0}));
  }
}

TEST(PtyStart, TheTerminalEndsForTheControllingSideOnceTheChildHasGone) {
  System::PtyPair pty = System::c_openpty();
  int ctl = PosixUtil::fdOf(pty.controlling.get());
  // The child closes every copy of the terminal it holds before it ends, as
  // a remote shell does before it opens the terminal anew to ask.
  // (bash, which closes descriptors above 9.) The pause leaves the relay
  // the time to see a terminal nobody holds, if it could.
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const std::string script =
      "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ]; then "
      "eval \"exec $n>&-\" 2>/dev/null; fi; done; sleep 1; echo hi >/dev/tty";
  auto p = System::startOnTerminal(pty.controlling.get(), std::move(pty.terminal), "/bin/bash",
                                   {"bash", "-c", script}, PosixUtil::osFd(0),
                                   PosixUtil::osFd(1), PosixUtil::osFd(2));
  // Everything the child wrote comes first, then the end (EIO on Linux).
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(ctl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "hi\r\n");
  EXPECT_EQ(p->wait().code, 0);
}

TEST(PtyStart, NativeOperationsNameThemselvesInFailures) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  try {
    System::setControllingTerminal(PosixUtil::osFd(p[0]));
    ADD_FAILURE() << "a pipe became a controlling terminal";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.function(), "setControllingTerminal");
  }
  ::close(p[0]);
  ::close(p[1]);
  System::PtyPair pty = System::c_openpty();
  for (const Channel::OwnedFd* fd : {&pty.controlling, &pty.terminal})
    EXPECT_NE(::fcntl(PosixUtil::fdOf(fd->get()), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
