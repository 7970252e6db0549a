#include "system/posix/posix_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "system/failure.h"

extern char** environ;

namespace PosixUtil {

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Failure::raiseLastError("pipe", "");
  return Pipe{fds[0], fds[1]};
}

pid_t spawn(const std::string& prog, const std::vector<std::string>& args, Channel::OsFd in,
            Channel::OsFd out, Channel::OsFd err, bool search) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int std[3] = {fdOf(in), fdOf(out), fdOf(err)};
  for (int i = 0; i < 3; i++) posix_spawn_file_actions_adddup2(&fa, std[i], i);
  std::vector<char*> av;
  for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int r = search ? ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, av.data(), environ)
                 : ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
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
