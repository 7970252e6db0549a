// The prompt on a real terminal (a tmux pane with an interactive shell):
// single keys without Return, the help, an unknown key, Ctrl-Z and `fg`,
// Ctrl-C; the terminal's settings are the same afterwards, and while the
// program is stopped.
#include <gtest/gtest.h>

#include <chrono>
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
  // Continued, single keys work again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

}  // namespace
