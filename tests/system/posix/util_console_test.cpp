// Util on the real console descriptors and environment: the status line
// bytes, messages, the texts of the "exn" traces, and the home directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fd_capture.h"
#include "pbase/util.h"
#include "system/failure.h"

namespace {

using Bytes = std::vector<std::string>;

// Leaves the status line empty whatever a test did.
class Console : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    FdCapture c({1, 2});
    Util::set_infos("");
  }
};

// On a terminal the status line is wiped with carriage returns and drawn
// again; on a pipe or a file, where carriage returns wipe nothing, it is
// never drawn, and the other text is written as it is.
TEST_F(Console, StatusLineEraseAndRedrawAroundAMessage) {
  {
    FdCapture c({1, 2}, false, true);
    Util::set_infos("abc");
    EXPECT_EQ(c.take(), (Bytes{"abc", ""}));
  }
  {
    FdCapture c({1, 2}, false, true);
    Util::msg("hi\n");
    EXPECT_EQ(c.take(), (Bytes{"\r   \rabc", "hi\n"}));
  }
  {
    // On one terminal: the line is taken away before the message and drawn
    // after it.
    FdCapture c({1, 2}, true, true);
    Util::msg("%s %d\n", "n =", 5);
    EXPECT_EQ(c.take(), (Bytes{"\r   \rn = 5\nabc"}));
  }
  EXPECT_EQ(Util::infos(), "abc");
  clear();
}

TEST_F(Console, OffATerminalTheStatusLineIsNeverDrawn) {
  {
    FdCapture c({1, 2}, false, false);
    Util::set_infos("abc");
    Util::set_infos("wxyz");
    EXPECT_EQ(c.take(), (Bytes{"", ""}));
  }
  EXPECT_EQ(Util::infos(), "wxyz");
  {
    FdCapture c({1, 2}, true, false);
    Util::msg("%s %d\n", "n =", 5);
    Util::set_infos("");
    Util::msg("after\n");
    EXPECT_EQ(c.take(), (Bytes{"n = 5\nafter\n"}));
  }
  EXPECT_EQ(Util::infos(), "");
}

TEST_F(Console, SetInfos) {
  {
    // A new text replaces the old one on its line.
    FdCapture c({1, 2}, false, true);
    Util::set_infos("abc");
    Util::set_infos("abc");  // the text already shown: nothing written
    Util::set_infos("wxyz");
    EXPECT_EQ(c.take(), (Bytes{"abc\r   \rwxyz", ""}));
  }
  {
    // Empty: takes the line away and draws nothing, and messages no
    // longer redraw.
    FdCapture c({1, 2}, false, true);
    Util::set_infos("");
    Util::msg("after\n");
    EXPECT_EQ(c.take(), (Bytes{"\r    \r", "after\n"}));
  }
  EXPECT_EQ(Util::infos(), "");
  {
    FdCapture c({1, 2});
    Util::set_infos("");
    EXPECT_EQ(c.take(), (Bytes{"", ""}));
  }
}

TEST_F(Console, MessageArgumentsAreNeverFormats) {
  FdCapture c({1, 2});
  Util::msg("%s|%-4s|%3s\n", "100% %s %d", "ab", "x");
  EXPECT_EQ(c.take(), (Bytes{"", "100% %s %d|ab  |  x\n"}));
}

TEST_F(Console, BadFormatFailsAsAProgrammingError) {
  FdCapture c({1, 2});
  EXPECT_THROW(Util::msg("%+d\n", 1), Failure::InvalidArgument);
  EXPECT_THROW(Util::msg("%.3s\n", "abc"), Failure::InvalidArgument);
}

// The "exn" traces, with a printer that runs every thunk and the texts
// caught on standard error.
class ExnTraces : public Console {
 protected:
  void SetUp() override {
    Console::SetUp();
    // Every category on, whatever the trace layer thinks.
    savedEnabled_ = Util::detail::gDebugEnabled;
    Util::setDebugEnabled(nullptr);
    Util::setDebugPrinter([this](const std::string& cat, const std::function<void()>& thunk) {
      categories_.push_back(cat);
      thunk();
    });
  }
  void TearDown() override {
    Util::setDebugEnabled(savedEnabled_);
    Console::TearDown();
  }
  Util::detail::DebugEnabled savedEnabled_ = nullptr;
  template <typename F>
  std::string traceOf(F&& f) {
    categories_.clear();
    FdCapture c({2});
    try {
      f();
    } catch (...) {
    }
    Bytes b = c.take();
    for (const auto& cat : categories_) EXPECT_EQ(cat, "exn");
    return b[0];
  }
  std::vector<std::string> categories_;
};

