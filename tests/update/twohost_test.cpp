// Two hosts: the client a process of its own with a local root, the server
// reached through a fake remote shell, each with its own program directory.
// Either is killed at each commit step; the next run must recover.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "putil.h"
#include "system/hostinfo.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kProg = UPDATE_TESTPROG;

using TestSupport::readFile;
using TestSupport::writeFile;

struct RunResult {
  int code = -1;
  std::map<std::string, std::string> lines;  // "key: value" lines of the output
  std::string out;
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the fake remote shell is a shell script");
    base_ = std::make_unique<TestSupport::ScratchDir>("parivo-twohost-");
    for (const char* d : {"cdir", "sdir", "r1", "r2"}) fs::create_directories(at(d));
    writeFile(at("r1/f"), "hello");
    writeFile(at("r2/f"), "hello");
    std::ofstream(at("fakessh"), std::ios::binary)
        << "#!/bin/sh\n: > '" << at("serverstarted") << "'\n"
        << "while [ $# -gt 2 ]; do shift; done\n"
        << "export PARIVO='" << at("sdir") << "' HOME='" << at("sdir")
        << "' PARIVOLOCALHOSTNAME=serverhost\n"
        << "if [ -n \"$SERVER_CRASH\" ]; then export PARIVO_TEST_CRASH=\"$SERVER_CRASH\"; "
           "else unset PARIVO_TEST_CRASH; fi\n"
        << "\"$1\" \"$2\"\necho $? > '" << at("serverdone") << "'\n";
    fs::permissions(at("fakessh"), fs::perms::owner_all);
  }
  std::string at(const std::string& rel) const { return base_->path() + "/" + rel; }

  // One client run; crash names the step and the host ("client" or
  // "server") that stops there.
  RunResult run(const std::string& mode, const std::string& state, const std::string& crashHost = "",
          const std::string& step = "", const std::vector<std::string>& extra = {}) {
    std::string env = "PARIVO=" + Putil::quotes(at("cdir")) + " HOME=" + Putil::quotes(at("cdir")) +
                      " PARIVOLOCALHOSTNAME=clienthost";
    if (crashHost == "client") env += " PARIVO_TEST_CRASH=" + step;
    if (crashHost == "server") env += " SERVER_CRASH=" + step;
    std::vector<std::string> args = {mode, state, at("r1"), "ssh://fakehost/" + at("r2"),
                                     "sshcmd = " + at("fakessh"), "servercmd = " + kProg};
    args.insert(args.end(), extra.begin(), extra.end());
    // The watchdog: no run may hang the suite.
    TestSupport::Outcome o =
        TestSupport::runCommand("exec env -u PARIVO_TEST_CRASH " + env + " timeout 120 " +
                                    Putil::quotes(kProg),
                                args);
    waitForServer();
    RunResult r;
    r.code = o.code;
    r.out = o.out + o.err;
    std::size_t i = 0;
    while (i < o.out.size()) {
      std::size_t j = o.out.find('\n', i);
      if (j == std::string::npos) j = o.out.size();
      std::string l = o.out.substr(i, j - i);
      std::size_t c = l.find(": ");
      if (c != std::string::npos) r.lines[l.substr(0, c)] += l.substr(c + 2);
      i = j + 1;
    }
    return r;
  }
  // A server whose client died goes on a moment; the next run waits for it.
  void waitForServer() {
    if (!fs::exists(at("serverstarted"))) return;
    for (int i = 0; i < 6000 && !fs::exists(at("serverdone")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(at("serverdone")));
    fs::remove(at("serverstarted"));
    fs::remove(at("serverdone"));
  }
  // Files of a run left in a program directory: new, scratch, lock,
  // temporary.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const char* d : {"cdir", "sdir"})
      for (const auto& e : fs::directory_iterator(at(d))) {
        std::string n = e.path().filename().string();
        if (n.rfind("tm", 0) == 0 || n.rfind("sc", 0) == 0 || n.rfind("lk", 0) == 0 ||
            n.find(".tmp") != std::string::npos)
          out.push_back(std::string(d) + "/" + n);
      }
    return out;
  }
  std::vector<std::string> mainArchives(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at(d))) {
      std::string n = e.path().filename().string();
      if (n.rfind("ar", 0) == 0) out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<TestSupport::ScratchDir> base_;
};

