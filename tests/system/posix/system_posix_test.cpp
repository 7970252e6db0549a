// The byte-string system interface against the POSIX calls themselves:
// special files, nanosecond times, close-on-exec, processes started on our
// own descriptors, raw mode on a pseudo-terminal and the error kinds.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pbase/util.h"
#include "system/failure.h"
#include "system/posix/posix_util.h"
#include "system/system.h"
#include "system/system_generic.h"
#include "system/system_impl.h"

namespace fs = std::filesystem;
using System::FileKind;

namespace {

// Puts the System operations beside the POSIX calls they stand for: a test makes a state with raw
// calls and reads it back through ops(), or has ops() do the work and looks at the result with
// fcntl, stat or tcgetattr. The file and process tests share a fixture that gives each test a
// fresh directory under /tmp. Where pipes carry a child's output, the parent closes its own write
// ends before it reads to the end. Tests that must stop a process or close its standard
// descriptors do so in a forked child, which reports through its exit status.
class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // dir_ is filled only after the call.
    char tmpl[] = "/tmp/parivo-posix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }
  static System::FullOps& ops() { return System::ops(); }
  std::string dir_;
};

// Reads until read gives 0 or an error. On a pipe the end comes only when no write end is open
// anywhere, so a caller that still holds one would block here for good.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

TEST_F(PosixTest, StatOfAFifoAndOtherSpecialFiles) {
  std::string f = path("fifo");
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  EXPECT_EQ(ops().stat(f).kind, FileKind::Fifo);
  EXPECT_EQ(ops().lstat(f).kind, FileKind::Fifo);
  // Only the permission bits are expected: the file type, which st_mode carries in the same
  // number, is reported through kind instead.
  EXPECT_EQ(ops().stat(f).perm, 0600);
  EXPECT_EQ(ops().stat(f).size, 0);
  // Opening a FIFO without a writer must not hang with the non-blocking flag.
  auto in =
      ops().open_in_gen({System::ChannelOpenFlag::RdOnly, System::ChannelOpenFlag::NonBlock}, 0, f);
  in->close();

  System::Stats null = ops().stat("/dev/null");
  EXPECT_EQ(null.kind, FileKind::CharDevice);
  EXPECT_NE(null.rdev, 0u);

  std::string sock = path("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Zeroed first, and the copy stops one byte short of the array, so sun_path stays
  // null-terminated. bind is what creates the socket file that stat then looks at.
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(ops().stat(sock).kind, FileKind::Socket);
  ::close(s);
}

TEST_F(PosixTest, StatKeepsNanosecondsAndOwners) {
  std::string f = path("file");
  System::ops().open_out_gen({System::ChannelOpenFlag::Create}, 0644, f)->close();
  // Access time first, then modification time. The two differ in both parts, so a swap shows, and
  // a double could not hold 1234567890.987654321 exactly, so a time passed through one would show
  // too.
  struct timespec ts[2] = {{1234567890, 987654321}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  System::Stats s = ops().stat(f);
  EXPECT_EQ(s.atime, (System::FileTime{1234567890, 987654321}));
  EXPECT_EQ(s.mtime, (System::FileTime{1700000000, 123456789}));
  EXPECT_EQ(s.uid, static_cast<std::int64_t>(::getuid()));
  EXPECT_EQ(s.gid, static_cast<std::int64_t>(::getgid()));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(s.ino, st.st_ino);
  // utimensat cannot choose the change time, so the expected value comes from a direct stat of the
  // same file.
  EXPECT_EQ(s.ctime, (System::FileTime{st.st_ctim.tv_sec, static_cast<int>(st.st_ctim.tv_nsec)}));

  // Setting times through the interface keeps sub-second parts too.
  ops().utimes(f, 1000.125, 2000.75);
  s = ops().stat(f);
  // 0.125 and 0.75 are exact in binary, so they must come out as exactly 125000000 and 750000000
  // nanoseconds, with no rounding allowance.
  EXPECT_EQ(s.atime, (System::FileTime{1000, 125000000}));
  EXPECT_EQ(s.mtime, (System::FileTime{2000, 750000000}));

  // chown to ourselves succeeds and changes nothing.
  ops().chown(f, ::getuid(), ::getgid());
  EXPECT_EQ(ops().stat(f).uid, static_cast<std::int64_t>(::getuid()));
}

// The descriptors of this process that are open now.
std::set<int> openFds() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    fds.insert(fd);
  }
  // The directory iterator holds a descriptor of its own, which appears in the listing. It is
  // closed once the loop above ends, so asking fcntl about each number afterwards drops it.
  std::set<int> live;
  for (int fd : fds)
    if (::fcntl(fd, F_GETFD) >= 0) live.insert(fd);
  return live;
}

