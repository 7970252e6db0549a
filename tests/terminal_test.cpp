// The terminal relay against a program that asks on its terminal as a
// remote shell does: the prompts reach the callback, the answers reach the
// program, and the relay ends with the program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "system/channel.h"
#include "system/system.h"
#include "terminal.h"
#include "test_support.h"

namespace {

const std::string kPrompter = TERMINAL_PROMPTER;

Lwt::thread<std::string> readToEnd(Lwt_unix::descr d) {
  auto buf = std::make_shared<std::string>(4096, '\0');
  std::string all;
  for (;;) {
    auto r = Lwt_unix::read(d, buf, 0, buf->size());
    long n = co_await r;
    if (n <= 0) break;
    all.append(*buf, 0, static_cast<std::size_t>(n));
  }
  co_return all;
}

// A child started by create_session, its standard input empty and its
// standard output and error read by the test.
struct Child {
  Terminal::session s;
  Lwt_unix::descr out, err;
};

Child start(const std::string& prog, std::vector<std::string> args) {
  args.insert(args.begin(), prog);
  auto in = Lwt_unix::pipe_out();
  auto out = Lwt_unix::pipe_in();
  auto err = Lwt_unix::pipe_in();
  Lwt_unix::close(in.second);
  Child c{Terminal::create_session(prog, args, in.first, out.second, err.second), out.first,
          err.first};
  for (Channel::OsFd h : {in.first, out.second, err.second}) Channel::closeHandle(h);
  return c;
}

struct Outcome {
  std::vector<std::string> prompts;
  std::string out, err;
  System::ProcessStatus status;
};

// Relays c's terminal with answers given in turn (an empty one once they
// run out) until the child has gone; a relay that outlives the child's own
// time limit fails the test instead of hanging it.
Outcome relay(Child c, std::vector<std::string> answers) {
  auto got = std::make_shared<Outcome>();
  auto next = std::make_shared<std::size_t>(0);
  EXPECT_TRUE(c.s.terminal.has_value());
  if (c.s.terminal) {
    auto r = Terminal::handlePasswordRequests(*c.s.terminal, [=](const std::string& prompt) {
      got->prompts.push_back(prompt);
      return *next < answers.size() ? answers[(*next)++] : std::string();
    });
    auto limit = Lwt_unix::sleep(90);
    Lwt_unix::run(Lwt::choose(std::vector<Lwt::thread<void>>{r, limit}));
    EXPECT_FALSE(r.isSleeping()) << "the relay did not end with the child";
  }
  auto out = readToEnd(c.out);
  got->out = Lwt_unix::run(out);
  auto err = readToEnd(c.err);
  got->err = Lwt_unix::run(err);
  Lwt_unix::close(c.out);
  Lwt_unix::close(c.err);
  got->status = c.s.process->wait();
  return *got;
}

TEST(TerminalRelay, PromptsReachTheCallbackAndAnswersTheProgram) {
  PV_POSIX_ONLY("pseudo-terminals");
  struct Case {
    const char* what;
    std::vector<std::string> steps, answers, prompts;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The line break after an answer read without echo is no prompt.
      {"one question", {"ask:Password: ", "say:\n"}, {"secret"}, {"Password: "}, "got:secret\n"},
      // One call per read, whatever the text read is.
      {"a prompt in two reads",
       {"ask:Pass", "ask:word: "},
       {"a b", "c"},
       {"Pass", "word: "},
       "got:a b\ngot:c\n"},
      // An empty answer is one line feed: the next answer is read whole.
      {"an empty answer",
       {"ask:First: ", "ask:Second: ", "say:\n"},
       {"", "x"},
       {"First: ", "Second: "},
       "got:\ngot:x\n"},
      {"no question", {"print:quiet"}, {}, {}, "quiet\n"},
      // However the reads split them, line ends alone reach nobody.
      {"line ends only", {"say:\r", "say:\n", "say:\r\n", "print:done"}, {}, {}, "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = relay(start(kPrompter, c.steps), c.answers);
    EXPECT_EQ(o.prompts, c.prompts);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 0}));
  }
}

TEST(TerminalRelay, AFailingCallbackEndsTheRelayAndHangsUpTheQuestion) {
  PV_POSIX_ONLY("pseudo-terminals");
  Child c = start(kPrompter, {"ask:Password: ", "print:after"});
  ASSERT_TRUE(c.s.terminal);
  auto r = Terminal::handlePasswordRequests(*c.s.terminal, [](const std::string&) -> std::string {
    throw TestSupport::Boom("interface gone");
  });
  Lwt_unix::run(r);  // the failure stays inside the relay
  auto out = readToEnd(c.out);
  EXPECT_EQ(Lwt_unix::run(out), "");
  Lwt_unix::close(c.out);
  Lwt_unix::close(c.err);
  // The closed terminal hung up the question: the program got no answer.
  System::ProcessStatus st = c.s.process->wait();
  EXPECT_NE(st, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 0}));
}

TEST(TerminalRelay, AProgramThatCannotRunExitsWith127) {
  PV_POSIX_ONLY("pseudo-terminals");
  Outcome o = relay(start(TestSupport::ScratchDir("pv-term").path() + "/no-such-program", {}), {});
  EXPECT_EQ(o.prompts, std::vector<std::string>{});
  EXPECT_EQ(o.err, "Some error in create_session child\n");
  EXPECT_EQ(o.status, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 127}));
  // Found along the path, as a shell command is.
  Outcome sh = relay(start("sh", {"-c", "echo on-path"}), {});
  EXPECT_EQ(sh.out, "on-path\n");
  EXPECT_EQ(sh.status, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 0}));
}

// Without pseudo-terminals the program is a plain child and asks nothing of
// the interface.
TEST(TerminalRelay, APlatformWithoutPseudoTerminalsStartsAPlainChild) {
#ifndef _WIN32
  GTEST_SKIP() << "this platform has pseudo-terminals";
#endif
  EXPECT_FALSE(Terminal::openpty().has_value());
  Child c = start(kPrompter, {"print:plain"});
  EXPECT_FALSE(c.s.terminal.has_value());
  auto out = readToEnd(c.out);
  std::string got = Lwt_unix::run(out);
  std::erase(got, '\r');  // the C++ runtime's text mode on Windows
  EXPECT_EQ(got, "plain\n");
  Lwt_unix::close(c.out);
  Lwt_unix::close(c.err);
  EXPECT_EQ(c.s.process->wait().code, 0);
}

}  // namespace
