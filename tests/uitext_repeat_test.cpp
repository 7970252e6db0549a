// Repeated synchronizations: the delay table of the watch mode on a clock
// of the test's own, and the real text program with `repeat` and `retry`
// on temporary roots (each case with its own home and program directory),
// interrupted with Ctrl-C where it would run for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "path.h"
#include "putil.h"
#include "test_support.h"
#include "uitext.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::readFile;
using TestSupport::writeFile;

// ---- The delay table ----

Path::t P(const std::string& s) {
  return Path::fromString(s);
}
std::vector<std::string> texts(const std::vector<Path::t>& ps) {
  std::vector<std::string> r;
  for (const Path::t& p : ps) r.push_back(Path::toString(p));
  return r;
}

TEST(DelayTable, FirstFailureDoublingAndBounds) {
  // One cycle per scan time the table asks for, the clock jumping there.
  Uitext::delayTable table;
  double now = 1000;
  std::vector<double> gaps;
  double lastScan = now;
  for (int cycle = 0; cycle < 14; cycle++) {
    auto [ready, postponed] = Uitext::splitDelayTable(table, now);
    if (cycle > 0) {
      ASSERT_EQ(ready.size(), 1u) << cycle;
      EXPECT_TRUE(postponed.empty());
      gaps.push_back(now - lastScan);
      lastScan = now;
    }
    table = Uitext::nextDelayTable(table, now, postponed, {P("bad")});
    // The next cycle comes at the deadline (or a second later).
    now = std::max(Uitext::delayDeadline(table), now + Uitext::kWatchPause);
  }
  // Again at once (the next cycle), then 5, 10, 20, ... up to 1800.
  std::vector<double> want = {1, 5, 10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800, 1800};
  EXPECT_EQ(gaps, want);

  // A success takes it out of the table; a postponed path stays as it was.
  Uitext::delayTable two;
  two[P("bad")] = {now + 50, 40};
  two[P("due")] = {now - 1, 20};
  auto [ready, postponed] = Uitext::splitDelayTable(two, now);
  EXPECT_EQ(texts(ready), std::vector<std::string>{"due"});
  EXPECT_EQ(texts(postponed), std::vector<std::string>{"bad"});
  Uitext::delayTable after = Uitext::nextDelayTable(two, now, postponed, {});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at(P("bad")), (Uitext::delayEntry{now + 50, 40}));
  EXPECT_EQ(Uitext::delayDeadline(after), now + 50);
  EXPECT_EQ(Uitext::delayDeadline({}), Uitext::kNoDeadline);
}

TEST(DelayTable, ListsComeInDecreasingPathOrder) {
  Uitext::delayTable t;
  for (const char* p : {"a", "c", "b"}) t[P(p)] = {0, 0};
  for (const char* p : {"z", "x", "y"}) t[P(p)] = {100, 5};
  auto [ready, postponed] = Uitext::splitDelayTable(t, 10);
  EXPECT_EQ(texts(ready), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(texts(postponed), (std::vector<std::string>{"z", "y", "x"}));
}

// ---- The program ----

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) n++;
  return n;
}

