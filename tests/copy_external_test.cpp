// The external copy program: when it is chosen, the command line it gets,
// the checks of what it wrote, with a fake program over a server process
// and with rsync itself over a loopback sshd. A remote path must reach the
// remote host's shell as one literal word, whatever its name holds.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "abort.h"
#include "clroot.h"
#include "copy.h"
#include "copy_support.h"
#include "globals.h"
#include "model_support.h"
#include "remote.h"
#include "remote/connect_support.h"
#include "test_support.h"

namespace {

using namespace CopyTest;
using ModelSupport::PrefsScope;

Props::t ofLength(std::int64_t n) {
  return Props::setLength(Props::fileDefault(), n);
}

TEST(ExternalCopy, WhichFilesTheProgramCopies) {
  struct Case {
    std::vector<std::string> prefs;
    std::int64_t length;
    bool update;
    bool used;
  };
  const std::vector<Case> cases = {
      {{}, 1 << 30, false, false},  // the default threshold -1: never
      {{"copythreshold = 0", "copyprog = "}, 1 << 30, false, false},
      {{"copythreshold = 0"}, 1, false, true},
      {{"copythreshold = 0"}, 0, false, false},
      {{"copythreshold = 100"}, 99999, false, false},
      {{"copythreshold = 100"}, 100000, false, true},
      {{"copythreshold = 100"}, std::int64_t(1) << 40, false, true},
      {{"copythreshold = 0"}, 1 << 30, true, false},  // an update: never
      // Counted in 64 bits: a threshold of 3 GB is not a negative one.
      {{"copythreshold = 3000000"}, 2999999999LL, false, false},
      {{"copythreshold = 3000000"}, 3000000000LL, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefs) + " " + std::to_string(c.length));
    PrefsScope prefs(c.prefs);
    Files::copyMode mode = c.update ? Files::copyMode::update(5, 0) : Files::copyMode::copy();
    EXPECT_EQ(Copy::shouldUseExternalCopyprog(mode, ofLength(c.length)), c.used);
  }
}

// What a POSIX shell in dir makes of a command line: its words, one a line.
std::string wordsOf(const std::string& dir, const std::string& args) {
  TestSupport::Outcome o =
      TestSupport::runCommand("cd " + Putil::quotes(dir) + " && printf '%s\\n' " + args, {});
  return o.out;
}

