// What the system seam owns, against the POSIX calls: children reaped when
// their process is dropped, the signal dispositions children start with, no
// descriptor left behind by a failure, permission failures that never read
// as a missing file, and the error kinds against the C library's own names.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "system/failure.h"
#include "system/posix/posix_util.h"
#include "system/system.h"
#include "system/system_impl.h"

namespace fs = std::filesystem;
using Failure::ErrorKind;

namespace {

System::FullOps& ops() {
  return System::ops();
}

std::set<int> openFds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  std::set<int> live;
  for (int fd : fds)
    if (::fcntl(fd, F_GETFD) >= 0) live.insert(fd);
  return live;
}

// Blocks until the child has ended, leaving it to be reaped.
void awaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
    ASSERT_EQ(errno, EINTR);
}

// Whether the pid is still a child of ours (running or a zombie).
bool stillOurs(pid_t pid) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  return !(r < 0 && errno == ECHILD);
}

TEST(Processes, ADroppedProcessLeavesNoZombie) {
  struct {
    const char* what;
    std::function<std::unique_ptr<System::Process>()> start;
  } cases[] = {
      {"open_process_in", [] { return ops().open_process_in("exit 0"); }},
      {"open_process_out", [] { return ops().open_process_out("exit 0"); }},
      {"open_process_full", [] { return ops().open_process_full("exit 0"); }},
      {"create_process",
       [] {
         using Channel::StdStream;
         return ops().create_process("true", {"true"}, Channel::stdHandle(StdStream::In),
                                     Channel::stdHandle(StdStream::Out),
                                     Channel::stdHandle(StdStream::Err));
       }},
  };
  for (auto& c : cases) {
    auto p = c.start();
    pid_t pid = static_cast<pid_t>(p->pid());
    awaitEnd(pid);
    ASSERT_TRUE(stillOurs(pid)) << c.what;  // a zombie until reaped
    p.reset();
    EXPECT_FALSE(stillOurs(pid)) << c.what;
  }
}

TEST(Processes, DroppingARunningProcessDoesNotWaitForIt) {
  // It neither reads its input nor ends at the end of it.
  auto p = ops().open_process_out("trap '' PIPE HUP; exec sleep 1000 </dev/null");
  pid_t pid = static_cast<pid_t>(p->pid());
  p.reset();  // returns at once; the child is reaped once it ends
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
}

// The signals a child ignores or blocks, from its own status file.
std::pair<unsigned long long, unsigned long long> childSignals() {
  auto p = ops().open_process_in("grep -E '^Sig(Ign|Blk):' /proc/self/status");
  unsigned long long ign = 0, blk = 0;
  for (int i = 0; i < 2; i++) {
    std::string line = p->out->inputLine();
    unsigned long long v = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    (line.rfind("SigIgn", 0) == 0 ? ign : blk) = v;
  }
  EXPECT_EQ(p->wait(), System::ProcessStatus{});
  return {ign, blk};
}

bool has(unsigned long long set, int sig) {
  return (set >> (sig - 1)) & 1;
}

TEST(Processes, ChildrenStartWithTheDispositionsTheProgramFound) {
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  ASSERT_EQ(sa.sa_handler, SIG_IGN);  // the event loop's own
  // Ignored and blocked here for now, not at start-up.
  struct sigaction ign {
  }, oldInt{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto [ignored, blocked] = childSignals();

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldInt, nullptr);
  EXPECT_FALSE(has(ignored, SIGPIPE));
  EXPECT_FALSE(has(ignored, SIGTERM));
  EXPECT_FALSE(has(blocked, SIGUSR1));
}

// In a child of the test: leaves `free` descriptor numbers below the limit,
// starts a process with three pipes, and says whether the numbers are all
// free again after the failure.
int pipesAfterEmfile(int free) {
  // The sanitizers check a type's vtable through a pipe of their own the
  // first time they meet it: meet the failure's type while there is room.
  try {
    throw Failure::SyscallError(Failure::errorOf(ErrorKind::Emfile), "pipe", "");
  } catch (const Failure::SystemFailure& e) {
    if (e.message().empty()) return 9;
  }
  struct rlimit rl {};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  int highest = *openFds().rbegin();
  rl.rlim_cur = static_cast<rlim_t>(highest + 64);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE || static_cast<int>(filler.size()) < free) return 11;
  for (int i = 0; i < free; i++) {
    ::close(filler.back());
    filler.pop_back();
  }
  try {
    auto p = ops().open_process_full("exit 0");
    return 12;  // there was room after all
  } catch (const Failure::SyscallError& e) {
    if (e.error().kind != ErrorKind::Emfile) return 13;
  }
  int again = 0;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) again++;
  return again == free ? 0 : 20 + again;
}

