// Whole runs of the text program that meet other runs, or what a killed run
// left: a second run of the same roots while the first is at work, and
// the files an interrupted run leaves in a replica.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

std::string sideText(bool remote) {
  return remote ? "through a server" : "locally";
}

std::vector<std::string> batchArgs(const Program& p, bool remote,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = p.roots(remote);
  args.push_back("-batch");
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A second run of the same roots, started while the first is at work,
// is refused with the plain "locked" message and changes nothing; the
// first goes on to its end. "propagate" is the moment after detection,
// "renameAside" the moment inside a swap of a file for a directory when
// the first run's commit log exists.
TEST(ConcurrentRuns, ASecondRunOfTheSameRootsIsRefusedWhileTheFirstWorks) {
  PV_POSIX_ONLY("the second run is started by a shell command");
  for (bool remote : {false, true}) {
    for (const std::string step : {"propagate", "renameAside"}) {
      SCOPED_TRACE(step + " " + sideText(remote));
      Program p("e2e-concurrent");
      writeFile(p.a("d"), "old");
      writeFile(p.a("g"), "g1");
      Outcome first = p.run(remote);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      fs::remove(p.a("d"));
      fs::create_directory(p.a("d"));
      writeFile(p.a("d/x"), "new");
      writeFile(p.a("g"), "g2");
      Outcome run1 = p.runArgs(batchArgs(p, remote), "/dev/null",
                               Program::atStep(step, p.batchCommand(remote, "second")));
      ASSERT_TRUE(fs::exists(p.at("second.code"))) << "the second run did not start";
      std::string second = readFile(p.at("second"));
      EXPECT_NE(trimmed(readFile(p.at("second.code"))), "0") << second;
      EXPECT_NE(second.find("Warning: the archives are locked."), std::string::npos) << second;
      EXPECT_EQ(second.find("dangerous state"), std::string::npos) << second;
      EXPECT_EQ(run1.code, 0) << run1.out << run1.err;
      EXPECT_EQ(readFile(p.b("d/x")), "new");
      EXPECT_EQ(readFile(p.b("g")), "g2");
      EXPECT_TRUE(lockFiles(p).empty()) << ::testing::PrintToString(lockFiles(p));
      Outcome again = p.run(remote);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_NE((again.out + again.err).find("Nothing to do"), std::string::npos)
          << again.out << again.err;
    }
  }
}

// Where a file goes and which side it comes from.
struct Direction {
  bool remote;
  bool fromA;
  std::string text() const {
    return std::string(fromA ? "a to b " : "b to a ") + sideText(remote);
  }
};
const std::vector<Direction> kDirections = {{false, true}, {true, true}, {true, false}};

// A source edited in place while it is transferred, keeping its length and
// its time, makes that run fail on the file; the next run reads the file
// again instead of trusting the fingerprint it had cached, and succeeds.
TEST(ChangedDuringTransfer, ASourceEditedInPlaceIsTransferredByTheNextRun) {
  PV_POSIX_ONLY("the edit is made by a shell command");
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.text());
    Program p("e2e-stale");
    auto src = [&](const std::string& f) { return d.fromA ? p.a(f) : p.b(f); };
    auto dst = [&](const std::string& f) { return d.fromA ? p.b(f) : p.a(f); };
    writeFile(src("f"), "content-one-0000");
    Outcome first = p.run(d.remote);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    writeFile(src("f"), "content-two-aaaa");
    // The same length, the time put back, the same inode.
    std::string edit = "touch -r " + Putil::quotes(src("f")) + " " + Putil::quotes(p.at("ref")) +
                       " && printf content-two-bbbb | dd of=" + Putil::quotes(src("f")) +
                       " conv=notrunc 2>/dev/null && touch -r " + Putil::quotes(p.at("ref")) +
                       " " + Putil::quotes(src("f"));
    Outcome edited =
        p.runArgs(batchArgs(p, d.remote), "/dev/null", Program::atStep("copyFile", edit));
    ASSERT_EQ(readFile(src("f")), "content-two-bbbb") << "the edit was not made";
    EXPECT_EQ(edited.code, 2) << edited.out << edited.err;
    EXPECT_NE((edited.out + edited.err).find("failed to detect it"), std::string::npos)
        << edited.out << edited.err;
    Outcome next = p.run(d.remote);
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(readFile(dst("f")), "content-two-bbbb");
    Outcome again = p.run(d.remote);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE((again.out + again.err).find("Nothing to do"), std::string::npos)
        << again.out << again.err;
  }
}

