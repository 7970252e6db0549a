// Fault injection at the system seam, for the tests of every layer above
// it: a System::FullOps double that forwards every call to a real
// implementation, except that a chosen call of a chosen operation fails
// with a chosen system error, or a hook runs at each call (to fail, block,
// exit, or change the disk under the caller); every call is recorded.
// Installed for one scope, it stands behind the replica dispatcher (what Fs
// and Fspath reach) or in place of System::ops() (the program's own files).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/failure.h"
#include "system/system.h"
#include "system/system_impl.h"

namespace TestSupport {

// The name of every operation of System::FullOps, in its order; a fault or
// hook on any other name is refused, so that a misspelt one cannot
// silently never fire.
inline const std::vector<std::string>& faultOpNames() {
  static const std::vector<std::string> names = {"symlink",
                                                 "readlink",
                                                 "chown",
                                                 "chmod",
                                                 "utimes",
                                                 "unlink",
                                                 "rmdir",
                                                 "mkdir",
                                                 "rename",
                                                 "stat",
                                                 "lstat",
                                                 "opendir",
                                                 "openfile",
                                                 "open_out_gen",
                                                 "open_in_bin",
                                                 "file_exists",
                                                 "fingerprint",
                                                 "canSetTime",
                                                 "hasInodeNumbers",
                                                 "putenv",
                                                 "getenv",
                                                 "argv",
                                                 "fspathFromString",
                                                 "fspathToPrintString",
                                                 "fspathToDebugString",
                                                 "fspathToString",
                                                 "fspathConcat",
                                                 "fspathDirname",
                                                 "fspathAddSuffixToFinalName",
                                                 "open_in_gen",
                                                 "link",
                                                 "fsync",
                                                 "chdir",
                                                 "getcwd",
                                                 "create_process",
                                                 "open_process_in",
                                                 "open_process_out",
                                                 "open_process_full",
                                                 "close_process_in",
                                                 "close_process_out",
                                                 "close_process_full",
                                                 "terminalStateFunctions",
                                                 "openDirAt",
                                                 "statAbove",
                                                 "fstat"};
  return names;
}

class FaultOps final : public System::FullOps {
 public:
  // A hook gets the call's number (from 1) and its first path or name
  // argument ("" when it has none); a hook that throws fails the call.
  using Hook = std::function<void(int n, const std::string& arg)>;

  explicit FaultOps(System::FullOps& base) : base_(base) {}

  // The nth call (counting from 1, from now) of op fails with e, as the
  // system would have failed it (Failure::SyscallError naming the operation
  // and its argument), before the real call is made.
  void failCall(const std::string& op, int nth, Failure::Error e) {
    int at = count(op) + nth;
    onCall(op, [at, e, op](int n, const std::string& arg) {
      if (n == at) throw Failure::SyscallError(e, op, arg);
    });
  }
  void failCall(const std::string& op, int nth, Failure::ErrorKind k) {
    failCall(op, nth, Failure::errorOf(k));
  }
  // Every call of op from now fails so.
  void failAll(const std::string& op, Failure::ErrorKind k) {
    Failure::Error e = Failure::errorOf(k);
    onCall(op, [e, op](int, const std::string& arg) { throw Failure::SyscallError(e, op, arg); });
  }
  // Runs hook before every call of op from now.
  void onCall(const std::string& op, Hook hook) {
    const auto& names = faultOpNames();
    PV_ASSERT(std::find(names.begin(), names.end(), op) != names.end());
    hooks_[op].push_back(std::move(hook));
  }
  // Drops every fault and hook; the counts and records stay.
  void clearFaults() { hooks_.clear(); }
  int count(const std::string& op) const {
    auto i = counts_.find(op);
    return i == counts_.end() ? 0 : i->second;
  }
  // "op(first argument)" of every call that reaches the system, in order.
  const std::vector<std::string>& calls() const { return calls_; }