TEST(ExternalCopy, TheCommandLine) {
  PV_POSIX_ONLY("the expected lines are in the POSIX shell's quoting");
  Common::root local = localRoot("/loc");
  Common::root remote{Common::RemoteHost{"copyserver"}, Fspath::localString2fspath("/srv")};
  const std::string hostile = "a b;$(touch pwned)'q\"`x`";
  // The remote path quoted for the remote shell, then for the local one.
  const std::string srvF = "'copyserver:'\\''/srv/d/f'\\'''";
  const std::string srvTemp = "'copyserver:'\\''/srv/sub/.t'\\'''";
  struct Case {
    std::vector<std::string> prefs;
    bool toRemote;
    bool resume;
    std::string from;  // the source path
    std::string expected;
  };
  const std::string rs = "rsync --partial --inplace --compress ";
  const std::string old = "RSYNC_OLD_ARGS=1 ";
  const std::vector<Case> cases = {
      // A local destination: the source is the remote side.
      {{}, false, false, "d/f", old + rs + srvF + " '/loc/sub/.t'"},
      // A remote destination.
      {{}, true, false, "d/f", old + rs + "'/loc/d/f' " + srvTemp},
      {{}, true, true, "d/f",
       old + "rsync --partial --append-verify --compress '/loc/d/f' " + srvTemp},
      // Not only rsync passes a remote path through a shell.
      {{"copyprog = scp -q"}, false, false, "d/f", "scp -q " + srvF + " '/loc/sub/.t'"},
      // Only the user can say that the program does not.
      {{"copyquoterem = false"}, false, false, "d/f",
       rs + "'copyserver:/srv/d/f' '/loc/sub/.t'"},
      {{"copyquoterem = true", "copyprog = cp"}, false, false, "d/f",
       "cp " + srvF + " '/loc/sub/.t'"},
      // A remote-shell root: its user and host; its shell, port and options
      // reach rsync through its environment.
      {{"root = /loc", "root = ssh://u@h//srv"}, false, false, "d/f",
       "RSYNC_RSH='ssh' " + old + rs + "'u@h:'\\''/srv/d/f'\\''' '/loc/sub/.t'"},
      {{"root = ssh://h:2222//srv", "root = /loc", "sshargs = -i /k/id -o A=b"}, true, false,
       "d/f", "RSYNC_RSH='ssh -p 2222 -i /k/id -o A=b' " + old + rs + "'/loc/d/f' 'h:'\\''/srv/sub/.t'\\'''"},
      {{"root = ssh://h//srv", "root = /loc", "sshcmd = /opt/my ssh"}, true, false, "d/f",
       "RSYNC_RSH=''\\''/opt/my ssh'\\''' " + old + rs + "'/loc/d/f' 'h:'\\''/srv/sub/.t'\\'''"},
      {{"root = socket://h:9/srv", "root = /loc"}, true, false, "d/f",
       old + rs + "'/loc/d/f' " + srvTemp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefs));
    PrefsScope prefs(c.prefs);
    std::string got = c.toRemote ? Copy::externalCopyCommand(local, p(c.from), remote,
                                                             Fspath::localString2fspath("/srv/sub"),
                                                             p(".t"), c.resume)
                                 : Copy::externalCopyCommand(remote, p(c.from), local,
                                                             Fspath::localString2fspath("/loc/sub"),
                                                             p(".t"), c.resume);
    EXPECT_EQ(got, c.expected);
  }

  // A hostile name: the local shell gives the program two words, and the
  // remote shell makes the path of the remote word one literal word again.
  PrefsScope prefs;
  ConnectTest::ScratchDir dir("copyquote");
  std::string cmd = Copy::externalCopyCommand(remote, p(hostile), local,
                                              Fspath::localString2fspath("/loc/sub"),
                                              p(hostile), false);
  std::string args = cmd.substr(cmd.find("--compress ") + 11);
  std::vector<std::string> words = ConnectTest::lines(wordsOf(dir.path(), args));
  ASSERT_EQ(words.size(), 2u) << args;
  EXPECT_EQ(words[1], "/loc/sub/" + hostile);
  ASSERT_EQ(words[0].rfind("copyserver:", 0), 0u) << words[0];
  EXPECT_EQ(wordsOf(dir.path(), words[0].substr(11)), "/srv/" + hostile + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// Port and options cannot be given to a program other than rsync: such a
// root is refused with a clear message rather than reached some other way.
TEST(ExternalCopy, ARootWhoseShellNeedsOptionsIsRefusedToAnotherProgram) {
  Common::root local = localRoot("/loc");
  Common::root remote{Common::RemoteHost{"h"}, Fspath::localString2fspath("/srv")};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"root = ssh://h:2222//srv"},
        std::vector<std::string>{"root = ssh://h//srv", "sshargs = -i /k"}}) {
    std::vector<std::string> lines = extra;
    lines.push_back("root = /loc");
    lines.push_back("copyprog = scp");
    PrefsScope prefs(lines);
    std::string failure = ConnectTest::failureOf([&] {
      Copy::externalCopyCommand(local, p("f"), remote, Fspath::localString2fspath("/srv"), p(".t"),
                                false);
    });
    EXPECT_NE(failure.find("Transient: The external copy program cannot be given the port and "
                           "options of the remote shell of root"),
              std::string::npos)
        << failure;
  }
  // Without a port or options another program is told nothing more.
  if (Util::osType() == Util::OsType::Win32) return;  // the expected line is POSIX-quoted
  PrefsScope prefs({"root = ssh://h//srv", "root = /loc", "copyprog = scp"});
  EXPECT_EQ(Copy::externalCopyCommand(local, p("f"), remote, Fspath::localString2fspath("/srv"),
                                      p(".t"), false),
            "scp '/loc/f' 'h:'\\''/srv/.t'\\'''");
}


// ---------------------------------------------------------------------------
// rsync itself as the program, over a loopback sshd: the server is reached
// through ssh with the root's port and options, and so is rsync.

class RsyncOverSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the loopback sshd is OpenSSH's server for Linux");
    if (!fs::exists("/usr/bin/rsync")) GTEST_SKIP() << "no rsync installed";
    Remote::forgetConnections();
    sshd_.start();
    if (!sshd_.ready()) return;
    loc_ = dir_ / "loc";
    srv_ = dir_ / "srv";
    fs::create_directories(loc_);
    fs::create_directories(srv_);
    fs::create_directories(dir_ / "home");
    rootText_ = "ssh://" + sshd_.user() + "@127.0.0.1:" + sshd_.port() + "/" + srv_;
    usePrefs({});
    remote_ = Lwt_unix::run(Remote::canonizeRoot(rootText_, Clroot::parseRoot(rootText_), std::nullopt));
    local_ = localRoot(loc_);
    Globals::setInstalledRoots({local_, remote_});
    Lwt_unix::run(Globals::propagatePrefs());
    Abort::reset();
    // Where the remote login shell starts: a command that got out of its
    // quotes would leave its mark there.
    TestSupport::Outcome o = TestSupport::runCommand(
        "getent passwd " + Putil::quotes(sshd_.user()) + " | cut -d: -f6", {});
    home_ = ConnectTest::lines(o.out).at(0);
  }
  void TearDown() override {
    Globals::setInstalledRoots({});
    Remote::forgetConnections();
    Abort::reset();
  }
  void usePrefs(std::vector<std::string> extra) {
    std::vector<std::string> lines = {
        "root = " + loc_, "root = " + rootText_, "sshargs = " + sshd_.sshArgs(),
        "servercmd = PARIVOLOCALHOSTNAME=sshserver PARIVO=" + (dir_ / "pdir") + " " +
            ConnectTest::kProgram,
        "copythreshold = 0", "logfile = " + (dir_ / "log")};
    lines.insert(lines.end(), extra.begin(), extra.end());
    prefs_.reset();
    prefs_.emplace(lines);
    if (std::holds_alternative<Common::RemoteHost>(remote_.host))
      Lwt_unix::run(Globals::propagatePrefs());
  }
  copyRequest request(bool toServer, const std::string& name) {
    std::string temp = ".parivo." + name + ".tmp";
    if (toServer) return copyRequest{local_, remote_, name, srv_, temp, name, record(loc_, name)};
    return copyRequest{remote_, local_, name, loc_, temp, name, record(srv_, name)};
  }

  ConnectTest::ScratchDir dir_{"copyrsync"};
  ConnectTest::LoopbackSshd sshd_{dir_};
  std::optional<PrefsScope> prefs_;
  std::string loc_, srv_, rootText_, home_;
  Common::root remote_, local_;
};

TEST_F(RsyncOverSshTest, AwkwardNamesArriveAndNothingInThemRuns) {
  const std::string marker = "parivo-pwned-" + std::to_string(std::random_device{}());
  struct Case {
    bool toServer;
    std::string name;
  };
  const std::vector<Case> cases = {
      {true, "two words;$(cd;touch " + marker + ")'q\"`cd;touch " + marker + "`"},
      {false, "x & cd;touch " + marker + " | 'y' \\ *"},
  };
  unsigned seed = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = bytes(400000, seed++);
    writeFile((c.toServer ? loc_ : srv_) + "/" + c.name, data);
    copyRequest r = request(c.toServer, c.name);
    ProgressScope progress;
    runCopy(r);
    EXPECT_TRUE(readFile(r.workDir + "/" + r.temp) == data);
    EXPECT_EQ(progress.total["ext"], std::int64_t(data.size()));
    EXPECT_FALSE(fs::exists(home_ + "/" + marker));
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_NE(readFile(dir_ / "log").find("rsync --partial --inplace --compress"), std::string::npos);
}

TEST_F(RsyncOverSshTest, APartialCopyIsResumedAndAWrongLengthFailsTheItem) {
  const std::string data = bytes(600000, 41);
  writeFile(loc_ + "/big file", data);
  // What an interrupted run left: the first part, read-only.
  std::string temp = srv_ + "/.parivo.big file.tmp";
  writeFile(temp, data.substr(0, 250000));
  fs::permissions(temp, fs::perms::owner_read);
  ProgressScope progress;
  runCopy(request(true, "big file"));
  EXPECT_TRUE(readFile(temp) == data);
  EXPECT_NE(readFile(dir_ / "log").find("rsync --partial --append-verify --compress"),
            std::string::npos);

  // A program that copies nothing: the item fails, naming the temporary file.
  usePrefs({"copyprog = rsync --max-size=1"});
  writeFile(loc_ + "/other", bytes(5000, 42));
  std::string msg = copyFailure(request(true, "other"));
  EXPECT_EQ(msg, "External copy program did not create target file (or bad length): "
                 ".parivo.other.tmp");
}

}  // namespace
