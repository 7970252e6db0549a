// A replica file-access double for tests: every replica operation goes to
// the real implementation unless a test gave the operation a replacement,
// so one call can fail or answer otherwise (a stat result, whether a time
// can be set) while the files stay real. FaultOps (fault_ops.h) injects
// failures by call count; this one replaces answers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/system.h"
#include "system/system_generic.h"
#include "system/system_impl.h"

namespace TestSupport {

// An instance is in force from its construction to its destruction: it installs itself in the
// dispatcher, so code under test needs no reference to it. An override with a replacement calls
// that instead of the real operation, not in addition to it; a replacement that wants the real
// effect as well has to bring it about itself.
class ReplicaDouble : public System::FullOps {
 public:
  using fspath = System::fspath;
  // base_ is taken straight from System_generic and not through the dispatcher, so that forwarded
  // calls do not come back to this object.
  ReplicaDouble() : base_(System_generic::impl()) {
    System_impl::dispatcher().replaceForTesting(this, this);
  }
  // Withdraws the pointers given in the constructor while the replacements and the log still
  // exist.
  ~ReplicaDouble() override { System_impl::dispatcher().replaceForTesting(nullptr, nullptr); }
  // The dispatcher holds this object's address. A copy would not be the installed double, yet its
  // destructor would withdraw the installation.
  ReplicaDouble(const ReplicaDouble&) = delete;
  ReplicaDouble& operator=(const ReplicaDouble&) = delete;

  // Replacements; an empty one means the real operation.
  std::function<void(const fspath&, int)> onChmod;
  // Consulted without an entry in calls, as is onHasInodeNumbers.
  std::function<bool(const fspath&)> onCanSetTime;
  // Receives the two times in the order of utimes: access, then modification.
  std::function<void(const fspath&, double, double)> onUtimes;
  // Applies to lstat only; stat still answers from the real file.
  std::function<System::Stats(const fspath&)> onLstat;
  std::function<bool()> onHasInodeNumbers;
  // Every replica operation by name and first path, in order.
  std::vector<std::string> calls;

  // The entry names the link being made, not its target.
  void symlink(const fspath& t, const fspath& l) override {
    log("symlink", l);
    base_.symlink(t, l);
  }
  fspath readlink(const fspath& p) override {
    log("readlink", p);
    return base_.readlink(p);
  }
  void chown(const fspath& p, std::int64_t u, std::int64_t g) override {
    log("chown", p);
    base_.chown(p, u, g);
  }
  void chmod(const fspath& p, int perm) override {
    // The mode is logged in decimal: 0644 appears as "chmod 420 " and the path. As in the other
    // logged operations, the entry is made before the call, so an attempt that throws is recorded
    // too.
    log("chmod " + std::to_string(perm), p);
    if (onChmod) return onChmod(p, perm);
    base_.chmod(p, perm);
  }
  void utimes(const fspath& p, double a, double m) override {
    log("utimes", p);
    if (onUtimes) return onUtimes(p, a, m);
    base_.utimes(p, a, m);
  }
  void unlink(const fspath& p) override {
    log("unlink", p);
    base_.unlink(p);
  }
  void rmdir(const fspath& p) override {
    log("rmdir", p);
    base_.rmdir(p);
  }
  void mkdir(const fspath& p, int perm) override {
    log("mkdir", p);
    base_.mkdir(p, perm);
  }
  // Only the source is logged; a test that cares about the destination has to look at the files.
  void rename(const fspath& a, const fspath& b) override {
    log("rename", a);
    base_.rename(a, b);
  }
  System::Stats stat(const fspath& p) override {
    log("stat", p);
    return base_.stat(p);
  }
  System::Stats lstat(const fspath& p) override {
    log("lstat", p);
    if (onLstat) return onLstat(p);
    return base_.lstat(p);
  }
  System::DirHandle opendir(const fspath& p) override {
    log("opendir", p);
    return base_.opendir(p);
  }
  // The entry has the path but neither the flags nor the permissions, so opening to read and
  // opening to write look alike in calls.
  Channel::OwnedFd openfile(const fspath& p, const std::vector<System::OpenFlag>& f,
                            int perm) override {
    log("openfile", p);
    return base_.openfile(p, f, perm);
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& f,
                                             int perm, const fspath& p) override {
    log("open_out_gen", p);
    return base_.open_out_gen(f, perm, p);
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    log("open_in_bin", p);
    return base_.open_in_bin(p);
  }
  // Forwarded without an entry, so an existence check does not disturb a comparison of calls.
  bool file_exists(const fspath& p) override { return base_.file_exists(p); }
  std::string fingerprint(const fspath& p) override {
    log("fingerprint", p);
    return base_.fingerprint(p);
  }
  bool canSetTime(const fspath& p) override {
    if (onCanSetTime) return onCanSetTime(p);
    return base_.canSetTime(p);
  }
  bool hasInodeNumbers() override {
    if (onHasInodeNumbers) return onHasInodeNumbers();
    return base_.hasInodeNumbers();
  }
  // The environment, the arguments and the path conversions below are plain forwarding, with no
  // entry and no replacement.
  void putenv(const std::string& n, const std::string& v) override { base_.putenv(n, v); }
  std::string getenv(const std::string& n) override { return base_.getenv(n); }
  std::vector<std::string> argv() override { return base_.argv(); }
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
    log("open_in_gen", p);
    return base_.open_in_gen(f, perm, p);
  }
  // This and the next three leave no entry either, so their absence from calls does not show that
  // they were not used.
  void link(const fspath& a, const fspath& b) override { base_.link(a, b); }
  void fsync(const fspath& p) override { base_.fsync(p); }
  void chdir(const fspath& p) override { base_.chdir(p); }
  fspath getcwd() override { return base_.getcwd(); }
  // Starts a real process; this double has no way to replace or record one.
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) override {
    return base_.create_process(prog, args, in, out, err);
  }
  std::unique_ptr<System::Process> open_process_in(const std::string& c) override {
    return base_.open_process_in(c);
  }
  std::unique_ptr<System::Process> open_process_out(const std::string& c) override {
    return base_.open_process_out(c);
  }
  std::unique_ptr<System::Process> open_process_full(const std::string& c) override {
    return base_.open_process_full(c);
  }
  // Ownership of the process passes on to the real implementation, and the caller's pointer is
  // empty afterwards. The other two close operations do the same.
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process> p) override {
    return base_.close_process_in(std::move(p));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process> p) override {
    return base_.close_process_out(std::move(p));
  }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process> p) override {
    return base_.close_process_full(std::move(p));
  }
  System::TerminalState terminalStateFunctions() override { return base_.terminalStateFunctions(); }

 private:
  // An entry is the operation, one space and the path, for example "lstat /tmp/r/f". Tests that
  // compare entries depend on this form.
  void log(const std::string& what, const fspath& p) { calls.push_back(what + " " + p); }
  // Not owned: the real implementation has to outlive the double.
  System::FullOps& base_;
};

}  // namespace TestSupport
