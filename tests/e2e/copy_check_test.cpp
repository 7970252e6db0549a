// The check that a copy is the file update detection saw: the source
// changed between detection and the copy (in place, keeping its length and
// time, or growing) fails that file and the next run brings the new
// version; a destination that cannot be written fails that file only; a
// copy made from a like file of the destination that turns out wrong is
// replaced by the transfer.
// Locally and through a server in both directions, for a new file (the
// whole file sent) and for an update of a file the destination has (a
// delta).
#include <gtest/gtest.h>

#include <filesystem>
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

// Where a file goes and which side it comes from.
struct Direction {
  bool remote;
  bool fromA;
  std::string text() const {
    return std::string(fromA ? "a to b " : "b to a ") + (remote ? "through a server" : "locally");
  }
};
const std::vector<Direction> kDirections = {{false, true}, {true, true}, {true, false}};

std::vector<std::string> batchArgs(const Program& p, bool remote) {
  std::vector<std::string> args = p.roots(remote);
  args.push_back("-batch");
  return args;
}

// Text of n bytes that differs from block to block, so that a delta finds
// its blocks again.
std::string lines(int n, const std::string& tag) {
  std::string s;
  for (int i = 0; s.size() < static_cast<std::size_t>(n); i++)
    s += tag + " line " + std::to_string(100000 + i) + "\n";
  s.resize(static_cast<std::size_t>(n));
  return s;
}

struct Edit {
  std::string name;
  bool keepsLengthAndTime;
  std::string expected;  // in the failed run's output
};
const std::vector<Edit> kEdits = {
    {"in place, same length and time", true, "failed to detect it"},
    {"appended to", false, "has been modified during synchronization"},
};

// The shell command that edits `file` as the case says: a byte in the
// middle replaced (the time put back) or a line appended.
std::string editCommand(const Program& p, const Edit& e, const std::string& file,
                        std::size_t length) {
  if (!e.keepsLengthAndTime) return "printf 'appended\\n' >>" + Putil::quotes(file);
  return "touch -r " + Putil::quotes(file) + " " + Putil::quotes(p.at("ref")) +
         " && printf Z | dd of=" + Putil::quotes(file) + " bs=1 seek=" +
         std::to_string(length / 2) + " conv=notrunc 2>/dev/null && touch -r " +
         Putil::quotes(p.at("ref")) + " " + Putil::quotes(file);
}

TEST(CopyCheck, ASourceChangedBeforeItsCopyFailsThatFileAndTheNextRunBringsIt) {
  PV_POSIX_ONLY("the edit is made by a shell command");
  for (const Direction& d : kDirections) {
    for (bool delta : {false, true}) {
      for (const Edit& e : kEdits) {
        SCOPED_TRACE(d.text() + (delta ? ", delta, " : ", whole file, ") + e.name);
        Program p("e2e-copycheck");
        auto src = [&](const std::string& f) { return d.fromA ? p.a(f) : p.b(f); };
        auto dst = [&](const std::string& f) { return d.fromA ? p.b(f) : p.a(f); };
        const std::string old = lines(200000, "old");
        const std::string neu = lines(200000, "old").replace(100000, 40, std::string(40, 'n'));
        writeFile(src("other"), "another file");
        if (delta) {
          writeFile(src("f"), old);
          Outcome first = p.run(d.remote);
          ASSERT_EQ(first.code, 0) << first.out << first.err;
          ASSERT_EQ(readFile(dst("f")), old);
          writeFile(src("other"), "another file, changed");
        }
        writeFile(src("f"), neu);
        std::string edit = editCommand(p, e, src("f"), neu.size());
        Outcome run =
            p.runArgs(batchArgs(p, d.remote), "/dev/null", Program::atStep("copyFile", edit));
        std::string all = run.out + run.err;
        ASSERT_NE(readFile(src("f")), neu) << "the edit was not made\n" << all;
        EXPECT_EQ(run.code, 2) << all;
        EXPECT_TRUE(has(all, e.expected)) << all;
        EXPECT_FALSE(has(all, "incorrectly transferred")) << all;
        // The destination keeps what it had; the other file is copied.
        if (delta)
          EXPECT_EQ(readFile(dst("f")), old);
        else
          EXPECT_FALSE(fs::exists(dst("f")));
        EXPECT_EQ(readFile(dst("other")), readFile(src("other")));
        Outcome next = p.run(d.remote);
        EXPECT_EQ(next.code, 0) << next.out << next.err;
        EXPECT_EQ(readFile(dst("f")), readFile(src("f")));
        Outcome again = p.run(d.remote);
        EXPECT_EQ(again.code, 0) << again.out << again.err;
        EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
      }
    }
  }
}