TEST_F(PosixTest, FilesTheProgramOpensAreNotInherited) {
  std::string f = path("file");
  std::set<int> before = openFds();

  // Comes first because it creates the file; the opens after it pass no create flag.
  Channel::OwnedFd raw = ops().openfile(f, {System::OpenFlag::RdWr, System::OpenFlag::Creat}, 0600);
  auto out = ops().open_out_gen({System::ChannelOpenFlag::WrOnly}, 0, f);
  auto in = ops().open_in_bin(f);
  auto gen = ops().open_in_gen({System::ChannelOpenFlag::RdOnly}, 0, f);
  auto viaDispatcher = System_impl::dispatcher().open_in_bin(f);
  System::DirHandle listing = ops().opendir(dir_);
  auto child = ops().open_process_full("cat");  // its pipe ends
  auto procIn = ops().open_process_in("exit 0");

  std::set<int> ours;
  for (int fd : openFds())
    if (!before.count(fd)) ours.insert(fd);
  // file, out, in, gen, viaDispatcher, listing, 3 pipe ends, 1 pipe end.
  EXPECT_EQ(ours.size(), 10u);
  std::string list;
  for (int fd : ours) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    list += " " + std::to_string(fd);
  }

  // A child sees none of them.
  auto check = ops().open_process_in("for f in" + list +
                                     "; do [ -e /proc/self/fd/$f ] && echo $f; done; true");
  std::string leaked;
  try {
    // inputLine throws EndOfFile at the end of the child's output, which is the way out of this
    // loop.
    for (;;) leaked += check->out->inputLine() + " ";
  } catch (const Failure::EndOfFile&) {
  }
  // The script ends in "true", so a false last test does not turn into a failing status.
  EXPECT_EQ(ops().close_process_in(std::move(check)).code, 0);
  EXPECT_EQ(leaked, "");

  raw.close();
  listing.closedir();
  ops().close_process_full(std::move(child));
  ops().close_process_in(std::move(procIn));
}

TEST_F(PosixTest, CreateProcessOnOurDescriptors) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Looked up along PATH. The child gets the three descriptors as its
  // standard ones and none of the pipe ends under their own numbers.
  std::string ends;
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ends += " " + std::to_string(fd);
  auto proc = ops().create_process(
      "sh",
      {"sh", "-c",
       "cat; echo \"to stderr $0\" >&2; for f in" + ends +
           "; do [ -e /proc/self/fd/$f ] && echo leaked $f; done; exit 5"},
      PosixUtil::osFd(in[0]), PosixUtil::osFd(out[1]), PosixUtil::osFd(err[1]));
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Eight bytes fit in the pipe's buffer, so this cannot block. Closing the write end next is what
  // lets cat finish and the script go on.
  ASSERT_EQ(::write(in[1], "payload\n", 8), 8);
  ::close(in[1]);
  // Standard output is drained before standard error is touched. That works because the child
  // writes just one short line to standard error and cannot fill that pipe and stall.
  std::string o = readAll(out[0]);
  std::string e = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_EQ(proc->wait(), (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 5}));
  // The equality also covers the leak check: an inherited pipe end would add a "leaked" line after
  // the payload.
  EXPECT_EQ(o, "payload\n");
  EXPECT_EQ(e, "to stderr sh\n");

  try {
    // The argument list names "x", so the check on arg() below shows that the failure carries the
    // program looked up and not the child's argument zero.
    ops().create_process("parivo-no-such-program", {"x"}, PosixUtil::osFd(0), PosixUtil::osFd(1),
                         PosixUtil::osFd(2));
    ADD_FAILURE() << "started";
  } catch (const Failure::SyscallError& ex) {
    EXPECT_EQ(ex.error().kind, Failure::ErrorKind::Enoent);
    EXPECT_EQ(ex.function(), "create_process");
    EXPECT_EQ(ex.arg(), "parivo-no-such-program");
  }
}

TEST(PosixStatus, StatusOfWaitValues) {
  int pid = ::fork();
  if (pid == 0) {
    ::raise(SIGSTOP);
    ::_exit(9);
  }
  int st = 0;
  // WUNTRACED makes waitpid report the stop. Without it the call would wait for an end that cannot
  // come before the SIGCONT below.
  ASSERT_EQ(::waitpid(pid, &st, WUNTRACED), pid);
  EXPECT_EQ(PosixUtil::statusOf(st),
            (System::ProcessStatus{System::ProcessStatus::Kind::Stopped, SIGSTOP}));
  EXPECT_EQ(Util::process_status_to_string(PosixUtil::statusOf(st)), "Stopped by signal 19");
  ::kill(pid, SIGCONT);
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(PosixUtil::statusOf(st),
            (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 9}));
}

// A pseudo-terminal pair: the controlling side and the terminal side.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal side can be opened only after grantpt and unlockpt. On a failure slave stays
    // -1, which is what callers test, and the destructor closes just what was opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  int master = -1, slave = -1;
};

