#include "fswatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "fspath.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "path.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "system/system.h"
#include "test_support.h"

namespace fs = std::filesystem;
using TestSupport::expectFailure;

namespace {

// ---- Quoting -----------------------------------------------------------------

TEST(FswatchQuote, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain/path.txt", "plain/path.txt"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xE9", "caf%E9"},
      {"~!#$&=?@[", "~!#$&=?@["},
      {"\"%<>\\^`{|}", "%22%25%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("\0\x01\n\r\t\x1F", 6), "%00%01%0A%0D%09%1F"},
      {"\x7F\x80\xFF", "%7F%80%FF"},
      {"]'()*+,-.:;_", "]'()*+,-.:;_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fswatch::quote(c.in), c.out) << c.in;
    EXPECT_EQ(Fswatch::unquote(c.out), c.in) << c.out;
  }
}

TEST(FswatchQuote, EveryByteSurvivesAndNoQuotedTextHasABlankOrLineFeed) {
  std::string all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  std::string q = Fswatch::quote(all);
  EXPECT_EQ(q.find(' '), std::string::npos);
  EXPECT_EQ(q.find('\n'), std::string::npos);
  EXPECT_EQ(Fswatch::unquote(q), all);
}

TEST(FswatchQuote, Unquote) {
  EXPECT_EQ(Fswatch::unquote("%4a%4A"), "JJ");
  EXPECT_EQ(Fswatch::unquote("no escapes here"), "no escapes here");
  for (const char* bad : {"%G0", "%0G", "%", "%4", "ab%", "x%4"})
    TestSupport::expectInvalidArgument([&] { Fswatch::unquote(bad); }, "unquote");
}

TEST(FswatchQuote, SplitOnSpace) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Fswatch::split_on_space("VERSION"), P("VERSION", ""));
  EXPECT_EQ(Fswatch::split_on_space("VERSION 1"), P("VERSION", "1"));
  EXPECT_EQ(Fswatch::split_on_space("RECURSIVE a b"), P("RECURSIVE", "a b"));
  EXPECT_EQ(Fswatch::split_on_space("DIR "), P("DIR", ""));
  EXPECT_EQ(Fswatch::split_on_space(""), P("", ""));
}

// ---- Helpers of the tests ---------------------------------------------------

std::string envOr(const std::string& name, const std::string& dflt) {
  try {
    return System::getenv(name);
  } catch (const Failure::NotFound&) {
    return dflt;
  }
}