// Waits up to a minute for what; false when it never came.
bool eventually(const std::function<bool()>& what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (what()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return what();
}

class Program {
 public:
  // With remote, replica b is reached through a remote shell that starts
  // the server directly.
  explicit Program(bool remote = false) : remote_(remote) {
    fs::create_directories(at("home"));
    fs::create_directories(a());
    fs::create_directories(b());
    writeFile(at("fakessh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" +
                                 at("serverdir") + "' exec \"$1\" \"$2\"\n");
    fs::permissions(at("fakessh"), fs::perms::owner_all);
  }
  std::vector<std::string> roots() const {
    if (!remote_) return {a(), b()};
    return {a(), "ssh://fakehost/" + b(), "-sshcmd", at("fakessh"), "-servercmd",
            PARIVO_TEXT_PROGRAM};
  }
  std::string a(const std::string& f = "") const { return at("a") + (f.empty() ? "" : "/" + f); }
  std::string b(const std::string& f = "") const { return at("b") + (f.empty() ? "" : "/" + f); }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string env(const std::string& extra = "") const {
    return "HOME=" + Putil::quotes(at("home")) + " PARIVO=" + Putil::quotes(at("pd")) + " " +
           extra + " ";
  }
  Outcome run(const std::vector<std::string>& args, const std::string& extraEnv = "",
              const std::string& program = PARIVO_TEXT_PROGRAM) const {
    std::vector<std::string> all = roots();
    all.insert(all.end(), args.begin(), args.end());
    return TestSupport::runCommand(
        env(extraEnv) + "exec " + Putil::quotes(program) + " </dev/null", all);
  }

  // The program in the background, its output in files, stopped by a
  // watchdog after two minutes whatever the test does.
  void start(const std::vector<std::string>& args, const std::string& program = PARIVO_TEXT_PROGRAM,
             const std::string& extraEnv = "") {
    std::string cmd = "set -m; " + env(extraEnv) + Putil::quotes(program);
    for (const std::string& x : roots()) cmd += " " + Putil::quotes(x);
    for (const std::string& x : args) cmd += " " + Putil::quotes(x);
    cmd += " >" + Putil::quotes(at("out")) + " 2>" + Putil::quotes(at("err")) +
           " </dev/null & pid=$!; echo $pid >" + Putil::quotes(at("pid")) +
           "; (sleep 120; kill -KILL $pid) >/dev/null 2>&1 & wd=$!; wait $pid; rc=$?; "
           "kill -KILL -- -$wd 2>/dev/null; echo $rc";
    // Job control (bash's, which needs no terminal for it) keeps Ctrl-C
    // from being ignored in a background job.
    bg_ = System::ops().open_process_full("bash -c " + Putil::quotes(cmd));
    ASSERT_TRUE(eventually([&] { return !readFile(at("pid")).empty(); }));
  }
  // The program, started as bin/parivo-text, finds no watcher helper
  // beside it, nor on a search path without that directory.
  void linkProgram() const {
    fs::create_directories(at("bin"));
    fs::create_symlink(PARIVO_TEXT_PROGRAM, at("bin/parivo-text"));
  }
  std::string err() const { return readFile(at("err")); }
  // Ctrl-C, then the exit code.
  int interrupt() {
    TestSupport::runCommand("kill -INT \"$(cat " + Putil::quotes(at("pid")) + ")\"", {});
    std::string rc = TestSupport::readAll(*bg_->out);
    TestSupport::readAll(*bg_->err);
    System::ops().close_process_full(std::move(bg_));
    return rc.empty() ? -1 : std::stoi(rc);
  }
  ~Program() {
    if (bg_) interrupt();
  }

 private:
  bool remote_;
  TestSupport::ScratchDir dir_{"uitextrepeat"};
  std::unique_ptr<System::Process> bg_;
};

TEST(Repeat, OnceInvalidAndEveryNSeconds) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  {
    SCOPED_TRACE("a negative number: one synchronization in batch mode");
    Program p;
    writeFile(p.a("f"), "1\n");
    Outcome r = p.run({"-repeat", "-5"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("f")), "1\n");
    EXPECT_EQ(count(r.err, "Sleeping for"), 0u) << r.err;
  }
  for (const char* bad : {"abc", "5s", "+", "1.5"}) {
    SCOPED_TRACE(bad);
    Program p;
    writeFile(p.a("f"), "1\n");
    Outcome r = p.run({"-batch", "-repeat", bad});
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("Value of 'repeat' preference (") + bad +
                         ") should be either a number or 'watch'\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(p.b("f")));
  }
  {
    SCOPED_TRACE("every second until Ctrl-C, with no question asked");
    Program p;
    writeFile(p.a("f"), "1\n");
    p.start({"-repeat", "1"});
    ASSERT_TRUE(eventually([&] { return count(p.err(), "Sleeping for 1 seconds...\n") >= 2; }))
        << p.err();
    writeFile(p.b("g"), "2\n");
    ASSERT_TRUE(eventually([&] { return readFile(p.a("g")) == "2\n"; })) << p.err();
    EXPECT_EQ(p.interrupt(), 3) << p.err();
    EXPECT_EQ(readFile(p.b("f")), "1\n");
  }
}

TEST(Retry, FailedPathsAgainAndTheLastStatus) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  struct Case {
    std::string retry;
    int failures;  // how often the path fails
    std::size_t runs;
    int code;
  };
  const std::vector<Case> cases = {
      {"2", 100, 3, 2},  // fails every time: three runs, the last status
      {"2", 1, 2, 0},    // succeeds the second time: no third run
      {"0", 100, 1, 2},
      {"-3", 100, 1, 2},  // a negative count is no retry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("retry " + c.retry + ", failures " + std::to_string(c.failures));
    Program p;
    writeFile(p.a("bad"), "x\n");
    writeFile(p.a("good"), "y\n");
    Outcome r = p.run({"-batch", "-retry", c.retry},
                      "PARIVO_TEST_FAIL_PATH=bad PARIVO_TEST_FAIL_TIMES=" +
                          std::to_string(c.failures));
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(count(r.out, "Failed [bad]: injected failure"),
              std::min<std::size_t>(c.runs, static_cast<std::size_t>(c.failures)))
        << r.out;
    EXPECT_EQ(count(r.err, "Looking for changes"), c.runs) << r.err;
    EXPECT_EQ(readFile(p.b("good")), "y\n");
    EXPECT_EQ(fs::exists(p.b("bad")), c.failures < static_cast<int>(c.runs));
  }
}