TEST_F(ExnTraces, ConversionTraceTexts) {
  auto raising = [](auto e) { return [e] { throw e; }; };
  const std::string sys = "Error in rw:\nNo such file or directory [open(/x)]";
  auto syscall = raising(Failure::SyscallError(Failure::fromSystemCode(ENOENT), "open", "/x"));
  const std::string nf = "Not_found raised in rw (this indicates a bug!)";
  const std::string eof = "End_of_file exception raised in rw (this indicates a bug!)";
  struct Row {
    std::function<void()> thunk;
    std::string fatal;      // under convertUnixErrorsToFatal
    std::string transient;  // under convertUnixErrorsToTransient
  } rows[] = {
      {syscall, "Converting a Unix error to Fatal:\n" + sys + "\n",
       "Converting a Unix error to Transient:\n" + sys + "\n"},
      {raising(Failure::NotFound()), "Converting a Not_found to Fatal:\n" + nf + "\n",
       "Converting a Not_found to Transient:\n" + nf + "\n"},
      {raising(Failure::EndOfFile()), "Converting an End_of_file to Fatal:\n" + eof + "\n",
       "Converting an End_of_file to Transient:\n" + eof + "\n"},
      {raising(Failure::IoError("Broken pipe")),
       "Converting a Sys_error to Fatal:\nError in rw:\nBroken pipe\n",
       "Converting a Sys_error to Transient:\nError in rw:\nBroken pipe\n"},
      {raising(Failure::BlockedIo()),
       "Converting a Sys_blocked_io to Fatal:\nBlocked IO error in rw\n",
       "Converting a Sys_blocked_io to Transient:\nBlocked IO error in rw\n"},
      {raising(Util::Transient("item failed")),
       "In rw: Converting a Transient error to Fatal:\nitem failed\n",
       "In rw: Propagating Transient error\n"},
      {raising(Util::Fatal("f")), "", ""},
      {raising(Failure::InvalidArgument("x")), "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(traceOf([&] { Util::convertUnixErrorsToFatal("rw", r.thunk); }), r.fatal);
    EXPECT_EQ(traceOf([&] { Util::convertUnixErrorsToTransient("rw", r.thunk); }), r.transient);
  }
}

TEST_F(ExnTraces, EncodeExceptionTraceTexts) {
  auto enc = [](Util::FailureKind k, auto e) {
    return [k, e] { Util::encodeException("rw", k, std::make_exception_ptr(e)); };
  };
  using K = Util::FailureKind;
  Failure::SyscallError unlisted(Failure::Error{Failure::ErrorKind::Unknown, 1234}, "open", "/x");
  EXPECT_EQ(traceOf(enc(K::Fatal, unlisted)), "Converting a Unix error to Fatal:\nError in rw:\n" +
                                                  Failure::errorMessage(unlisted.error()) +
                                                  " [open(/x)] (code 1234)\n");
  EXPECT_EQ(traceOf(enc(K::Transient, Failure::InvalidArgument("s"))),
            "Converting an Invalid_argument to Transient:\n"
            "Invalid_argument(s) raised in rw (this indicates a bug!)\n");
  EXPECT_EQ(traceOf(enc(K::Fatal, Util::Transient("t"))),
            "In rw: Converting a Transient error to Fatal:\nt\n");
  EXPECT_EQ(traceOf(enc(K::Transient, Util::Transient("t"))),
            "In rw: Propagating Transient error\n");
  EXPECT_EQ(traceOf(enc(K::Fatal, Failure::EndOfFile())), "");
}

TEST_F(ExnTraces, FinalizeTrace) {
  EXPECT_EQ(traceOf([] { Util::finalize([] { throw Util::Transient("t"); }, [] {}); }),
            "Exception caught by finalize\n");
  EXPECT_EQ(traceOf([] {
              Util::finalize([] { throw Util::Transient("t"); },
                             [] { throw Util::Transient("c"); });
            }),
            "Exception caught by finalize\nIn finalize: Converting a Transient error to "
            "Fatal:\nc\n");
}

TEST_F(ExnTraces, TracesKeepTheStatusLine) {
  for (bool terminal : {true, false}) {
    {
      FdCapture c({1});
      Util::set_infos("busy");
    }
    FdCapture c({1, 2}, true, terminal);
    try {
      Util::convertUnixErrorsToTransient("rw", [] { throw Failure::BlockedIo(); });
    } catch (const Util::Transient&) {
    }
    // Off a terminal the line was never drawn: nothing to take away or
    // to draw again.
    const std::string trace =
        "Converting a Sys_blocked_io to Transient:\nBlocked IO error in rw\n";
    EXPECT_EQ(c.take(), (Bytes{terminal ? "\r    \r" + trace + "busy" : trace}));
    FdCapture quiet({1});
    Util::set_infos("");
  }
}

// Environment variables set for one test and put back afterwards.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    Util::setOsTypeForTesting(Util::OsType::Unix, false);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HomeDir, UnixUsesHome) {
  Env env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(Util::homeDir(), "/home/u");
  EXPECT_EQ(Util::fileInHomeDir(".parivo"), "/home/u/.parivo");
  env.set("HOME", "/");
  EXPECT_EQ(Util::fileInHomeDir(".parivo"), "/.parivo");
  env.set("HOME", "");
  EXPECT_EQ(Util::fileInHomeDir(".parivo"), ".parivo");
  env.set("HOME", "C:\\odd");  // a backslash is no separator here
  EXPECT_EQ(Util::fileInHomeDir("x"), "C:\\odd/x");
}

