// The option parser's kinds that the preferences do not use, its usage
// listing, and stopping on a handler's rejection.
#include "pbase/parg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pbase/util.h"
#include "system/channel.h"

namespace {

// Puts a program name at index 0, so the words under test start at index 1.
std::vector<std::string> args(std::vector<std::string> a) {
  a.insert(a.begin(), "prog");
  return a;
}

TEST(Parg, EveryKind) {
  std::vector<std::string> log;
  // The starting values are the opposite of what the options store, so an option that did nothing
  // would be noticed.
  bool set = false, clear = true;
  std::vector<Parg::Entry> spec = {
      {"-u", Parg::Unit{[&] { log.push_back("unit"); }}, ""},
      {"-s", Parg::Set{&set}, ""},
      {"-c", Parg::Clear{&clear}, ""},
      {"-f", Parg::Float{[&](double d) { log.push_back("float " + std::to_string(d)); }}, ""},
      {"-i", Parg::Int{[&](int i) { log.push_back("int " + std::to_string(i)); }}, ""},
      {"-r", Parg::Rest{[&](const std::string& s) { log.push_back("rest " + s); }}, ""},
  };
  // The position outlives a parse, so it has to be reset here or parsing would start wherever an
  // earlier test left off.
  Parg::current() = 0;
  // Both ways of giving a value are mixed: the next word, as in "-f 2.5", and after an equals
  // sign, as in "-i=08", which reads as decimal 8. After -r, even "-u" goes to the rest handler
  // instead of being run as an option.
  Parg::parseArgv(
      args({"-u", "a", "-s", "-c", "-f", "2.5", "-f=-1e3", "-i=08", "-r", "-u", "x"}), spec,
      [&](const std::string& s) { log.push_back("anon " + s); }, "usage");
  EXPECT_TRUE(set);
  EXPECT_FALSE(clear);
  EXPECT_EQ(log, (std::vector<std::string>{"unit", "anon a", "float 2.500000", "float -1000.000000",
                                           "int 8", "rest -u", "rest x"}));
  // The program name and eleven words make twelve elements, so the position ends one past the
  // last.
  EXPECT_EQ(Parg::current(), 12);
}

TEST(Parg, PositionCarriesAcrossParses) {
  std::vector<std::string> seen;
  auto anon = [&](const std::string& s) { seen.push_back(s); };
  // Index 2 is "b", which takes the program's place, so the first word parsed is "c" at index 3.
  Parg::current() = 2;
  Parg::parseArgv(args({"a", "b", "c"}), {}, anon, "usage");
  // Parsing starts at the current position, which names the program.
  EXPECT_EQ(seen, std::vector<std::string>{"c"});
}

TEST(Parg, UsageListsDocumentedEntriesLastFirst) {
  std::vector<Parg::Entry> spec = {
      {"-a", Parg::Unit{[] {}}, "first"},
      {"-h", Parg::Unit{[] {}}, "*hidden"},
      {"-n", Parg::Unit{[] {}}, ""},
      {"-b", Parg::Unit{[] {}}, "second"},
  };
  testing::internal::CaptureStdout();
  Parg::usage(spec, "Usage: x");
  std::string out = testing::internal::GetCapturedStdout();
  // An entry is left out when its text is empty or starts with an asterisk. The others come out in
  // reverse order of the list.
  EXPECT_EQ(out, "Usage: x\n  -b second\n  -a first\n");
}

TEST(Parg, IntegerForms) {
  struct Case {
    std::string s;
    bool ok;
    int v;
  };
  // The limits of a 32-bit int are accepted and one past the maximum is refused. The minimum is
  // written as a subtraction because 2147483648 does not fit an int literal.
  for (const Case& c : std::vector<Case>{{"0", true, 0},
                                         {"-0", true, 0},
                                         {"2147483647", true, 2147483647},
                                         {"-2147483648", true, -2147483647 - 1},
                                         {"2147483648", false, 0},
                                         {"", false, 0},
                                         {"-", false, 0},
                                         {"+1", false, 0},
                                         {"0x10", false, 0},
                                         {" 1", false, 0},
                                         {"1 ", false, 0}}) {
    int v = 0;
    EXPECT_EQ(Parg::parseInt(c.s, v), c.ok) << c.s;
    // The output is compared only after success, so nothing is required of it when parsing fails.
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
    }
  }
}