// Files beyond a size limit cannot be written (the limit of the process,
// which the server started through the remote shell inherits): that one
// file fails with the system's reason, nothing half-written is installed,
// the rest is copied, and the next run without the limit brings it.
TEST(CopyCheck, ADestinationThatCannotBeWrittenFailsThatFileOnly) {
  PV_POSIX_ONLY("the size limit is set by a shell");
  for (const Direction& d : kDirections) {
    for (bool delta : {false, true}) {
      SCOPED_TRACE(d.text() + (delta ? ", delta" : ", whole file"));
      Program p("e2e-copywrite");
      auto src = [&](const std::string& f) { return d.fromA ? p.a(f) : p.b(f); };
      auto dst = [&](const std::string& f) { return d.fromA ? p.b(f) : p.a(f); };
      // The limit is 1024 blocks (512 KB or 1 MB, as the shell counts);
      // the file is larger, the archives and the small file far smaller.
      const std::string old = lines(600000, "old");
      const std::string neu = lines(1500000, "old").replace(300000, 40, std::string(40, 'n'));
      writeFile(src("small"), "a small file");
      if (delta) {
        writeFile(src("f"), old);
        Outcome first = p.run(d.remote);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        writeFile(src("small"), "a small file, changed");
      }
      writeFile(src("f"), neu);
      Outcome run =
          p.runArgs(batchArgs(p, d.remote), "/dev/null", "trap '' XFSZ; ulimit -f 1024; ");
      std::string all = run.out + run.err;
      EXPECT_EQ(run.code, 2) << all;
      EXPECT_TRUE(has(all, "File too large")) << all;
      if (delta)
        EXPECT_EQ(readFile(dst("f")), old);
      else
        EXPECT_FALSE(fs::exists(dst("f")));
      EXPECT_EQ(readFile(dst("small")), readFile(src("small")));
      Outcome next = p.run(d.remote);
      EXPECT_EQ(next.code, 0) << next.out << next.err;
      EXPECT_EQ(readFile(dst("f")), neu);
      Outcome again = p.run(d.remote);
      EXPECT_EQ(again.code, 0) << again.out << again.err;
      EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
    }
  }
}

// A new file whose contents the destination already has elsewhere is first
// copied from there; when that copy turns out wrong (the other file was
// changed in place after detection, keeping its length and time), the
// file is sent after all, into the place of the wrong copy, and the run
// succeeds.
TEST(CopyCheck, AWrongCopyFromALikeFileIsReplacedByTheTransfer) {
  PV_POSIX_ONLY("the edit is made by a shell command");
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.text());
    Program p("e2e-copylike");
    auto src = [&](const std::string& f) { return d.fromA ? p.a(f) : p.b(f); };
    auto dst = [&](const std::string& f) { return d.fromA ? p.b(f) : p.a(f); };
    const std::string data = lines(20000, "like");
    writeFile(src("like"), data);
    Outcome first = p.run(d.remote);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    ASSERT_EQ(readFile(dst("like")), data);
    writeFile(src("new"), data);
    Edit inPlace{"in place", true, ""};
    std::string edit = editCommand(p, inPlace, dst("like"), data.size());
    Outcome run =
        p.runArgs(batchArgs(p, d.remote), "/dev/null", Program::atStep("copyFile", edit));
    std::string all = run.out + run.err;
    ASSERT_NE(readFile(dst("like")), data) << "the edit was not made\n" << all;
    EXPECT_EQ(run.code, 0) << all;
    EXPECT_TRUE(readFile(dst("new")) == data) << all;
  }
}

}  // namespace
