// The prompt on a real terminal (a tmux pane with an interactive shell):
// single keys without Return, the help, an unknown key, Ctrl-Z and `fg`,
// Ctrl-C; the terminal's settings are the same afterwards, and while the
// program is stopped. Then whole synchronizations driven key by key: the
// item loop's commands, leaving it, a pager for the differences.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "putil.h"
#include "test_support.h"

namespace {

using TestSupport::ScratchDir;

class Pane {
 public:
  Pane() {
    tmux_ = "tmux -S " + Putil::quotes(dir_.path() + "/sock") + " -f /dev/null ";
    ok_ = sh(tmux_ + "new-session -d -x 120 -y 40 \"env PS1='$ ' sh -i\"").code == 0;
  }
  ~Pane() { sh(tmux_ + "kill-server"); }
  bool ok() const { return ok_; }
  void keys(const std::string& k, bool enter = false) {
    sh(tmux_ + "send-keys " + (k.size() > 1 && k[0] != 'C' ? "-l " : "") + Putil::quotes(k));
    if (enter) sh(tmux_ + "send-keys Enter");
  }
  std::string screen() { return sh(tmux_ + "capture-pane -p -S -200").out; }
  // Waits (at most 20 seconds) until the pane shows the text n times.
  bool shows(const std::string& text, int n = 1) {
    for (int i = 0; i < 200; i++) {
      std::string s = screen();
      int count = 0;
      for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        count++;
      if (count >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits (at most 20 seconds) until the shell shows an empty prompt as the
  // pane's last line.
  bool atPrompt() {
    for (int i = 0; i < 200; i++) {
      std::string s = screen();
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      std::size_t nl = s.rfind('\n');
      if (s.substr(nl == std::string::npos ? 0 : nl + 1) == "$") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string file(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string at(const std::string& name) { return Putil::quotes(dir_.path() + "/" + name); }
  std::string path(const std::string& name) { return dir_.path() + "/" + name; }
  // How often the pane shows the text now.
  int count(const std::string& text) {
    std::string s = screen();
    int n = 0;
    for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
    return n;
  }
  // Waits (at most a minute) until the pane's terminal is in single-key
  // mode (no line editing), as a program sets it when it takes keys.
  bool singleKeys() {
    std::string tty = sh(tmux_ + "display-message -p '#{pane_tty}'").out;
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    for (int i = 0; i < 600; i++) {
      if (sh("stty -a < " + Putil::quotes(tty)).out.find("-icanon") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The last command's exit code, asked at the shell's next prompt (input
  // typed ahead may be discarded while the terminal is restored), and the
  // terminal's settings then, into the file `after`.
  int exitCodeAndSettings() {
    if (!atPrompt()) return -1;
    keys("echo \"rc=$?\"; stty -a > " + at("after") + "; echo stty-saved", true);
    if (!shows("stty-saved", 2)) return -1;
    std::string s = screen();
    std::size_t rc = s.rfind("\nrc=");
    return rc == std::string::npos ? -1 : std::atoi(s.c_str() + rc + 4);
  }

 private:
  static TestSupport::Outcome sh(const std::string& cmd) {
    return TestSupport::runCommand(cmd + " 2>&1", {});
  }
  ScratchDir dir_{"tty"};
  std::string tmux_;
  bool ok_ = false;
};

TEST(Terminal, SingleKeysJobControlAndInterrupt) {
  PV_POSIX_ONLY("tmux and job control");
  if (TestSupport::runCommand("command -v tmux >/dev/null", {}).code != 0)
    GTEST_SKIP() << "tmux is not installed";
  Pane p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.shows("$"));
  p.keys("stty -a > " + p.at("before") + "; " + Putil::quotes(UITEXT_PEER), true);
  ASSERT_TRUE(p.shows("mode: single-key")) << p.screen();
  ASSERT_TRUE(p.shows("Question [f]")) << p.screen();
  p.keys("y");  // no Return
  EXPECT_TRUE(p.shows("chose y")) << p.screen();
  p.keys("Z");
  EXPECT_TRUE(p.shows("Unrecognized command 'Z': try again  [type '?' for help]")) << p.screen();
  p.keys("?");
  EXPECT_TRUE(p.shows("  p or b                back")) << p.screen();
  p.keys("C-z");
  ASSERT_TRUE(p.shows("Stopped")) << p.screen();
  // Stopped, the program has given the shell its terminal back as it was.
  p.keys("stty -a > " + p.at("stopped") + "; echo stty-done; fg", true);
  ASSERT_TRUE(p.shows("stty-done", 2)) << p.screen();
  EXPECT_EQ(p.file("stopped"), p.file("before"));
  // Continued, single keys work again, once the program has taken the
  // terminal back.
  ASSERT_TRUE(p.singleKeys()) << p.screen();
  p.keys("b");
  EXPECT_TRUE(p.shows("chose p")) << p.screen();
  p.keys("C-c");
  ASSERT_TRUE(p.shows("cleanups ran")) << p.screen();
  // Typed only at the shell's next prompt: restoring the terminal may
  // discard input typed ahead of it.
  ASSERT_TRUE(p.atPrompt()) << p.screen();
  p.keys("echo \"rc=$?\"; stty -a > " + p.at("after"), true);
  EXPECT_TRUE(p.shows("rc=3")) << p.screen();
  std::string s = p.screen();
  EXPECT_NE(s.find("Terminated!"), std::string::npos) << s;
  EXPECT_NE(s.find("cleanups ran"), std::string::npos) << s;
  for (int i = 0; i < 200 && p.file("after").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(p.file("before").empty());
  EXPECT_EQ(p.file("after"), p.file("before"));
}

// Ctrl-C while the start-up waits for a server that never answers: the run
// ends through the interface's handler, the terminal as it was.
TEST(Terminal, InterruptWhileConnecting) {
  PV_POSIX_ONLY("tmux and a shell-script remote shell");
  if (TestSupport::runCommand("command -v tmux >/dev/null", {}).code != 0)
    GTEST_SKIP() << "tmux is not installed";
  Pane p;
  ASSERT_TRUE(p.ok());
  {
    // A remote shell whose server never speaks; the shell keeps the
    // connection open until its input ends.
    std::ofstream(p.path("mutessh")) << "#!/bin/sh\ncat >/dev/null\n";
  }
  ASSERT_EQ(TestSupport::runCommand("chmod +x " + p.at("mutessh") + " && mkdir " + p.at("a") +
                                        " " + p.at("home"),
                                    {})
                .code,
            0);
  ASSERT_TRUE(p.shows("$"));
  p.keys("stty -a > " + p.at("before") + "; HOME=" + p.at("home") + " PARIVO=" + p.at("pd") + " " +
             Putil::quotes(PARIVO_TEXT_PROGRAM) + " " + p.at("a") + " ssh://nohost/b -sshcmd " +
             p.at("mutessh"),
         true);
  ASSERT_TRUE(p.shows("Contacting server...")) << p.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.keys("C-c");
  ASSERT_TRUE(p.shows("Terminated!")) << p.screen();
  ASSERT_TRUE(p.atPrompt()) << p.screen();
  p.keys("echo \"rc=$?\"; stty -a > " + p.at("after"), true);
  EXPECT_TRUE(p.shows("rc=3")) << p.screen();
  for (int i = 0; i < 200 && p.file("after").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p.file("after"), p.file("before"));
}

// A whole interactive synchronization on a terminal: the first-run warning,
// one key per item, the proceed question and the summary; then a conflict
// that Return refuses and ">" decides.
TEST(Terminal, InteractiveSynchronization) {
  PV_POSIX_ONLY("tmux");
  if (TestSupport::runCommand("command -v tmux >/dev/null", {}).code != 0)
    GTEST_SKIP() << "tmux is not installed";
  Pane p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(TestSupport::runCommand("mkdir " + p.at("a") + " " + p.at("b") + " " + p.at("home") +
                                        " && echo one > " + p.at("a/one") + " && echo two > " +
                                        p.at("a/two"),
                                    {})
                .code,
            0);
  const std::string run = "HOME=" + p.at("home") + " PARIVO=" + p.at("pd") + " " +
                          Putil::quotes(PARIVO_TEXT_PROGRAM) + " " + p.at("a") + " " + p.at("b");
  ASSERT_TRUE(p.shows("$"));
  p.keys(run, true);
  ASSERT_TRUE(p.shows("Press return to continue.")) << p.screen();
  p.keys("C-m");  // Return
  ASSERT_TRUE(p.shows("---->            one  [f]")) << p.screen();
  p.keys("f");
  ASSERT_TRUE(p.shows("---->            two  [f]")) << p.screen();
  p.keys("f");
  ASSERT_TRUE(p.shows("Proceed with propagating updates?")) << p.screen();
  p.keys("y");
  ASSERT_TRUE(p.shows("(2 items transferred, 0 skipped, 0 failed)")) << p.screen();
  ASSERT_TRUE(p.atPrompt()) << p.screen();
  p.keys("echo \"rc=$?\"", true);
  EXPECT_TRUE(p.shows("rc=0")) << p.screen();
  EXPECT_EQ(p.file("b/one"), "one\n");
  EXPECT_EQ(p.file("b/two"), "two\n");

  ASSERT_EQ(TestSupport::runCommand("clear >/dev/null; echo left > " + p.at("a/one") +
                                        " && echo right-longer > " + p.at("b/one"),
                                    {})
                .code,
            0);
  p.keys("clear; " + run, true);
  ASSERT_TRUE(p.shows("<-?-> changed    one  []")) << p.screen();
  // At a conflict Return is no command and "f" has nothing to follow.
  p.keys("C-m");
  ASSERT_TRUE(p.shows("No default command [type '?' for help]")) << p.screen();
  p.keys("f");
  ASSERT_TRUE(p.shows("No default action [type '?' for help]")) << p.screen();
  p.keys(">");
  ASSERT_TRUE(p.shows("====> changed    one")) << p.screen();
  ASSERT_TRUE(p.shows("Proceed with propagating updates?")) << p.screen();
  p.keys("y");
  ASSERT_TRUE(p.shows("(1 item transferred, 0 skipped, 0 failed)")) << p.screen();
  ASSERT_TRUE(p.atPrompt()) << p.screen();
  p.keys("echo \"rc=$?\"", true);
  EXPECT_TRUE(p.shows("rc=0")) << p.screen();
  EXPECT_EQ(p.file("b/one"), "left\n");
}

// Two synchronized replicas and the program's command line for them, in a
// pane; `prepare` makes the changes the interactive run then sees.
class Synchronized {
 public:
  explicit Synchronized(Pane& p, const std::string& files) : p_(p) {
    ok_ = sh("mkdir " + p.at("a") + " " + p.at("b") + " " + p.at("home") + " && cd " + p.at("a") +
             " && " + files) == 0 &&
          sh(run() + " -batch </dev/null") == 0;
  }
  bool ok() const { return ok_; }
  std::string run() const {
    return "HOME=" + p_.at("home") + " PARIVO=" + p_.at("pd") + " " +
           Putil::quotes(PARIVO_TEXT_PROGRAM) + " " + p_.at("a") + " " + p_.at("b");
  }
  int sh(const std::string& cmd) const {
    TestSupport::Outcome r = TestSupport::runCommand("{ " + cmd + "; } >/dev/null 2>&1", {});
    return r.code;
  }

 private:
  Pane& p_;
  bool ok_ = false;
};

// Leaving the item loop with "q" or Ctrl-C: "Terminated!", exit 3, the
// terminal as it was, nothing propagated or committed, and the archives
// unlocked, so that the next run goes ahead and finds the change again.
TEST(Terminal, LeavingTheItemLoop) {
  PV_POSIX_ONLY("tmux");
  if (TestSupport::runCommand("command -v tmux >/dev/null", {}).code != 0)
    GTEST_SKIP() << "tmux is not installed";
  for (const char* key : {"q", "C-c"}) {
    SCOPED_TRACE(key);
    Pane p;
    ASSERT_TRUE(p.ok());
    Synchronized sync(p, "echo base > one");
    ASSERT_TRUE(sync.ok());
    ASSERT_EQ(sync.sh("echo edited > " + p.at("a/one")), 0);
    ASSERT_TRUE(p.shows("$"));
    p.keys("stty -a > " + p.at("before") + "; " + sync.run(), true);
    ASSERT_TRUE(p.shows("changed  ---->            one  [f]")) << p.screen();
    p.keys(key);
    ASSERT_TRUE(p.shows("Terminated!")) << p.screen();
    EXPECT_EQ(p.exitCodeAndSettings(), 3) << p.screen();
    EXPECT_FALSE(p.file("before").empty());
    EXPECT_EQ(p.file("after"), p.file("before"));
    EXPECT_EQ(p.screen().find("Proceed with propagating updates?"), std::string::npos);
    EXPECT_EQ(p.file("b/one"), "base\n");
    for (const auto& e : std::filesystem::directory_iterator(p.path("pd")))
      EXPECT_NE(e.path().filename().string().rfind("lk", 0), 0u) << "lock left: " << e.path();
    TestSupport::Outcome next = TestSupport::runCommand(sync.run() + " -batch </dev/null", {});
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_NE(next.err.find("(1 item transferred, 0 skipped, 0 failed)"), std::string::npos)
        << next.err;
    EXPECT_EQ(p.file("b/one"), "edited\n");
  }
}

// The item loop's other commands on one run: "?" lists them, "L" and "l"
// list the items to come (tersely, with details), "d" shows the
// differences through $PAGER on a sane terminal and comes back to single
// keys, "<" reverses an item, "p" goes back to it with its new arrow, "g"
// propagates at once without the proceed question.
TEST(Terminal, ItemLoopCommands) {
  PV_POSIX_ONLY("tmux and a shell-script pager");
  if (TestSupport::runCommand("command -v tmux >/dev/null", {}).code != 0)
    GTEST_SKIP() << "tmux is not installed";
  Pane p;
  ASSERT_TRUE(p.ok());
  Synchronized sync(p, "echo old alpha > alpha");
  ASSERT_TRUE(sync.ok());
  ASSERT_EQ(sync.sh("echo new alpha > " + p.at("a/alpha") + " && echo beta > " + p.at("b/beta") +
                    " && echo gamma > " + p.at("a/gamma")),
            0);
  {
    std::ofstream(p.path("pager")) << "#!/bin/sh\nstty -a </dev/tty > " << p.at("during")
                                   << "\ncat > " << p.at("paged") << "\necho pager-done\n";
  }
  ASSERT_EQ(sync.sh("chmod +x " + p.at("pager")), 0);
  ASSERT_TRUE(p.shows("$"));
  p.keys("stty -a > " + p.at("before") + "; PAGER=" + p.at("pager") + " " + sync.run(), true);
  const std::string alpha = "changed  ---->            alpha  [f]";
  ASSERT_TRUE(p.shows(alpha)) << p.screen();

  p.keys("?");
  ASSERT_TRUE(p.shows(alpha, 2)) << p.screen();
  for (const char* help : {"'s recommendation (if any)", "show differences",
                           "list all suggested changes tersely", "go back to previous item",
                           "proceed immediately to propagating changes",
                           "propagate from right to left"})
    EXPECT_TRUE(p.shows(help)) << help << "\n" << p.screen();

  const std::string beta = "         <---- new file   beta", gamma = "new file ---->            gamma";
  p.keys("L");
  ASSERT_TRUE(p.shows(alpha, 3)) << p.screen();
  EXPECT_EQ(p.count(beta), 1) << p.screen();
  EXPECT_EQ(p.count(gamma), 1) << p.screen();
  EXPECT_EQ(p.count("absent"), 0) << p.screen();
  p.keys("l");
  ASSERT_TRUE(p.shows(alpha, 4)) << p.screen();
  EXPECT_EQ(p.count(beta), 2) << p.screen();
  EXPECT_EQ(p.count(gamma), 2) << p.screen();
  // beta's and gamma's details: each is absent on one side.
  EXPECT_EQ(p.count("absent"), 2) << p.screen();

  p.keys("d");
  ASSERT_TRUE(p.shows("pager-done")) << p.screen();
  ASSERT_TRUE(p.shows(alpha, 5)) << p.screen();
  EXPECT_EQ(p.file("during"), p.file("before"));
  std::string paged = p.file("paged");
  EXPECT_NE(paged.find("old alpha"), std::string::npos) << paged;
  EXPECT_NE(paged.find("new alpha"), std::string::npos) << paged;

  // Single keys again after the pager.
  p.keys("<");
  ASSERT_TRUE(p.shows("changed  <====            alpha")) << p.screen();
  ASSERT_TRUE(p.shows(beta + "  [f]")) << p.screen();
  p.keys("p");
  ASSERT_TRUE(p.shows("changed  <====            alpha  [f]")) << p.screen();
  p.keys("f");
  ASSERT_TRUE(p.shows(beta + "  [f]", 2)) << p.screen();
  p.keys("g");
  ASSERT_TRUE(p.shows("(3 items transferred, 0 skipped, 0 failed)")) << p.screen();
  EXPECT_EQ(p.exitCodeAndSettings(), 0) << p.screen();
  EXPECT_EQ(p.file("after"), p.file("before"));
  EXPECT_EQ(p.screen().find("Proceed with propagating updates?"), std::string::npos)
      << p.screen();
  EXPECT_EQ(p.file("a/alpha"), "old alpha\n");
  EXPECT_EQ(p.file("b/alpha"), "old alpha\n");
  EXPECT_EQ(p.file("a/beta"), "beta\n");
  EXPECT_EQ(p.file("b/gamma"), "gamma\n");
}

}  // namespace