TEST(HomeDir, MissingHomeIsFatalOnlyWhenAsked) {
  Env env;
  env.set("HOME", std::nullopt);
  // Starting the module does not look at HOME.
  EXPECT_NO_THROW(Util::init());
  for (auto f : {+[] { Util::homeDir(); }, +[] { Util::fileInHomeDir("x"); }}) {
    try {
      f();
      ADD_FAILURE() << "no failure";
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.message(), "Environment variable HOME not found");
    }
  }
  // A caller with a fallback can catch it; once HOME is back, it is used.
  env.set("HOME", "/back");
  EXPECT_EQ(Util::homeDir(), "/back");
}

TEST(HomeDir, NativeWindowsRules) {
  Env env;
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  env.set("HOME", "/ignored/on/windows");
  env.set("USERPROFILE", std::nullopt);
  env.set("PARIVO", std::nullopt);
  EXPECT_EQ(Util::homeDir(), "c:/");
  EXPECT_EQ(Util::fileInHomeDir("parivo.log"), "c:/parivo.log");
  env.set("PARIVO", "D:\\sync");
  EXPECT_EQ(Util::homeDir(), "D:\\sync");
  EXPECT_EQ(Util::fileInHomeDir("parivo.log"), "D:\\sync\\parivo.log");
  env.set("USERPROFILE", "C:\\Users\\me\\");
  EXPECT_EQ(Util::homeDir(), "C:\\Users\\me\\");
  EXPECT_EQ(Util::fileInHomeDir("parivo.log"), "C:\\Users\\me\\parivo.log");
  env.set("USERPROFILE", "C:/Users/me/");
  EXPECT_EQ(Util::fileInHomeDir("parivo.log"), "C:/Users/me/parivo.log");
}

TEST(HomeDir, CygwinUsesHomeAndSlash) {
  Env env;
  Util::setOsTypeForTesting(Util::OsType::Win32, true);
  env.set("HOME", "/home/cyg");
  env.set("USERPROFILE", "C:\\Users\\me");
  EXPECT_EQ(Util::homeDir(), "/home/cyg");
  EXPECT_EQ(Util::fileInHomeDir("x"), "/home/cyg/x");
  env.set("HOME", std::nullopt);
  EXPECT_THROW(Util::homeDir(), Util::Fatal);
}

}  // namespace
