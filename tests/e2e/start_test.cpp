// The first things a new user does, run through the real text program: a
// first synchronization into a directory still to be made, the old backup
// preference, the default server command, roots that are one directory or
// lie inside each other, preferences only a later step would use, and the
// self-test's rule for its directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "pbase/util.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

// Directory links need privileges on Windows.
bool linksWork() {
  return Util::osType() != Util::OsType::Win32;
}

const char kNothing[] = "Nothing to do: replicas have not changed since last sync.";

// Files of a replica whose names start with the prefix, anywhere in it.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(fs::relative(e.path(), dir).string());
  return found;
}

// The lock files the program directory holds.
std::vector<std::string> locks(const Program& p) {
  if (!fs::exists(p.pd(""))) return {};
  return namesStartingWith(p.pd(""), "lk");
}

// ---- A root that does not exist yet ----

struct MissingRoot {
  const char* name;
  bool remote;
  bool firstMissing;  // else the second (the remote one in a remote row)
};

void PrintTo(const MissingRoot& c, std::ostream* os) {
  *os << c.name;
}

class MissingRootRun : public ::testing::TestWithParam<MissingRoot> {};

TEST_P(MissingRootRun, IsCreatedAndFilled) {
  const MissingRoot& c = GetParam();
  if (c.remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("e2estart");
  std::string full = c.firstMissing ? p.b() : p.a();
  std::string missing = c.firstMissing ? p.a() : p.b();
  fs::remove_all(missing);
  writeFile(full + "/f", "one\n");
  fs::create_directories(full + "/dir");
  writeFile(full + "/dir/g", "two\n");
  Outcome r = p.run(c.remote);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "durable")) << r.out << r.err;
  EXPECT_EQ(readFile(missing + "/f"), "one\n");
  EXPECT_EQ(readFile(missing + "/dir/g"), "two\n");
  Outcome again = p.run(c.remote);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.err, kNothing)) << again.err;
}

INSTANTIATE_TEST_SUITE_P(
    Roots, MissingRootRun,
    ::testing::Values(MissingRoot{"LocalSecond", false, false},
                      MissingRoot{"LocalFirst", false, true},
                      MissingRoot{"RemoteMissing", true, false},
                      MissingRoot{"LocalMissingBesideRemote", true, true}),
    [](const ::testing::TestParamInfo<MissingRoot>& i) { return std::string(i.param.name); });

// ---- The old backups preference ----

class RootsRun : public ::testing::TestWithParam<bool> {};

TEST_P(RootsRun, OldBackupsPreferenceKeepsBackupsBesideTheFiles) {
  bool remote = GetParam();
  if (remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string profile;
  } cases[] = {{"on the command line", {"-backups"}, ""},
               {"in the profile", {}, "backups = true\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2estart");
    if (!c.profile.empty()) {
      fs::create_directories(p.pd(""));
      writeFile(p.pd("default.prf"), c.profile);
    }
    writeFile(p.a("f"), "old\n");
    Outcome first = p.run(remote, c.args);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_FALSE(has(first.err, "Both old 'backups' preference")) << first.err;
    writeFile(p.a("f"), "new text\n");
    Outcome r = p.run(remote, c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("f")), "new text\n");
    std::vector<std::string> backups = namesStartingWith(p.b(), ".bak.");
    ASSERT_EQ(backups.size(), 1u) << r.err;
    EXPECT_EQ(readFile(p.b(backups[0])), "old\n");
  }
}

// ---- A bad backup location and a missing watcher ----

TEST_P(RootsRun, BadBackupLocationIsRefusedBeforeAnyChange) {
  bool remote = GetParam();
  if (remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("e2estart");
  writeFile(p.a("f3"), "first\n");
  ASSERT_EQ(p.run(remote).code, 0);
  writeFile(p.a("f3"), "second, longer\n");
  writeFile(p.a("new"), "new\n");
  Outcome r = p.run(remote, {"-backuploc", "elsewhere", "-backup", "Name f3"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "backuplocation preference should be set to central or local.")) << r.err;
  EXPECT_FALSE(has(r.out + r.err, "[BGN]")) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "Looking for changes")) << r.out << r.err;
  EXPECT_EQ(readFile(p.b("f3")), "first\n");
  EXPECT_FALSE(fs::exists(p.b("new")));
  EXPECT_TRUE(namesStartingWith(p.b(), ".parivo.").empty());
  EXPECT_TRUE(locks(p).empty());
}

