// External programs: their output and error output read at once, the
// report made of them and of the exit status, and no wait on their input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "external.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "system/channel.h"
#include "test_support.h"

namespace {

using System::ProcessStatus;
using Kind = System::ProcessStatus::Kind;
using Result = std::pair<ProcessStatus, std::string>;

Lwt::thread<void> awaited(Lwt::thread<Result> t) {
  try {
    co_await t;
  } catch (...) {
    // the caller looks at t itself
  }
}

// Runs the command; a command still running after a minute fails the test
// instead of holding it up.
Result run(const std::string& cmd) {
  auto t = External::runExternalProgram(cmd);
  auto done = awaited(t);
  auto limit = Lwt_unix::sleep(60);
  Lwt_unix::run(Lwt::choose(std::vector<Lwt::thread<void>>{done, limit}));
  if (t.isSleeping()) {
    ADD_FAILURE() << "still running: " << cmd;
    return {};
  }
  return Lwt_unix::run(t);
}

TEST(External, ReportOfOutputErrorOutputAndStatus) {
  PV_POSIX_ONLY("shell commands");
  ModelSupport::OsTypeScope unix(Util::OsType::Unix);
  struct Case {
    std::string cmd;
    ProcessStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"echo A; echo B >&2", {Kind::Exited, 0}, "A\n\nError Output:B"},
      {"echo B >&2", {Kind::Exited, 0}, "B"},
      {"echo A", {Kind::Exited, 0}, "A"},
      {"true", {Kind::Exited, 0}, ""},
      // Blank lines and blanks at both ends go; a last line without its
      // line feed stays.
      {"printf '\\n  one\\ntwo\\n\\n\\n'", {Kind::Exited, 0}, "one\ntwo"},
      {"printf 'last'; printf ' e \\n' >&2", {Kind::Exited, 0}, "last\n\nError Output:e"},
      {"echo x; echo y >&2; exit 2", {Kind::Exited, 2}, "x\n\nError Output:y\n\nExited with status 2"},
      {"exit 2", {Kind::Exited, 2}, "\n\nExited with status 2"},
      {"kill -9 $$", {Kind::Signaled, 9}, "\n\nKilled by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Result r = run(c.cmd);
    EXPECT_EQ(r.first, c.status);
    EXPECT_EQ(r.second, c.text);
  }
}

TEST(External, AProgramThatReadsItsInputDoesNotWait) {
  PV_POSIX_ONLY("shell commands");
  ModelSupport::OsTypeScope unix(Util::OsType::Unix);
  Result r = run("cat; read x; echo \"read:[$x] $?\"");
  EXPECT_EQ(r.first, (ProcessStatus{Kind::Exited, 0}));
  EXPECT_EQ(r.second, "read:[] 1");
}

// A command that fills one pipe before it writes the other is read on both
// at once.
TEST(External, BothPipesAreReadAtOnce) {
  PV_POSIX_ONLY("shell commands");
  ModelSupport::OsTypeScope unix(Util::OsType::Unix);
  Result r = run(
      "i=0; while [ $i -lt 4000 ]; do echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; i=$((i+1)); done;"
      " echo out");
  EXPECT_EQ(r.first, (ProcessStatus{Kind::Exited, 0}));
  std::string err;
  for (int i = 0; i < 4000; i++) err += (i ? "\n" : "") + std::string(32, 'e');
  EXPECT_EQ(r.second, "out\n\nError Output:" + err);
}

struct StringSource : Channel::Source {
  std::string s;
  std::size_t pos = 0;
  explicit StringSource(std::string t) : s(std::move(t)) {}
  std::size_t read(char* p, std::size_t n) override {
    n = std::min(n, s.size() - pos);
    s.copy(p, n, pos);
    pos += n;
    return n;
  }
  void close() override {}
};

TEST(External, ChannelReadToItsEndAsLines) {
  ModelSupport::OsTypeScope unix(Util::OsType::Unix);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a\nb\n", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\n\n", "a\n"},
      {"\n", ""},
      {"a\r\n", "a\r"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    Channel::In ch(std::make_unique<StringSource>(in));
    EXPECT_EQ(External::readChannelTillEof(ch), out);
  }
  // Native Windows lines end with a carriage return and a line feed.
  ModelSupport::OsTypeScope win(Util::OsType::Win32);
  Channel::In ch(std::make_unique<StringSource>("a\r\nb\r\n"));
  EXPECT_EQ(External::readChannelTillEof(ch), "a\nb");
}

#ifdef _WIN32
// The command interpreter's own commands, and the command line heading the
// report.
TEST(External, WindowsReportHeadsWithTheCommandLine) {
  Result quiet = run("exit 0");
  EXPECT_EQ(quiet.first, (ProcessStatus{Kind::Exited, 0}));
  EXPECT_EQ(quiet.second, "exit 0");
  const std::string cmd = "echo one& echo two& exit 2";
  Result r = run(cmd);
  EXPECT_EQ(r.first, (ProcessStatus{Kind::Exited, 2}));
  EXPECT_EQ(r.second, cmd + "\n\none\ntwo\n\nExited with status 2");
}
#endif

}  // namespace