// A fresh directory; PATH, the working directory and the helper search are
// put back at the end, and no helper is left running.
class FswatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("parivo-fswatch-" + std::to_string(rd()));
    fs::create_directory(d);
    dir_ = fs::canonical(d).string();
    savedPath_ = envOr("PATH", "/usr/bin:/bin");
    cwd_ = fs::current_path().string();
    Fswatch::Testing::disconnect();
    Fswatch::Testing::forgetHelperSearch();
  }
  void TearDown() override {
    Fswatch::Testing::disconnect();
    Fswatch::Testing::forgetHelperSearch();
    System::putenv("PATH", savedPath_);
    System::putenv("PARIVO_FSMONITOR_TEST_OVERFLOW", "");
    fs::current_path(cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  void mkdir(const std::string& rel) const { fs::create_directories(at(rel)); }
  void write(const std::string& rel, const std::string& data = "x") const {
    std::ofstream(at(rel), std::ios::binary | std::ios::app) << data;
  }

  // An executable shell script named name in dir.
  void script(const std::string& dir, const std::string& name, const std::string& body) const {
    fs::create_directories(at(dir));
    std::string p = at(dir) + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  // A fake helper in a directory of its own, first on PATH; it answers the
  // version exchange, then runs body on each further command line.
  // Each in a directory of its own: a shell reads its script as it runs.
  void fakeHelper(const std::string& body) {
    std::string dir = TestSupport::labelled("fake", fakes_++);
    script(dir, "parivo-fsmonitor",
           "PATH=/usr/bin:/bin\nread -r line\necho VERSION\nwhile IFS= read -r line; do\n" + body +
               "\ndone\n");
    System::putenv("PATH", at(dir));
    Fswatch::Testing::forgetHelperSearch();
    ASSERT_TRUE(Fswatch::start("h"));
  }

  void useRealHelper() { System::putenv("PATH", std::string(":") + PARIVO_BINARY_DIR + ":"); }

  std::string dir_, savedPath_, cwd_;
  int fakes_ = 0;
};

Path::local lp(const std::string& s) {
  return Path::forceLocal(Path::fromString(s));
}

// ---- Finding the helper -------------------------------------------------------

// An empty PATH entry must not become "/parivo-fsmonitor" or a name in the
// working directory: only the program's directory and the named ones are
// probed.
TEST_F(FswatchTest, SearchProbesOnlyNamedDirectories) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  std::string argv0 = System::ops().argv().at(0);
  std::string progDir = argv0.substr(0, argv0.rfind('/'));
  TestSupport::OpsFaultScope scope;
  System::putenv("PATH", "::" + at("none") + "::");
  EXPECT_FALSE(Fswatch::start("h"));
  std::vector<std::string> probes;
  for (const auto& c : scope.ops().calls())
    if (c.rfind("file_exists(", 0) == 0) probes.push_back(c.substr(12, c.size() - 13));
  EXPECT_EQ(probes, (std::vector<std::string>{
                        progDir + "/parivo-fsmonitor-2.46", at("none") + "/parivo-fsmonitor-2.46",
                        progDir + "/parivo-fsmonitor", at("none") + "/parivo-fsmonitor"}));
}

TEST_F(FswatchTest, VersionedNameFirstThenPathOrder) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  script("one", "parivo-fsmonitor", "exit 0\n");
  script("two", "parivo-fsmonitor", "exit 0\n");
  System::putenv("PATH", at("one") + "::" + at("two"));
  EXPECT_EQ(Fswatch::Testing::searchHelper(), at("one") + "/parivo-fsmonitor");
  script("two", "parivo-fsmonitor-2.46", "exit 0\n");
  EXPECT_EQ(Fswatch::Testing::searchHelper(), at("two") + "/parivo-fsmonitor-2.46");
}

TEST_F(FswatchTest, SearchIsNotRepeated) {
  System::putenv("PATH", at("later"));
  EXPECT_FALSE(Fswatch::start("h"));
  script("later", "parivo-fsmonitor", "exit 0\n");
  EXPECT_FALSE(Fswatch::start("h"));
  EXPECT_FALSE(Fswatch::Testing::connected());
}

TEST_F(FswatchTest, WatchOffSearchesNothing) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  useRealHelper();
  {
    ModelSupport::PrefsScope prefs({"watch = false"});
    EXPECT_FALSE(Fswatch::start("h"));
  }
  // Had the search run, a helper would not have been found now.
  EXPECT_TRUE(Fswatch::start("h"));
}

// ---- Against a fake helper ----------------------------------------------------

const char kDisable[] = "\nThe watcher can be disabled by setting preference 'watch' to false";

TEST_F(FswatchTest, ErrorLineEndsTheConnection) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  fakeHelper("echo 'ERROR no%20room%25'");
  expectFailure<Util::Fatal>([&] { Fswatch::startScanning("h", Fspath::canonize(dir_), lp("")); },
                             std::string("Filesystem watcher error: no room%") + kDisable);
  EXPECT_FALSE(Fswatch::Testing::connected());
  expectFailure<Util::Fatal>([] { Fswatch::getChanges("h"); },
                             "No file monitoring helper program found");
  expectFailure<Util::Fatal>([] { (void)Fswatch::wait("h"); },
                             "File monitoring helper program not running");
  // Scan registrations without a helper do nothing.
  Fswatch::startScanning("h", Fspath::canonize(dir_), lp(""));
  Fswatch::scanDirectory(lp("a"));
  Fswatch::stopScanning();
}