// False on a timeout, on a poll error, and on a hang-up with no data left. With ms at 0 it looks
// once without waiting.
bool readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(Terminal, RawModeSetAndRestoredOnAPseudoTerminal) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminal available";
  struct termios orig;
  ASSERT_EQ(::tcgetattr(pty.slave, &orig), 0);
  // A fresh terminal must start with line editing and echo on, or finding them off after raw()
  // would prove nothing.
  ASSERT_TRUE(orig.c_lflag & ICANON);
  ASSERT_TRUE(orig.c_lflag & ECHO);

  System::TerminalState ts = System_generic::terminalStateOf(PosixUtil::osFd(pty.slave));
  ts.raw();
  struct termios raw;
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  // Only those change: signals, output processing and the rest stay.
  EXPECT_EQ(raw.c_lflag | ICANON | ECHO, orig.c_lflag | ICANON | ECHO);
  EXPECT_EQ(raw.c_iflag, orig.c_iflag);
  EXPECT_EQ(raw.c_oflag, orig.c_oflag);
  EXPECT_EQ(raw.c_cflag, orig.c_cflag);

  // One key, no line end, is readable at once and is not echoed.
  ASSERT_EQ(::write(pty.master, "q", 1), 1);
  ASSERT_TRUE(readable(pty.slave, 5000));
  char c = 0;
  ASSERT_EQ(::read(pty.slave, &c, 1), 1);
  EXPECT_EQ(c, 'q');
  // With echo on, the "q" would have come back on the controlling side.
  EXPECT_FALSE(readable(pty.master, 0));

  ts.beforeRead();
  ts.afterRead();
  ts.restore();
  struct termios back;
  ASSERT_EQ(::tcgetattr(pty.slave, &back), 0);
  EXPECT_EQ(back.c_lflag, orig.c_lflag);
  EXPECT_EQ(back.c_iflag, orig.c_iflag);
  EXPECT_EQ(back.c_oflag, orig.c_oflag);
  EXPECT_EQ(back.c_cflag, orig.c_cflag);
  EXPECT_EQ(0, std::memcmp(back.c_cc, orig.c_cc, sizeof orig.c_cc));

  // Raw again after a restore, from the state captured at the start.
  ts.raw();
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  ts.restore();
}

TEST(Terminal, NotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  try {
    System_generic::terminalStateOf(PosixUtil::osFd(p[0]));
    ADD_FAILURE() << "a pipe taken for a terminal";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enotty);
    EXPECT_EQ(e.function(), "tcgetattr");
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ErrorKinds, FromSystemCodes) {
  struct {
    int code;
    Failure::ErrorKind kind;
    const char* name;
  } cases[] = {
      {ENOENT, Failure::ErrorKind::Enoent, "ENOENT"},
      {EACCES, Failure::ErrorKind::Eacces, "EACCES"},
      {EXDEV, Failure::ErrorKind::Exdev, "EXDEV"},
      {EWOULDBLOCK, Failure::ErrorKind::Eagain, "EAGAIN"},  // one number on Linux
      {ECONNREFUSED, Failure::ErrorKind::Econnrefused, "ECONNREFUSED"},
      {EOVERFLOW, Failure::ErrorKind::Eoverflow, "EOVERFLOW"},
      {1234, Failure::ErrorKind::Unknown, "EUNKNOWNERR"},
  };
  for (const auto& c : cases) {
    Failure::Error e = Failure::fromSystemCode(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    // The number survives even when no kind matches: 1234 reads as Unknown but keeps its code, and
    // the message still comes from strerror.
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(Failure::kindName(e.kind), c.name);
    EXPECT_EQ(Failure::errorMessage(e), std::strerror(c.code));
  }
  // raiseLastError takes its code from errno, so nothing that could change errno may come between
  // this and the call.
  errno = EISDIR;
  try {
    Failure::raiseLastError("open", "/d");
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error(), (Failure::Error{Failure::ErrorKind::Eisdir, EISDIR}));
    EXPECT_STREQ(e.what(), "open(/d): Is a directory");
  }
}

}  // namespace

namespace {

// A program started with some of its standard descriptors closed gets pipe
// ends with those low numbers; its children must still get the right ones.
int childWithClosedStandardDescriptors(std::vector<int> closed) {
  // Runs only in a forked child, as it gives up the process's own descriptors. The kernel hands
  // out the lowest free number, so with {0} closed the next descriptor opened becomes 0.
  for (int fd : closed) ::close(fd);
  try {
    auto c = System::ops().open_process_full("read x; echo \"out $x\"; echo err >&2");
    c->in->output("in\n");
    // The shell waits in "read x" until the line arrives, so reading its answer before this flush
    // would leave both sides waiting.
    c->in->flush();
    std::string o = c->out->inputLine();
    std::string e = c->err->inputLine();
    System::ProcessStatus st = System::ops().close_process_full(std::move(c));
    if (o != "out in") return 2;
    if (e != "err") return 3;
    if (st.code != 0) return 4;
    return 0;
  } catch (...) {
    // Each check has its own exit code, and a failure of any type becomes 5, so no exception
    // unwinds into the test runner copied by the fork.
    return 5;
  }
}

TEST(PosixSpawn, ChildrenOfAProcessWithClosedStandardDescriptors) {
  for (std::vector<int> closed : {std::vector<int>{0}, {1}, {0, 1}, {0, 1, 2}, {1, 2}, {0, 2}}) {
    int pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(childWithClosedStandardDescriptors(closed));
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "closed " << ::testing::PrintToString(closed);
  }
}

}  // namespace