TEST(Watch, WithoutTheHelper) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Program p;
  p.linkProgram();
  writeFile(p.a("f"), "1\n");
  Outcome r = p.run({"-repeat", "watch"}, "PATH=/usr/bin:/bin", p.at("bin/parivo-text"));
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("No file monitoring helper program found"), std::string::npos)
      << r.out << r.err;
}

class WatchHelper : public ::testing::TestWithParam<bool> {};

TEST_P(WatchHelper, EditsOnEitherSideAndOneWaitPerRoot) {
  PV_POSIX_ONLY("the Linux file-watcher helper");
  Program p(GetParam());
  writeFile(p.a("f"), "1\n");
  p.start({"-repeat", "watch", "-debug", "ui", "-ignore", "Name junk*"});
  auto waitsOf = [&](const std::string& root) {
    // (a remote root's text starts with its host)
    std::string e = p.err();
    return count(e, root + " (new wait)") + count(e, root + " (still pending)");
  };
  ASSERT_TRUE(eventually([&] { return waitsOf(p.a()) >= 1; })) << p.err();
  EXPECT_EQ(readFile(p.b("f")), "1\n");
  {
    SCOPED_TRACE("an edit in either replica");
    writeFile(p.a("f"), "2\n");
    ASSERT_TRUE(eventually([&] { return readFile(p.b("f")) == "2\n"; })) << p.err();
    writeFile(p.b("g"), "3\n");
    ASSERT_TRUE(eventually([&] { return readFile(p.a("g")) == "3\n"; })) << p.err();
  }
  {
    SCOPED_TRACE("many cycles, reported by one root");
    for (int i = 0; i < 8; i++) {
      std::size_t before = waitsOf(p.a());
      writeFile(p.a("junk" + std::to_string(i)), "j\n");
      ASSERT_TRUE(eventually([&] { return waitsOf(p.a()) > before; })) << i << p.err();
    }
    // The helper's traffic during a scan ends every wait, so each cycle
    // starts one per root, and a host never has two under way. The last
    // cycle's lines for the second root may still be on their way: the
    // counts must come to agree (two waits on one host never would).
    auto agree = [&] {
      std::string e = p.err();
      std::size_t n = waitsOf(p.a());
      return n == waitsOf(p.b()) && count(e, "(1 pending)") == 2 * n &&
             count(e, "Host waits for changes of") == count(e, "(1 pending)");
    };
    EXPECT_TRUE(eventually(agree)) << p.err();
  }
  EXPECT_EQ(p.interrupt(), 3) << p.err();
}

INSTANTIATE_TEST_SUITE_P(Hosts, WatchHelper, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Server" : "Local";
                         });

TEST(Watch, AQuietRootKeepsItsOneWait) {
  PV_POSIX_ONLY("a shell-script watcher");
  // The older watcher: a script run by "python" beside the program, here a
  // shell script that reports a change of replica a every second and none
  // of b, until the program's end closes its input.
  Program p;
  p.linkProgram();
  writeFile(p.at("bin/fsmonitor.py"), "");
  writeFile(p.at("bin/python"),
            "#!/bin/sh\n"
            "case \"$2\" in */a) (while :; do sleep 1; echo junk >>\"$4\"; done) & pid=$! ;; esac\n"
            "cat >/dev/null\n"
            "[ -n \"$pid\" ] && kill $pid\n");
  fs::permissions(p.at("bin/python"), fs::perms::owner_all);
  p.start({"-repeat", "watch", "-debug", "ui"}, p.at("bin/parivo-text"),
          "PATH=" + Putil::quotes(p.at("bin")) + ":/usr/bin:/bin");
  auto quiet = [&] {
    return count(p.err(), "Waiting for changes of " + p.b() + " (still pending)");
  };
  ASSERT_TRUE(eventually([&] { return quiet() >= 3; })) << p.err();
  std::string e = p.err();
  EXPECT_EQ(count(e, "Waiting for changes of " + p.b() + " (new wait)"), 1u) << e;
  EXPECT_EQ(count(e, "Host waits for changes of " + p.b() + " (1 pending)"), 1u) << e;
  EXPECT_EQ(count(e, "Host waits for changes of"), count(e, "(1 pending)")) << e;
  EXPECT_EQ(p.interrupt(), 3) << p.err();
}

}  // namespace