TEST_F(FswatchTest, UnexpectedRepliesEndTheConnection) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  struct Case {
    std::string reply;
    bool collect;  // answer to CHANGES, else to START
    std::string text;
  };
  const std::vector<Case> cases = {
      {"HELLO there", false,
       "Unexpected response 'HELLO there' from the filesystem watcher (expected OK)"},
      {"DONE", false, "Unexpected response 'DONE ' from the filesystem watcher (expected OK)"},
      {"OK", true,
       "Unexpected response 'OK ' from the filesystem watcher (expected RECURSIVE or DONE)"},
      {"RECURSIVE /etc", true,
       "Filesystem watcher reported an unusable path '/etc' (absolute path)"},
      {"RECURSIVE a/../b", true,
       "Filesystem watcher reported an unusable path 'a/../b' (" + *Path::foreignProblem("a/../b") +
           ")"},
      {"RECURSIVE a%2F..%2Fb", true,
       "Filesystem watcher reported an unusable path 'a%2F..%2Fb' (" +
           *Path::foreignProblem("a/../b") + ")"},
      {"RECURSIVE a%G0", true,
       "Filesystem watcher reported an unusable path 'a%G0' (badly quoted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Fswatch::Testing::disconnect();
    fakeHelper("echo '" + c.reply + "'");
    expectFailure<Util::Fatal>(
        [&] {
          if (c.collect)
            Fswatch::getChanges("h");
          else
            Fswatch::startScanning("h", Fspath::canonize(dir_), lp(""));
        },
        c.text);
    EXPECT_FALSE(Fswatch::Testing::connected());
  }
}

TEST_F(FswatchTest, EndOfInputIsDeath) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  fakeHelper("exit 0");
  expectFailure<Util::Fatal>([&] { Fswatch::startScanning("h", Fspath::canonize(dir_), lp("")); },
                             "Filesystem watcher died unexpectively");
  EXPECT_FALSE(Fswatch::Testing::connected());
  // A later start starts a new helper.
  EXPECT_TRUE(Fswatch::start("h"));
  EXPECT_TRUE(Fswatch::Testing::connected());
}

TEST_F(FswatchTest, ChangeNoticeIsNeverAReply) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  // A notice first, then the reply, each command's lines in one write.
  fakeHelper(
      "case \"$line\" in\n"
      "  START*|DIR*) printf 'CHANGES h\\nOK\\n';;\n"
      "  CHANGES*) printf 'CHANGES h\\nRECURSIVE a%%20b\\nCHANGES h\\nRECURSIVE c\\nDONE\\n';;\n"
      "  WAIT*) echo 'CHANGES h';;\n"
      "esac");
  Fswatch::startScanning("h", Fspath::canonize(dir_), lp(""));
  Fswatch::scanDirectory(lp("d"));
  Fswatch::stopScanning();
  std::vector<Path::t> got = Fswatch::getChanges("h");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].str(), "a b");
  EXPECT_EQ(got[1].str(), "c");
  Lwt_unix::run(Fswatch::wait("h"));
  EXPECT_TRUE(Fswatch::Testing::connected());
}

TEST_F(FswatchTest, LongLineAssembledFromSeveralReads) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  std::string name(1000, 'n');
  fakeHelper("echo 'RECURSIVE " + name + "/" + name + "'; echo DONE");
  std::vector<Path::t> got = Fswatch::getChanges("h");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].str(), name + "/" + name);
}

TEST_F(FswatchTest, OverlongLineEndsTheConnection) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  fakeHelper("head -c " + std::to_string(Fswatch::kMaxLine + 1) + " /dev/zero | tr '\\0' a");
  expectFailure<Util::Fatal>(
      [] { Fswatch::getChanges("h"); },
      "Filesystem watcher sent a line longer than " + std::to_string(Fswatch::kMaxLine) + " bytes");
  EXPECT_FALSE(Fswatch::Testing::connected());
}

