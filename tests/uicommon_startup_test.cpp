// The shared start-up: the real text program with real temporary roots (each
// case with its own program directory and home), and the reloading of
// preferences inside one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "case.h"
#include "fileinfo.h"
#include "globals.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "props.h"
#include "putil.h"
#include "system/system.h"
#include "system/failure.h"
#include "test_support.h"
#include "uicommon.h"
#include "xferhint.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::ScratchDir;

using TestSupport::readFile;
using TestSupport::writeFile;

const std::string kShortUsage =
    "Usage: parivo [options]\n"
    "    or parivo root1 root2 [options]\n"
    "    or parivo profilename [options]\n"
    "\n"
    "For a list of options, type \"parivo -help\".\n"
    "For a tutorial on basic usage, type \"parivo -doc tutorial\".\n"
    "For other documentation, type \"parivo -doc topics\".\n";
// What a run with nothing to propagate ends with.
const std::string kNothing = "Nothing to do: replicas have ";

// A home, a program directory, two replicas and a remote shell that starts
// the server directly, all of one test's own.
class Program {
 public:
  Program() {
    fs::create_directories(at("home"));
    fs::create_directories(a());
    fs::create_directories(b());
    writeFile(at("fakessh"),
              "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" + at("serverdir") +
                  "' exec \"$1\" \"$2\"\n");
    fs::permissions(at("fakessh"), fs::perms::owner_all);
  }
  std::string a() const { return at("a"); }
  std::string b() const { return at("b"); }
  std::string pd(const std::string& f = "") const { return at("pd/" + f); }
  std::vector<std::string> remoteArgs() const {
    return {a(), "ssh://fakehost/" + b(), "-sshcmd", at("fakessh"), "-servercmd",
            PARIVO_TEXT_PROGRAM};
  }
  Outcome run(const std::vector<std::string>& args) const {
    std::string cmd = "HOME=";
    cmd += Putil::quotes(at("home"));
    cmd += " PARIVO=";
    cmd += Putil::quotes(pd());
    cmd += " exec ";
    cmd += Putil::quotes(PARIVO_TEXT_PROGRAM);
    cmd += " </dev/null";
    return TestSupport::runCommand(cmd, args);
  }

 private:
  // The file in the test's directory.
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  ScratchDir dir_{"uicommon"};
};

TEST(StartUp, AnonymousArgumentsAndProfiles) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  {
    SCOPED_TRACE("too many roots");
    Program p;
    Outcome r = p.run({"x", p.a(), p.b(), "y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kShortUsage + "\nparivo was invoked incorrectly (too many roots)\n");
    EXPECT_EQ(r.out, "");
  }
  {
    SCOPED_TRACE("missing profile");
    Program p;
    Outcome r = p.run({"nosuch"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kShortUsage + "\nProfile " + p.pd("nosuch.prf") + " does not exist\n");
    EXPECT_FALSE(fs::exists(p.pd("nosuch.prf")));
  }
  {
    SCOPED_TRACE("no arguments");
    Program p;
    Outcome r = p.run({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kShortUsage);
    // The default profile is made, holding only its comment.
    std::string prf = readFile(p.pd("default.prf"));
    EXPECT_NE(prf.find("# Parivo preferences file"), std::string::npos);
    EXPECT_EQ(prf.find("root"), std::string::npos);
  }
  {
    SCOPED_TRACE("two local roots");
    Program p;
    Outcome r = p.run({p.a(), p.b(), "-batch"});
    EXPECT_EQ(r.code, 0);
    // No server, so neither "Contacting" nor "Connected".
    // Two empty replicas on a first run count as changed identically.
    EXPECT_EQ(r.err, "Looking for changes\nReconciling changes\n" + kNothing +
                         "been changed only in identical ways since last sync.\n");
    EXPECT_TRUE(fs::exists(p.pd("default.prf")));
  }
  {
    SCOPED_TRACE("a profile with roots and roots on the command line");
    Program p;
    fs::create_directories(p.pd());
    writeFile(p.pd("both.prf"), "root = " + p.a() + "\nroot = " + p.b() + "\n");
    Outcome r = p.run({"both", p.a(), p.b()});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("Fatal error: Wrong number of roots: 2 expected, but 4 provided"),
              std::string::npos)
        << r.err;
    // The same profile alone is fine.
    Outcome alone = p.run({"both", "-batch"});
    EXPECT_EQ(alone.code, 0);
    EXPECT_NE(alone.err.find(kNothing), std::string::npos) << alone.err;
  }
  {
    SCOPED_TRACE("the test flag in a profile");
    Program p;
    fs::create_directories(p.pd());
    writeFile(p.pd("t.prf"), "selftest = true\n");
    Outcome r = p.run({"t", p.a(), p.b()});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(
        r.err.find("Fatal error: The 'test' flag should only be given on the command line"),
        std::string::npos)
        << r.err;
  }
}

TEST(StartUp, ContactMessagesOnlyForARemoteRoot) {
  PV_POSIX_ONLY("the remote shell is a shell script");
  Program p;
  const std::string connected = "Connected [";
  struct Case {
    std::vector<std::string> extra;
    bool messages;
    bool synchronized;  // "Nothing to do" shows that a run followed
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"-testserver"}, true, false},
      {{"-testServer"}, true, false},
      {{"-contactquietly"}, false, true},
      {{"-terse"}, false, false},  // the run's status lines are not shown
      {{"-contactquietly", "-testserver"}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = p.remoteArgs();
    args.push_back("-batch");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.extra.empty() ? "(plain)" : c.extra[0]);
    Outcome r = p.run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    bool contacting = r.err.find("Contacting server...\n") != std::string::npos;
    std::size_t at = r.err.find(connected);
    EXPECT_EQ(contacting, c.messages) << r.err;
    EXPECT_EQ(at != std::string::npos, c.messages) << r.err;
    if (at != std::string::npos) {
      std::string line = r.err.substr(at, r.err.find('\n', at) - at);
      EXPECT_NE(line.find(" -> "), std::string::npos) << line;
      EXPECT_EQ(line.find(", "), std::string::npos) << line;
    }
    // -testserver ends right after the connection.
    EXPECT_EQ(r.err.find(kNothing) != std::string::npos, c.synchronized) << r.err;
  }
}