void parseStopping(const std::vector<Parg::Entry>& spec, std::vector<std::string> a) {
  Parg::current() = 0;
  Parg::parseArgv(
      args(std::move(a)), spec,
      [](const std::string& s) {
        // Gives the tests a positional argument that its handler refuses, while other words pass.
        if (s == "bad") throw Parg::Bad("no bad arguments");
      },
      "Usage: x");
}

// A usage error ends the program as main would end it, with the status the
// exit request carries.
void stopLikeMain(const std::vector<Parg::Entry>& spec, std::vector<std::string> a) {
  // An exception that escapes a death test statement counts as a failure, so the request has to
  // become a real process exit here.
  try {
    parseStopping(spec, std::move(a));
  } catch (const Util::ExitRequest& e) {
    std::exit(e.code);
  }
}

TEST(PargDeathTest, StopsWithExitCode2) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Parg::Entry> spec = {
      {"-f", Parg::Float{[](double) {}}, ""},
      {"-x", Parg::Unit{[] { throw Parg::Bad("x refused"); }}, ""},
  };
  // The number must use up the whole word: "1.5x" is refused, not read as 1.5.
  EXPECT_EXIT(stopLikeMain(spec, {"-f", "1.5x"}), testing::ExitedWithCode(2),
              "^prog: wrong argument `1\\.5x'; option `-f' expects a float\\.\n$");
  EXPECT_EXIT(stopLikeMain(spec, {"ok", "bad"}), testing::ExitedWithCode(2),
              "^prog: no bad arguments\\.\n$");
  EXPECT_EXIT(stopLikeMain(spec, {"-x"}), testing::ExitedWithCode(2), "^prog: x refused\\.\n$");
  // A second equals sign is reported as a garbled argument, not as a bad float.
  EXPECT_EXIT(stopLikeMain(spec, {"-f=1=2"}), testing::ExitedWithCode(2),
              "^prog: Garbled argument -f\\.\n$");
}

// The stop is an exception, not an exit from inside the library: what the
// caller holds is released on the way out.
TEST(Parg, UsageErrorUnwindsToTheCaller) {
  std::vector<Parg::Entry> spec = {{"-f", Parg::Float{[](double) {}}, ""}};
  // Covers the three routes to a stop: asking for help, an unknown option and a bad value.
  for (std::vector<std::string> a : {std::vector<std::string>{"-help"}, {"-nope"}, {"-f", "x"}}) {
    bool released = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      // Held lives inside the try block, so its destructor runs during unwinding, before the
      // handler body. An exit from within the parser would skip it.
      struct Held {
        bool& released;
        ~Held() { released = true; }
      } held{released};
      parseStopping(spec, a);
      ADD_FAILURE() << a[0] << ": no stop";
    } catch (const Util::ExitRequest& e) {
      EXPECT_EQ(e.code, 2);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // The text is not needed, but the capture must be ended, or the next round could not start a
    // new one.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(released) << a[0];
    EXPECT_NE(out.find("Usage: x"), std::string::npos) << a[0];
  }
}

// Scripts rely on the exit code, also when the usage cannot be written.
TEST(PargDeathTest, ExitCode2WhenTheOutputCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Parg::Entry> spec = {{"-f", Parg::Float{[](double) {}}, ""}};
  // The stream is closed inside the statement, so only the child process loses it.
  EXPECT_EXIT(
      {
        std::fclose(stdout);
        stopLikeMain(spec, {"-help"});
      },
      testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        std::fclose(stderr);
        stopLikeMain(spec, {"-f", "x"});
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
