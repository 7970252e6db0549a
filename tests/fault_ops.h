// A system-interface double for fault injection: it forwards every call to
// a real implementation, but a chosen call of a chosen operation fails with
// a chosen system error instead, and every call is recorded. Installed
// behind the replica dispatcher for one scope, it reaches everything that
// goes through Fs and Fspath.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "system/failure.h"
#include "system/system.h"
#include "system/system_impl.h"

namespace TestSupport {

class FaultOps final : public System::FullOps {
 public:
  explicit FaultOps(System::FullOps& base) : base_(base) {}

  // The nth call (counting from 1, from now) of op fails with e, as the
  // system would have failed it, before the real call is made.
  void failCall(const std::string& op, int nth, Failure::Error e) {
    faults_[op].push_back({count(op) + nth, e});
  }
  int count(const std::string& op) const {
    auto i = counts_.find(op);
    return i == counts_.end() ? 0 : i->second;
  }
  // "op(first argument)" of every call, in order.
  const std::vector<std::string>& calls() const { return calls_; }

  using fspath = System::fspath;
  void symlink(const fspath& t, const fspath& l) override {
    enter("symlink", l);
    base_.symlink(t, l);
  }
  fspath readlink(const fspath& p) override {
    enter("readlink", p);
    return base_.readlink(p);
  }
  void chown(const fspath& p, std::int64_t u, std::int64_t g) override {
    enter("chown", p);
    base_.chown(p, u, g);
  }
  void chmod(const fspath& p, int perm) override {
    enter("chmod", p);
    base_.chmod(p, perm);
  }
  void utimes(const fspath& p, double a, double m) override {
    enter("utimes", p);
    base_.utimes(p, a, m);
  }
  void unlink(const fspath& p) override {
    enter("unlink", p);
    base_.unlink(p);
  }
  void rmdir(const fspath& p) override {
    enter("rmdir", p);
    base_.rmdir(p);
  }
  void mkdir(const fspath& p, int perm) override {
    enter("mkdir", p);
    base_.mkdir(p, perm);
  }
  void rename(const fspath& a, const fspath& b) override {
    enter("rename", a);
    base_.rename(a, b);
  }
  System::Stats stat(const fspath& p) override {
    enter("stat", p);
    return base_.stat(p);
  }
  System::Stats lstat(const fspath& p) override {
    enter("lstat", p);
    return base_.lstat(p);
  }
  System::DirHandle opendir(const fspath& p) override {
    enter("opendir", p);
    return base_.opendir(p);
  }
  Channel::OsFd openfile(const fspath& p, const std::vector<System::OpenFlag>& f,
                         int perm) override {
    enter("openfile", p);
    return base_.openfile(p, f, perm);
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& f,
                                             int perm, const fspath& p) override {
    enter("open_out_gen", p);
    return base_.open_out_gen(f, perm, p);
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    enter("open_in_bin", p);
    return base_.open_in_bin(p);
  }
  bool file_exists(const fspath& p) override {
    enter("file_exists", p);
    return base_.file_exists(p);
  }
  std::string fingerprint(const fspath& p) override {
    enter("fingerprint", p);
    return base_.fingerprint(p);
  }
  bool canSetTime(const fspath& p) override {
    enter("canSetTime", p);
    return base_.canSetTime(p);
  }
  bool hasInodeNumbers() override {
    enter("hasInodeNumbers", "");
    return base_.hasInodeNumbers();
  }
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
  fspath fspathFromString(const std::string& s) override { return base_.fspathFromString(s); }
  std::string fspathToPrintString(const fspath& p) override { return base_.fspathToPrintString(p); }
  std::string fspathToDebugString(const fspath& p) override { return base_.fspathToDebugString(p); }
  std::string fspathToString(const fspath& p) override { return base_.fspathToString(p); }
  fspath fspathConcat(const fspath& d, const std::string& n) override {
    return base_.fspathConcat(d, n);
  }
  fspath fspathDirname(const fspath& p) override { return base_.fspathDirname(p); }
  fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& s) override {
    return base_.fspathAddSuffixToFinalName(p, s);
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& f, int perm,
                                           const fspath& p) override {
    enter("open_in_gen", p);
    return base_.open_in_gen(f, perm, p);
  }
  void link(const fspath& a, const fspath& b) override {
    enter("link", a);
    base_.link(a, b);
  }
  void chdir(const fspath& p) override {
    enter("chdir", p);
    base_.chdir(p);
  }
  fspath getcwd() override {
    enter("getcwd", "");
    return base_.getcwd();
  }
  int create_process(const std::string& prog, const std::vector<std::string>& args,
                     Channel::OsFd in, Channel::OsFd out, Channel::OsFd err) override {
    enter("create_process", prog);
    return base_.create_process(prog, args, in, out, err);
  }
  std::unique_ptr<Channel::In> open_process_in(const std::string& cmd) override {
    enter("open_process_in", cmd);
    return base_.open_process_in(cmd);
  }
  std::unique_ptr<Channel::Out> open_process_out(const std::string& cmd) override {
    enter("open_process_out", cmd);
    return base_.open_process_out(cmd);
  }
  System::ProcessChannels open_process_full(const std::string& cmd) override {
    enter("open_process_full", cmd);
    return base_.open_process_full(cmd);
  }
  System::ProcessStatus close_process_in(std::unique_ptr<Channel::In> ch) override {
    return base_.close_process_in(std::move(ch));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<Channel::Out> ch) override {
    return base_.close_process_out(std::move(ch));
  }
  System::ProcessStatus close_process_full(System::ProcessChannels chans) override {
    return base_.close_process_full(std::move(chans));
  }
  System::TerminalState terminalStateFunctions() override { return base_.terminalStateFunctions(); }

 private:
  struct Fault {
    int at;
    Failure::Error error;
  };
  void enter(const std::string& op, const std::string& arg) {
    calls_.push_back(op + "(" + arg + ")");
    int n = ++counts_[op];
    auto i = faults_.find(op);
    if (i == faults_.end()) return;
    for (auto f = i->second.begin(); f != i->second.end(); ++f) {
      if (f->at == n) {
        Failure::Error e = f->error;
        i->second.erase(f);
        throw Failure::SyscallError(e, op, arg);
      }
    }
  }

  System::FullOps& base_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<Fault>> faults_;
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

}  // namespace TestSupport