// In one process: the second load of a profile starts from the defaults,
// and `fat` fills in only what the user did not set.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("on Windows the start-up reads the process's own command line");
    dir_ = std::make_unique<ScratchDir>("reload");
    fs::create_directories(dir_->path() + "/a");
    fs::create_directories(dir_->path() + "/b");
    std::string d = dir_->path();
    System::putenv("PARIVO", d);
    Util::supplyFileInParivoDirFn([d](const std::string& n) { return d + "/" + n; });
  }
  void TearDown() override {
    if (!dir_) return;
    std::vector<char*> v{const_cast<char*>("test")};
    System::setArgv(1, v.data());
  }
  void setArgv() {
    ptrs_.clear();
    for (auto& s : argv_) ptrs_.push_back(s.data());
    System::setArgv(static_cast<int>(ptrs_.size()), ptrs_.data());
  }
  // The first start-up, from the command line: a profile and the two roots.
  void start(const std::string& profile) {
    argv_ = {"parivo", profile, dir_->path() + "/a", dir_->path() + "/b"};
    setArgv();
    Uicommon::uiCallbacks cb;
    cb.startupError = [](const std::string& m) { FAIL() << m; };
    Uicommon::uiInit(cb);
  }
  // A later load, as the graphical interface does on a change of profile.
  void load(const std::string& profile) {
    Uicommon::initPrefs(profile, nullptr, nullptr, nullptr, std::nullopt);
  }
  void profile(const std::string& name, const std::string& text) {
    writeFile(dir_->path() + "/" + name + ".prf", text);
  }

  ModelSupport::PrefsScope prefs_;
  std::unique_ptr<ScratchDir> dir_;
  std::vector<std::string> argv_;
  std::vector<char*> ptrs_;
};

TEST_F(ReloadTest, SecondLoadStartsFromDefaults) {
  profile("first", "batch = true\nperms = 0\n");
  profile("second", "");
  start("first");
  EXPECT_TRUE(Prefs::read(Globals::batch()));
  EXPECT_EQ(Prefs::read(Props::permsPref()), 0);
  EXPECT_FALSE(Prefs::read(Xferhint::xferbycopying()));  // two local roots
  load("second");
  EXPECT_FALSE(Prefs::read(Globals::batch()));
  EXPECT_EQ(Prefs::read(Props::permsPref()), Prefs::readDefault(Props::permsPref()));
  // The command-line roots are installed again.
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{argv_[2], argv_[3]}));
  ASSERT_EQ(Prefs::read(Globals::paths()).size(), 1u);
  EXPECT_TRUE(Path::isEmpty(Prefs::read(Globals::paths())[0]));
}

TEST_F(ReloadTest, FatChangesOnlyWhatTheUserLeftAlone) {
  profile("other", "");
  profile("fat", "fat = true\nperms = 420\n");
  start("other");
  load("fat");
  EXPECT_EQ(Prefs::read(Props::permsPref()), 420);
  EXPECT_TRUE(Props::permsPref()->explicitlySet);
  EXPECT_TRUE(Prefs::read(Props::dontChmod()));
  EXPECT_EQ(Prefs::read(Case::ignorecasePref()), Prefs::boolWithDefault::True);
  EXPECT_EQ(Prefs::read(Fileinfo::links()), Prefs::boolWithDefault::False);
  EXPECT_TRUE(Prefs::read(Fileinfo::ignoreInodeNumbers()));
  // Filled in, not chosen: a later load without `fat` gets the defaults.
  EXPECT_FALSE(Props::dontChmod()->explicitlySet);
  EXPECT_FALSE(Case::ignorecasePref()->explicitlySet);
  load("other");
  EXPECT_FALSE(Prefs::read(Props::dontChmod()));
  EXPECT_EQ(Prefs::read(Case::ignorecasePref()), Prefs::boolWithDefault::Default);
  // The hosts' systems are decided and travel to the server as set values.
  EXPECT_TRUE(Globals::someHostIsRunningWindows()->explicitlySet);
}

// The cleanups of a run, the release of the archive locks among them, run
// however the run ends, once.
TEST(RunEnd, CleanupsRunOnEveryWayOut) {
  std::vector<std::string> log;
  Uicommon::setUnlockArchives([&log] { log.push_back("unlock"); });
  struct Way {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Way> ways = {
      {"normal", [] {}},
      {"exit request", [] { throw Util::ExitRequest{3}; }},
      {"fatal error", [] { throw Util::Fatal("boom"); }},
      {"interrupt", [] { throw Failure::Interrupted(); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    log.clear();
    try {
      Uicommon::RunGuard guard;
      Uicommon::atRunEnd([&log] { log.push_back("terminal"); });
      Uicommon::atRunEnd([] { throw std::runtime_error("a failing cleanup"); });
      Uicommon::atRunEnd([&log] { log.push_back("last added"); });
      w.end();
    } catch (...) {
    }
    EXPECT_EQ(log, (std::vector<std::string>{"last added", "terminal", "unlock"}));
    // Nothing is left to run twice.
    log.clear();
    Uicommon::runCleanups();
    EXPECT_EQ(log, std::vector<std::string>{"unlock"});
  }
  Uicommon::setUnlockArchives(nullptr);
}

}  // namespace
