// The byte-string system interface over POSIX calls.
#include "system/system_generic.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "system/digest.h"
#include "system/posix/posix_util.h"

extern char** environ;

namespace System_generic {

using Failure::raiseLastError;
using System::fspath;

namespace {

std::vector<std::string> gArgv;

System::FileKind kindOf(mode_t m) {
  using K = System::FileKind;
  if (S_ISREG(m)) return K::Regular;
  if (S_ISDIR(m)) return K::Directory;
  if (S_ISCHR(m)) return K::CharDevice;
  if (S_ISBLK(m)) return K::BlockDevice;
  if (S_ISLNK(m)) return K::Link;
  if (S_ISFIFO(m)) return K::Fifo;
  return K::Socket;
}

System::Stats convertStat(const struct stat& st) {
  System::Stats s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.kind = kindOf(st.st_mode);
  s.perm = st.st_mode & 07777;
  s.nlink = st.st_nlink;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.rdev = st.st_rdev;
  s.size = st.st_size;
  s.atime = {st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
  s.mtime = {st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  s.ctime = {st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec)};
  return s;
}

int openFlags(const std::vector<System::OpenFlag>& flags) {
  using F = System::OpenFlag;
  int acc = O_RDONLY, other = O_CLOEXEC;
  for (F f : flags) {
    switch (f) {
      case F::RdOnly:
        acc = O_RDONLY;
        break;
      case F::WrOnly:
        acc = O_WRONLY;
        break;
      case F::RdWr:
        acc = O_RDWR;
        break;
      case F::NonBlock:
        other |= O_NONBLOCK;
        break;
      case F::Append:
        other |= O_APPEND;
        break;
      case F::Creat:
        other |= O_CREAT;
        break;
      case F::Trunc:
        other |= O_TRUNC;
        break;
      case F::Excl:
        other |= O_EXCL;
        break;
    }
  }
  return acc | other;
}

int channelFlags(const std::vector<System::ChannelOpenFlag>& flags, int defaultAccess) {
  using F = System::ChannelOpenFlag;
  int acc = defaultAccess, other = O_CLOEXEC;
  for (F f : flags) {
    switch (f) {
      case F::RdOnly:
        acc = O_RDONLY;
        break;
      case F::WrOnly:
        acc = O_WRONLY;
        break;
      case F::Append:
        other |= O_APPEND;
        break;
      case F::Create:
        other |= O_CREAT;
        break;
      case F::Trunc:
        other |= O_TRUNC;
        break;
      case F::Excl:
        other |= O_EXCL;
        break;
      case F::NonBlock:
        other |= O_NONBLOCK;
        break;
      case F::Binary:
      case F::Text:
        break;  // no distinction on POSIX
    }
  }
  return acc | other;
}

int openOrFail(const fspath& p, int flags, int perm) {
  for (;;) {
    int fd = ::open(p.c_str(), flags, perm);
    if (fd >= 0) return fd;
    if (errno != EINTR) raiseLastError("open", p);
  }
}

// The processes behind channels from open_process_*, by channel.
std::mutex gProcMutex;
std::map<const void*, pid_t> gProcs;

void remember(const void* ch, pid_t pid) {
  std::lock_guard<std::mutex> l(gProcMutex);
  gProcs[ch] = pid;
}

pid_t forget(const void* ch) {
  std::lock_guard<std::mutex> l(gProcMutex);
  auto it = gProcs.find(ch);
  if (it == gProcs.end()) throw Failure::InvalidArgument("close_process: unknown channel");
  pid_t pid = it->second;
  gProcs.erase(it);
  return pid;
}

System::ProcessStatus waitFor(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) >= 0) break;
    if (errno != EINTR) raiseLastError("waitpid", "");
  }
  return PosixUtil::statusOf(st);
}

pid_t spawnShell(const std::string& cmd, int in, int out, int err) {
  using PosixUtil::osFd;
  return PosixUtil::spawn("/bin/sh", {"/bin/sh", "-c", cmd}, osFd(in), osFd(out), osFd(err), false);
}

