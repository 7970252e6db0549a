// Message routing, debug categories and their prefix, the log file.
#include "pbase/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "system/channel.h"
#include "system/system.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Trace::msgKind;

// Gives each test default preferences, default message routing and a directory of its own for log
// files. Trace and Prefs keep their state for the whole process, so a setting left behind by one
// test would otherwise change the output seen by the next.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Prefs::resetToDefaults();
    Trace::setRunningAsServer(false);
    // Tests install forwarders and displayers that hold references to their own local variables,
    // so these hooks are set back before the next test body runs.
    Trace::setMessageForwarder(nullptr);
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
    Trace::setStatusFormatter(Trace::defaultStatusFormatter);
    Trace::setSendLogToStderr(true);
    // The random number keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("parivo_trace_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    Trace::setRunningAsServer(false);
    fs::remove_all(dir_);
  }

  // Runs f and returns what it wrote to standard error. A failure in f goes on to the caller, but
  // the capture is closed first: gtest allows one capture of a stream at a time, and a later call
  // would abort if this one stayed open.
  static std::string stderrOf(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    try {
      f();
    } catch (...) {
      Channel::stdErr().flush();
      testing::internal::GetCapturedStderr();
      throw;
    }
    // Text may still sit in the channel's own buffer, where the capture of the file descriptor
    // cannot see it.
    Channel::stdErr().flush();
    return testing::internal::GetCapturedStderr();
  }
  std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole list of debug categories; earlier entries are not kept.
  void setDebug(std::vector<std::string> l) { Prefs::set(Trace::debugmods(), l); }

  fs::path dir_;
};

TEST_F(TraceTest, EnabledCategories) {
  struct Case {
    std::vector<std::string> debug;
    std::string category;
    bool on;
  };
  // A name with a plus is the more detailed level: listing "remote+" turns on "remote" as well,
  // but not the other way round. "all" covers the plain names, while "all+" and "verbose" reach
  // the detailed ones too. The empty category is on as soon as the list has an entry, whatever its
  // name.
  const std::vector<Case> cases = {
      {{}, "", false},
      {{}, "remote", false},
      {{"x"}, "", true},
      {{"remote+"}, "remote", true},
      {{"remote+"}, "remote+", true},
      {{"remote+"}, "props", false},
      {{"remote"}, "remote", true},
      {{"remote"}, "remote+", false},
      {{"all"}, "remote", true},
      {{"all"}, "remote+", false},
      {{"verbose"}, "remote", true},
      {{"verbose"}, "remote+", true},
      {{"all+"}, "remote+", true},
      {{"a", "b"}, "b", true},
  };
  for (const Case& c : cases) {
    setDebug(c.debug);
    EXPECT_EQ(Trace::enabled(c.category), c.on) << c.category << " " << c.debug.size();
  }
}