  // Answers in place of the system's, for what a failure cannot show (a
  // host without inode numbers, a file whose time cannot be set directly,
  // a stat result no test can make on disk): when set and giving a value,
  // the real call is not made.
  std::function<std::optional<System::Stats>(const System::fspath&)> lstatAnswer;
  std::function<std::optional<bool>(const System::fspath&)> canSetTimeAnswer;
  std::function<std::optional<bool>()> hasInodeNumbersAnswer;
  // chmod succeeds and changes nothing (a file system that keeps no bits).
  bool chmodIgnored = false;
  // The flags of the openfile call being made, for a hook that fails only
  // some kinds of open.
  std::vector<System::OpenFlag> openFlags;

  static std::string at(const System::DirAt& d, const std::string& name) {
    return d.name() + "/" + name;
  }

  // Replica operations.
  void symlink(const System::fspath& t, const System::fspath& l) override {
    enter("symlink", l);
    base_.symlink(t, l);
  }
  System::fspath readlink(const System::fspath& p) override {
    enter("readlink", p);
    return base_.readlink(p);
  }
  void chown(const System::fspath& p, std::int64_t u, std::int64_t g) override {
    enter("chown", p);
    base_.chown(p, u, g);
  }
  void chmod(const System::fspath& p, int perm) override {
    enter("chmod", p);
    if (chmodIgnored) return;
    base_.chmod(p, perm);
  }
  void utimes(const System::fspath& p, double a, double m) override {
    enter("utimes", p);
    base_.utimes(p, a, m);
  }
  void unlink(const System::fspath& p) override {
    enter("unlink", p);
    base_.unlink(p);
  }
  void rmdir(const System::fspath& p) override {
    enter("rmdir", p);
    base_.rmdir(p);
  }
  void mkdir(const System::fspath& p, int perm) override {
    enter("mkdir", p);
    base_.mkdir(p, perm);
  }
  void rename(const System::fspath& a, const System::fspath& b) override {
    enter("rename", a);
    base_.rename(a, b);
  }
  System::Stats stat(const System::fspath& p) override {
    enter("stat", p);
    return base_.stat(p);
  }
  System::Stats lstat(const System::fspath& p) override {
    enter("lstat", p);
    if (lstatAnswer)
      if (auto s = lstatAnswer(p)) return *s;
    return base_.lstat(p);
  }
  System::DirHandle opendir(const System::fspath& p) override {
    enter("opendir", p);
    return base_.opendir(p);
  }
  Channel::OwnedFd openfile(const System::fspath& p, const std::vector<System::OpenFlag>& f,
                            int perm) override {
    openFlags = f;
    enter("openfile", p);
    return base_.openfile(p, f, perm);
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& f,
                                             int perm, const System::fspath& p) override {
    enter("open_out_gen", p);
    return base_.open_out_gen(f, perm, p);
  }
  std::unique_ptr<Channel::In> open_in_bin(const System::fspath& p) override {
    enter("open_in_bin", p);
    return base_.open_in_bin(p);
  }
  bool file_exists(const System::fspath& p) override {
    enter("file_exists", p);
    return base_.file_exists(p);
  }
  std::string fingerprint(const System::fspath& p) override {
    enter("fingerprint", p);
    return base_.fingerprint(p);
  }
  // The operations relative to a directory handle count as the operation
  // of the same name on the entry's path, so that a fault on a path fires
  // however the path is reached.
  System::DirAt openDirAt(const System::DirAt* parent, const System::fspath& name,
                          bool follow) override {
    enter("openDirAt", parent ? at(*parent, name) : name);
    return base_.openDirAt(parent, name, follow);
  }
  System::Stats lstatAt(const System::DirAt& d, const std::string& name) override {
    enter("lstat", at(d, name));
    if (lstatAnswer)
      if (auto s = lstatAnswer(at(d, name))) return *s;
    return base_.lstatAt(d, name);
  }
  std::optional<System::Stats> lstatIfExistsAt(const System::DirAt& d,
                                               const std::string& name) override {
    enter("lstat", at(d, name));
    if (lstatAnswer)
      if (auto s = lstatAnswer(at(d, name))) return *s;
    return base_.lstatIfExistsAt(d, name);
  }
  // A listing through a held directory is an opendir of its path: a fault
  // on reading a directory fires however the directory is read.
  std::vector<std::string> namesAt(const System::DirAt& d) override {
    enter("opendir", d.name());
    return base_.namesAt(d);
  }
  System::Stats statAboveAt(const System::DirAt& d, std::size_t levels) override {
    enter("statAbove", d.name());
    return base_.statAboveAt(d, levels);
  }
  void mkdirAt(const System::DirAt& d, const std::string& name, int perm) override {
    enter("mkdir", at(d, name));
    base_.mkdirAt(d, name, perm);
  }
  void unlinkAt(const System::DirAt& d, const std::string& name) override {
    enter("unlink", at(d, name));
    base_.unlinkAt(d, name);
  }
  void rmdirAt(const System::DirAt& d, const std::string& name) override {
    enter("rmdir", at(d, name));
    base_.rmdirAt(d, name);
  }
  void renameAt(const System::DirAt& d, const std::string& name, const System::DirAt& to,
                const std::string& toName) override {
    enter("rename", at(d, name));
    base_.renameAt(d, name, to, toName);
  }
  void symlinkAt(const std::string& target, const System::DirAt& d,
                 const std::string& name) override {
    enter("symlink", at(d, name));
    base_.symlinkAt(target, d, name);
  }
  Channel::OwnedFd openfileAt(const System::DirAt& d, const std::string& name,
                              const std::vector<System::OpenFlag>& f, int perm,
                              bool follow) override {
    openFlags = f;
    enter("openfile", at(d, name));
    return base_.openfileAt(d, name, f, perm, follow);
  }
  void chmodAt(const System::DirAt& d, const std::string& name, int perm) override {
    enter("chmod", at(d, name));
    if (chmodIgnored) return;
    base_.chmodAt(d, name, perm);
  }
  void utimesAt(const System::DirAt& d, const std::string& name, double a, double m) override {
    enter("utimes", at(d, name));
    base_.utimesAt(d, name, a, m);
  }
  void chownAt(const System::DirAt& d, const std::string& name, std::int64_t u,
               std::int64_t g) override {
    enter("chown", at(d, name));
    base_.chownAt(d, name, u, g);
  }
  System::Stats fstat(Channel::OsFd fd) override {
    enter("fstat", "");
    return base_.fstat(fd);
  }
  // Reading a file's data for its fingerprint, as fingerprint does.
  std::string fingerprintOf(Channel::OwnedFd fd, const System::fspath& p) override {
    enter("fingerprint", p);
    return base_.fingerprintOf(std::move(fd), p);
  }
  bool canSetTime(const System::fspath& p) override {
    enter("canSetTime", p);
    if (canSetTimeAnswer)
      if (auto b = canSetTimeAnswer(p)) return *b;
    return base_.canSetTime(p);
  }
  bool hasInodeNumbers() override {
    enter("hasInodeNumbers", "");
    if (hasInodeNumbersAnswer)
      if (auto b = hasInodeNumbersAnswer()) return *b;
    return base_.hasInodeNumbers();
  }

