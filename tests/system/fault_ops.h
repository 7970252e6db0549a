// Fault injection at the system seam, for the tests of every layer above
// it: a System::FullOps decorator that fails the n-th call of a chosen
// operation with a chosen error, or runs a hook at each call (to block,
// to exit, to change the disk under the caller), and passes every other
// call to the implementation it wraps. Installed, it stands in for
// System::ops() and both arms of the replica dispatcher.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "system/failure.h"
#include "system/system.h"
#include "system/system_impl.h"

namespace FaultOps {

// Every operation of System::FullOps, in its order.
// clang-format off
#define PV_FAULT_OPS(X)                                                       \
  X(symlink) X(readlink) X(chown) X(chmod) X(utimes) X(unlink) X(rmdir)       \
  X(mkdir) X(rename) X(stat) X(lstat) X(opendir) X(openfile) X(open_out_gen)  \
  X(open_in_bin) X(file_exists) X(fingerprint) X(canSetTime)                  \
  X(hasInodeNumbers) X(putenv) X(getenv) X(argv) X(fspathFromString)         \
  X(fspathToPrintString) X(fspathToDebugString) X(fspathToString)             \
  X(fspathConcat) X(fspathDirname) X(fspathAddSuffixToFinalName)              \
  X(open_in_gen) X(link) X(chdir) X(getcwd) X(create_process)                 \
  X(open_process_in) X(open_process_out) X(open_process_full)                 \
  X(close_process_in) X(close_process_out) X(close_process_full)              \
  X(terminalStateFunctions)
// clang-format on

enum class Op {
#define PV_FAULT_OP_ENUM(name) name,
  PV_FAULT_OPS(PV_FAULT_OP_ENUM)
#undef PV_FAULT_OP_ENUM
};

inline const char* opName(Op op) {
  switch (op) {
#define PV_FAULT_OP_NAME(name) \
  case Op::name:               \
    return #name;
    PV_FAULT_OPS(PV_FAULT_OP_NAME)
#undef PV_FAULT_OP_NAME
  }
  return "?";
}

class Decorator final : public System::FullOps {
 public:
  // A hook gets the call's number (from 1) and the call's first path or
  // name argument ("" when it has none).
  using Hook = std::function<void(int n, const std::string& arg)>;

  explicit Decorator(System::FullOps& inner) : inner_(inner) {}