// The destination edited while a delta transfer is built on it: the user's
// edit is named as the cause, kept, and shown as a conflict by the next run;
// no copy of the failed transfer is kept aside.
TEST(ChangedDuringTransfer, ADestinationEditedDuringADeltaTransferIsNamedAndKept) {
  PV_POSIX_ONLY("the edit is made by a shell command");
  for (const Direction& d : kDirections) {
    if (!d.remote) continue;  // a local copy is never a delta
    SCOPED_TRACE(d.text());
    Program p("e2e-deltadest");
    auto src = [&](const std::string& f) { return d.fromA ? p.a(f) : p.b(f); };
    auto dst = [&](const std::string& f) { return d.fromA ? p.b(f) : p.a(f); };
    std::string base;
    for (int i = 0; i < 400; i++) base += "line " + std::to_string(1000 + i) + "\n";
    writeFile(src("f"), base);
    Outcome first = p.run(d.remote);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_EQ(readFile(dst("f")), base);
    writeFile(src("f"), base + "one more line\n");
    std::string userEdit(base.size(), 'u');
    writeFile(p.at("edit"), userEdit);
    std::string edit = "dd if=" + Putil::quotes(p.at("edit")) + " of=" + Putil::quotes(dst("f")) +
                       " conv=notrunc 2>/dev/null";
    Outcome run =
        p.runArgs(batchArgs(p, d.remote), "/dev/null", Program::atStep("deltaSignatures", edit));
    std::string all = run.out + run.err;
    ASSERT_EQ(readFile(dst("f")), userEdit) << "the edit was not made\n" << all;
    EXPECT_EQ(run.code, 2) << all;
    EXPECT_NE(all.find("Destination updated during synchronization"), std::string::npos) << all;
    EXPECT_EQ(all.find("incorrectly transferred"), std::string::npos) << all;
    for (const auto& e : fs::directory_iterator(d.fromA ? p.b() : p.a()))
      EXPECT_EQ(e.path().filename().string().find("-bad"), std::string::npos)
          << e.path().filename().string();
    Outcome next = p.run(d.remote);
    std::string nextAll = next.out + next.err;
    EXPECT_EQ(next.code, 1) << nextAll;
    EXPECT_NE(nextAll.find("<-?->"), std::string::npos) << nextAll;
    EXPECT_EQ(readFile(dst("f")), userEdit);
    EXPECT_EQ(readFile(src("f")), base + "one more line\n");
  }
}

// This program's temporary files in a directory of a replica.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(".parivo.", 0) == 0 && n.size() > 11 && n.substr(n.size() - 11) == ".parivo.tmp")
      out.push_back(n);
  }
  return out;
}

// What a user told to do so removes after a killed run: its locks and its
// commit logs.
void removeLocksAndLogs(const Program& p) {
  for (const std::string& d : {p.at("pd"), p.at("serverdir"), p.at("home")}) {
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d)) {
      std::string n = e.path().filename().string();
      if ((d != p.at("home") && n.rfind("lk", 0) == 0) || n.rfind("DANGER.README", 0) == 0)
        fs::remove(e.path());
    }
  }
}

// A run killed in the middle of propagation leaves temporary files in the
// replica; the next run removes those whose data the other replica holds
// and keeps the moved-aside old version of a swap, saying where it is.
TEST(KilledRun, TheNextRunRemovesItsLeftoversAndKeepsAnOldVersion) {
  PV_POSIX_ONLY("the crash points are named in the environment by a shell");
  for (bool remote : {false, true}) {
    for (const std::string step : {"renameAside", "deleteAside", "installCopy"}) {
      SCOPED_TRACE(step + " " + sideText(remote));
      Program p("e2e-killed");
      writeFile(p.a("d"), "old");
      Outcome first = p.run(remote);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      fs::remove(p.a("d"));
      fs::create_directory(p.a("d"));
      writeFile(p.a("d/x"), "new");
      writeFile(p.a("n"), "a new file");
      Outcome killed =
          p.runArgs(batchArgs(p, remote), "/dev/null", "PARIVO_TEST_CRASH=" + step + " ");
      ASSERT_NE(killed.code, 0) << killed.out << killed.err;
      ASSERT_FALSE(tempFiles(p.b()).empty()) << "the kill left nothing";
      if (step == "renameAside") {
        // The swap's commit log names the run as one that ended in a
        // dangerous state.
        Outcome refused = p.run(remote);
        EXPECT_NE((refused.out + refused.err).find("dangerous state"), std::string::npos)
            << refused.out << refused.err;
      }
      removeLocksAndLogs(p);
      Outcome next = p.run(remote);
      std::string all = next.out + next.err;
      std::vector<std::string> left = tempFiles(p.b());
      if (step == "installCopy") {
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        EXPECT_EQ(next.code, 0) << all;
        EXPECT_EQ(readFile(p.b("n")), "a new file");
        continue;
      }
      // The old version, moved aside, is the only one left: kept and named.
      ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left) << all;
      EXPECT_EQ(readFile(p.b(left[0])), "old");
      EXPECT_NE(all.find(p.b(left[0])), std::string::npos) << all;
      EXPECT_NE(all.find("may hold the only copy of an older version of d"), std::string::npos)
          << all;
      if (step == "deleteAside") {
        EXPECT_EQ(next.code, 0) << all;
        EXPECT_EQ(readFile(p.b("d/x")), "new");
      }
      EXPECT_EQ(readFile(p.a("d/x")), "new");
    }
  }
}

