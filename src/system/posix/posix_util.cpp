#include "system/posix/posix_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>

#include "system/failure.h"
#include "system/system_generic.h"

extern char** environ;

namespace PosixUtil {

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Failure::raiseLastError("pipe", "");
  return Pipe{fds[0], fds[1]};
}

OwnedPipe makeOwnedPipe() {
  Pipe p = makePipe();
  return OwnedPipe{Channel::OwnedFd(osFd(p.read)), Channel::OwnedFd(osFd(p.write))};
}

const char* cString(const std::string& s, const char* function) {
  if (s.find('\0') != std::string::npos)
    throw Failure::SyscallError(Failure::fromSystemCode(EINVAL), function,
                                System_generic::fspathToDebugString(s));
  return s.c_str();
}

namespace {

// The signals the program may catch or ignore for itself. A child must not
// inherit what the event loop set (SIGPIPE ignored, above all: a child
// writing to a closed pipe would run on instead of ending); a disposition
// the program was started with (a SIGINT ignored by the shell) is the
// user's and is passed on.
constexpr int kOwnSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP};

struct StartSignals {
  bool recorded = false;
  sigset_t toDefault;
  sigset_t mask;
};

StartSignals& startSignals() {
  static StartSignals* s = new StartSignals;  // lives as long as the process
  return *s;
}

}  // namespace

void recordStartSignals() {
  StartSignals& s = startSignals();
  if (s.recorded) return;
  sigemptyset(&s.toDefault);
  for (int sig : kOwnSignals) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN)
      sigaddset(&s.toDefault, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
  s.recorded = true;
}

void restoreStartSignalsInChild() noexcept {
  const StartSignals& s = startSignals();
  if (!s.recorded) return;
  for (int sig : kOwnSignals)
    if (sigismember(&s.toDefault, sig) == 1) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  ::sigprocmask(SIG_SETMASK, &s.mask, nullptr);
}

pid_t spawn(const std::string& prog, const std::vector<std::string>& args, Channel::OsFd in,
            Channel::OsFd out, Channel::OsFd err, bool search) {
  cString(prog, "create_process");
  for (const auto& a : args) cString(a, "create_process");
  recordStartSignals();  // when nothing recorded them earlier
  const StartSignals& sigs = startSignals();

  struct Attributes {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    Attributes() {
      posix_spawn_file_actions_init(&fa);
      posix_spawnattr_init(&attr);
    }
    ~Attributes() {
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&fa);
    }
  } a;
  int std[3] = {fdOf(in), fdOf(out), fdOf(err)};
  for (int i = 0; i < 3; i++) posix_spawn_file_actions_adddup2(&a.fa, std[i], i);
  posix_spawnattr_setsigdefault(&a.attr, &sigs.toDefault);
  posix_spawnattr_setsigmask(&a.attr, &sigs.mask);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> av;
  for (const auto& arg : args) av.push_back(const_cast<char*>(arg.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int r = search ? ::posix_spawnp(&pid, prog.c_str(), &a.fa, &a.attr, av.data(), environ)
                 : ::posix_spawn(&pid, prog.c_str(), &a.fa, &a.attr, av.data(), environ);
  if (r != 0) Failure::raiseCode(r, "create_process", prog);
  return pid;
}

System::ProcessStatus statusOf(int st) {
  using K = System::ProcessStatus::Kind;
  if (WIFEXITED(st)) return {K::Exited, WEXITSTATUS(st)};
  if (WIFSIGNALED(st)) return {K::Signaled, WTERMSIG(st)};
  return {K::Stopped, WSTOPSIG(st)};
}

}  // namespace PosixUtil
