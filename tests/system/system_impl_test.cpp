// The replica dispatcher: every replica operation goes to the implementation
// the flag names at the moment of the call, with its arguments unchanged.
#include "system/system_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "system/system_generic.h"

namespace {

using System::fspath;

// An implementation that records each call (name and arguments) and answers
// with fixed values, so nothing on disk is touched.
class Recorder final : public System::FullOps {
 public:
  // The tag prefixes the answers rec builds and picks the size statOf reports, so two recorders
  // behind one dispatcher can be told apart by their results alone.
  explicit Recorder(std::string tag) : tag_(std::move(tag)) {}
  // One entry per recorded call, in call order and without the tag. Tests compare the whole
  // vector, so an extra call fails them as surely as a missing one.
  std::vector<std::string> calls;

  // Operations without a result drop the string rec returns; the entry left in calls is their only
  // trace.
  void symlink(const fspath& t, const fspath& l) override { rec("symlink", t, l); }
  fspath readlink(const fspath& p) override { return rec("readlink", p); }
  // Numbers become decimal text first, because rec appends with += and adding an integer to a
  // std::string would append one character, not its digits.
  void chown(const fspath& p, std::int64_t u, std::int64_t g) override {
    rec("chown", p, std::to_string(u), std::to_string(g));
  }
  // The mode is recorded in decimal, so a caller's octal 0640 shows up as 416.
  void chmod(const fspath& p, int perm) override { rec("chmod", p, std::to_string(perm)); }
  // std::to_string prints a double with six decimals, hence 1.5 is recorded as 1.500000.
  void utimes(const fspath& p, double a, double m) override {
    rec("utimes", p, std::to_string(a), std::to_string(m));
  }
  void unlink(const fspath& p) override { rec("unlink", p); }
  void rmdir(const fspath& p) override { rec("rmdir", p); }
  void mkdir(const fspath& p, int perm) override { rec("mkdir", p, std::to_string(perm)); }
  void rename(const fspath& a, const fspath& b) override { rec("rename", a, b); }
  System::Stats stat(const fspath& p) override {
    rec("stat", p);
    return statOf();
  }
  System::Stats lstat(const fspath& p) override {
    rec("lstat", p);
    return statOf();
  }
  // The listing keeps a pointer to this recorder, so later reads and the close land in the same
  // calls vector as the opendir itself.
  System::DirHandle opendir(const fspath& p) override {
    rec("opendir", p);
    // A struct local to a member function has that function's access rights, which is what lets it
    // call the private rec.
    struct Listing : System::DirHandle::Listing {
      Recorder* r;
      explicit Listing(Recorder* r) : r(r) {}
      // There is no end of listing here: each call answers with a tagged string, so a test must
      // read a fixed number of names.
      std::string next() override { return r->rec("readdir"); }
      void close() override { r->rec("closedir"); }
    };
    // The handle owns the listing but the listing only borrows the recorder, so the recorder must
    // outlive the handles it gives out.
    return System::DirHandle(std::make_unique<Listing>(this));
  }
  // Only the length of the flag list is recorded: {RdOnly} becomes 1. The answer is a
  // default-constructed descriptor, so nothing is opened.
  Channel::OwnedFd openfile(const fspath& p, const std::vector<System::OpenFlag>& f,
                            int perm) override {
    rec("openfile", p, std::to_string(f.size()), std::to_string(perm));
    return Channel::OwnedFd();
  }
  // Arguments are recorded in the order of the signature, flags and mode before the path, unlike
  // openfile. The null channel means callers may only discard the result.
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& f,
                                             int perm, const fspath& p) override {
    rec("open_out_gen", std::to_string(f.size()), std::to_string(perm), p);
    return nullptr;
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    rec("open_in_bin", p);
    return nullptr;
  }
  bool file_exists(const fspath& p) override {
    rec("file_exists", p);
    return true;
  }
  std::string fingerprint(const fspath& p) override { return rec("fingerprint", p); }
  bool canSetTime(const fspath& p) override {
    rec("canSetTime", p);
    return true;
  }
  bool hasInodeNumbers() override {
    rec("hasInodeNumbers");
    return true;
  }
  void putenv(const std::string& n, const std::string& v) override { rec("putenv", n, v); }
  std::string getenv(const std::string& n) override { return rec("getenv", n); }
  std::vector<std::string> argv() override { return {rec("argv")}; }
  fspath fspathFromString(const std::string& s) override { return rec("fspathFromString", s); }
  std::string fspathToPrintString(const fspath& p) override {
    return rec("fspathToPrintString", p);
  }
  std::string fspathToDebugString(const fspath& p) override {
    return rec("fspathToDebugString", p);
  }
  std::string fspathToString(const fspath& p) override { return rec("fspathToString", p); }
  // For operations that yield a path or string, the answer is the tagged record itself, such as
  // bytes:fspathConcat(d,n), which a test can compare directly.
  fspath fspathConcat(const fspath& d, const std::string& n) override {
    return rec("fspathConcat", d, n);
  }
  fspath fspathDirname(const fspath& p) override { return rec("fspathDirname", p); }
  fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& s) override {
    return rec("fspathAddSuffixToFinalName", p, s);
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& f, int perm,
                                           const fspath& p) override {
    rec("open_in_gen", std::to_string(f.size()), std::to_string(perm), p);
    return nullptr;
  }
  void link(const fspath& a, const fspath& b) override { rec("link", a, b); }
  void fsync(const fspath& p) override { rec("fsync", p); }
  void chdir(const fspath& p) override { rec("chdir", p); }
  fspath getcwd() override { return rec("getcwd"); }
  // Only the program name is recorded; the argument list and the three descriptors are left out.
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>&, Channel::OsFd,
                                                  Channel::OsFd, Channel::OsFd) override {
    rec("create_process", prog);
    return nullptr;
  }
  std::unique_ptr<System::Process> open_process_in(const std::string& c) override {
    rec("open_process_in", c);
    return nullptr;
  }
  std::unique_ptr<System::Process> open_process_out(const std::string& c) override {
    rec("open_process_out", c);
    return nullptr;
  }
  std::unique_ptr<System::Process> open_process_full(const std::string& c) override {
    rec("open_process_full", c);
    return nullptr;
  }
  // The three close operations leave no record. They take the process by value, so it is destroyed
  // on return, and answer with a default status.
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process>) override { return {}; }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process>) override { return {}; }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process>) override { return {}; }
  System::TerminalState terminalStateFunctions() override { return {}; }

 private:
  // Joins the name and arguments as name(a,b), stores that text and returns it behind the tag.
  // Each argument must be something a std::string can append.
  template <typename... A>
  std::string rec(const char* name, const A&... args) {
    std::string s = name;
    s += "(";
    // The separator is empty for the first argument and a comma afterwards: rename with a and b
    // grows from rename( to rename(a to rename(a,b. With no arguments the fold is empty and sep
    // goes unread, hence maybe_unused.
    [[maybe_unused]] const char* sep = "";
    ((s += sep, s += args, sep = ","), ...);
    s += ")";
    // Stored without the tag, so one expected text serves for both recorders.
    calls.push_back(s);
    return tag_ + ":" + s;  // the answer names who gave it
  }
  System::Stats statOf() {
    System::Stats s;
    // A Stats cannot carry the tag, so its size stands for it: 1 from the unicode recorder, 2 from
    // one with another tag.
    s.size = tag_ == "unicode" ? 1 : 2;
    return s;
  }
  std::string tag_;
};