  // The rest.
  void putenv(const std::string& n, const std::string& v) override {
    enter("putenv", n);
    base_.putenv(n, v);
  }
  std::string getenv(const std::string& n) override {
    enter("getenv", n);
    return base_.getenv(n);
  }
  std::vector<std::string> argv() override {
    enter("argv", "");
    return base_.argv();
  }
  System::fspath fspathFromString(const std::string& s) override {
    return base_.fspathFromString(s);
  }
  std::string fspathToPrintString(const System::fspath& p) override {
    return base_.fspathToPrintString(p);
  }
  std::string fspathToDebugString(const System::fspath& p) override {
    return base_.fspathToDebugString(p);
  }
  std::string fspathToString(const System::fspath& p) override { return base_.fspathToString(p); }
  System::fspath fspathConcat(const System::fspath& d, const std::string& n) override {
    return base_.fspathConcat(d, n);
  }
  System::fspath fspathDirname(const System::fspath& p) override { return base_.fspathDirname(p); }
  System::fspath fspathAddSuffixToFinalName(const System::fspath& p,
                                            const std::string& s) override {
    return base_.fspathAddSuffixToFinalName(p, s);
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& f, int perm,
                                           const System::fspath& p) override {
    enter("open_in_gen", p);
    return base_.open_in_gen(f, perm, p);
  }
  void link(const System::fspath& a, const System::fspath& b) override {
    enter("link", a);
    base_.link(a, b);
  }
  void fsync(const System::fspath& p) override {
    enter("fsync", p);
    base_.fsync(p);
  }
  void chdir(const System::fspath& p) override {
    enter("chdir", p);
    base_.chdir(p);
  }
  System::fspath getcwd() override {
    enter("getcwd", "");
    return base_.getcwd();
  }
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) override {
    enter("create_process", prog);
    return base_.create_process(prog, args, in, out, err);
  }
  std::unique_ptr<System::Process> open_process_in(const std::string& cmd) override {
    enter("open_process_in", cmd);
    return base_.open_process_in(cmd);
  }
  std::unique_ptr<System::Process> open_process_out(const std::string& cmd) override {
    enter("open_process_out", cmd);
    return base_.open_process_out(cmd);
  }
  std::unique_ptr<System::Process> open_process_full(const std::string& cmd) override {
    enter("open_process_full", cmd);
    return base_.open_process_full(cmd);
  }
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process> p) override {
    enter("close_process_in", "");
    return base_.close_process_in(std::move(p));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process> p) override {
    enter("close_process_out", "");
    return base_.close_process_out(std::move(p));
  }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process> p) override {
    enter("close_process_full", "");
    return base_.close_process_full(std::move(p));
  }
  System::TerminalState terminalStateFunctions() override {
    enter("terminalStateFunctions", "");
    return base_.terminalStateFunctions();
  }

 private:
  void enter(const std::string& op, const std::string& arg) {
    calls_.push_back(op + "(" + arg + ")");
    int n = ++counts_[op];
    auto i = hooks_.find(op);
    if (i == hooks_.end()) return;
    // A hook may add hooks: run the ones present at the call.
    std::vector<Hook> now = i->second;
    for (const Hook& h : now) h(n, arg);
  }

  System::FullOps& base_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<Hook>> hooks_;
  std::vector<std::string> calls_;
};

// Puts a FaultOps over System::ops() behind both arms of the replica
// dispatcher, for the length of a scope.
class ReplicaFaultScope {
 public:
  ReplicaFaultScope() : ops_(System::ops()) {
    System_impl::dispatcher().replaceForTesting(&ops_, &ops_);
  }
  ~ReplicaFaultScope() { System_impl::dispatcher().replaceForTesting(nullptr, nullptr); }
  ReplicaFaultScope(const ReplicaFaultScope&) = delete;
  ReplicaFaultScope& operator=(const ReplicaFaultScope&) = delete;
  FaultOps& ops() { return ops_; }

 private:
  FaultOps ops_;
};

// Puts a FaultOps over System::ops() in its place, for the length of a
// scope: the program's own files, the environment and processes.
class OpsFaultScope {
 public:
  OpsFaultScope() : previous_(System::ops()), ops_(previous_) { System::replaceOps(ops_); }
  ~OpsFaultScope() { System::replaceOps(previous_); }
  OpsFaultScope(const OpsFaultScope&) = delete;
  OpsFaultScope& operator=(const OpsFaultScope&) = delete;
  FaultOps& ops() { return ops_; }

 private:
  System::FullOps& previous_;
  FaultOps ops_;
};

}  // namespace TestSupport
