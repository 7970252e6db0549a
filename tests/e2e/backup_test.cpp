// Backups as a user keeps them: the versions of a file that runs overwrite
// and delete, beside the file or in a central backup directory, locally and
// through a server; what a deleted or replaced directory leaves in the
// backup place; an old backup standing where a directory's backups go.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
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

// (remote, location "central" or "local")
class BackupRuns : public ::testing::TestWithParam<std::tuple<bool, std::string>> {
 protected:
  void SetUp() override {
    if (remote()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
  bool remote() const { return std::get<0>(GetParam()); }
  bool central() const { return std::get<1>(GetParam()) == "central"; }
  // The options of every run: the patterns, the place.
  std::vector<std::string> options(const Program& p, const std::string& pattern,
                                   std::vector<std::string> o = {}) const {
    o.insert(o.end(), {"-backup", pattern, "-backuplocation", std::get<1>(GetParam())});
    if (central()) o.insert(o.end(), {"-backupdir", p.at("bk")});
    return o;
  }
  // Where version i of the path d/name of replica b is kept.
  std::string version(const Program& p, const std::string& d, const std::string& name,
                      int i) const {
    std::string base = central() ? p.at("bk") + "/" + d : p.b(d);
    if (central() && i == 0) return base + "/" + name;
    return base + "/.bak." + std::to_string(i) + "." + name;
  }
  Outcome sync(const Program& p, const std::string& pattern,
               std::vector<std::string> extra = {}) const {
    Outcome r = p.run(remote(), options(p, pattern, std::move(extra)));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r;
  }
};

// A file overwritten four times and then deleted: each run saves the
// version it replaces, the older ones move up, and the one past
// maxbackups goes; the deletion saves the last version.
TEST_P(BackupRuns, VersionsRotatePastMaxbackups) {
  Program p("e2ebackrot");
  writeFile(p.a("keep"), "keep\n");
  fs::create_directories(p.a("d"));
  writeFile(p.a("d/f"), "v1\n");
  sync(p, "Name f");
  for (int v = 2; v <= 5; v++) {
    writeFile(p.a("d/f"), "v" + std::to_string(v) + "\n");
    sync(p, "Name f");
    EXPECT_EQ(readFile(p.b("d/f")), "v" + std::to_string(v) + "\n");
  }
  // maxbackups 2: versions 0, 1 and 2.
  EXPECT_EQ(readFile(version(p, "d", "f", 0)), "v4\n");
  EXPECT_EQ(readFile(version(p, "d", "f", 1)), "v3\n");
  EXPECT_EQ(readFile(version(p, "d", "f", 2)), "v2\n");
  EXPECT_FALSE(exists(version(p, "d", "f", 3)));
  fs::remove(p.a("d/f"));
  sync(p, "Name f");
  EXPECT_FALSE(exists(p.b("d/f")));
  EXPECT_EQ(readFile(version(p, "d", "f", 0)), "v5\n");
  EXPECT_EQ(readFile(version(p, "d", "f", 1)), "v4\n");
  EXPECT_EQ(readFile(version(p, "d", "f", 2)), "v3\n");
  // Backups beside the files are never synchronized themselves.
  Outcome again = sync(p, "Name f");
  EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
  EXPECT_FALSE(exists(p.a("d/.bak.0.f")));
}

// A directory that is not selected itself, holding files that are: the
// directory deleted, or replaced by a file, on the other side. Its
// selected files must not go without a backup, unless the backupnot
// patterns name the directory.
TEST_P(BackupRuns, DirectoryGoneKeepsItsSelectedFiles) {
  enum class Change { Deleted, Replaced, DeletedButExcluded };
  for (Change c : {Change::Deleted, Change::Replaced, Change::DeletedButExcluded}) {
    SCOPED_TRACE(c == Change::Deleted    ? "deleted"
                 : c == Change::Replaced ? "replaced by a file"
                                         : "deleted, backupnot naming it");
    Program p("e2ebackdir");
    std::vector<std::string> extra;
    if (c == Change::DeletedButExcluded) extra = {"-backupnot", "Name d"};
    writeFile(p.a("keep"), "keep\n");
    fs::create_directories(p.a("d/e"));
    writeFile(p.a("d/y.txt"), "why\n");
    writeFile(p.a("d/e/x.txt"), "ex\n");
    writeFile(p.a("d/n.o"), "object\n");
    sync(p, "Name *.txt", extra);
    ASSERT_EQ(readFile(p.b("d/e/x.txt")), "ex\n");
    fs::remove_all(p.a("d"));
    if (c == Change::Replaced) writeFile(p.a("d"), "now a file\n");
    sync(p, "Name *.txt", extra);
    if (c == Change::Replaced)
      EXPECT_EQ(readFile(p.b("d")), "now a file\n");
    else
      EXPECT_FALSE(exists(p.b("d")));
    // The directory is kept whole, as the version 0 of its path.
    std::string kept = version(p, "", "d", 0);
    if (c == Change::DeletedButExcluded) {
      EXPECT_FALSE(exists(kept));
      continue;
    }
    EXPECT_EQ(readFile(kept + "/y.txt"), "why\n");
    EXPECT_EQ(readFile(kept + "/e/x.txt"), "ex\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BackupRuns, ::testing::Combine(::testing::Bool(), ::testing::Values("central", "local")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "Remote" : "Local") + std::get<1>(info.param);
    });

class CentralBackupRuns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) PV_POSIX_ONLY("the fake remote shell is a shell script");
  }
};

// The backup of a file (or link) f sits in the backup directory under f's
// own name when f becomes a directory whose files are then overwritten:
// the old backup moves to the next version's name, the new backups go
// into a directory f there, and nothing is written through a saved link.
TEST_P(CentralBackupRuns, OldBackupInTheWayOfADirectory) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    if (link) PV_POSIX_ONLY("symbolic links");
    Program p("e2ebackway");
    std::vector<std::string> opts = {"-backup", "Name *", "-backupdir", p.at("bk")};
    fs::create_directories(p.at("outside"));
    writeFile(p.a("keep"), "keep\n");
    if (link)
      fs::create_symlink(p.at("outside"), p.a("f"));
    else
      writeFile(p.a("f"), "old f\n");
    ASSERT_EQ(p.run(GetParam(), opts).code, 0);
    fs::remove(p.a("f"));
    fs::create_directories(p.a("f"));
    writeFile(p.a("f/z"), "z1\n");
    Outcome r = p.run(GetParam(), opts);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    writeFile(p.a("f/z"), "z2\n");
    r = p.run(GetParam(), opts);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("f/z")), "z2\n");
    EXPECT_EQ(readFile(p.at("bk/f/z")), "z1\n");
    if (link)
      EXPECT_EQ(fs::read_symlink(p.at("bk/.bak.1.f")), fs::path(p.at("outside")));
    else
      EXPECT_EQ(readFile(p.at("bk/.bak.1.f")), "old f\n");
    EXPECT_TRUE(fs::is_empty(p.at("outside")));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CentralBackupRuns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

}  // namespace