TEST_P(RootsRun, WatchWithoutTheHelperIsRefusedBeforeTheFirstRun) {
  PV_POSIX_ONLY("the program is linked into a directory of its own");
  bool remote = GetParam();
  Program p("e2estart");
  // The program without its helper beside it, and a search path without
  // one either.
  fs::create_directories(p.at("bin"));
  fs::create_symlink(PARIVO_TEXT_PROGRAM, p.at("bin/parivo-text"));
  writeFile(p.a("f"), "x\n");
  std::vector<std::string> args = {p.a(), remote ? "ssh://fakehost/" + p.b() : p.b(), "-batch",
                                   "-repeat", "watch"};
  if (remote) {
    // The client has its helper; the server's host has none.
    args.insert(args.end(), {"-sshcmd", p.at("fakessh"), "-servercmd", p.at("bin/parivo-text")});
  } else {
    p.program = p.at("bin/parivo-text");
  }
  Outcome r = p.runArgs(args, "/dev/null", "PATH=/usr/bin:/bin ");
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "No file monitoring helper program found")) << r.err;
  EXPECT_TRUE(has(r.err, "parivo-fsmonitor")) << r.err;
  EXPECT_TRUE(has(r.err, p.at("bin"))) << r.err;
  EXPECT_FALSE(fs::exists(p.b("f")));
  EXPECT_TRUE(locks(p).empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, RootsRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

// ---- Roots that are one directory, or one inside the other ----

TEST(RootsOnOneHost, TheSameDirectoryTwiceIsRefused) {
  struct Case {
    const char* name;
    bool link;
    std::function<std::string(const Program&)> second;
  } cases[] = {
      {"the same text", false, [](const Program& p) { return p.a(); }},
      {"another spelling", false, [](const Program& p) { return p.b("../a/."); }},
      {"a link to it", true,
       [](const Program& p) {
         fs::create_directory_symlink(p.a(), p.at("link"));
         return p.at("link");
       }},
  };
  for (const Case& c : cases) {
    if (c.link && !linksWork()) continue;
    SCOPED_TRACE(c.name);
    Program p("e2estart");
    writeFile(p.a("f"), "x\n");
    Outcome r = p.runArgs({p.a(), c.second(p), "-batch"}, "/dev/null");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "are the same directory")) << r.err;
    EXPECT_FALSE(has(r.out + r.err, "locked")) << r.out << r.err;
    EXPECT_TRUE(locks(p).empty());
  }
}

TEST(RootsOnOneHost, OneRootInsideTheOtherIsRefused) {
  // Which root lies inside which, and at which path of the outer one.
  struct Case {
    const char* name;
    bool link;
    std::function<std::vector<std::string>(const Program&)> roots;
    const char* inner;
    const char* outer;
    const char* at;
  } cases[] = {
      {"the second inside the first", false,
       [](const Program& p) { return std::vector<std::string>{p.a(), p.a("sub")}; }, "second",
       "first", "sub"},
      {"the first inside the second", false,
       [](const Program& p) { return std::vector<std::string>{p.a("sub"), p.a()}; }, "first",
       "second", "sub"},
      {"a deeper root still to be made", false,
       [](const Program& p) { return std::vector<std::string>{p.a(), p.a("sub/new")}; },
       "second", "first", "sub/new"},
      {"through a link", true,
       [](const Program& p) {
         fs::create_directory_symlink(p.a("sub"), p.at("link"));
         return std::vector<std::string>{p.a(), p.at("link")};
       },
       "second", "first", "sub"},
  };
  for (const Case& c : cases) {
    if (c.link && !linksWork()) continue;
    SCOPED_TRACE(c.name);
    Program p("e2estart");
    fs::create_directories(p.a("sub"));
    writeFile(p.a("f"), "x\n");
    std::vector<std::string> args = c.roots(p);
    args.push_back("-batch");
    Outcome r = p.runArgs(args, "/dev/null");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    // The roots by their canonical names, which end as these do.
    const std::string inner = std::string("/a/") + c.at, outer = "/a";
    const std::string all = r.out + r.err;
    EXPECT_TRUE(has(all, std::string("The ") + c.inner + " root (")) << all;
    EXPECT_TRUE(has(all, inner + ") lies inside the " + c.outer + " root (")) << all;
    EXPECT_TRUE(has(all, outer + "), at its path " + c.at + ":")) << all;
    EXPECT_FALSE(fs::exists(p.a("sub/f")));
    EXPECT_FALSE(fs::exists(p.a("sub/sub")));
    EXPECT_TRUE(locks(p).empty());
  }
}