class Generic final : public System::FullOps {
 public:
  void symlink(const fspath& target, const fspath& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) raiseLastError("symlink", link);
  }
  fspath readlink(const fspath& p) override {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) raiseLastError("readlink", p);
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(n);
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
  void chown(const fspath& p, std::int64_t uid, std::int64_t gid) override {
    if (::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      raiseLastError("chown", p);
  }
  void chmod(const fspath& p, int perm) override {
    if (::chmod(p.c_str(), static_cast<mode_t>(perm)) != 0) raiseLastError("chmod", p);
  }
  void utimes(const fspath& p, double atime, double mtime) override {
    struct timespec ts[2];
    auto conv = [](double t, struct timespec& out) {
      double s = std::floor(t);
      out.tv_sec = static_cast<time_t>(s);
      out.tv_nsec = static_cast<long>(std::llround((t - s) * 1e9));
      if (out.tv_nsec >= 1000000000L) {
        out.tv_sec += 1;
        out.tv_nsec -= 1000000000L;
      }
    };
    // Times come from peers and archives; one that time_t cannot hold is
    // refused rather than converted (an undefined conversion).
    for (double t : {atime, mtime})
      if (!std::isfinite(t) || t < -9.2e18 || t >= 9.2e18) Failure::raiseCode(EINVAL, "utimes", p);
    conv(atime, ts[0]);
    conv(mtime, ts[1]);
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) raiseLastError("utimes", p);
  }
  void unlink(const fspath& p) override {
    if (::unlink(p.c_str()) != 0) raiseLastError("unlink", p);
  }
  void rmdir(const fspath& p) override {
    if (::rmdir(p.c_str()) != 0) raiseLastError("rmdir", p);
  }
  void mkdir(const fspath& p, int perm) override {
    if (::mkdir(p.c_str(), static_cast<mode_t>(perm)) != 0) raiseLastError("mkdir", p);
  }
  void rename(const fspath& a, const fspath& b) override {
    if (::rename(a.c_str(), b.c_str()) != 0) raiseLastError("rename", a);
  }
  System::Stats stat(const fspath& p) override {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) raiseLastError("stat", p);
    return convertStat(st);
  }
  System::Stats lstat(const fspath& p) override {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) raiseLastError("lstat", p);
    return convertStat(st);
  }
  System::DirHandle opendir(const fspath& p) override {
    DIR* d = ::opendir(p.c_str());
    if (!d) raiseLastError("opendir", p);
    auto state = std::make_shared<DIR*>(d);
    System::DirHandle h;
    h.readdir = [state, p]() -> std::string {
      if (!*state) throw Failure::SyscallError(Failure::fromSystemCode(EBADF), "readdir", p);
      errno = 0;
      struct dirent* e = ::readdir(*state);
      if (!e) {
        if (errno != 0) raiseLastError("readdir", p);
        throw Failure::EndOfFile();
      }
      return e->d_name;
    };
    h.closedir = [state, p]() {
      if (!*state) return;
      DIR* dd = *state;
      *state = nullptr;
      if (::closedir(dd) != 0) raiseLastError("closedir", p);
    };
    return h;
  }
  Channel::OsFd openfile(const fspath& p, const std::vector<System::OpenFlag>& flags,
                         int perm) override {
    return PosixUtil::osFd(openOrFail(p, openFlags(flags), perm));
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                             int perm, const fspath& p) override {
    int fd = openOrFail(p, channelFlags(flags, O_WRONLY), perm);
    return std::make_unique<Channel::Out>(Channel::fdSink(PosixUtil::osFd(fd), true));
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    int fd = openOrFail(p, O_RDONLY | O_CLOEXEC, 0);
    return std::make_unique<Channel::In>(Channel::fdSource(PosixUtil::osFd(fd), true));
  }
  bool file_exists(const fspath& p) override {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }
  std::string fingerprint(const fspath& p) override {
    auto in = open_in_bin(p);
    std::string d = Digest::channel(*in);
    in->close();
    return d;
  }
  bool canSetTime(const fspath&) override { return true; }
  bool hasInodeNumbers() override { return true; }

  void putenv(const std::string& name, const std::string& value) override {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) raiseLastError("putenv", name);
  }
  std::string getenv(const std::string& name) override {
    const char* v = ::getenv(name.c_str());
    if (!v) throw Failure::NotFound();
    return v;
  }
  std::vector<std::string> argv() override { return gArgv; }
  fspath fspathFromString(const std::string& s) override { return s; }
  std::string fspathToPrintString(const fspath& p) override { return p; }
  std::string fspathToDebugString(const fspath& p) override {
    return System_generic::fspathToDebugString(p);
  }
  std::string fspathToString(const fspath& p) override { return p; }
  fspath fspathConcat(const fspath& dir, const std::string& name) override {
    return System_generic::fspathConcat(dir, name);
  }
  fspath fspathDirname(const fspath& p) override { return System_generic::fspathDirname(p); }
  fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix) override {
    return p + suffix;
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const fspath& p) override {
    int fd = openOrFail(p, channelFlags(flags, O_RDONLY), perm);
    return std::make_unique<Channel::In>(Channel::fdSource(PosixUtil::osFd(fd), true));
  }
  void link(const fspath& existing, const fspath& newPath) override {
    if (::link(existing.c_str(), newPath.c_str()) != 0) raiseLastError("link", newPath);
  }
  void chdir(const fspath& p) override {
    if (::chdir(p.c_str()) != 0) raiseLastError("chdir", p);
  }
  fspath getcwd() override {
    std::string buf(4096, '\0');
    for (;;) {
      if (::getcwd(buf.data(), buf.size())) {
        buf.resize(std::strlen(buf.c_str()));
        return buf;
      }
      if (errno != ERANGE) raiseLastError("getcwd", "");
      buf.resize(buf.size() * 2);
    }
  }
  int create_process(const std::string& prog, const std::vector<std::string>& args,
                     Channel::OsFd in, Channel::OsFd out, Channel::OsFd err) override {
    return PosixUtil::spawn(prog, args, in, out, err, true);
  }
  std::unique_ptr<Channel::In> open_process_in(const std::string& cmd) override {
    auto p = PosixUtil::makePipe();
    pid_t pid;
    try {
      pid = spawnShell(cmd, 0, p.write, 2);
    } catch (...) {
      ::close(p.read);
      ::close(p.write);
      throw;
    }
    ::close(p.write);
    auto ch = std::make_unique<Channel::In>(Channel::fdSource(PosixUtil::osFd(p.read), true));
    remember(ch.get(), pid);
    return ch;
  }
  std::unique_ptr<Channel::Out> open_process_out(const std::string& cmd) override {
    auto p = PosixUtil::makePipe();
    pid_t pid;
    try {
      pid = spawnShell(cmd, p.read, 1, 2);
    } catch (...) {
      ::close(p.read);
      ::close(p.write);
      throw;
    }
    ::close(p.read);
    auto ch = std::make_unique<Channel::Out>(Channel::fdSink(PosixUtil::osFd(p.write), true));
    remember(ch.get(), pid);
    return ch;
  }
  System::ProcessChannels open_process_full(const std::string& cmd) override {
    auto o = PosixUtil::makePipe();
    auto i = PosixUtil::makePipe();
    auto e = PosixUtil::makePipe();
    pid_t pid;
    try {
      pid = spawnShell(cmd, i.read, o.write, e.write);
    } catch (...) {
      for (int fd : {o.read, o.write, i.read, i.write, e.read, e.write}) ::close(fd);
      throw;
    }
    ::close(o.write);
    ::close(i.read);
    ::close(e.write);
    System::ProcessChannels c;
    c.out = std::make_unique<Channel::In>(Channel::fdSource(PosixUtil::osFd(o.read), true));
    c.in = std::make_unique<Channel::Out>(Channel::fdSink(PosixUtil::osFd(i.write), true));
    c.err = std::make_unique<Channel::In>(Channel::fdSource(PosixUtil::osFd(e.read), true));
    remember(c.out.get(), pid);
    return c;
  }
  System::ProcessStatus close_process_in(std::unique_ptr<Channel::In> ch) override {
    pid_t pid = forget(ch.get());
    ch->close();
    return waitFor(pid);
  }
  System::ProcessStatus close_process_out(std::unique_ptr<Channel::Out> ch) override {
    pid_t pid = forget(ch.get());
    try {
      ch->close();
    } catch (const Failure::IoError&) {
      // The command may have exited without reading all of its input.
    }
    return waitFor(pid);
  }
  System::ProcessStatus close_process_full(System::ProcessChannels c) override {
    pid_t pid = forget(c.out.get());
    try {
      c.in->close();
    } catch (const Failure::IoError&) {
    }
    c.out->close();
    c.err->close();
    return waitFor(pid);
  }
  System::TerminalState terminalStateFunctions() override {
    return System_generic::terminalStateOf(Channel::stdHandle(Channel::StdStream::In));
  }
};

}  // namespace

System::TerminalState terminalStateOf(Channel::OsFd h) {
  int fd = PosixUtil::fdOf(h);
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) raiseLastError("tcgetattr", "");
  System::TerminalState t;
  t.restore = [fd, saved]() {
    if (::tcsetattr(fd, TCSANOW, &saved) != 0) raiseLastError("tcsetattr", "");
  };
  t.raw = [fd, saved]() {
    struct termios r = saved;
    r.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    r.c_cc[VMIN] = 1;
    r.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &r) != 0) raiseLastError("tcsetattr", "");
  };
  t.beforeRead = [] {};
  t.afterRead = [] {};
  return t;
}

fspath fspathConcat(const fspath& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

fspath fspathDirname(const fspath& p) {
  std::size_t i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string fspathToDebugString(const fspath& p) {
  std::string out;
  for (unsigned char c : p) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if (c < 32 || c >= 127) {
          char b[8];
          std::snprintf(b, sizeof b, "\\%03d", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

System::FullOps& impl() {
  static Generic* g = new Generic();  // lives as long as the process
  return *g;
}

void setArgv(int argc, char** argv) {
  gArgv.clear();
  for (int i = 0; i < argc; i++) gArgv.emplace_back(argv[i]);
}

}  // namespace System_generic
