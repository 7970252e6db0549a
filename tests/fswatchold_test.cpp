/*
 * Exercises Fswatchold, which runs an outside watcher script for a root and reads the paths that
 * script writes to a changes file. The merge test needs only lists of lines; the others put a
 * FakeScript in place of the watcher, append to the changes file by hand and compare what
 * getChanges returns. Fixture tests first add their own digit to hash_, because files and watcher
 * state are looked up by that hash. A test has to start the watcher before it appends anything.
 */
#include "fswatchold.h"

#include <gtest/gtest.h>

#include "globals.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "os.h"
#include "update/archive_support.h"
#include "update/watcher_support.h"

namespace {

using ModelSupport::PrefsScope;
using WatcherTest::FakeScript;

std::vector<std::string> texts(const std::vector<Path::t>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(Path::toString(p));
  return out;
}

TEST(FswatcholdMerge, SortsDropsDuplicatesAndKeepsWholeNameAncestors) {
  struct Case {
    std::vector<std::string> lines, want;
  };
  // In byte order '-' comes before '/', so "a-b" sorts between "a" and "a/b". Comparing a line
  // only with the one just before it would therefore miss that "a" covers "a/b".
  const std::vector<Case> cases = {
      {{"b", "a", "b"}, {"a", "b"}},
      // "a" is no ancestor of "ab"; it is one of "a/b", which it covers.
      {{"ab", "a/b", "a"}, {"a", "ab"}},
      {{"a-b", "a/b", "a"}, {"a", "a-b"}},
      {{"x/y/z", "x/y", "x/yz"}, {"x/y", "x/yz"}},
      {{"d/e"}, {"d/e"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    EXPECT_EQ(texts(Fswatchold::mergeLines(c.lines)), c.want);
  }
}

class FswatcholdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the fake watcher script is a shell script");
    ArchiveTest::programDir();
    Os::createParivoDir();
    prefs_.emplace();
    root_ = ArchiveTest::fresh("watched");
    script_.emplace();
  }
  void TearDown() override {
    script_.reset();
    prefs_.reset();
    // root_ is still empty if SetUp was left before assigning it, and TearDown runs even then.
    if (!root_.empty()) ArchiveTest::fs::remove_all(root_);
  }
  Fspath::t root() const { return Fspath::localString2fspath(root_); }
  std::string changes() const { return Os::fileInParivoDir("changes" + hash_); }
  bool startIt() {
    // Success does not mean that the script has got as far as creating its file, so the file is
    // awaited before a test appends to it.
    bool ok = Fswatchold::start(hash_, root());
    if (ok) {
      EXPECT_TRUE(FakeScript::await(changes()));
    }
    return ok;
  }

  // Optional, so that SetUp can build them once the program directory exists and TearDown can drop
  // them in reverse order.
  std::optional<PrefsScope> prefs_;
  std::optional<FakeScript> script_;
  std::string root_;
  std::string hash_ = "0123456789abcdef0123456789abcdef";
};

TEST_F(FswatcholdTest, ReportsCompletedLinesOnly) {
  hash_ += "1";
  ASSERT_TRUE(startIt());
  // The "c" has no newline yet, so it is held back until "/d\n" completes it as "c/d".
  FakeScript::append(changes(), "b\na\nb\nc");
  EXPECT_EQ(texts(Fswatchold::getChanges(hash_)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Fswatchold::getChanges(hash_).empty());
  FakeScript::append(changes(), "/d\n");
  EXPECT_EQ(texts(Fswatchold::getChanges(hash_)), (std::vector<std::string>{"c/d"}));
}

TEST_F(FswatcholdTest, TheScriptGetsEachArgumentWhole) {
  hash_ += "2";
  Prefs::loadStrings({"path = a b", "path = x'y;$(touch z) \"q\"", "follow = Name *.lnk"});
  std::string paths;
  for (const Path::t& p : Prefs::read(Globals::paths())) paths += Path::toString(p) + "\n";
  // Only the length is compared, 4 + 19 = 23 bytes, which holds in whatever order the preference
  // lists its paths.
  ASSERT_EQ(paths.size(), std::string("a b\nx'y;$(touch z) \"q\"\n").size());
  ASSERT_TRUE(startIt());
  std::string want = root_ + "\n--outfile\n" + changes() + "\n--statefile\n" +
                     Os::fileInParivoDir("state" + hash_) +
                     "\n--follow\nName *.lnk\n" + paths;
  ASSERT_TRUE(FakeScript::await(script_->path("args")));
  EXPECT_EQ(script_->read("args"), want);
  // A shell that evaluated the second path would have run its touch and left this file in the
  // working directory.
  EXPECT_FALSE(ArchiveTest::fs::exists("z"));
  std::optional<std::string> cmd = Fswatchold::watchercmd(hash_, root());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->back(), '\n');
}

TEST_F(FswatcholdTest, ASecondStartStartsNoSecondScriptAndDiscardsWhatWasRead) {
  hash_ += "3";
  ASSERT_TRUE(startIt());
  FakeScript::append(changes(), "old\n");
  EXPECT_TRUE(Fswatchold::start(hash_, root()));
  FakeScript::append(changes(), "new\n");
  EXPECT_EQ(texts(Fswatchold::getChanges(hash_)), (std::vector<std::string>{"new"}));
  EXPECT_EQ(script_->read("starts"), "start\n");
  // Pending changes end a wait at once.
  FakeScript::append(changes(), "more\n");
  Lwt_unix::run(Fswatchold::wait(hash_));
}

TEST_F(FswatcholdTest, ADeadScriptIsAFailureNotAnEndlessWait) {
  hash_ += "4";
  script_->exitAtOnce();
  ASSERT_TRUE(startIt());
  // Waiting for the exit first makes sure that wait and getChanges meet a script that is already
  // dead.
  ASSERT_TRUE(FakeScript::await(script_->path("gone")));
  std::string t = ArchiveTest::fatalText([&] { Lwt_unix::run(Fswatchold::wait(hash_)); });
  EXPECT_TRUE(ArchiveTest::contains(t, "The file monitoring script for this replica")) << t;
  t = ArchiveTest::fatalText([&] { Fswatchold::getChanges(hash_); });
  EXPECT_TRUE(ArchiveTest::contains(t, "has stopped")) << t;
  // A start afterwards starts the script again.
  ArchiveTest::fs::remove(script_->path("exit-now"));
  EXPECT_TRUE(Fswatchold::start(hash_, root()));
  ASSERT_TRUE(FakeScript::await(script_->path("starts")));
  // The file exists since the first run, so await returns at once; this loop gives the second line
  // up to 6000 * 10 ms, a minute.
  for (int i = 0; i < 6000 && script_->read("starts") != "start\nstart\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(script_->read("starts"), "start\nstart\n");
}

TEST_F(FswatcholdTest, NothingStartsWithoutWatchOrScript) {
  hash_ += "5";
  Prefs::loadStrings({"watch = false"});
  EXPECT_FALSE(Fswatchold::start(hash_, root()));
  Prefs::loadStrings({"watch = true"});
  // The test puts no script in root_, so the lookup finds none although watching is on.
  Fswatchold::Testing::setScriptDirectory(root_);
  EXPECT_FALSE(Fswatchold::start(hash_, root()));
  EXPECT_EQ(ArchiveTest::fatalText([&] { Lwt_unix::run(Fswatchold::wait(hash_)); }),
            "No file monitoring helper program found");
}

}  // namespace
