// The system interface: every access of the program to files, directories,
// the environment, the command line, processes and the console goes through
// it. ReplicaOps is the part that replica paths use; the replica dispatcher
// (System_impl) picks an implementation of it at every call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/channel.h"
#include "system/digest.h"
#include "system/dirat.h"
#include "system/failure.h"
#include "system/system_types.h"

namespace System {

class ReplicaOps {
 public:
  virtual ~ReplicaOps() = default;
  virtual void symlink(const fspath& target, const fspath& link) = 0;
  virtual fspath readlink(const fspath& p) = 0;
  virtual void chown(const fspath& p, std::int64_t uid, std::int64_t gid) = 0;
  virtual void chmod(const fspath& p, int perm) = 0;
  // Times in seconds since the epoch; the fraction is kept where the
  // platform can set it.
  virtual void utimes(const fspath& p, double atime, double mtime) = 0;
  virtual void unlink(const fspath& p) = 0;
  virtual void rmdir(const fspath& p) = 0;
  virtual void mkdir(const fspath& p, int perm) = 0;
  // Replaces an existing target.
  virtual void rename(const fspath& from, const fspath& to) = 0;
  virtual Stats stat(const fspath& p) = 0;
  virtual Stats lstat(const fspath& p) = 0;
  // lstat, with nothing where no entry is (the name missing, or a part of
  // the path that is no directory): whether a path exists is asked of most
  // paths a scan or a copy meets, most often of one that is not there, and
  // that answer is no failure to throw. Other failures are thrown. The
  // platforms answer it directly; this one, through lstat, is for doubles.
  virtual std::optional<Stats> lstatIfExists(const fspath& p) {
    try {
      return lstat(p);
    } catch (const Failure::SyscallError& e) {
      Failure::ErrorKind k = e.error().kind;
      if (k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir) return std::nullopt;
      throw;
    }
  }
  virtual DirHandle opendir(const fspath& p) = 0;
  // Always close-on-exec.
  virtual Channel::OwnedFd openfile(const fspath& p, const std::vector<OpenFlag>& flags,
                                    int perm) = 0;
  virtual std::unique_ptr<Channel::Out> open_out_gen(const std::vector<ChannelOpenFlag>& flags,
                                                     int perm, const fspath& p) = 0;
  virtual std::unique_ptr<Channel::In> open_in_bin(const fspath& p) = 0;
  virtual bool file_exists(const fspath& p) = 0;
  // MD5 of the whole file, 16 bytes.
  virtual std::string fingerprint(const fspath& p) = 0;
  virtual bool canSetTime(const fspath& p) = 0;
  virtual bool hasInodeNumbers() = 0;

  // Operations relative to a directory handle, for a walk that must not be
  // led out of a tree by a directory swapped for a link: the entry `name`
  // of `dir`, never a path. The handles do the work; an implementation
  // overrides these only to watch or change them (a fault-injecting double).
  // parent null: name is a whole path, the start of a walk.
  virtual DirAt openDirAt(const DirAt* parent, const fspath& name, bool follow) {
    if (!parent) return follow ? DirAt::openFollowing(name) : DirAt::open(name);
    return follow ? parent->openChildFollowing(name) : parent->openChild(name);
  }
  virtual Stats lstatAt(const DirAt& dir, const std::string& name) {
    return dir.lstatChild(name);
  }
  virtual std::optional<Stats> lstatIfExistsAt(const DirAt& dir, const std::string& name) {
    return dir.lstatChildIfExists(name);
  }
  // Every entry of dir but "." and "..", in reading order.
  virtual std::vector<std::string> namesAt(const DirAt& dir) { return dir.names(); }
  // The directory `levels` steps above `dir` as the tree is now (0: dir).
  virtual Stats statAboveAt(const DirAt& dir, std::size_t levels) {
    return dir.statAbove(levels);
  }
  virtual void mkdirAt(const DirAt& dir, const std::string& name, int perm) {
    dir.mkdirChild(name, perm);
  }
  virtual void unlinkAt(const DirAt& dir, const std::string& name) { dir.unlinkChild(name); }
  virtual void rmdirAt(const DirAt& dir, const std::string& name) { dir.rmdirChild(name); }
  virtual void renameAt(const DirAt& dir, const std::string& name, const DirAt& toDir,
                        const std::string& toName) {
    dir.renameChild(name, toDir, toName);
  }
  virtual void symlinkAt(const std::string& target, const DirAt& dir, const std::string& name) {
    dir.symlinkChild(target, name);
  }
  virtual Channel::OwnedFd openfileAt(const DirAt& dir, const std::string& name,
                                      const std::vector<OpenFlag>& flags, int perm, bool follow) {
    return dir.openFileChild(name, flags, perm, follow);
  }
  // rel, a path of plain names below dir, opened in one call where the
  // system keeps the whole resolution below dir (DirAt::openFileBeneath);
  // nothing where it cannot. Nothing here: a double that watches or fails
  // openfileAt sees every open of a walk, one name at a time, and the real
  // implementations say where the one call is to be used.
  virtual std::optional<Channel::OwnedFd> openfileBeneath(const DirAt& dir, const std::string& rel,
                                                          const std::vector<OpenFlag>& flags,
                                                          int perm) {
    (void)dir;
    (void)rel;
    (void)flags;
    (void)perm;
    return std::nullopt;
  }
  virtual void chmodAt(const DirAt& dir, const std::string& name, int perm) {
    dir.chmodChild(name, perm);
  }
  virtual void utimesAt(const DirAt& dir, const std::string& name, double atime, double mtime) {
    dir.utimesChild(name, atime, mtime);
  }
  virtual void chownAt(const DirAt& dir, const std::string& name, std::int64_t uid,
                       std::int64_t gid) {
    dir.chownChild(name, uid, gid);
  }
  // The file an open descriptor stands for.
  virtual Stats fstat(Channel::OsFd fd) { return DirAt::statOpen(fd); }
  // MD5 of the data of a file opened for reading, 16 bytes; p names it.
  virtual std::string fingerprintOf(Channel::OwnedFd fd, const fspath& p) {
    (void)p;
    // The digest reads in pieces larger than this buffer, which go straight
    // into its own: a full-sized one would be allocated and cleared for
    // every file, and never used.
    Channel::In in(Channel::fdSource(std::move(fd)), 4096);
    std::string d = Digest::channel(in);
    in.close();
    return d;
  }
};

// A child process started through the interface. It owns the child and the
// program's ends of the child's pipes (null where a stream is not a pipe of
// ours). wait() closes those ends and reaps the child. A process dropped
// without wait() closes them too and reaps the child at once or, if it is
// still running, once it exits: no child is left a zombie, and dropping one
// never waits for it.
class Process {
 public:
  virtual ~Process() = default;
  std::unique_ptr<Channel::In> out;  // the command's standard output
  std::unique_ptr<Channel::Out> in;  // the command's standard input
  std::unique_ptr<Channel::In> err;  // the command's standard error