// Each replica operation, called through the dispatcher, with the record
// the implementation must receive.
struct Op {
  // The result of the operation is dropped; this table checks only what reaches the
  // implementation.
  std::function<void(System_impl::Dispatcher&)> call;
  std::string expected;
  std::string andThen = "";  // a second record, if any
};

std::vector<Op> allReplicaOps() {
  using D = System_impl::Dispatcher;
  using CF = System::ChannelOpenFlag;
  // Modes are written in octal and expected in decimal, so 0700 becomes 448. Recorder does not
  // override lstatIfExists, so that call has to arrive as a plain lstat record.
  return {
      {[](D& d) { d.symlink("t", "l"); }, "symlink(t,l)"},
      {[](D& d) { d.readlink("p"); }, "readlink(p)"},
      {[](D& d) { d.chown("p", 5, 6); }, "chown(p,5,6)"},
      {[](D& d) { d.chmod("p", 0640); }, "chmod(p,416)"},
      {[](D& d) { d.utimes("p", 1.5, 2.5); }, "utimes(p,1.500000,2.500000)"},
      {[](D& d) { d.unlink("p"); }, "unlink(p)"},
      {[](D& d) { d.rmdir("p"); }, "rmdir(p)"},
      {[](D& d) { d.mkdir("p", 0700); }, "mkdir(p,448)"},
      {[](D& d) { d.rename("a", "b"); }, "rename(a,b)"},
      {[](D& d) { d.stat("p"); }, "stat(p)"},
      {[](D& d) { d.lstat("p"); }, "lstat(p)"},
      {[](D& d) { (void)d.lstatIfExists("p"); }, "lstat(p)"},
      {[](D& d) {
         // Naming the handle keeps it alive to the end of the lambda, where its destruction
         // produces the second record, closedir().
         System::DirHandle h = d.opendir("p");  // closed as it goes
       },
       "opendir(p)", "closedir()"},
      {[](D& d) { d.openfile("p", {System::OpenFlag::RdOnly}, 3); }, "openfile(p,1,3)"},
      {[](D& d) {
         d.open_out_gen({CF::WrOnly, CF::Create}, 0600, "p");
       },
       "open_out_gen(2,384,p)"},
      {[](D& d) { d.open_in_bin("p"); }, "open_in_bin(p)"},
      {[](D& d) { d.file_exists("p"); }, "file_exists(p)"},
      {[](D& d) { d.fingerprint("p"); }, "fingerprint(p)"},
      {[](D& d) { d.canSetTime("p"); }, "canSetTime(p)"},
      {[](D& d) { d.hasInodeNumbers(); }, "hasInodeNumbers()"},
      {[](D& d) { d.fspathConcat("d", "n"); }, "fspathConcat(d,n)"},
      {[](D& d) { d.fspathDirname("d/n"); }, "fspathDirname(d/n)"},
      {[](D& d) { d.open_in_gen({CF::RdOnly}, 0, "p"); }, "open_in_gen(1,0,p)"},
      {[](D& d) { d.link("a", "b"); }, "link(a,b)"},
      {[](D& d) { d.getcwd(); }, "getcwd()"},
      {[](D& d) { d.chdir("p"); }, "chdir(p)"},
  };
}

