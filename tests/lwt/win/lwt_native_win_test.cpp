// The Windows half of the event loop: overlapped pipes and sockets, helper
// threads, the socket waits and the Ctrl-C handler.
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "lwt/lwt_native.h"
#include "lwt/lwt_unix.h"
#include "lwt/win/lwt_native_win.h"
#include "system/failure.h"
#include "system/win/win_util.h"

namespace {

template <typename T>
std::exception_ptr runFailure(const Lwt::thread<T>& t) {
  try {
    Lwt_unix::run(t);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string syscallText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure::SyscallError& s) {
    return std::string(Failure::kindName(s.error().kind)) + " " + s.function();
  } catch (...) {
    return "other failure";
  }
}

bool inheritable(HANDLE h) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(h, &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The pipes' names count up in one process, and neither end is inherited.
TEST(LwtNativeWin, PipeNamesAndInheritance) {
  auto nameOf = [](HANDLE h) -> std::wstring {
    std::vector<char> buf(sizeof(FILE_NAME_INFO) + 1024);
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
    if (!::GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buf.size())))
      return L"";
    return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
  };
  auto [r1, w1] = Lwt_unix::pipe_in();
  auto [r2, w2] = Lwt_unix::pipe_out();
  HANDLE a = WinUtil::handleOf(Lwt_native::handle(r1));
  HANDLE b = WinUtil::handleOf(r2);
  EXPECT_FALSE(inheritable(a));
  EXPECT_FALSE(inheritable(WinUtil::handleOf(w1)));
  EXPECT_FALSE(inheritable(b));
  std::wstring n1 = nameOf(a), n2 = nameOf(b);
  if (n1.empty() || n2.empty()) {
    std::printf("pipe names are not reported here\n");
  } else {
    wchar_t pid[16];
    std::swprintf(pid, 16, L"%08lx", static_cast<unsigned long>(::GetCurrentProcessId()));
    std::wstring prefix = L"\\ParivoAnonPipe." + std::wstring(pid) + L".";
    ASSERT_EQ(n1.rfind(prefix, 0), 0u) << std::string(n1.begin(), n1.end());
    unsigned long c1 = std::wcstoul(n1.c_str() + prefix.size(), nullptr, 16);
    unsigned long c2 = std::wcstoul(n2.c_str() + prefix.size(), nullptr, 16);
    EXPECT_EQ(c2, c1 + 1);
    EXPECT_EQ(n1.size(), prefix.size() + 8);
  }
  Lwt_unix::close(r1);
  ::CloseHandle(WinUtil::handleOf(w1));
  Lwt_unix::close(w2);
  ::CloseHandle(WinUtil::handleOf(r2));
}

TEST(LwtNativeWin, SocketsAreOverlappedAndNotInherited) {
  auto s = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  EXPECT_FALSE(inheritable(WinUtil::handleOf(Lwt_native::handle(s))));
  Lwt_unix::close(s);
  try {
    Lwt_unix::socket(Lwt_unix::SocketDomain::Inet6, Lwt_unix::SocketType::Stream, 0);
    ADD_FAILURE() << "an IPv6 socket was made";
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Eafnosupport);
    EXPECT_EQ(e.function(), "WSASocket");
  }
}

TEST(LwtNativeWin, RefusedConnectionIsReportedByTheCheck) {
  // A port nothing listens on: bound, then closed.
  auto l = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::bind(l, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", 0});
  int port = Lwt_unix::getsockname(l).port;
  Lwt_unix::close(l);
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  auto e = runFailure(Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port}));
  ASSERT_TRUE(e);
  std::string text = syscallText(e);
  // Refused at once by some systems, through the socket wait by others.
  EXPECT_TRUE(text == "ECONNREFUSED check_connection" || text == "ECONNREFUSED connect") << text;
  EXPECT_EQ(Lwt_unix_impl::slotsInUse(), 0);
  Lwt_unix::close(c);
}

TEST(LwtNativeWin, AcceptAndTransferThroughSocketWaits) {
  auto l = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::bind(l, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", 0});
  Lwt_unix::listen(l, 4);
  int port = Lwt_unix::getsockname(l).port;
  auto acc = Lwt_unix::accept(l);
  auto c = Lwt_unix::socket(Lwt_unix::SocketDomain::Inet, Lwt_unix::SocketType::Stream, 0);
  Lwt_unix::run(Lwt_unix::connect(c, {Lwt_unix::SocketDomain::Inet, "127.0.0.1", port}));
  auto [server, peer] = Lwt_unix::run(acc);
  EXPECT_EQ(peer.addr, "127.0.0.1");
  EXPECT_FALSE(inheritable(WinUtil::handleOf(Lwt_native::handle(server))));
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(c, "hello", 0, 5)), 5);
  auto buf = std::make_shared<std::string>(16, '\0');
  long n = Lwt_unix::run(Lwt_unix::read(server, buf, 0, 16));
  EXPECT_EQ(buf->substr(0, n), "hello");
  Lwt_unix::close(c);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(server, buf, 0, 16)), 0);
  Lwt_unix::close(server);
  Lwt_unix::close(l);
  EXPECT_EQ(Lwt_unix_impl::slotsInUse(), 0);
}

// Helper threads serve a plain (non-overlapped) handle, one per direction.
TEST(LwtNativeWin, HelperThreadedDescriptor) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  auto d = Lwt_unix::wrapFd(WinUtil::osFd(r));
  DWORD k = 0;
  ASSERT_TRUE(::WriteFile(w, "from a plain pipe", 17, &k, nullptr));
  ::CloseHandle(w);
  auto buf = std::make_shared<std::string>(64, '\0');
  long n = Lwt_unix::run(Lwt_unix::read(d, buf, 0, 64));
  EXPECT_EQ(buf->substr(0, n), "from a plain pipe");
  // The writer has gone: the end of input.
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(d, buf, 0, 64)), 0);
  Lwt_unix::close(d);
}

// A Ctrl-C cuts an idle wait short, wherever it arrives relative to the
// wait's start. Where the process has no console to raise the event in
// (a test run under Wine), the handler is called as the system would.
TEST(LwtNativeWin, CtrlCInterruptsAnIdleWait) {
  long before = Lwt_native_win::ctrlEventsSeen();
  bool fromConsole = false;
  std::thread t([&] {
    DWORD mode = 0;
    bool console = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    fromConsole = console && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    // A safety net, not a synchronization: a console that takes the event
    // but never calls the handler must not hang the test.
    for (int i = 0; fromConsole && i < 500 && Lwt_native_win::ctrlEventsSeen() == before; i++)
      ::Sleep(10);
    if (Lwt_native_win::ctrlEventsSeen() == before) {
      fromConsole = false;
      Lwt_native_win::consoleCtrl(CTRL_C_EVENT);
    }
  });
  auto forever = Lwt_unix::sleep(1e6);
  bool interrupted = false;
  try {
    Lwt_unix::run(forever);
  } catch (const Failure::Interrupted&) {
    interrupted = true;
  }
  t.join();
  std::printf("Ctrl-C %s\n", fromConsole ? "from the console" : "delivered to the handler");
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(forever.isSleeping());
  // Caught between runs too: the next wait ends at once.
  EXPECT_TRUE(Lwt_native_win::consoleCtrl(CTRL_C_EVENT));
  EXPECT_THROW(Lwt_unix::run(Lwt_unix::yield()), Failure::Interrupted);
  // Any other event is not ours.
  EXPECT_FALSE(Lwt_native_win::consoleCtrl(CTRL_CLOSE_EVENT));
}

}  // namespace