TEST_F(TwoHosts, AFirstRunCreatesEqualArchivesOnBothHosts) {
  RunResult first = run("run", "full");
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("No archive files were found"), std::string::npos) << first.out;
  EXPECT_EQ(mainArchives("cdir").size(), 1u);
  EXPECT_EQ(mainArchives("sdir").size(), 1u);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  RunResult check = run("check", "-");
  ASSERT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.lines["scan0"], "none");
  EXPECT_EQ(check.lines["scan1"], "none");
  EXPECT_EQ(check.lines["archive0"], "dir:f,");
  EXPECT_EQ(check.lines["archive1"], "dir:f,");
  // Equal checksums and magic, and not those of cleared archives.
  std::string full = check.lines["full"];
  std::size_t sp = full.find(' ');
  ASSERT_NE(sp, std::string::npos) << full;
  EXPECT_EQ(full.substr(0, sp), full.substr(sp + 1)) << full;
  EXPECT_NE(full.substr(0, 2), "0/") << full;
  // Unchanged archive files are not read again by the same process.
  EXPECT_EQ(check.lines["reload"], "0/ 0/");
  EXPECT_EQ(readFile(at("r1/f")), "hello");
  EXPECT_EQ(readFile(at("r2/f")), "hello");
}

// Kill either host at each commit step. The next run, after taking the
// locks the crash left (with -ignorelocks), ends with equal archives on
// both hosts, of the old or of the new state, no file of the commit left,
// the replicas untouched, and a rescan that shows nothing or only
// identical changes.
class CrashTable : public TwoHosts {
 public:
  void table(bool firstRun) {
    const std::vector<std::string> steps = {"prepareCommit", "commitArchive", "postCommitRemoved",
                                            "postCommitArchive", "removeArchive"};
    std::string oldState = firstRun ? "NoArchive" : "dir:";
    std::string newState = "dir:f,";
    for (const std::string& host : {std::string("client"), std::string("server")}) {
      for (const std::string& step : steps) {
        SCOPED_TRACE(host + " stops at " + step + (firstRun ? ", first run" : ""));
        TearDownDirs();
        SetUp();
        if (!firstRun) {
          RunResult setup = run("run", "bare");
          ASSERT_EQ(setup.code, 0) << setup.out;
        }
        RunResult crashed = run("run", "full", host, step);
        EXPECT_NE(crashed.code, 0) << crashed.out;
        EXPECT_EQ(crashed.lines.count("committed"), 0u) << crashed.out;
        // The locks the crash left stop the next run, which says whose
        // they are and that the process is gone.
        RunResult locked = run("check", "-");
        EXPECT_EQ(locked.code, 1) << locked.out;
        EXPECT_NE(locked.out.find("Warning: the archives are locked."), std::string::npos)
            << locked.out;
        EXPECT_NE(locked.out.find("runs on that host now, so the lock was left by a run that "
                                  "ended abnormally"),
                  std::string::npos)
            << locked.out;
        RunResult check = run("check", "-", "", "", {"ignorelocks = true"});
        ASSERT_EQ(check.code, 0) << check.out;
        EXPECT_EQ(check.lines["archive0"], check.lines["archive1"]) << check.out;
        EXPECT_TRUE(check.lines["archive0"] == oldState || check.lines["archive0"] == newState)
            << check.out;
        std::string full = check.lines["full"];
        std::size_t sp = full.find(' ');
        ASSERT_NE(sp, std::string::npos) << check.out;
        EXPECT_EQ(full.substr(0, sp), full.substr(sp + 1)) << check.out;
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
        EXPECT_EQ(check.lines["scan0"], check.lines["scan1"]) << check.out;
        if (check.lines["archive0"] == newState) {
          EXPECT_EQ(check.lines["scan0"], "none") << check.out;
        } else {
          EXPECT_NE(check.lines["scan0"].find("f="), std::string::npos) << check.out;
          EXPECT_EQ(check.lines["scan0"].find("?"), std::string::npos) << check.out;
        }
        EXPECT_EQ(readFile(at("r1/f")), "hello");
        EXPECT_EQ(readFile(at("r2/f")), "hello");
        EXPECT_EQ(std::distance(fs::directory_iterator(at("r1")), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(at("r2")), fs::directory_iterator()), 1);
      }
    }
  }
  void TearDownDirs() { base_.reset(); }
};

TEST_F(CrashTable, KillEitherHostAtEachCommitStep) {
  table(false);
}

TEST_F(CrashTable, KillEitherHostAtEachStepOfAFirstCommit) {
  table(true);
}

}  // namespace