  virtual std::int64_t pid() const = 0;
  // Closes the ends still open (a command that stopped reading its input is
  // no failure) and waits for the child. Once only.
  virtual ProcessStatus wait() = 0;
  // Whether the child has ended, without waiting (a process that was
  // waited for has ended). Its status stays for wait().
  virtual bool hasExited() = 0;
};

class FullOps : public ReplicaOps {
 public:
  virtual void putenv(const std::string& name, const std::string& value) = 0;
  // Failure::NotFound when the variable is not set.
  virtual std::string getenv(const std::string& name) = 0;
  // The process's arguments, the program name first.
  virtual std::vector<std::string> argv() = 0;
  virtual fspath fspathFromString(const std::string& s) = 0;
  virtual std::string fspathToPrintString(const fspath& p) = 0;
  virtual std::string fspathToDebugString(const fspath& p) = 0;
  virtual std::string fspathToString(const fspath& p) = 0;
  virtual fspath fspathConcat(const fspath& dir, const std::string& name) = 0;
  virtual fspath fspathDirname(const fspath& p) = 0;
  virtual fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix) = 0;
  virtual std::unique_ptr<Channel::In> open_in_gen(const std::vector<ChannelOpenFlag>& flags,
                                                   int perm, const fspath& p) = 0;
  virtual void link(const fspath& existing, const fspath& newPath) = 0;
  // Forces what was written to a file, or the entries of a directory, to
  // stable storage: a file that must survive a power cut is synced before it
  // is renamed into place, and its directory after.
  virtual void fsync(const fspath& p) = 0;
  virtual void chdir(const fspath& p) = 0;
  virtual fspath getcwd() = 0;
  // Children start with the signal dispositions and mask the program found
  // at start-up, not the ones its event loop set.
  virtual std::unique_ptr<Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) = 0;
  // Shell commands; the process's channels are the command's standard output
  // (out), input (in), or all three.
  virtual std::unique_ptr<Process> open_process_in(const std::string& cmd) = 0;
  virtual std::unique_ptr<Process> open_process_out(const std::string& cmd) = 0;
  virtual std::unique_ptr<Process> open_process_full(const std::string& cmd) = 0;
  virtual ProcessStatus close_process_in(std::unique_ptr<Process> p) = 0;
  virtual ProcessStatus close_process_out(std::unique_ptr<Process> p) = 0;
  virtual ProcessStatus close_process_full(std::unique_ptr<Process> p) = 0;
  virtual TerminalState terminalStateFunctions() = 0;
};

// The implementation for the program's own files, the environment, the
// command line, processes and the console.
FullOps& ops();
// Puts another implementation in place of ops() (a fault-injecting
// decorator in tests); returns the one it replaces.
FullOps& replaceOps(FullOps& o);

// Records the process's arguments; the entry point calls it first.
void setArgv(int argc, char** argv);

void init();

// Shorthands for the program's own files and the process.
inline std::string getenv(const std::string& name) {
  return ops().getenv(name);
}
inline void putenv(const std::string& name, const std::string& value) {
  ops().putenv(name, value);
}
inline Stats stat(const fspath& p) {
  return ops().stat(p);
}
inline Stats lstat(const fspath& p) {
  return ops().lstat(p);
}
inline void unlink(const fspath& p) {
  ops().unlink(p);
}
inline void rename(const fspath& a, const fspath& b) {
  ops().rename(a, b);
}
inline void mkdir(const fspath& p, int perm) {
  ops().mkdir(p, perm);
}
inline bool file_exists(const fspath& p) {
  return ops().file_exists(p);
}

}  // namespace System
