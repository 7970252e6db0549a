// Whole runs of the text program that meet a server that is not what they
// expect, a socket server serving several clients, a client or a server
// that dies in the middle, the locks and archives a dead run leaves, and
// the same roots named another way. Every run ends with a clear message
// (no hang), loses nothing, and the next run converges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/program_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

std::vector<std::string> withArgs(std::vector<std::string> args,
                                  const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// This program's temporary files in a directory of a replica.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".parivo.", 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

// A socket server of the test, ended (TERM) when the test is done with it,
// also when a failed assertion leaves the test early.
struct Serving {
  std::unique_ptr<Program::Running> p;
  Serving() = default;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  Serving& operator=(std::unique_ptr<Program::Running> s) {
    end();
    p = std::move(s);
    return *this;
  }
  ~Serving() { end(); }
  Program::Running* operator->() const { return p.get(); }
  explicit operator bool() const { return p != nullptr; }
  void end() {
    if (!p) return;
    p->signal("TERM");
    p->finish();
    p.reset();
  }
};

// The first line of a file, without its line feed.
std::string firstLine(const std::string& file) {
  std::string text = readFile(file);
  return text.substr(0, text.find('\n'));
}

// Nothing in the output that only a developer would understand.
void expectNoInternals(const Outcome& r) {
  for (const char* internal : {"std::", "Failure::", "Util::", "what()", "Assertion"})
    EXPECT_FALSE(has(r.out + r.err, internal)) << internal << "\n" << r.out << r.err;
}

// A server command that is not a server of this protocol: a login shell's
// banner before the real server, an older program's greeting, a program
// missing on the server. The run ends at once with the reason, changes
// nothing and leaves no lock.
TEST(ServerGreeting, AServerThatDoesNotSpeakThisProtocolIsNamedAndNothingChanges) {
  PV_POSIX_ONLY("the server commands are shell scripts");
  struct Case {
    const char* name;
    const char* script;                  // the server command's body
    std::vector<std::string> expected;  // parts of the message
  };
  const std::vector<Case> cases = {
      {"banner",
       "echo 'Welcome to the host'\nexec '" PARIVO_TEXT_PROGRAM "' \"$@\"\n",
       {"Fatal error: Received unexpected header from the server:\n expected \"Parivo 2.46\\n\" "
        "but received \"Welcome to the host\\n\", \nwhich differs at \"W\".\n",
        "your remote login shell is printing\nsomething itself before starting Parivo."}},
      {"older version",
       "printf 'Parivo 2.45\\n'\ncat >/dev/null\n",
       {"but received \"Parivo 2.45\\n\", \nwhich differs at \"Parivo 2.45\".\n",
        "different versions of Parivo\ninstalled on the client and server machines"}},
      {"missing",
       "echo 'sh: parivo: not found' >&2\nexit 127\n",
       {"Fatal error: Lost connection with the server",
        "the remote shell wrote on its error output:\nsh: parivo: not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2e-greeting");
    writeFile(p.a("f"), "one\n");
    writeFile(p.at("server"), std::string("#!/bin/sh\n") + c.script);
    fs::permissions(p.at("server"), fs::perms::owner_all);
    Outcome r = p.runArgs({p.a(), p.rootB(true), "-sshcmd", p.at("fakessh"), "-servercmd",
                           p.at("server"), "-batch"},
                          "/dev/null");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    for (const std::string& part : c.expected)
      EXPECT_TRUE(has(r.out + r.err, part)) << part << "\n" << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Synchronization complete")) << r.out << r.err;
    expectNoInternals(r);
    EXPECT_TRUE(fs::is_empty(p.b()));
    EXPECT_EQ(readFile(p.a("f")), "one\n");
    EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
  }
}

// One socket server serves clients one after another and, when they come
// at once, each in its turn: on the same roots (the second finds the
// first's work done) and on different ones.
TEST(SocketServer, ServesClientsOneAfterAnotherAndAtOnce) {
  PV_POSIX_ONLY("the server is started by a shell command");
  Program p("e2e-socket");
  std::string port;
  Serving server;
  server = p.startSocketServer(port);
  ASSERT_TRUE(server);
  const std::string a2 = p.at("a2"), b2 = p.at("b2");
  fs::create_directories(a2);
  fs::create_directories(b2);
  const std::vector<std::string> same = withArgs(p.socketRoots(port), {"-batch"});
  const std::vector<std::string> other = {a2, "socket://127.0.0.1:" + port + "/" + b2, "-batch"};
  writeFile(p.a("f"), "one\n");
  writeFile(a2 + "/g", "g1\n");
  for (const auto* args : {&same, &other, &same}) {
    Outcome r = p.runArgs(*args, "/dev/null");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  EXPECT_EQ(readFile(p.b("f")), "one\n");
  EXPECT_EQ(readFile(b2 + "/g"), "g1\n");
  struct Together {
    const char* name;
    const std::vector<std::string>* second;
  };
  for (const Together& t : {Together{"the same roots", &same}, Together{"other roots", &other}}) {
    SCOPED_TRACE(t.name);
    writeFile(p.a("f"), std::string("for ") + t.name + "\n");
    writeFile(a2 + "/g", std::string("for ") + t.name + "\n");
    auto first = p.start(same);
    auto second = p.start(*t.second);
    Outcome r1 = first->finish(), r2 = second->finish();
    EXPECT_EQ(r1.code, 0) << r1.out << r1.err;
    EXPECT_EQ(r2.code, 0) << r2.out << r2.err;
    EXPECT_EQ(readFile(p.b("f")), std::string("for ") + t.name + "\n");
    if (t.second == &other) {
      EXPECT_EQ(readFile(b2 + "/g"), std::string("for ") + t.name + "\n");
    }
    EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
  }
  Outcome again = p.runArgs(same, "/dev/null");
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
  server.end();
}

// A client killed while it sends a large file to the socket server: the
// server goes on serving; the next run names the lock the dead client left
// (and that its process is gone), and once the user has removed it, runs
// to the end with the file whole and no temporary file left.
TEST(SocketServer, AClientKilledMidPropagationLeavesOnlyItsLock) {
  PV_POSIX_ONLY("the server is started by a shell command, the client killed by id");
  Program p("e2e-socket-killed");
  std::string port;
  Serving server;
  server = p.startSocketServer(port);
  ASSERT_TRUE(server);
  const std::vector<std::string> args = withArgs(p.socketRoots(port), {"-batch"});
  writeFile(p.a("f"), "one\n");
  Outcome first = p.runArgs(args, "/dev/null");
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::string big(8 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  writeFile(p.a("big"), big);
  writeFile(p.a("f"), "two\n");
  auto client = p.start(args, "PARIVO_TEST_PAUSE=sendResumable ");
  ASSERT_TRUE(client->waitFor("[test] paused at sendResumable", true));
  client->kill();
  Outcome locked = p.runArgs(args, "/dev/null");
  std::string said = locked.out + locked.err;
  EXPECT_EQ(locked.code, 3) << said;
  EXPECT_TRUE(has(said, "Warning: the archives are locked.")) << said;
  std::vector<std::string> left = lockFiles(p);
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(fs::path(left[0]).parent_path(), fs::path(p.at("pd")));
  EXPECT_TRUE(has(said, "The file " + left[0] + " on host ")) << said;
  EXPECT_TRUE(has(said, "so the lock was left by a run that ended abnormally")) << said;
  EXPECT_TRUE(has(said, "Please delete lock files as appropriate and try again.")) << said;
  fs::remove(left[0]);
  Outcome next = p.runArgs(args, "/dev/null");
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(readFile(p.b("big")), big);
  EXPECT_EQ(readFile(p.b("f")), "two\n");
  EXPECT_TRUE(tempFiles(p.b()).empty()) << ::testing::PrintToString(tempFiles(p.b()));
  EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
  server.end();
}

// The server killed while it receives a large file, through a socket and
// through a remote shell: the client ends at once saying that the
// connection was lost (exit 3, its own lock released); the next run with a
// new server names the lock the dead server left, and once it is removed
// converges.
TEST(ServerKilled, TheClientSaysTheConnectionWasLostAndTheNextRunConverges) {
  PV_POSIX_ONLY("the server is paused and killed by process id");
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket server" : "through a remote shell");
    Program p("e2e-server-killed");
    std::string port;
    Serving server;
    std::vector<std::string> args;
    auto startServer = [&](const std::string& env) {
      if (socket) {
        server = p.startSocketServer(port, env);
        args = withArgs(p.socketRoots(port), {"-batch"});
      } else {
        // The remote shell's server pauses, the client does not.
        writeFile(p.at("pausessh"),
                  "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\necho $$ >'" + p.at("serverpid") +
                      "'\n" + env + "PARIVO='" + p.at("serverdir") + "' exec \"$1\" \"$2\"\n");
        fs::permissions(p.at("pausessh"), fs::perms::owner_all);
        args = {p.a(), p.rootB(true), "-sshcmd", p.at("pausessh"), "-servercmd",
                PARIVO_TEXT_PROGRAM, "-batch"};
      }
    };
    startServer("");
    writeFile(p.a("f"), "one\n");
    Outcome first = p.runArgs(args, "/dev/null");
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    if (socket) {
      server.end();
    }
    startServer("PARIVO_TEST_PAUSE=copyBlock ");
    std::string big(8 << 20, 'y');
    writeFile(p.a("big"), big);
    auto client = p.start(args);
    if (socket) {
      ASSERT_TRUE(server->waitFor("[test] paused at copyBlock", true));
      server->kill();
      server.p.reset();
    } else {
      // The server's error output is the client's.
      ASSERT_TRUE(client->waitFor("[test] paused at copyBlock", true));
      std::string pid = firstLine(p.at("serverpid"));
      EXPECT_EQ(TestSupport::runCommand("kill -KILL " + pid, {}).code, 0);
    }
    Outcome r = client->finish();
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "Fatal error: Lost connection with the server")) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Synchronization complete")) << r.out << r.err;
    expectNoInternals(r);
    std::vector<std::string> left = lockFiles(p);
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(fs::path(left[0]).parent_path(), fs::path(p.at("serverdir")));
    startServer("");
    Outcome locked = p.runArgs(args, "/dev/null");
    EXPECT_EQ(locked.code, 3) << locked.out << locked.err;
    EXPECT_TRUE(has(locked.out + locked.err, "The file " + left[0] + " on host "))
        << locked.out << locked.err;
    fs::remove(left[0]);
    Outcome next = p.runArgs(args, "/dev/null");
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(readFile(p.b("big")), big);
    EXPECT_TRUE(tempFiles(p.b()).empty()) << ::testing::PrintToString(tempFiles(p.b()));
    EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
    if (socket) {
      server.end();
    }
  }
}

// A run killed in its commit leaves its locks: the next run says which
// lock files to delete and that their process is gone; told to ignore
// them, a run goes on and clears them, and the runs after it are plain.
TEST(StaleLock, TheNextRunNamesItAndIgnoringItClearsIt) {
  PV_POSIX_ONLY("the crash point is named in the environment by a shell");
  for (const char* how : {"locally", "through a remote shell", "through a socket server"}) {
    SCOPED_TRACE(how);
    Program p("e2e-stale-lock");
    std::string port;
    Serving server;
    std::vector<std::string> args;
    if (how[0] == 'l') {
      args = p.roots(false);
    } else if (std::string(how).find("shell") != std::string::npos) {
      // Only the client crashes: its server ends when it sees the client
      // go, and then says so on the pipe "ended" if the test made one.
      writeFile(p.at("fakessh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" +
                                     p.at("serverdir") +
                                     "' env -u PARIVO_TEST_CRASH \"$1\" \"$2\"\nif [ -p '" +
                                     p.at("ended") + "' ]; then echo ended >'" + p.at("ended") +
                                     "'; fi\n");
      args = p.roots(true);
    } else {
      server = p.startSocketServer(port);
      ASSERT_TRUE(server);
      args = p.socketRoots(port);
    }
    args.push_back("-batch");
    writeFile(p.a("f"), "one\n");
    Outcome first = p.runArgs(args, "/dev/null");
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    writeFile(p.a("f"), "two\n");
    const bool shell = std::string(how).find("shell") != std::string::npos;
    if (shell) {
      ASSERT_EQ(TestSupport::runCommand("mkfifo " + Putil::quotes(p.at("ended")), {}).code, 0);
    }
    Outcome crashed = p.runArgs(args, "/dev/null", "PARIVO_TEST_CRASH=prepareCommit ");
    ASSERT_EQ(crashed.code, 99) << crashed.out << crashed.err;
    if (shell) {
      EXPECT_EQ(readFile(p.at("ended")), "ended\n");  // the server has ended
      fs::remove(p.at("ended"));
    }
    Outcome locked = p.runArgs(args, "/dev/null");
    // The client's locks: the server saw it go and released its own (a
    // socket server serves the next client once it has).
    std::vector<std::string> left = lockFiles(p);
    ASSERT_EQ(left.size(), how[0] == 'l' ? 2u : 1u) << ::testing::PrintToString(left);
    for (const std::string& l : left) EXPECT_EQ(fs::path(l).parent_path(), fs::path(p.at("pd")));
    std::string said = locked.out + locked.err;
    EXPECT_EQ(locked.code, 3) << said;
    EXPECT_TRUE(has(said, "Warning: the archives are locked.  \nIf no other instance of parivo "
                          "is running, the locks should be removed.\nThe file "))
        << said;
    for (const std::string& l : left) EXPECT_TRUE(has(said, "The file " + l + " on host ")) << said;
    EXPECT_TRUE(has(said, "so the lock was left by a run that ended abnormally\nPlease delete "
                          "lock files as appropriate and try again."))
        << said;
    EXPECT_EQ(lockFiles(p), left);
    Outcome ignoring = p.runArgs(withArgs(args, {"-ignorelocks"}), "/dev/null");
    EXPECT_EQ(ignoring.code, 0) << ignoring.out << ignoring.err;
    EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
    EXPECT_EQ(readFile(p.b("f")), "two\n");
    Outcome plain = p.runArgs(args, "/dev/null");
    EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
    EXPECT_TRUE(has(plain.out + plain.err, "Nothing to do")) << plain.out << plain.err;
    if (server) {
      server.end();
    }
  }
}

// One side's archive lost: the run stops and names the archive to delete
// and the one missing; either way out it offers (deleting the other
// archive, or -ignorearchives) makes a first run of it, which deletes
// nothing: a file deleted on one side since the last run comes back.
TEST(LostArchive, TheRunStopsAndTheWayOutDeletesNothing) {
  PV_POSIX_ONLY("the remote rows use a shell script as the remote shell");
  for (bool remote : {false, true})
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(std::string(remote ? "through a server" : "locally") +
                   (ignore ? ", -ignorearchives" : ", the other archive deleted"));
      Program p("e2e-lost-archive");
      writeFile(p.a("kept"), "kept\n");
      writeFile(p.a("gone"), "gone\n");
      Outcome first = p.run(remote);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      auto archives = [&] {
        std::vector<fs::path> out;
        for (const std::string& d : {p.at("pd"), p.at("serverdir")})
          if (fs::exists(d))
            for (const auto& e : fs::directory_iterator(d))
              if (e.path().filename().string().rfind("ar", 0) == 0) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
      };
      std::vector<fs::path> ar = archives();
      ASSERT_EQ(ar.size(), 2u);
      // Through a server, the server's; locally, either.
      fs::path lost = ar[remote ? 1 : 0], kept = ar[remote ? 0 : 1];
      if (remote) {
        ASSERT_EQ(lost.parent_path(), fs::path(p.at("serverdir")));
      }
      fs::remove(lost);
      fs::remove(p.a("gone"));
      Outcome stopped = p.run(remote);
      std::string said = stopped.out + stopped.err;
      EXPECT_EQ(stopped.code, 3) << said;
      EXPECT_TRUE(has(said, "Warning: inconsistent state.  \nThe archive file is missing on some "
                            "hosts.\n"))
          << said;
      EXPECT_TRUE(has(said, "  Archive " + kept.filename().string() + " on host ")) << said;
      EXPECT_TRUE(has(said, " should be DELETED\n")) << said;
      EXPECT_TRUE(has(said, "  Archive " + lost.filename().string() + " on host ")) << said;
      EXPECT_TRUE(has(said, " is MISSING\n")) << said;
      EXPECT_TRUE(has(said, "or invoke Parivo with -ignorearchives flag.")) << said;
      EXPECT_EQ(readFile(p.b("gone")), "gone\n");
      EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
      if (!ignore) fs::remove(kept);
      Outcome fresh = p.run(remote, ignore ? std::vector<std::string>{"-ignorearchives"}
                                           : std::vector<std::string>{});
      EXPECT_EQ(fresh.code, 0) << fresh.out << fresh.err;
      EXPECT_EQ(readFile(p.b("gone")), "gone\n");
      EXPECT_EQ(readFile(p.a("gone")), "gone\n");
      EXPECT_EQ(readFile(p.b("kept")), "kept\n");
      Outcome after = p.run(remote);
      EXPECT_EQ(after.code, 0) << after.out << after.err;
      EXPECT_TRUE(has(after.out + after.err, "Nothing to do")) << after.out << after.err;
    }
}

// The same roots named another way find the same archives (no first-run
// notice, a deletion since the last run propagated, not undone): the other
// order, a link to a root, a link to the served root; a root and a link to
// it are one directory, which is refused.
TEST(RootSpellings, TheSameRootsNamedAnotherWayFindTheirArchives) {
  PV_POSIX_ONLY("symbolic links, and a shell script as the remote shell");
  struct Case {
    const char* name;
    bool remote;
    std::vector<std::string> roots;  // "A", "B", "ALINK", "BLINK" stand for the paths
  };
  const std::vector<Case> cases = {
      {"b a", false, {"B", "A"}},
      {"a link to a, then b", false, {"ALINK", "B"}},
      {"the served root, then a", true, {"ssh://fakehost/B", "A"}},
      {"a, then a link to the served root", true, {"A", "ssh://fakehost/BLINK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2e-spellings");
    fs::create_directory_symlink(p.a(), p.at("alink"));
    fs::create_directory_symlink(p.b(), p.at("blink"));
    auto spelled = [&](std::string r) {
      for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"ALINK", p.at("alink")}, {"BLINK", p.at("blink")}, {"A", p.a()}, {"B", p.b()}}) {
        std::size_t at = r.find(k);
        if (at != std::string::npos) return r.replace(at, k.size(), v);
      }
      return r;
    };
    writeFile(p.a("f"), "one\n");
    writeFile(p.a("gone"), "gone\n");
    Outcome first = p.run(c.remote);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    fs::remove(p.b("gone"));
    writeFile(p.a("f"), "two\n");
    std::vector<std::string> args;
    for (const std::string& r : c.roots) args.push_back(spelled(r));
    if (c.remote)
      args.insert(args.end(), {"-sshcmd", p.at("fakessh"), "-servercmd", PARIVO_TEXT_PROGRAM});
    args.push_back("-batch");
    Outcome r = p.runArgs(args, "/dev/null");
    std::string said = r.out + r.err;
    EXPECT_EQ(r.code, 0) << said;
    EXPECT_FALSE(has(said, "No archive files were found")) << said;
    EXPECT_FALSE(fs::exists(p.a("gone"))) << said;
    EXPECT_EQ(readFile(p.b("f")), "two\n");
  }
  Program p("e2e-spellings");
  fs::create_directory_symlink(p.a(), p.at("alink"));
  Outcome same = p.runArgs({p.at("alink"), p.a(), "-batch"}, "/dev/null");
  EXPECT_EQ(same.code, 3) << same.out << same.err;
  EXPECT_TRUE(has(same.out + same.err, "a replica cannot be synchronized with itself"))
      << same.out << same.err;
}

}  // namespace