  // The n-th call of op from now fails with the platform's error of that
  // kind, raised as the system would (Failure::SyscallError naming the
  // operation and its argument), and never reaches the implementation.
  void failNth(Op op, int n, Failure::ErrorKind kind) {
    int at = calls(op) + n;
    onCall(op, [at, kind, op](int k, const std::string& arg) {
      if (k == at) throw Failure::SyscallError(Failure::errorOf(kind), opName(op), arg);
    });
  }
  // Every call of op from now fails so.
  void failAll(Op op, Failure::ErrorKind kind) {
    onCall(op, [kind, op](int, const std::string& arg) {
      throw Failure::SyscallError(Failure::errorOf(kind), opName(op), arg);
    });
  }
  // Runs hook before every call of op; a hook that throws fails the call.
  void onCall(Op op, Hook hook) { hooks_[op].push_back(std::move(hook)); }
  int calls(Op op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // Drops every fault and hook; the counts stay.
  void clearFaults() { hooks_.clear(); }

  // Replica operations.
  void symlink(const System::fspath& t, const System::fspath& l) override {
    hit(Op::symlink, l);
    inner_.symlink(t, l);
  }
  System::fspath readlink(const System::fspath& p) override {
    hit(Op::readlink, p);
    return inner_.readlink(p);
  }
  void chown(const System::fspath& p, std::int64_t u, std::int64_t g) override {
    hit(Op::chown, p);
    inner_.chown(p, u, g);
  }
  void chmod(const System::fspath& p, int perm) override {
    hit(Op::chmod, p);
    inner_.chmod(p, perm);
  }
  void utimes(const System::fspath& p, double a, double m) override {
    hit(Op::utimes, p);
    inner_.utimes(p, a, m);
  }
  void unlink(const System::fspath& p) override {
    hit(Op::unlink, p);
    inner_.unlink(p);
  }
  void rmdir(const System::fspath& p) override {
    hit(Op::rmdir, p);
    inner_.rmdir(p);
  }
  void mkdir(const System::fspath& p, int perm) override {
    hit(Op::mkdir, p);
    inner_.mkdir(p, perm);
  }
  void rename(const System::fspath& a, const System::fspath& b) override {
    hit(Op::rename, a);
    inner_.rename(a, b);
  }
  System::Stats stat(const System::fspath& p) override {
    hit(Op::stat, p);
    return inner_.stat(p);
  }
  System::Stats lstat(const System::fspath& p) override {
    hit(Op::lstat, p);
    return inner_.lstat(p);
  }
  System::DirHandle opendir(const System::fspath& p) override {
    hit(Op::opendir, p);
    return inner_.opendir(p);
  }
  Channel::OwnedFd openfile(const System::fspath& p, const std::vector<System::OpenFlag>& f,
                            int perm) override {
    hit(Op::openfile, p);
    return inner_.openfile(p, f, perm);
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& f,
                                             int perm, const System::fspath& p) override {
    hit(Op::open_out_gen, p);
    return inner_.open_out_gen(f, perm, p);
  }
  std::unique_ptr<Channel::In> open_in_bin(const System::fspath& p) override {
    hit(Op::open_in_bin, p);
    return inner_.open_in_bin(p);
  }
  bool file_exists(const System::fspath& p) override {
    hit(Op::file_exists, p);
    return inner_.file_exists(p);
  }
  std::string fingerprint(const System::fspath& p) override {
    hit(Op::fingerprint, p);
    return inner_.fingerprint(p);
  }
  bool canSetTime(const System::fspath& p) override {
    hit(Op::canSetTime, p);
    return inner_.canSetTime(p);
  }
  bool hasInodeNumbers() override {
    hit(Op::hasInodeNumbers, "");
    return inner_.hasInodeNumbers();
  }

  // The rest.
  void putenv(const std::string& n, const std::string& v) override {
    hit(Op::putenv, n);
    inner_.putenv(n, v);
  }
  std::string getenv(const std::string& n) override {
    hit(Op::getenv, n);
    return inner_.getenv(n);
  }
  std::vector<std::string> argv() override {
    hit(Op::argv, "");
    return inner_.argv();
  }
  System::fspath fspathFromString(const std::string& s) override {
    hit(Op::fspathFromString, s);
    return inner_.fspathFromString(s);
  }
  std::string fspathToPrintString(const System::fspath& p) override {
    hit(Op::fspathToPrintString, p);
    return inner_.fspathToPrintString(p);
  }
  std::string fspathToDebugString(const System::fspath& p) override {
    hit(Op::fspathToDebugString, p);
    return inner_.fspathToDebugString(p);
  }
  std::string fspathToString(const System::fspath& p) override {
    hit(Op::fspathToString, p);
    return inner_.fspathToString(p);
  }
  System::fspath fspathConcat(const System::fspath& d, const std::string& n) override {
    hit(Op::fspathConcat, d);
    return inner_.fspathConcat(d, n);
  }
  System::fspath fspathDirname(const System::fspath& p) override {
    hit(Op::fspathDirname, p);
    return inner_.fspathDirname(p);
  }
  System::fspath fspathAddSuffixToFinalName(const System::fspath& p,
                                            const std::string& s) override {
    hit(Op::fspathAddSuffixToFinalName, p);
    return inner_.fspathAddSuffixToFinalName(p, s);
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& f, int perm,
                                           const System::fspath& p) override {
    hit(Op::open_in_gen, p);
    return inner_.open_in_gen(f, perm, p);
  }
  void link(const System::fspath& a, const System::fspath& b) override {
    hit(Op::link, b);
    inner_.link(a, b);
  }
  void chdir(const System::fspath& p) override {
    hit(Op::chdir, p);
    inner_.chdir(p);
  }
  System::fspath getcwd() override {
    hit(Op::getcwd, "");
    return inner_.getcwd();
  }
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) override {
    hit(Op::create_process, prog);
    return inner_.create_process(prog, args, in, out, err);
  }
  std::unique_ptr<System::Process> open_process_in(const std::string& cmd) override {
    hit(Op::open_process_in, cmd);
    return inner_.open_process_in(cmd);
  }
  std::unique_ptr<System::Process> open_process_out(const std::string& cmd) override {
    hit(Op::open_process_out, cmd);
    return inner_.open_process_out(cmd);
  }
  std::unique_ptr<System::Process> open_process_full(const std::string& cmd) override {
    hit(Op::open_process_full, cmd);
    return inner_.open_process_full(cmd);
  }
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process> p) override {
    hit(Op::close_process_in, "");
    return inner_.close_process_in(std::move(p));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process> p) override {
    hit(Op::close_process_out, "");
    return inner_.close_process_out(std::move(p));
  }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process> p) override {
    hit(Op::close_process_full, "");
    return inner_.close_process_full(std::move(p));
  }
  System::TerminalState terminalStateFunctions() override {
    hit(Op::terminalStateFunctions, "");
    return inner_.terminalStateFunctions();
  }

 private:
  void hit(Op op, const std::string& arg) {
    int n = ++counts_[op];
    auto it = hooks_.find(op);
    if (it == hooks_.end()) return;
    // A hook may add hooks: run the ones present at the call.
    std::vector<Hook> now = it->second;
    for (const Hook& h : now) h(n, arg);
  }

  System::FullOps& inner_;
  std::map<Op, int> counts_;
  std::map<Op, std::vector<Hook>> hooks_;
};

// For its lifetime, a decorator over the current implementations stands in
// for System::ops() and for both arms of the replica dispatcher, so that code
// reaching the system either way meets the faults.
class Installed {
 public:
  Installed()
      : ops_(System::ops()),
        unicode_(System_impl::dispatcher().unicodeImplementation()),
        bytes_(System_impl::dispatcher().byteImplementation()),
        deco_(ops_),
        replicaUnicode_(unicode_),
        replicaBytes_(bytes_) {
    System::replaceOps(deco_);
    System_impl::dispatcher().setImplementations(replicaUnicode_, replicaBytes_);
  }
  ~Installed() {
    System_impl::dispatcher().setImplementations(unicode_, bytes_);
    System::replaceOps(ops_);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  // The program's own operations.
  Decorator& ops() { return deco_; }
  // The replica dispatcher's arm the flag names now.
  Decorator& replica() {
    return System_impl::dispatcher().unicode() ? replicaUnicode_ : replicaBytes_;
  }

 private:
  System::FullOps& ops_;
  System::FullOps& unicode_;
  System::FullOps& bytes_;
  Decorator deco_;
  Decorator replicaUnicode_;
  Decorator replicaBytes_;
};

}  // namespace FaultOps