TEST_F(TraceTest, EnableAndDisable) {
  setDebug({"a", "b", "a"});
  // The reset throws away the list just set, so the calls below start from the default.
  Prefs::resetToDefaults();
  Trace::enable("a", true);
  Trace::enable("b", true);
  // New entries go in front: enabling a and then b gives b, a.
  EXPECT_EQ(Prefs::read(Trace::debugmods()), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(Trace::debugmods()->explicitlySet);
  // Whether or not enabling a twice stores it twice, a single disable must leave no a behind.
  Trace::enable("a", true);
  Trace::enable("a", false);
  EXPECT_EQ(Prefs::read(Trace::debugmods()), (std::vector<std::string>{"b"}));
}

TEST_F(TraceTest, DebugPrefix) {
  // The prefix is written by debug and the text by the function passed to it, so both have to
  // arrive in the same stream and in this order.
  auto x = [] { Util::msg("x\n"); };
  setDebug({"prefs"});
  EXPECT_EQ(stderrOf([&] { Trace::debug("prefs", x); }), "[prefs] x\n");
  // Util::debug reaches the same printer.
  EXPECT_EQ(stderrOf([&] { Util::debug("prefs", x); }), "[prefs] x\n");
  // Without a category, a server role or a time there is nothing to put in brackets, so the
  // brackets go too. On a server they stay, with nothing after the colon.
  EXPECT_EQ(stderrOf([&] { Trace::debug("", x); }), "x\n");
  bool called = false;
  EXPECT_EQ(stderrOf([&] { Trace::debug("other", [&] { called = true; }); }), "");
  EXPECT_FALSE(called);
  Trace::setRunningAsServer(true);
  EXPECT_EQ(stderrOf([&] { Trace::debug("prefs", x); }), "[server: prefs] x\n");
  EXPECT_EQ(stderrOf([&] { Trace::debug("", x); }), "[server: ] x\n");
  Prefs::set(Trace::debugtimes(), true);
  // The clock time cannot be predicted, so the patterns fix its shape alone: three pairs of digits
  // ahead of the role and the category.
  EXPECT_TRUE(std::regex_match(stderrOf([&] { Trace::debug("prefs", x); }),
                               std::regex(R"(\[\d\d:\d\d:\d\d: server: prefs\] x\n)")));
  Trace::setRunningAsServer(false);
  EXPECT_TRUE(std::regex_match(stderrOf([&] { Trace::debug("prefs", x); }),
                               std::regex(R"(\[\d\d:\d\d:\d\d: prefs\] x\n)")));
  EXPECT_TRUE(std::regex_match(stderrOf([&] { Trace::debug("", x); }),
                               std::regex(R"(\[\d\d:\d\d:\d\d\] x\n)")));
}

// With the category off, Util::debug stops before the printer: neither the
// text function nor a wrapper for it is made.
TEST_F(TraceTest, UtilDebugChecksTheCategoryFirst) {
  int printed = 0;
  Util::setDebugPrinter([&](const std::string&, const std::function<void()>& t) {
    ++printed;
    t();
  });
  bool ran = false;
  // The list is empty after the reset in SetUp, so "prefs" is off here. Next the list holds a
  // different name, and last it holds this one.
  Util::debug("prefs", [&] { ran = true; });
  EXPECT_EQ(printed, 0);
  setDebug({"other"});
  Util::debug("prefs", [&] { ran = true; });
  EXPECT_EQ(printed, 0);
  setDebug({"prefs"});
  Util::debug("prefs", [&] { ran = true; });
  EXPECT_EQ(printed, 1);
  EXPECT_TRUE(ran);
  // SetUp does not touch this hook, so the usual printer has to be put back here; the one above
  // also counts in a local variable that ends with the test.
  Util::setDebugPrinter(Trace::debug);
}

TEST_F(TraceTest, StatusLineParts) {
  std::vector<std::string> shown;
  Trace::setMessageDisplayer([&](const std::string& s) { shown.push_back(s); });
  Trace::status("A");
  Trace::statusDetail("b");
  Trace::status("C");
  Trace::message("plain");
  // A major status is shown with a space after it, and a detail is added to the current major one:
  // "A " and then "A b". The next major status drops the old detail, and a plain message carries
  // no status at all.
  EXPECT_EQ(shown, (std::vector<std::string>{"A ", "A b", "C ", "plain"}));
}

TEST_F(TraceTest, DefaultDisplayer) {
  EXPECT_EQ(stderrOf([] { Trace::message("hello"); }), "hello\n");
  EXPECT_EQ(stderrOf([] { Trace::message(""); }), "");
  // Outside texts are never taken as formats.
  EXPECT_EQ(stderrOf([] { Trace::message("100%s %d"); }), "100%s %d\n");
  Trace::setRunningAsServer(true);
  EXPECT_EQ(stderrOf([] { Trace::message("hello"); }), "");
  // A server without a forwarder stays silent until some debug category is on; its messages then
  // get the prefix of the empty category. The client below prints without a prefix although the
  // category is still set.
  setDebug({"x"});
  EXPECT_EQ(stderrOf([] { Trace::message("hello"); }), "[server: ] hello\n");
  Trace::setRunningAsServer(false);
  EXPECT_EQ(stderrOf([] { Trace::message("hello"); }), "hello\n");
  Prefs::set(Trace::terse(), true);
  EXPECT_EQ(stderrOf([] { Trace::message("hello"); }), "");
}

TEST_F(TraceTest, ServerForwardsEverything) {
  std::vector<Trace::msg> sent;
  Trace::setRunningAsServer(true);
  Trace::setMessageForwarder([&](const Trace::msg& m) { sent.push_back(m); });
  // Terse silences the local display, but must not hold back what a server sends to its client.
  Prefs::set(Trace::terse(), true);
  Trace::message("m");
  Trace::status("s");
  Trace::statusDetail("x");
  Trace::log("l\n");
  // The detail is padded to 30 columns before the server mark, so one letter is followed by 29
  // spaces. The other texts travel unchanged, and the kind tells the receiver how to show them.
  EXPECT_EQ(sent, (std::vector<Trace::msg>{
                      {msgKind::Msg, "m"},
                      {msgKind::StatusMajor, "s"},
                      {msgKind::StatusMinor, "x" + std::string(29, ' ') + " [server]"},
                      {msgKind::Log, "l\n"}}));
}

TEST_F(TraceTest, LogFileIsPrivateUndecoratedAndFollowsThePreference) {
  PV_POSIX_ONLY("POSIX permission bits");
  fs::path a = dir_ / "a.log", b = dir_ / "b.log";
  std::ofstream(a) << "before\n";
  fs::path fresh = dir_ / "fresh.log";
  Prefs::set(Trace::logfile(), fresh.string());
  std::string err = stderrOf([] { Trace::log("one %s\n"); });
  EXPECT_EQ(err, "one %s\n");  // the console copy
  EXPECT_EQ(contents(fresh), "one %s\n");
  // The mode belongs to the creation of the file, so it is checked on a file that did not exist
  // before the first entry. The mask keeps the nine permission bits.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The preference is looked at again for each entry, so a new name takes effect without a
  // restart. Going back to a file appends: "two" has no line end, and " four" continues the same
  // line after the earlier contents.
  Prefs::set(Trace::logfile(), a.string());
  stderrOf([] { Trace::log("two"); });
  Prefs::set(Trace::logfile(), b.string());
  stderrOf([] { Trace::log("three\n"); });
  Prefs::set(Trace::logfile(), a.string());
  stderrOf([] { Trace::log(" four\n"); });
  EXPECT_EQ(contents(a), "before\ntwo four\n");
  EXPECT_EQ(contents(b), "three\n");
  EXPECT_EQ(contents(fresh), "one %s\n");
}

TEST_F(TraceTest, ConsoleCopyOfLogEntries) {
  PV_POSIX_ONLY("removes the log directory while the log is open");
  Prefs::set(Trace::logfile(), (dir_ / "x.log").string());
  Trace::setSendLogToStderr(false);
  EXPECT_EQ(stderrOf([] { Trace::log("quiet\n"); }), "");
  // A debug category brings the console copy back even though it was turned off.
  setDebug({"x"});
  EXPECT_EQ(stderrOf([] { Trace::log("traced\n"); }), "traced\n");
  Prefs::set(Trace::debugmods(), std::vector<std::string>{});
  Trace::setSendLogToStderr(true);
  // Terse hides the copy of a verbose entry but not that of a plain one, and leaves the flag
  // itself alone. The file receives all four entries regardless.
  Prefs::set(Trace::terse(), true);
  EXPECT_EQ(stderrOf([] { Trace::logverbose("verbose\n"); }), "");
  EXPECT_TRUE(Trace::sendLogToStderr());
  EXPECT_EQ(stderrOf([] { Trace::log("plain\n"); }), "plain\n");
  EXPECT_EQ(contents(dir_ / "x.log"), "quiet\ntraced\nverbose\nplain\n");
}

TEST_F(TraceTest, LoggingOffOpensNothing) {
  Prefs::set(Trace::logfile(), (dir_ / "none.log").string());
  Prefs::set(Trace::logging(), false);
  stderrOf([] { Trace::log("x\n"); });
  EXPECT_FALSE(fs::exists(dir_ / "none.log"));
}

TEST_F(TraceTest, LogFailures) {
  PV_POSIX_ONLY("channel opens fail with system-call failures only on POSIX");
  // Writing to a full device: ignored, the console copy is out.
  if (fs::exists("/dev/full")) {
    // On Linux this device accepts an open and fails each write for lack of space, so the failure
    // comes after the log was opened.
    Prefs::set(Trace::logfile(), std::string("/dev/full"));
    EXPECT_EQ(stderrOf([] { Trace::log("lost\n"); }), "lost\n");
  }
  // The directory "no" is not created, so the open itself fails. Unlike a failed write, this ends
  // the operation with a Fatal that names the call and the path.
  std::string bad = (dir_ / "no" / "such.log").string();
  Prefs::set(Trace::logfile(), bad);
  try {
    stderrOf([] { Trace::log("x\n"); });
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Error in getLogch:\nNo such file or directory [open(" + bad + ")]");
  }
}

TEST_F(TraceTest, DefaultLogFileIsInTheHomeDirectory) {
  PV_POSIX_ONLY("the home directory is HOME on POSIX, USERPROFILE on Windows");
  EXPECT_EQ(Prefs::readDefault(Trace::logfile()), "");
  // HOME is read when the name is needed, so a change made while the program runs is honoured.
  System::putenv("HOME", dir_.string());
  EXPECT_EQ(Trace::logFileName(), (dir_ / "parivo.log").string());
  stderrOf([] { Trace::log("home\n"); });
  EXPECT_EQ(contents(dir_ / "parivo.log"), "home\n");
}

TEST_F(TraceTest, Timers) {
  std::vector<std::string> shown;
  Trace::setMessageDisplayer([&](const std::string& s) { shown.push_back(s); });
  // With timers off the start time is 0.0, and showing such a timer prints nothing.
  Trace::timer t = Trace::startTimer("off");
  EXPECT_EQ(t.start, 0.0);
  Trace::showTimer(t);
  EXPECT_TRUE(shown.empty());
  Prefs::set(Trace::timers(), true);
  t = Trace::startTimer("scan");
  EXPECT_GT(t.start, 0.0);
  Trace::showTimer(t);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "scan...");
  EXPECT_TRUE(std::regex_match(shown[1], std::regex(R"(scan \(\d+\.\d\d seconds\))")));
  // The displayer and the forwarder now both feed the same vector, so a size still at 2 proves
  // that a server neither shows nor sends its timings.
  Trace::setRunningAsServer(true);
  Trace::setMessageForwarder([&](const Trace::msg& m) { shown.push_back(m.second); });
  Trace::showTimer(t);
  EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
