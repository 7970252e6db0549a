// The real text program run as a user types it, on real temporary roots:
// each case has its own replicas, home and program directory, and a remote
// shell that starts the real program as the server for the remote rows.
// Test programs that include this are built after parivo-text and are given
// its path as PARIVO_TEXT_PROGRAM.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "putil.h"
#include "system/system.h"
#include "test_support.h"

namespace TestSupport {

// Whether a program's output holds the text.
inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether anything is at the path, a dangling link too.
inline bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// Two replicas, a home and a program directory of the test's own; a remote
// shell that starts the server directly for the remote rows.
class Program {
 public:
  explicit Program(const char* name = "e2e") : dir_(name) {
    std::filesystem::create_directories(at("home"));
    std::filesystem::create_directories(a());
    std::filesystem::create_directories(b());
    writeFile(at("fakessh"),
              "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" + at("serverdir") +
                  "' exec \"$1\" \"$2\"\n");
    std::filesystem::permissions(at("fakessh"), std::filesystem::perms::owner_all);
    // One that behaves like a real remote shell client (options, the host,
    // then a command line for the host's shell), for programs other than
    // this one that reach the other host through it (rsync).
    writeFile(at("shellssh"),
              "#!/bin/sh\nhost=\nwhile [ $# -gt 0 ]; do\n  case \"$1\" in\n"
              "    -[bceilopFJLRW]) shift 2 ;;\n    -*) shift ;;\n"
              "    *) if [ -z \"$host\" ]; then host=$1; shift; else break; fi ;;\n"
              "  esac\ndone\nPARIVO='" +
                  at("serverdir") + "' exec /bin/sh -c \"$*\"\n");
    std::filesystem::permissions(at("shellssh"), std::filesystem::perms::owner_all);
  }
  std::string a(const std::string& f = "") const { return at("a") + (f.empty() ? "" : "/" + f); }
  std::string b(const std::string& f = "") const { return at("b") + (f.empty() ? "" : "/" + f); }
  std::string pd(const std::string& f) const { return at("pd/" + f); }
  std::string home(const std::string& f) const { return at("home/" + f); }
  // Replica b's root as the command line names it (for -prefer and -force).
  std::string rootB(bool remote) const { return remote ? "ssh://fakehost/" + b() : b(); }
  std::vector<std::string> roots(bool remote) const {
    if (!remote) return {a(), b()};
    return {a(), rootB(remote), "-sshcmd", at(ssh), "-servercmd", PARIVO_TEXT_PROGRAM};
  }
  // The remote shell of the remote rows: "fakessh", or "shellssh".
  std::string ssh = "fakessh";
  Outcome run(bool remote, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = roots(remote);
    args.push_back("-batch");
    args.insert(args.end(), extra.begin(), extra.end());
    return runArgs(args, "/dev/null");
  }
  // Interactive, the answers read as lines from the text.
  Outcome answer(const std::string& answers, bool remote = false) const {
    writeFile(at("answers"), answers);
    return runArgs(roots(remote), at("answers"));
  }
  // `shell` runs before the program; with `mergeErr` standard error goes to
  // standard output, as when both are sent to one file.
  Outcome runArgs(const std::vector<std::string>& args, const std::string& input,
                  const std::string& shell = "", bool mergeErr = false) const {
#ifdef _WIN32
    // The command interpreter: the environment is inherited from this
    // process, and the whole line is quoted once more for "cmd /c".
    (void)shell;
    System::putenv("USERPROFILE", at("home"));
    System::putenv("PARIVO", at("pd"));
    std::string line = Putil::quotes(program);
    for (const std::string& a : args) line += " " + Putil::quotes(a);
    line += " <" + Putil::quotes(input == "/dev/null" ? "NUL" : input);
    if (mergeErr) line += " 2>&1";
    return TestSupport::runCommand("\"" + line + "\"", {});
#else
    return TestSupport::runCommand(command(args, input, shell, mergeErr), {});
#endif
  }
#ifndef _WIN32
  // The shell command runArgs runs, for a caller that watches the process
  // itself (its pid is the program's: the shell execs it).
  std::string command(const std::vector<std::string>& args, const std::string& input,
                      const std::string& shell = "", bool mergeErr = false) const {
    std::string cmd = shell + "HOME=";
    cmd += Putil::quotes(at("home"));
    cmd += " PARIVO=";
    cmd += Putil::quotes(at("pd"));
    cmd += " exec " + through;
    cmd += Putil::quotes(program);
    cmd += " <" + Putil::quotes(input);
    if (mergeErr) cmd += " 2>&1";
    for (const std::string& a : args) cmd += " " + Putil::quotes(a);
    return cmd;
  }
#endif
  // A shell command (POSIX) for a batch run like run(remote, extra), its
  // standard output and error into the file `out` of the scratch directory
  // and its exit code into `out`.code: for the test build's hook that runs
  // a command in the middle of another run (Os::testPoint).
  std::string batchCommand(bool remote, const std::string& out,
                           std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = roots(remote);
    args.push_back("-batch");
    args.insert(args.end(), extra.begin(), extra.end());
    std::string cmd = "HOME=" + Putil::quotes(at("home")) + " PARIVO=" + Putil::quotes(at("pd")) +
                      " " + through + Putil::quotes(program);
    for (const std::string& a : args) cmd += " " + Putil::quotes(a);
    cmd += " </dev/null >" + Putil::quotes(at(out)) + " 2>&1; echo $? >" +
           Putil::quotes(at(out + ".code"));
    return cmd;
  }
  // The shell prefix for runArgs that has the hook run `command` at `step`.
  static std::string atStep(const std::string& step, const std::string& command) {
    return "PARIVO_TEST_RUN_AT=" + Putil::quotes(step) + " PARIVO_TEST_RUN=" +
           Putil::quotes(command) + " ";
  }

