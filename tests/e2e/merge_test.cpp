// The merge of a file changed on both sides, run by real runs with a real
// merge command (shell command lines written by the test), locally and
// through a server: what each kind of result of the program leaves in the
// two replicas, their backups and the archives; names the shell must not
// read; the last common version handed to the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::exists;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

class MergeRuns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PV_POSIX_ONLY("the merge commands are shell command lines"); }
  bool remote() const { return GetParam(); }
};

struct Row {
  const char* command;  // the template, for the path f
  const char* a;        // replica a's f afterwards
  const char* b;        // replica b's f afterwards
  const char* failure;  // the item's failure, or null
  bool agreed;          // the result is recorded as synchronized
};

// a's f is "one", b's f is "two", their common version "base".
const Row kRows[] = {
    {"cat CURRENT1 CURRENT2 > NEW", "one\ntwo\n", "one\ntwo\n", nullptr, true},
    {"echo m > NEW1; echo m > NEW2", "m\n", "m\n", nullptr, true},
    {"echo m > NEW1; echo n > NEW2", "m\n", "m\n", nullptr, true},
    {"echo m > NEW1; echo n > NEW2; exit 1", "m\n", "n\n", nullptr, false},
    {"echo merged > CURRENT2", "merged\n", "merged\n", nullptr, true},
    {"echo merged > CURRENT1", "merged\n", "merged\n", nullptr, true},
    {"cp CURRENT2 CURRENT1", "two\n", "two\n", nullptr, true},
    {"rm CURRENT1", "two\n", "two\n", nullptr, true},
    {"exit 1", "one\n", "two\n", "Merge program didn't change either temp file", false},
    {"true", "one\n", "two\n", "Merge program didn't change either temp file", false},
    {"kill -9 $$", "one\n", "two\n", "Merge program didn't change either temp file", false},
    {"echo m > NEW; exit 2", "one\n", "two\n",
     "One output detected but merge command returned nonzero exit status", false},
    {"echo m > NEW2", "one\n", "two\n", "nothing was written back", false},
    {"echo m > NEWARCH", "one\n", "two\n", "nothing was written back", false},
    {"rm CURRENT1 CURRENT2", "one\n", "two\n",
     "Error: the merge program deleted both of its inputs and generated no output!", false},
    {"rm CURRENT1 CURRENT2; exit 1", "one\n", "two\n",
     "Error: the merge program failed and did not leave both files equal", false},
    {"echo x > CURRENT1; echo y > CURRENT2; exit 1", "one\n", "two\n",
     "Error: the merge function changed both of its inputs but did not make them equal", false},
    {"cat CURRENTARCH CURRENT1 > NEW", "one\n", "two\n",
     "No archive found, but the 'merge' command ", false},
    {"cat CURRENTARCHOPT CURRENT1 > NEW", "one\n", "one\n", nullptr, true},
};

// Each kind of result: what the replicas hold, that a replica overwritten
// by the result has its old version among the backups and a failed merge
// touches neither, whether the archives record the result, and that no working
// file stays behind.
TEST_P(MergeRuns, ResultsOfTheProgram) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.command);
    Program p("e2emerge");
    std::vector<std::string> opts = {"-merge",          std::string("Name f -> ") + row.command,
                                     "-backup",         "Name *",
                                     "-backuplocation", "local"};
    writeFile(p.a("f"), "base\n");
    ASSERT_EQ(p.run(remote(), opts).code, 0);
    writeFile(p.a("f"), "one\n");
    writeFile(p.b("f"), "two\n");
    Outcome r = p.run(remote(), opts);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.code, row.failure ? 2 : 0) << all;
    if (row.failure) {
      EXPECT_TRUE(has(all, row.failure)) << all;
    }
    EXPECT_FALSE(has(all, "std::")) << all;
    EXPECT_EQ(readFile(p.a("f")), row.a) << all;
    EXPECT_EQ(readFile(p.b("f")), row.b) << all;
    for (auto [replica, before] : {std::pair{p.a(""), "one\n"}, std::pair{p.b(""), "two\n"}}) {
      // A replica written with what it held already may have it backed up.
      if (readFile(replica + "/f") != before || exists(replica + "/.bak.0.f")) {
        EXPECT_EQ(readFile(replica + "/.bak.0.f"), before) << replica;
      }
      if (row.failure) {
        EXPECT_FALSE(exists(replica + "/.bak.0.f")) << replica;
      }
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(replica)) {
        std::string n = e.path().filename().string();
        if (n != "f" && n != ".bak.0.f") names.push_back(n);
      }
      EXPECT_TRUE(names.empty()) << replica << ": " << names.front();
    }
    if (row.agreed) {
      Outcome again = p.run(remote(), opts);
      EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
    }
  }
}

// A name with quotes, blanks, a dollar, a backquote and a semicolon, in a
// directory, reaches the merge program whole, in the working files' names
// and as PATH; the shell runs nothing of it; the result reaches both sides.
TEST_P(MergeRuns, NamesAreNotReadByTheShell) {
  Program p("e2emergename");
  fs::create_directories(p.a("sub dir"));
  const std::string name = "sub dir/it's $(touch pwned) \"q\" `touch pwned2` a;b";
  std::vector<std::string> opts = {
      "-merge",
      "Name * -> echo PATH > " + Putil::quotes(p.at("path")) + "; cat CURRENT1 CURRENT2 > NEW"};
  writeFile(p.a(name), "base\n");
  ASSERT_EQ(p.run(remote(), opts).code, 0);
  writeFile(p.a(name), "one\n");
  writeFile(p.b(name), "two\n");
  Outcome r = p.run(remote(), opts);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.a(name)), "one\ntwo\n");
  EXPECT_EQ(readFile(p.b(name)), "one\ntwo\n");
  EXPECT_EQ(readFile(p.at("path")), name + "\n");
  for (const std::string& d : {p.at(""), p.a(""), p.b(""), p.home(""), p.a("sub dir")})
    for (const char* f : {"pwned", "pwned2"}) EXPECT_FALSE(exists(d + "/" + f)) << d << f;
}

// The version both sides last agreed on, kept by backupcurrent, is the
// program's CURRENTARCH; the result becomes the kept version in its turn.
TEST_P(MergeRuns, LastCommonVersionIsGiven) {
  Program p("e2emergearch");
  fs::create_directories(p.a("d"));
  std::vector<std::string> opts = {
      "-merge",         "Name f -> cat CURRENTARCH CURRENT1 CURRENT2 > NEW",
      "-backupcurrent", "Name f",
      "-backupdir",     p.at("bk")};
  writeFile(p.a("d/f"), "base\n");
  ASSERT_EQ(p.run(remote(), opts).code, 0);
  writeFile(p.a("d/f"), "one\n");
  writeFile(p.b("d/f"), "two\n");
  Outcome r = p.run(remote(), opts);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.a("d/f")), "base\none\ntwo\n");
  EXPECT_EQ(readFile(p.b("d/f")), "base\none\ntwo\n");
  EXPECT_EQ(readFile(p.at("bk/d/f")), "base\none\ntwo\n");
  writeFile(p.a("d/f"), "three\n");
  writeFile(p.b("d/f"), "four\n");
  r = p.run(remote(), opts);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(p.a("d/f")), "base\none\ntwo\nthree\nfour\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, MergeRuns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

}  // namespace