TEST_F(FswatchTest, RelativePathsOfAScan) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  // The helper logs each command before it answers.
  fakeHelper(
      "case \"$line\" in\n"
      "  START*|DIR*|LINK*) echo \"$line\" >> " +
      at("log") +
      "; echo OK;;\n"
      "esac");
  Fswatch::startScanning("h", Fspath::canonize(dir_), lp("a b"));
  Fswatch::scanDirectory(lp("a b"));
  Fswatch::scanDirectory(lp("a b/c"));
  Fswatch::followLink(lp("a b/c/l"));
  Fswatch::stopScanning();
  Fswatch::startScanning("h", Fspath::canonize(dir_), lp(""));
  Fswatch::scanDirectory(lp("x"));
  Fswatch::stopScanning();
  // After stopScanning, registrations send nothing.
  Fswatch::scanDirectory(lp("y"));
  std::ifstream in(at("log"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::string> want = {"START h " + dir_ + " a%20b", "DIR ", "DIR c", "LINK c/l",
                                   "START h " + dir_ + " ",      "DIR x"};
  EXPECT_EQ(lines, want);
}

// ---- Against the real helper ---------------------------------------------------

std::set<std::string> collect(const std::string& hash) {
  Lwt_unix::run(Fswatch::wait(hash));
  std::set<std::string> r;
  for (const auto& p : Fswatch::getChanges(hash)) r.insert(p.str());
  return r;
}

class RealHelperTest : public FswatchTest {
 protected:
  void SetUp() override {
    FswatchTest::SetUp();
    useRealHelper();
  }
  // Starts the helper and scans path with the directories below it.
  void watch(const std::string& path = "") {
    ASSERT_TRUE(Fswatch::start("h"));
    Fswatch::startScanning("h", Fspath::canonize(at("r")), lp(path));
    fs::path top = fs::path(at("r")) / path;
    if (fs::is_directory(top)) {
      Fswatch::scanDirectory(lp(path));
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_directory() && !e.is_symlink())
          Fswatch::scanDirectory(lp(fs::relative(e.path(), at("r")).generic_string()));
    }
    Fswatch::stopScanning();
  }
};

TEST_F(RealHelperTest, CollectionListsExactlyTheChangedPaths) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  mkdir("r/d1");
  mkdir("r/keep/deep");
  write("r/f1");
  write("r/f2");
  write("r/d1/g");
  write("r/keep/deep/untouched");
  watch();

  write("r/new");
  write("r/f1", "more");
  fs::rename(at("r/f2"), at("r/f3"));
  fs::remove(at("r/d1/g"));
  mkdir("r/nd");
  write("r/nd/x");
  write("r/a b%\xC3\xA9");
  EXPECT_EQ(collect("h"),
            (std::set<std::string>{"new", "f1", "f2", "f3", "d1/g", "nd", "a b%\xC3\xA9"}));

  // In a directory created after the watch started, and through a renamed
  // directory.
  write("r/nd/y");
  fs::rename(at("r/d1"), at("r/d2"));
  EXPECT_EQ(collect("h"), (std::set<std::string>{"nd/y", "d1", "d2"}));
  write("r/d2/z");
  mkdir("r/d2/sub");
  EXPECT_EQ(collect("h"), (std::set<std::string>{"d2/z", "d2/sub"}));
  write("r/d2/sub/w");
  write("r/keep/deep/untouched", "changed");
  EXPECT_EQ(collect("h"), (std::set<std::string>{"d2/sub/w", "keep/deep/untouched"}));

  fs::remove_all(at("r/nd"));
  fs::remove_all(at("r/d2"));
  EXPECT_EQ(collect("h"), (std::set<std::string>{"nd", "d2"}));
  // Nothing else is pending.
  EXPECT_TRUE(Fswatch::getChanges("h").empty());
}