namespace {

// A server started without HOME says so and serves from the directory it
// was started in: whole runs work, a swap of a file for a directory on its
// side too (which guards its two renames with a commit log).
TEST(ServerWithoutHome, ServesFromItsCurrentDirectory) {
  PV_POSIX_ONLY("the remote shell is a shell script");
  Program p("e2e-nohome");
  fs::create_directories(p.at("cwd"));
  writeFile(p.at("fakessh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\ncd '" + p.at("cwd") +
                                 "' || exit 1\nunset HOME\nPARIVO='" + p.at("serverdir") +
                                 "' exec \"$1\" \"$2\"\n");
  writeFile(p.a("f"), "one\n");
  writeFile(p.a("d"), "old\n");
  Outcome first = p.run(true);
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.err, "Environment variable HOME unbound: executing server in current "
                             "directory\n"))
      << first.err;
  EXPECT_EQ(readFile(p.b("f")), "one\n");
  fs::remove(p.a("d"));
  fs::create_directory(p.a("d"));
  writeFile(p.a("d/x"), "new\n");
  Outcome swap = p.run(true);
  EXPECT_EQ(swap.code, 0) << swap.out << swap.err;
  EXPECT_EQ(readFile(p.b("d/x")), "new\n");
  EXPECT_TRUE(fs::is_empty(p.at("cwd")));
  Outcome again = p.run(true);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
}

}  // namespace