// A local run that copied large files (whose writeback starts as soon as
// each is written) and small ones, killed at each step of its commit: the
// next run ends with every file whole on both sides and nothing left over.
TEST(KilledRun, FilesCopiedBeforeACrashInTheCommitAreWholeAfterTheNextRun) {
  PV_POSIX_ONLY("the crash points are named in the environment by a shell");
  for (const std::string step :
       {"prepareCommit", "commitArchive", "postCommitRemoved", "postCommitArchive"}) {
    SCOPED_TRACE(step);
    Program p("e2e-killed-commit");
    writeFile(p.a("first"), "first");
    Outcome first = p.run(false);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 3; i++) {
      std::string big(static_cast<std::size_t>(3 << 20) + static_cast<std::size_t>(i), 'x');
      for (std::size_t k = 0; k < big.size(); k += 4096) big[k] = static_cast<char>('a' + i + k % 7);
      files.emplace_back("d/big" + std::to_string(i), std::move(big));
      files.emplace_back("d/small" + std::to_string(i), "small " + std::to_string(i));
    }
    fs::create_directory(p.a("d"));
    for (const auto& [name, data] : files) writeFile(p.a(name), data);
    Outcome killed = p.runArgs(batchArgs(p, false), "/dev/null", "PARIVO_TEST_CRASH=" + step + " ");
    ASSERT_EQ(killed.code, 99) << killed.out << killed.err;
    // The commit comes after the copies: the kill meets them written.
    ASSERT_TRUE(fs::exists(p.b(files[0].first))) << "the kill came before the copies";
    removeLocksAndLogs(p);
    Outcome next = p.run(false);
    EXPECT_EQ(next.code, 0) << next.out << next.err;
    for (const auto& [name, data] : files) {
      EXPECT_EQ(readFile(p.a(name)), data) << name;
      EXPECT_EQ(readFile(p.b(name)), data) << name;
    }
    EXPECT_TRUE(tempFiles(p.b()).empty()) << ::testing::PrintToString(tempFiles(p.b()));
    EXPECT_TRUE(tempFiles(p.b("d")).empty()) << ::testing::PrintToString(tempFiles(p.b("d")));
    Outcome again = p.run(false);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE((again.out + again.err).find("Nothing to do"), std::string::npos)
        << again.out << again.err;
  }
}

// A run killed while it deletes a directory tree, at the first entry it
// removes, in either replica (a local run names the temporary files of
// both after one of its roots): what the user sees of the directory is the
// whole tree as it was or nothing, never a tree emptied in part with its
// permissions changed for the deletion; and the next run ends the deletion
// (or proposes it again) without a conflict or a leftover.
TEST(KilledRun, ADirectoryHalfDeletedIsNeitherShownNorAConflictNextTime) {
  PV_POSIX_ONLY("the crash point is named in the environment by a shell");
  for (bool remote : {false, true}) {
    for (bool inB : {true, false}) {
      SCOPED_TRACE(sideText(remote) + (inB ? ", deleting in b" : ", deleting in a"));
      Program p("e2e-halfdel");
      const std::vector<std::string> files = {"d/f1", "d/f2", "d/sub/g", "d/sub/h"};
      for (const std::string& side : {p.a(), p.b()}) {
        fs::create_directories(side + "/d/sub");
        for (const std::string& f : files) writeFile(side + "/" + f, f);
        fs::permissions(side + "/d", fs::perms(0750));
        writeFile(side + "/kept", "the replicas are not emptied");
      }
      Outcome first = p.run(remote);
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      auto there = [&](const std::string& f) { return inB ? p.b(f) : p.a(f); };
      fs::remove_all(inB ? p.a("d") : p.b("d"));
      Outcome killed =
          p.runArgs(batchArgs(p, remote), "/dev/null", "PARIVO_TEST_CRASH=deleteTreeEntry ");
      ASSERT_NE(killed.code, 0) << killed.out << killed.err;
      if (fs::exists(there("d"))) {
        EXPECT_EQ(static_cast<int>(fs::status(there("d")).permissions() & fs::perms::all), 0750);
        for (const std::string& f : files) EXPECT_TRUE(fs::exists(there(f))) << f;
      }
      removeLocksAndLogs(p);
      Outcome next = p.run(remote);
      std::string all = next.out + next.err;
      EXPECT_EQ(next.code, 0) << all;
      EXPECT_FALSE(fs::exists(there("d"))) << all;
      std::vector<std::string> left = tempFiles(there(""));
      EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << all;
      Outcome again = p.run(remote);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_TRUE(TestSupport::has(again.out + again.err, "Nothing to do"))
          << again.out << again.err;
    }
  }
}

}  // namespace