TEST(Processes, APipeFailingClosesTheEarlierOnes) {
  // The first, second or third of the three pipes fails.
  for (int free : {1, 3, 5}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(pipesAfterEmfile(free));
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << free << " free numbers";
  }
}

class SeamPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parivo-seam-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);  // mode 0700: closed to others
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

// In a child of the test, as an unprivileged user (root passes every
// permission check): 0 when file_exists raised EACCES both ways, 77 when the
// user cannot be taken.
int fileExistsAsNobody(const std::string& p) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
  int code = 0;
  for (System::ReplicaOps* o : {static_cast<System::ReplicaOps*>(&ops()),
                                static_cast<System::ReplicaOps*>(&System_impl::dispatcher())}) {
    try {
      o->file_exists(p);
      code = code * 10 + 1;  // read as a missing file
    } catch (const Failure::SyscallError& e) {
      if (e.error().kind != ErrorKind::Eacces) code = code * 10 + 2;
    }
  }
  return code;
}

TEST_F(SeamPosixTest, APermissionProblemNeverReadsAsAMissingFile) {
  std::string p = dir_ + "/inside";
  for (std::string target : {p, dir_ + "/absent"}) {
    if (target == p) ops().mkdir(p, 0700);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(fileExistsAsNobody(target));
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(st), 0) << target;
  }
}

TEST_F(SeamPosixTest, ADroppedListingIsClosed) {
  std::set<int> before = openFds();
  {
    System::DirHandle h = ops().opendir(dir_);
    EXPECT_GT(openFds().size(), before.size());
    System::DirHandle viaDispatcher = System_impl::dispatcher().opendir(dir_);
    h = std::move(viaDispatcher);  // the first one closed here
  }
  EXPECT_EQ(openFds(), before);
  // Closed explicitly, then read: a clear failure, not a crash.
  System::DirHandle h = ops().opendir(dir_);
  h.closedir();
  h.closedir();
  try {
    h.readdir();
    ADD_FAILURE() << "read a closed listing";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, ErrorKind::Ebadf);
  }
}

TEST(OwnedFd, ClosesWhenItGoesAndReportsAnExplicitClose) {
  std::set<int> before = openFds();
  PosixUtil::Pipe raw = PosixUtil::makePipe();
  {
    Channel::OwnedFd a(PosixUtil::osFd(raw.read));
    Channel::OwnedFd b(PosixUtil::osFd(raw.write));
    Channel::OwnedFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    b = std::move(moved);  // closes the write end
    EXPECT_LT(::fcntl(raw.write, F_GETFD), 0);
    EXPECT_GE(::fcntl(raw.read, F_GETFD), 0);
  }
  EXPECT_EQ(openFds(), before);
  // A handle that is not open: the explicit close says so.
  Channel::OwnedFd bad(PosixUtil::osFd(raw.read));
  try {
    bad.close();
    ADD_FAILURE() << "closed a closed descriptor";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, ErrorKind::Ebadf);
  }
  EXPECT_FALSE(bad.valid());
}

// The list of kinds against the C library's own names for the numbers.
TEST(ErrorKinds, AgreeWithTheCLibrarysNames) {
  int named = 0;
  for (int code = 1; code < 200; code++) {
    Failure::Error e = Failure::fromSystemCode(code);
    EXPECT_EQ(e.code, code);
    const char* libc = ::strerrorname_np(code);
    if (e.kind == ErrorKind::Unknown) continue;
    named++;
    ASSERT_NE(libc, nullptr) << code;
    EXPECT_STREQ(Failure::kindName(e.kind), libc) << code;
  }
  EXPECT_GT(named, 60);
  for (int k = 0; k < static_cast<int>(ErrorKind::Unknown); k++) {
    auto kind = static_cast<ErrorKind>(k);
    Failure::Error e = Failure::errorOf(kind);
    EXPECT_EQ(e.kind, kind);
    // EWOULDBLOCK is EAGAIN's number here, and reads as EAGAIN.
    ErrorKind back = kind == ErrorKind::Ewouldblock ? ErrorKind::Eagain : kind;
    EXPECT_EQ(Failure::fromSystemCode(e.code).kind, back) << Failure::kindName(kind);
  }
  EXPECT_EQ(Failure::errorOf(ErrorKind::Unknown).kind, ErrorKind::Unknown);
  EXPECT_STREQ(Failure::kindName(ErrorKind::Unknown), "EUNKNOWNERR");
}

}  // namespace