TEST_F(RealHelperTest, ScanOfOneFileAndAFollowedLink) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  mkdir("r");
  mkdir("outside/t");
  write("r/f");
  write("r/other");
  fs::create_directory_symlink(at("outside/t"), at("r/l"));
  ASSERT_TRUE(Fswatch::start("h"));
  Fswatch::startScanning("h", Fspath::canonize(at("r")), lp("f"));
  Fswatch::stopScanning();
  Fswatch::startScanning("h", Fspath::canonize(at("r")), lp("l"));
  Fswatch::followLink(lp("l"));
  Fswatch::stopScanning();
  write("r/other", "not watched");
  write("r/f", "watched");
  write("outside/t/n");
  EXPECT_EQ(collect("h"), (std::set<std::string>{"f", "l/n"}));
}

TEST_F(RealHelperTest, OverflowReportsTheWholeWatchedPath) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  System::putenv("PARIVO_FSMONITOR_TEST_OVERFLOW", "1");
  mkdir("r/a/b");
  mkdir("r/c");
  watch("a");
  write("r/a/b/x");
  EXPECT_EQ(collect("h"), (std::set<std::string>{"a"}));
}

TEST_F(RealHelperTest, UnwatchableDirectoryReportsItselfWhenGone) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  mkdir("r");
  ASSERT_TRUE(Fswatch::start("h"));
  Fswatch::startScanning("h", Fspath::canonize(at("r")), lp(""));
  Fswatch::scanDirectory(lp(""));
  Fswatch::scanDirectory(lp("vanished"));
  Fswatch::stopScanning();
  EXPECT_EQ(collect("h"), (std::set<std::string>{"vanished"}));
}

// The helper's side of the protocol, line for line: one reply to each
// command that takes one, none to the others, nothing unasked while nothing
// changes, and an exit once its input closes.
TEST_F(RealHelperTest, HelperTranscript) {
  PV_POSIX_ONLY("the watcher helper runs as a POSIX program");
  mkdir("r/d");
  fs::create_directory_symlink(at("r/d"), at("r/l"));
  auto [childIn, toHelper] = Lwt_unix::pipe_out();
  auto [fromHelper, childOut] = Lwt_unix::pipe_in();
  std::string prog = std::string(PARIVO_BINARY_DIR) + "/parivo-fsmonitor";
  std::unique_ptr<System::Process> helper;
  {
    Channel::OwnedFd in(childIn), out(childOut);
    helper = System::ops().create_process(prog, {prog}, in.get(), out.get(),
                                          Channel::stdHandle(Channel::StdStream::Err));
  }
  const std::string commands =
      "VERSION 1\n"
      "START h " +
      Fswatch::quote(at("r")) +
      " \n"
      "DIR \n"
      "DIR d\n"
      "LINK l\n"
      "DONE\n"
      "RESET h\n"
      "WAIT h\n"
      "CHANGES h\n"
      "CHANGES other\n"
      "WAIT other\n";
  for (std::size_t off = 0; off < commands.size();)
    off += static_cast<std::size_t>(
        Lwt_unix::run(Lwt_unix::write(toHelper, commands, off, commands.size() - off)));
  Lwt_unix::close(toHelper);
  auto buf = std::make_shared<std::string>(64, '\0');
  std::string out;
  while (long n = Lwt_unix::run(Lwt_unix::read(fromHelper, buf, 0, buf->size())))
    out.append(buf->data(), static_cast<std::size_t>(n));
  Lwt_unix::close(fromHelper);
  // A replica the helper never watched is reported whole.
  EXPECT_EQ(out, "VERSION 1\nOK\nOK\nOK\nOK\nDONE\nRECURSIVE \nDONE\n");
  EXPECT_EQ(helper->wait(), (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 0}));
}

}  // namespace
