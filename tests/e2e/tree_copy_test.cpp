// Whole directory trees copied by a first synchronization: how much of a
// tree's copy is under way at once, and what a file failing in the middle of
// many leaves behind, locally and through a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

class TreeCopy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (remote()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
  bool remote() const { return GetParam(); }
};

std::string fileName(int d, int f) {
  return "top/s" + std::to_string(d) + "/f" + std::to_string(f);
}

std::string content(int d, int f) {
  return "file " + std::to_string(d) + "." + std::to_string(f) + "\n";
}

// The most steps of the tree's copy that were started and not yet done at
// any moment, from the trace of the copy's starts and ends.
std::size_t mostOpenSteps(const std::string& trace, std::size_t& starts) {
  std::istringstream in(trace);
  std::string line;
  std::size_t open = 0, most = 0;
  starts = 0;
  for (; std::getline(in, line);) {
    if (has(line, "copyRec done ")) {
      if (open > 0) open--;
    } else if (has(line, "copyRec ")) {
      starts++;
      most = std::max(most, ++open);
    }
  }
  return most;
}

// One new directory of 160 files in 4 subdirectories, one transfer at a
// time: the copy starts each path when there is room for it, so the paths
// under way at once stay a few, not one per path of the tree; every file
// arrives.
TEST_P(TreeCopy, StartsPathsAsRoomAppears) {
  Program p("e2etree");
  const int dirs = 4, files = 40;
  for (int d = 0; d < dirs; d++) {
    fs::create_directories(p.a("top/s" + std::to_string(d)));
    for (int f = 0; f < files; f++) writeFile(p.a(fileName(d, f)), content(d, f));
  }
  Outcome r = p.run(remote(), {"-maxthreads", "1", "-debug", "files"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "(1 item transferred, 0 skipped, 0 failed)")) << r.err;
  std::size_t starts = 0;
  std::size_t most = mostOpenSteps(r.err, starts);
  // The tree itself, its subdirectories and its files.
  EXPECT_EQ(starts, static_cast<std::size_t>(1 + dirs + dirs * files));
  EXPECT_LE(most, 8u) << "steps under way at once";
  for (int d = 0; d < dirs; d++)
    for (int f = 0; f < files; f++) EXPECT_EQ(readFile(p.b(fileName(d, f))), content(d, f));
}

// The most items between their begin and end lines at any moment of the
// log, counting only the lines of items whose name starts with `prefix`.
std::size_t mostItemsAtOnce(const std::string& log, const std::string& prefix) {
  std::istringstream in(log);
  std::string line;
  std::size_t open = 0, most = 0;
  for (; std::getline(in, line);) {
    if (line.rfind("[BGN] Copying " + prefix, 0) == 0) most = std::max(most, ++open);
    if (line.rfind("[END] Copying " + prefix, 0) == 0 && open > 0) open--;
  }
  return most;
}

// Eight new directories of twenty files and eight new files, four
// transfers at a time: a directory counts for its paths, so at most two
// run at once, while the files still go four at a time; every one arrives.
TEST_P(TreeCopy, DirectoriesStartAsTheirPathsFit) {
  Program p("e2etree");
  for (int d = 0; d < 8; d++) {
    fs::create_directories(p.a("dir" + std::to_string(d)));
    for (int f = 0; f < 20; f++)
      writeFile(p.a("dir" + std::to_string(d) + "/f" + std::to_string(f)), content(d, f));
    writeFile(p.a("file" + std::to_string(d)), content(d, 0));
  }
  Outcome r = p.run(remote(), {"-maxthreads", "4", "-logfile", p.home("log")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.err, "(16 items transferred, 0 skipped, 0 failed)")) << r.err;
  std::string log = readFile(p.home("log"));
  EXPECT_LE(mostItemsAtOnce(log, "dir"), 2u) << log;
  EXPECT_LE(mostItemsAtOnce(log, ""), 4u) << log;
  for (int d = 0; d < 8; d++) {
    EXPECT_EQ(readFile(p.b("file" + std::to_string(d))), content(d, 0));
    for (int f = 0; f < 20; f++)
      EXPECT_EQ(readFile(p.b("dir" + std::to_string(d) + "/f" + std::to_string(f))),
                content(d, f));
  }
}

// Thirty new directories of many files each, and one file deep in the
// sixteenth changed after detection: that directory fails, keeping what
// arrived of it but not that file (and no temporary file), the others
// arrive whole, and the failure and the summary come as for any failed
// item. The next run completes it.
TEST_P(TreeCopy, AFileFailingInTheMiddleFailsItsItemOnly) {
  PV_POSIX_ONLY("the change after detection is a shell command");
  const int items = 30, files = 12;
  auto item = [](int i) { return std::string(i < 10 ? "d0" : "d") + std::to_string(i); };
  for (const char* threads : {"1", "0"}) {
    SCOPED_TRACE(std::string("maxthreads ") + threads);
    Program p("e2etree");
    for (int i = 0; i < items; i++) {
      fs::create_directories(p.a(item(i) + "/sub"));
      for (int f = 0; f < files; f++)
        writeFile(p.a(item(i) + "/sub/f" + std::to_string(f)), content(i, f));
    }
    std::string changed = p.a(item(15) + "/sub/f7");
    std::vector<std::string> args = p.roots(remote());
    args.insert(args.end(), {"-batch", "-maxthreads", threads});
    Outcome r = p.runArgs(args, "/dev/null",
                          "PARIVO_TEST_BEFORE_PROPAGATION=" +
                              Putil::quotes("echo changed >>" + Putil::quotes(changed)) + " ");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Failed [d15]: ")) << r.out;
    EXPECT_TRUE(has(r.err, "(29 items transferred, 0 skipped, 1 failed)")) << r.err;
    EXPECT_TRUE(has(r.err, "  failed: d15")) << r.err;
    // What arrived of the failed directory stays, the changed file not.
    EXPECT_FALSE(fs::exists(p.b(item(15) + "/sub/f7")));
    for (int i = 0; i < items; i++) {
      for (int f = 0; f < files; f++) {
        std::string name = item(i) + "/sub/f" + std::to_string(f);
        if (i != 15 || (f != 7 && fs::exists(p.b(name)))) {
          EXPECT_EQ(readFile(p.b(name)), content(i, f)) << name;
        }
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(p.b())) {
      EXPECT_TRUE(fs::exists(p.a(fs::relative(e.path(), p.b()).string()))) << e.path();
    }
    Outcome again = p.run(remote());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(readFile(p.b(item(15) + "/sub/f7")), content(15, 7) + "changed\n");
    for (int f = 0; f < files; f++) {
      if (f != 7) {
        EXPECT_EQ(readFile(p.b(item(15) + "/sub/f" + std::to_string(f))), content(15, f));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, TreeCopy, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace
