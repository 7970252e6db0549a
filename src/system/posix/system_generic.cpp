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
#include <thread>

#include "system/digest.h"
#include "system/posix/posix_util.h"

// Carries out file, environment, process and terminal operations as POSIX calls and turns their
// failures into Failure exceptions. Callers reach one shared Generic object through impl(); its
// methods check path strings with cString, make the system call, and hand back owned descriptors,
// channels or converted values. Children are started through PosixUtil::spawn and held by a
// PosixProcess, which must see its pid reaped exactly once, by wait, by hasExited or by reapLater.
// The argument list in gArgv is shared without a lock, so setArgv has to run before other threads
// ask for it.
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
  // What matches none of the tests above is reported as a socket; there is no kind for "unknown".
  return K::Socket;
}

System::Stats convertStat(const struct stat& st) {
  System::Stats s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.kind = kindOf(st.st_mode);
  // Drops the file-type bits, which kind already carries, but keeps setuid, setgid and sticky:
  // 0100644 becomes 0644, and 0104755 becomes 04755.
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

// The access mode is a single value and not a bit set, so it is kept apart from the other flags:
// the last access flag in the list wins, and a list without one opens for reading. Close-on-exec
// is put on in any case, so that a child started meanwhile does not inherit the descriptor.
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

// Works like openFlags, except that the caller names the access to use when the list has none:
// open_out_gen passes O_WRONLY and open_in_gen O_RDONLY. An access flag in the list overrides that
// default.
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
      case F::NoFollow:
        other |= O_NOFOLLOW;
        break;
      case F::Binary:
      case F::Text:
        break;  // no distinction on POSIX
    }
  }
  return acc | other;
}

using PosixUtil::cString;

// Opens p and hands the descriptor straight to an owner. An open interrupted by a signal is tried
// again; any other failure is raised with the path. The kernel looks at perm only when the flags
// can create a file, and takes the umask off it.
Channel::OwnedFd openOrFail(const fspath& p, int flags, int perm) {
  const char* c = cString(p, "open");
  for (;;) {
    int fd = ::open(c, flags, perm);
    if (fd >= 0) return Channel::OwnedFd(PosixUtil::osFd(fd));
    if (errno != EINTR) raiseLastError("open", p);
  }
}

// Blocks until the child ends and reaps it, so it can succeed only once for a pid. A signal
// arriving in this thread merely restarts the wait.
System::ProcessStatus waitFor(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) >= 0) break;
    if (errno != EINTR) raiseLastError("waitpid", "");
  }
  return PosixUtil::statusOf(st);
}

// Reaps a child now if it has ended, else once it ends, on a thread of its
// own: a dropped process must neither stay a zombie nor hold up its owner.
void reapLater(pid_t pid) noexcept {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Either the child was reaped just now or waitpid failed for good, as with ECHILD; both leave
  // nothing to wait for. Only 0, a child still running, needs the thread.
  if (r != 0) return;
  try {
    // The pid is captured by value, because the owner that called is usually gone before the child
    // ends.
    std::thread([pid] {
      int s = 0;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: a zombie until the program ends, not a crash.
  }
}

// A child process seen from the parent. pid_ is positive until wait() takes it and -1 afterwards;
// exited_ says that hasExited() already reaped the child, in which case the kernel no longer knows
// its status and status_ holds the only copy. The channels are those the open_process methods
// attach, and stay unset for create_process.
class PosixProcess final : public System::Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  ~PosixProcess() override {
    // Our ends first, so that a child reading or writing them sees their end.
    in.reset();
    out.reset();
    err.reset();
    // A pid already reaped must not be waited for again: the kernel may have given the number to
    // another child of this program, whose status would then be lost.
    if (pid_ > 0 && !exited_) reapLater(pid_);
  }
  std::int64_t pid() const override { return pid_; }
  bool hasExited() override {
    // After wait() the pid is gone, and the answer is simply true.
    if (pid_ <= 0 || exited_) return true;
    pid_t r;
    do {
      // With WNOHANG this returns 0 at once while the child runs. When the child has ended, the
      // same call reaps it, which is why the status goes into the member and not into a local.
      r = ::waitpid(pid_, &status_, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) raiseLastError("waitpid", "");
    exited_ = true;
    return true;
  }
  System::ProcessStatus wait() override {
    if (pid_ <= 0)
      throw Failure::InvalidArgument("close_process: the process was already waited for");
    // The input is closed before the wait: a child that reads until the end of its input would
    // otherwise never finish, and neither would the wait.
    if (in) {
      try {
        in->close();
      } catch (const Failure::IoError&) {
        // The command may have exited without reading all of its input.
      }
    }
    // Output not read by now is lost. Were these ends left open, a child blocked on a full pipe
    // would wait for a reader while we wait for the child; closed, its next write fails or ends it
    // with SIGPIPE.
    if (out) out->close();
    if (err) err->close();
    pid_t pid = pid_;
    // Cleared before the blocking wait, so that even if that raises, neither a second wait() nor
    // the destructor goes after this pid again.
    pid_ = -1;
    if (exited_) return PosixUtil::statusOf(status_);
    return waitFor(pid);
  }

 private:
  pid_t pid_;
  bool exited_ = false;  // reaped by hasExited(), its status kept
  int status_ = 0;
};

// Starts a shell command; the pipe ends given go to the child (and are
// closed here once it has them), the rest of its standard streams are ours.
std::unique_ptr<PosixProcess> spawnShell(const std::string& cmd, Channel::OwnedFd in,
                                         Channel::OwnedFd out, Channel::OwnedFd err) {
  using Channel::StdStream;
  // An empty OwnedFd stands for "not redirected": the child then shares the program's own standard
  // stream.
  auto orStd = [](const Channel::OwnedFd& fd, StdStream s) {
    return fd.valid() ? fd.get() : Channel::stdHandle(s);
  };
  pid_t pid = PosixUtil::spawn("/bin/sh", {"/bin/sh", "-c", cmd}, orStd(in, StdStream::In),
                               orStd(out, StdStream::Out), orStd(err, StdStream::Err), false);
  // The parameters close their pipe ends when this call is over. If the program kept the write end
  // of out or err, reading the other end would never come to an end, even with the child gone.
  return std::make_unique<PosixProcess>(pid);
}

// Takes ownership, so the Process is destroyed on return whether or not wait() raises.
System::ProcessStatus closeProcess(std::unique_ptr<System::Process> p) {
  if (!p) throw Failure::InvalidArgument("close_process: no process");
  return p->wait();
}

// The operations themselves. The object has no fields of its own; what its methods share is
// process-wide, such as the environment, the current directory and gArgv. Paths pass through
// cString before the kernel sees them, so one with a NUL byte is refused and not cut short.
class Generic final : public System::FullOps {
 public:
  std::optional<Channel::OwnedFd> openfileBeneath(const System::DirAt& dir, const std::string& rel,
                                                  const std::vector<System::OpenFlag>& flags,
                                                  int perm) override {
    return dir.openFileBeneath(rel, flags, perm);
  }
  void symlink(const fspath& target, const fspath& link) override {
    // The target is stored as text and need not exist, so a failure is reported against the link
    // being made.
    if (::symlink(cString(target, "symlink"), cString(link, "symlink")) != 0)
      raiseLastError("symlink", link);
  }
  fspath readlink(const fspath& p) override {
    const char* c = cString(p, "readlink");
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(c, buf.data(), buf.size());
      if (n < 0) raiseLastError("readlink", p);
      // readlink neither adds a NUL nor says that it cut the text, so only a result shorter than
      // the buffer is known to be whole. A target of exactly 256 bytes fills the first buffer and
      // is read again with 512.
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(n);
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
  void chown(const fspath& p, std::int64_t uid, std::int64_t gid) override {
    // Follows a symbolic link to its target. An id of -1 leaves that owner or group as it is.
    if (::chown(cString(p, "chown"), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
      raiseLastError("chown", p);
  }
  void chmod(const fspath& p, int perm) override {
    if (::chmod(cString(p, "chmod"), static_cast<mode_t>(perm)) != 0) raiseLastError("chmod", p);
  }
  void utimes(const fspath& p, double atime, double mtime) override {
    const char* c = cString(p, "utimes");
    struct timespec ts[2];
    auto conv = [](double t, struct timespec& out) {
      // floor, not truncation, keeps the nanoseconds from going negative: -0.25 becomes second -1
      // plus 750000000 ns.
      double s = std::floor(t);
      out.tv_sec = static_cast<time_t>(s);
      out.tv_nsec = static_cast<long>(std::llround((t - s) * 1e9));
      // Rounding can reach a full second, which utimensat refuses as nanoseconds: 1.9999999999
      // gives 1 s and 1000000000 ns, carried over to 2 s and 0 ns.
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
    if (::utimensat(AT_FDCWD, c, ts, 0) != 0) raiseLastError("utimes", p);
  }
  void unlink(const fspath& p) override {
    if (::unlink(cString(p, "unlink")) != 0) raiseLastError("unlink", p);
  }
  void rmdir(const fspath& p) override {
    if (::rmdir(cString(p, "rmdir")) != 0) raiseLastError("rmdir", p);
  }
  void mkdir(const fspath& p, int perm) override {
    if (::mkdir(cString(p, "mkdir"), static_cast<mode_t>(perm)) != 0) raiseLastError("mkdir", p);
  }
  void rename(const fspath& a, const fspath& b) override {
    // An existing b is replaced in one step; the failure names a, whichever of the two caused it.
    if (::rename(cString(a, "rename"), cString(b, "rename")) != 0) raiseLastError("rename", a);
  }
  System::Stats stat(const fspath& p) override {
    struct stat st;
    if (::stat(cString(p, "stat"), &st) != 0) raiseLastError("stat", p);
    return convertStat(st);
  }
  System::Stats lstat(const fspath& p) override {
    struct stat st;
    if (::lstat(cString(p, "lstat"), &st) != 0) raiseLastError("lstat", p);
    return convertStat(st);
  }
  std::optional<System::Stats> lstatIfExists(const fspath& p) override {
    struct stat st;
    if (::lstat(cString(p, "lstat"), &st) == 0) return convertStat(st);
    // ENOTDIR counts as absent too: when a is a plain file, nothing can exist at a/b. Other errors
    // are raised, since they leave open whether the name is there.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    raiseLastError("lstat", p);
  }
  System::DirHandle opendir(const fspath& p) override {
    DIR* d = ::opendir(cString(p, "opendir"));
    if (!d) raiseLastError("opendir", p);
    // The Listing takes over d and closes it; the path goes along only for its error messages.
    return System::DirHandle(std::make_unique<Listing>(d, p));
  }
  Channel::OwnedFd openfile(const fspath& p, const std::vector<System::OpenFlag>& flags,
                            int perm) override {
    return openOrFail(p, openFlags(flags), perm);
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                             int perm, const fspath& p) override {
    return std::make_unique<Channel::Out>(
        Channel::fdSink(openOrFail(p, channelFlags(flags, O_WRONLY), perm)));
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    return std::make_unique<Channel::In>(Channel::fdSource(openOrFail(p, O_RDONLY | O_CLOEXEC, 0)));
  }
  bool file_exists(const fspath& p) override {
    struct stat st;
    if (::stat(cString(p, "stat"), &st) == 0) return true;
    // Only a name that is not there is missing. Any other failure (no
    // permission, a name too long, a loop of links) says nothing about the
    // file, and a later layer would take "missing" for a deletion.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    raiseLastError("stat", p);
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
    // The last argument, 1, makes setenv replace a value that is already there.
    if (::setenv(cString(name, "putenv"), cString(value, "putenv"), 1) != 0)
      raiseLastError("putenv", name);
  }
  std::string getenv(const std::string& name) override {
    const char* v = ::getenv(cString(name, "getenv"));
    // Only a variable that is not set raises NotFound; one set to nothing comes back as an empty
    // string.
    if (!v) throw Failure::NotFound();
    return v;
  }
  std::vector<std::string> argv() override { return gArgv; }
  // A path is a plain byte string here, so converting to and from strings changes nothing and
  // checks nothing. A NUL byte is noticed only once the path is used in a call.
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
  // Plain appending, so p has to end in a name: "d/f" with ".tmp" gives "d/f.tmp", while "d/"
  // would give "d/.tmp", a different entry.
  fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix) override {
    return p + suffix;
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const fspath& p) override {
    return std::make_unique<Channel::In>(
        Channel::fdSource(openOrFail(p, channelFlags(flags, O_RDONLY), perm)));
  }
  void link(const fspath& existing, const fspath& newPath) override {
    if (::link(cString(existing, "link"), cString(newPath, "link")) != 0)
      raiseLastError("link", newPath);
  }
  void fsync(const fspath& p) override {
    // Read-only is enough for fsync, and is the only way to open a directory.
    Channel::OwnedFd fd = openOrFail(p, O_RDONLY | O_CLOEXEC, 0);
    if (::fsync(PosixUtil::fdOf(fd.get())) != 0) raiseLastError("fsync", p);
    fd.close();
  }
  void chdir(const fspath& p) override {
    // The current directory belongs to the whole process: relative paths used by other threads
    // change their meaning as well.
    if (::chdir(cString(p, "chdir")) != 0) raiseLastError("chdir", p);
  }
  fspath getcwd() override {
    std::string buf(4096, '\0');
    for (;;) {
      if (::getcwd(buf.data(), buf.size())) {
        // Cuts the buffer at the NUL that getcwd wrote; without this the path would carry
        // thousands of NUL bytes and cString would refuse it.
        buf.resize(std::strlen(buf.c_str()));
        return buf;
      }
      // ERANGE only means that the buffer is too small, so it is doubled and the call repeated.
      if (errno != ERANGE) raiseLastError("getcwd", "");
      buf.resize(buf.size() * 2);
    }
  }
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) override {
    // The final true looks prog up along PATH. No channels are attached: the caller keeps the
    // descriptors it passed.
    return std::make_unique<PosixProcess>(PosixUtil::spawn(prog, args, in, out, err, true));
  }
  std::unique_ptr<System::Process> open_process_in(const std::string& cmd) override {
    auto o = PosixUtil::makeOwnedPipe();
    // "In" is the program's view: the child writes to the pipe and we read, so the child gets the
    // write end.
    auto p = spawnShell(cmd, {}, std::move(o.write), {});
    p->out = std::make_unique<Channel::In>(Channel::fdSource(std::move(o.read)));
    return p;
  }
  std::unique_ptr<System::Process> open_process_out(const std::string& cmd) override {
    auto i = PosixUtil::makeOwnedPipe();
    // The reverse of open_process_in: the child reads what we write to p->in, and sees the end of
    // its input once that is closed.
    auto p = spawnShell(cmd, std::move(i.read), {}, {});
    p->in = std::make_unique<Channel::Out>(Channel::fdSink(std::move(i.write)));
    return p;
  }
  std::unique_ptr<System::Process> open_process_full(const std::string& cmd) override {
    // Each pipe owns its ends from the start: a later one failing (EMFILE)
    // closes the earlier ones on the way out.
    auto o = PosixUtil::makeOwnedPipe();
    auto i = PosixUtil::makeOwnedPipe();
    auto e = PosixUtil::makeOwnedPipe();
    // Output and errors arrive on separate pipes of limited size, so a caller that drains only one
    // can leave the child blocked on the other.
    auto p = spawnShell(cmd, std::move(i.read), std::move(o.write), std::move(e.write));
    p->out = std::make_unique<Channel::In>(Channel::fdSource(std::move(o.read)));
    p->in = std::make_unique<Channel::Out>(Channel::fdSink(std::move(i.write)));
    p->err = std::make_unique<Channel::In>(Channel::fdSource(std::move(e.read)));
    return p;
  }
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }
  System::TerminalState terminalStateFunctions() override {
    // Standard input has to be a terminal, or reading its settings raises.
    return System_generic::terminalStateOf(Channel::stdHandle(Channel::StdStream::In));
  }

 private:
  // Walks one open directory. It owns the DIR until close() or the destructor releases it, and
  // next() signals the end by raising EndOfFile.
  class Listing final : public System::DirHandle::Listing {
   public:
    Listing(DIR* d, fspath p) : d_(d), p_(std::move(p)) {}
    ~Listing() override {
      if (d_) ::closedir(d_);
    }
    std::string next() override {
      // readdir returns null both at the end and on failure and touches errno only on failure, so
      // a leftover value would make a normal end look like an error.
      errno = 0;
      struct dirent* e = ::readdir(d_);
      if (!e) {
        if (errno != 0) raiseLastError("readdir", p_);
        throw Failure::EndOfFile();
      }
      return e->d_name;
    }
    void close() override {
      DIR* d = d_;
      // Forgotten before closedir runs: if that call fails and raises, the destructor does not
      // close the same stream again.
      d_ = nullptr;
      if (::closedir(d) != 0) raiseLastError("closedir", p_);
    }

   private:
    DIR* d_;
    fspath p_;
  };
};

}  // namespace

// Reads the settings once, now, and builds functions that switch between them and raw mode. They
// hold the descriptor by number and do not own it, so it must stay open as long as they are used;
// the settings are copied into each.
System::TerminalState terminalStateOf(Channel::OsFd h) {
  int fd = PosixUtil::fdOf(h);
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) raiseLastError("tcgetattr", "");
  System::TerminalState t;
  t.restore = [fd, saved]() {
    if (::tcsetattr(fd, TCSANOW, &saved) != 0) raiseLastError("tcsetattr", "");
  };
  t.raw = [fd, saved]() {
    // Starts from the saved settings, not the current ones, so calling raw twice does no more than
    // calling it once.
    struct termios r = saved;
    // Turns off line editing and echo only. ISIG is left as it was, so the interrupt key keeps
    // working where it did.
    r.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there and waits for it without a time limit.
    r.c_cc[VMIN] = 1;
    r.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &r) != 0) raiseLastError("tcsetattr", "");
  };
  // Raw mode stays on until restore is called, so nothing is needed around a single read; empty
  // functions let callers invoke them without a check.
  t.beforeRead = [] {};
  t.afterRead = [] {};
  return t;
}

fspath fspathConcat(const fspath& dir, const std::string& name) {
  // No slash is added after an empty dir, which would turn the relative "a" into "/a" at the root,
  // nor after one that ends in a slash: "/" and "etc" give "/etc".
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Works on the text alone: "a/b/c" gives "a/b", "c" gives ".", and "/c" gives "/" and not an empty
// string. A trailing slash counts as a separator, so "a/b/" gives "a/b".
fspath fspathDirname(const fspath& p) {
  std::size_t i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

System::FullOps& impl() {
  // Built on first use, which the language makes thread-safe, and never destroyed, so that code
  // running while the program shuts down can still call it.
  static Generic* g = new Generic();  // lives as long as the process
  return *g;
}

void setArgv(int argc, char** argv) {
  gArgv.clear();
  // Copies the strings, so later changes to argv do not show; a second call replaces the list.
  for (int i = 0; i < argc; i++) gArgv.emplace_back(argv[i]);
}

}  // namespace System_generic