  // The program started in the background with these arguments, its input a
  // pipe the test holds open (nobody answers until the test writes); `env`
  // is put before the program, as `shell` of runArgs is.
  class Running {
   public:
    explicit Running(std::unique_ptr<System::Process> p) : p_(std::move(p)) {}
    // Reads standard output (or error) until the text has appeared or the
    // stream has ended; whether it appeared.
    bool waitFor(const std::string& text, bool onErr) {
      return waitForAny({text}, onErr) == 0;
    }
    // Reads until one of the texts has appeared or the stream has ended:
    // the index of the text that appeared first, npos when none did (for
    // a test that must not hang when the program takes the wrong turn).
    std::size_t waitForAny(const std::vector<std::string>& texts, bool onErr) {
      std::string& seen = onErr ? got_.err : got_.out;
      Channel::In& in = onErr ? *p_->err : *p_->out;
      char buf[4096];
      for (;;) {
        std::size_t found = std::string::npos, at = std::string::npos;
        for (std::size_t i = 0; i < texts.size(); i++) {
          std::size_t pos = seen.find(texts[i]);
          if (pos < at) at = pos, found = i;
        }
        if (found != std::string::npos) return found;
        std::size_t n = in.input(buf, sizeof buf);
        if (n == 0) return std::string::npos;
        seen.append(buf, n);
      }
    }
    // Types the text on the program's input.
    void type(const std::string& text) const {
      p_->in->output(text);
      p_->in->flush();
    }
    // Sends the signal (a name such as "INT") to the program.
    void signal(const std::string& name) const {
      EXPECT_EQ(runCommand("kill -" + name + " " + std::to_string(p_->pid()), {}).code, 0);
    }
    // The rest of its output once it has ended by itself; its input stays
    // open until then, so that its end is not the end of its input.
    Outcome finish() {
      got_.out += readAll(*p_->out);
      got_.err += readAll(*p_->err);
      p_->in.reset();
      System::ProcessStatus st = p_->wait();
      EXPECT_EQ(st.kind, System::ProcessStatus::Kind::Exited) << st.code;
      got_.code = st.code;
      return got_;
    }
    // Kills it (SIGKILL: nothing of its own runs) and waits for its end;
    // its output so far.
    Outcome kill() {
      signal("KILL");
      got_.out += readAll(*p_->out);
      got_.err += readAll(*p_->err);
      p_->in.reset();
      System::ProcessStatus st = p_->wait();
      EXPECT_NE(st.kind, System::ProcessStatus::Kind::Exited) << "it ended by itself: " << st.code;
      got_.code = -1;
      return got_;
    }

   private:
    std::unique_ptr<System::Process> p_;
    Outcome got_;
  };
  std::unique_ptr<Running> start(const std::vector<std::string>& args,
                                 const std::string& env = "") const {
    std::string cmd = env + "HOME=" + Putil::quotes(at("home")) + " PARIVO=" +
                      Putil::quotes(at("pd")) + " exec " + through +
                      Putil::quotes(PARIVO_TEXT_PROGRAM);
    for (const std::string& a : args) cmd += " " + Putil::quotes(a);
    return std::make_unique<Running>(System::ops().open_process_full(cmd));
  }

  // This program as a socket server on 127.0.0.1 (`-socket`), with the
  // program directory of the remote rows' server; `env` as for start. Once
  // it has said it started, its port is in `port`.
  std::unique_ptr<Running> startSocketServer(std::string& port, const std::string& env = "") const {
    std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 20; attempt++) {
      port = std::to_string(20000 + pick() % 40000);
      std::string cmd = env + "HOME=" + Putil::quotes(at("home")) + " PARIVO=" +
                        Putil::quotes(at("serverdir")) + " exec " +
                        Putil::quotes(PARIVO_TEXT_PROGRAM) + " -socket " + port;
      auto s = std::make_unique<Running>(System::ops().open_process_full(cmd));
      if (s->waitForAny({"server started", "Can't bind"}, true) == 0) return s;
      s->finish();  // the port was taken: it ends by itself
    }
    ADD_FAILURE() << "no socket server started";
    return nullptr;
  }
  // The roots of a run through that server: b is served.
  std::vector<std::string> socketRoots(const std::string& port) const {
    return {a(), "socket://127.0.0.1:" + port + "/" + b()};
  }

  // A file or directory of the case's own scratch directory.
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

  // What runArgs starts: the text program, or a link to it elsewhere.
  std::string program = PARIVO_TEXT_PROGRAM;
  // A command line prefix the program is started through (POSIX), e.g. one
  // that runs it as another user; the server of the remote rows inherits it.
  std::string through;

 private:
  ScratchDir dir_;
};

// The archive lock files left in the program directories of both hosts.
inline std::vector<std::string> lockFiles(const Program& p) {
  std::vector<std::string> out;
  for (const std::string& d : {p.at("pd"), p.at("serverdir")}) {
    if (!std::filesystem::exists(d)) continue;
    for (const auto& e : std::filesystem::directory_iterator(d))
      if (e.path().filename().string().rfind("lk", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace TestSupport