namespace {

// A server that no longer answers (stopped here; a network gone silent
// does the same) while the client sends it a file: Ctrl-C still ends the
// client, which does not wait for ever for the server to release its
// lock; once the server can go on, it sees its client gone and releases
// the lock itself, and the next run converges.
TEST(ServerStopped, CtrlCEndsARunWhoseServerNoLongerAnswers) {
  PV_POSIX_ONLY("the server is stopped and continued by process id");
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket server" : "through a remote shell");
    Program p("e2e-server-stopped");
    std::string port;
    Serving server;
    std::vector<std::string> args;
    // The remote shell's server: its process id in "serverpid"; once it has
    // ended, the shell lets go of the connection, as a real one does, and
    // writes "ended" to the pipe of that name if there is one.
    writeFile(p.at("pidssh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\n" +
                                  std::string("PARIVO_TEST_PAUSE=${SERVER_PAUSE:-} PARIVO='") +
                                  p.at("serverdir") + "' sh -c 'echo $$ >\"$0\"; exec \"$@\"' '" +
                                  p.at("serverpid") + "' \"$1\" \"$2\"\nexec <&- >&-\nif [ -p '" +
                                  p.at("ended") + "' ]; then echo ended >'" + p.at("ended") +
                                  "'; fi\n");
    fs::permissions(p.at("pidssh"), fs::perms::owner_all);
    auto startServer = [&](bool paused) {
      if (socket) {
        server = p.startSocketServer(port, paused ? "PARIVO_TEST_PAUSE=copyBlock " : "");
        args = withArgs(p.socketRoots(port), {"-batch"});
      } else {
        args = {p.a(), p.rootB(true), "-sshcmd", p.at("pidssh"), "-servercmd",
                PARIVO_TEXT_PROGRAM, "-batch"};
      }
    };
    startServer(false);
    writeFile(p.a("f"), "one\n");
    Outcome first = p.runArgs(args, "/dev/null");
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    server.end();
    startServer(true);
    std::string big(8 << 20, 'z');
    writeFile(p.a("big"), big);
    if (!socket) {
      ASSERT_EQ(TestSupport::runCommand("mkfifo " + Putil::quotes(p.at("ended")), {}).code, 0);
    }
    auto client = p.start(args, socket ? "" : "SERVER_PAUSE=copyBlock ");
    // The server has part of the file; from now on it answers nothing.
    if (socket) {
      ASSERT_TRUE(server->waitFor("[test] paused at copyBlock", true));
      server->signal("STOP");
    } else {
      ASSERT_TRUE(client->waitFor("[test] paused at copyBlock", true));
      std::string pid = firstLine(p.at("serverpid"));
      ASSERT_EQ(TestSupport::runCommand("kill -STOP " + pid, {}).code, 0);
    }
    client->signal("INT");
    Outcome r = client->finish();
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "Terminated!")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Synchronization complete")) << r.out << r.err;
    // Its own lock it released.
    for (const std::string& l : lockFiles(p))
      EXPECT_EQ(fs::path(l).parent_path(), fs::path(p.at("serverdir"))) << l;
    // The server goes on, ends its pause and its session.
    if (socket) {
      server->signal("CONT");
      server->signal("INT");
      server->finish();
      server.p.reset();
    } else {
      std::string pid = firstLine(p.at("serverpid"));
      EXPECT_EQ(TestSupport::runCommand("kill -CONT " + pid + " && kill -INT " + pid, {}).code, 0);
      EXPECT_EQ(readFile(p.at("ended")), "ended\n");
      fs::remove(p.at("ended"));
    }
    EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
    startServer(false);
    Outcome next = p.runArgs(args, "/dev/null");
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(readFile(p.b("big")), big);
    EXPECT_TRUE(tempFiles(p.b()).empty()) << ::testing::PrintToString(tempFiles(p.b()));
    server.end();
  }
}

}  // namespace