// Runs the whole table under both flag values, checking each time that one recorder got exactly
// the expected records and the other none.
TEST(Dispatcher, EveryReplicaOperationFollowsTheFlag) {
  Recorder uni("unicode"), bytes("bytes");
  System_impl::Dispatcher d(uni, bytes);
  EXPECT_FALSE(d.unicode());
  for (bool flag : {false, true}) {
    d.setUnicodeEncoding(flag);
    for (const Op& op : allReplicaOps()) {
      // Both records are emptied before each operation, so a stray call is reported against the
      // operation that made it.
      uni.calls.clear();
      bytes.calls.clear();
      op.call(d);
      // The first constructor argument serves the flag when on, the second when off.
      Recorder& chosen = flag ? uni : bytes;
      Recorder& other = flag ? bytes : uni;
      std::vector<std::string> want{op.expected};
      if (!op.andThen.empty()) want.push_back(op.andThen);
      EXPECT_EQ(chosen.calls, want) << "flag " << flag;
      EXPECT_TRUE(other.calls.empty()) << op.expected;
    }
  }
}

// Switches one dispatcher back and forth, using the tag and the size in the answers to see who
// replied.
TEST(Dispatcher, FlagIsReadAtEveryCallAndResultsPassBack) {
  Recorder uni("unicode"), bytes("bytes");
  System_impl::Dispatcher d(uni, bytes);
  EXPECT_EQ(d.readlink("p"), "bytes:readlink(p)");
  EXPECT_EQ(d.stat("p").size, 2);
  d.setUnicodeEncoding(true);
  EXPECT_EQ(d.readlink("p"), "unicode:readlink(p)");
  EXPECT_EQ(d.stat("p").size, 1);
  EXPECT_EQ(d.fspathConcat("d", "n"), "unicode:fspathConcat(d,n)");
  d.setUnicodeEncoding(false);
  EXPECT_EQ(d.fspathConcat("d", "n"), "bytes:fspathConcat(d,n)");
  // Each side answered one readlink, one stat and one fspathConcat, three calls apiece.
  EXPECT_EQ(uni.calls.size(), 3u);
  EXPECT_EQ(bytes.calls.size(), 3u);
}

TEST(Dispatcher, AnOpenListingStaysWithItsImplementation) {
  Recorder uni("unicode"), bytes("bytes");
  System_impl::Dispatcher d(uni, bytes);
  d.setUnicodeEncoding(true);
  System::DirHandle h = d.opendir("dir");
  // The flag changes while the handle is open; the handle already holds the unicode recorder's
  // listing, so its next read must still go there.
  d.setUnicodeEncoding(false);
  EXPECT_EQ(h.readdir(), "unicode:readdir()");
  // Closed explicitly so that closedir() is recorded before the comparison rather than when h is
  // destroyed.
  h.closedir();
  EXPECT_EQ(uni.calls, (std::vector<std::string>{"opendir(dir)", "readdir()", "closedir()"}));
  EXPECT_TRUE(bytes.calls.empty());
}

TEST(Dispatcher, ProcessDispatcherStartsWithTheFlagOff) {
  // This dispatcher is shared by the process, so the check relies on earlier tests in the same run
  // having put the flag back.
  EXPECT_FALSE(System_impl::dispatcher().unicode());
#ifndef _WIN32
  // Without a Unicode implementation the program's own files use the
  // byte-string one.
  EXPECT_EQ(&System::ops(), &System_generic::impl());
#endif
}

}  // namespace