// Ignoring the inner root's path (or a directory above it) in the outer
// replica is a setup a user may mean: both replicas then hold the outer
// one's other files, and nothing nests.
TEST(RootsOnOneHost, AnInnerRootIgnoredInTheOuterReplicaIsAccepted) {
  struct Case {
    const char* name;
    const char* inner;
    const char* ignore;
  } cases[] = {{"its path", "sub", "Path sub"},
               {"its name", "sub", "Name sub"},
               {"a directory above it", "d/sub", "Path d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p("e2estart");
    fs::create_directories(p.a(c.inner));
    writeFile(p.a("f"), "x\n");
    std::vector<std::string> args = {p.a(), p.a(c.inner), "-batch", "-ignore", c.ignore};
    Outcome r = p.runArgs(args, "/dev/null");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.a(std::string(c.inner) + "/f")), "x\n");
    Outcome again = p.runArgs(args, "/dev/null");
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.err;
    EXPECT_FALSE(fs::exists(p.a(std::string(c.inner) + "/" + c.inner)));
  }
}

// ---- The default server command ----

// The server is started as "parivo -server" unless told otherwise: the
// build makes a program of that name beside the text program.
TEST(DefaultServerCommand, StartsTheProgramNamedParivo) {
  PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("e2estart");
  writeFile(p.a("f"), "x\n");
  const std::string dir = fs::path(PARIVO_TEXT_PROGRAM).parent_path().string();
  Outcome r = p.runArgs({p.a(), "ssh://fakehost/" + p.b(), "-sshcmd", p.at("fakessh"), "-batch"},
                        "/dev/null", "PATH=" + dir + ":/usr/bin:/bin ");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.b("f")), "x\n");
}

// A remote shell that ends before the server greets: its explanation is
// part of the client's message, not only something once seen scrolling by.
TEST(DefaultServerCommand, AMissingServerShowsTheShellsError) {
  PV_POSIX_ONLY("the fake remote shell is a shell script");
  Program p("e2estart");
  writeFile(p.a("f"), "x\n");
  Outcome r = p.runArgs({p.a(), "ssh://fakehost/" + p.b(), "-sshcmd", p.at("fakessh"),
                         "-servercmd", p.at("nowhere/parivo"), "-batch"},
                        "/dev/null");
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  std::size_t lost = r.err.find("Lost connection with the server");
  ASSERT_NE(lost, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(p.at("nowhere/parivo") + ": not found", lost), std::string::npos) << r.err;
}

// ---- The self-test's directories ----

TEST(SelfTestRule, TheManualAndTheRefusalStateTheRuleApplied) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  Program p("e2estart");
  const char rule[] = "\"test\" at the start of a word";
  {
    SCOPED_TRACE("the refusal");
    fs::create_directories(p.at("atest"));
    fs::create_directories(p.at("btest"));
    writeFile(p.at("atest/keep"), "x\n");
    Outcome r = p.runArgs({"-selftest", p.at("atest"), p.at("btest")}, "/dev/null");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, rule)) << r.out << r.err;
    EXPECT_EQ(readFile(p.at("atest/keep")), "x\n");
  }
  {
    SCOPED_TRACE("the manual");
    Outcome r = p.runArgs({"-prefsdocs"}, "/dev/null");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string all = r.out + r.err;
    std::size_t at = all.find("{selftest ");
    ASSERT_NE(at, std::string::npos) << all;
    std::size_t end = all.find("\n\n", at);
    std::string doc = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_TRUE(has(doc, rule)) << doc;
  }
}

}  // namespace
