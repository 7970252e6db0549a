// Large new files copied by the external copy program through a server, as
// a user sets it up: rsync itself reaching the other host through the
// remote shell, a program that fails, one that writes the wrong contents,
// and a copy that stopped half way and is continued by the next run.
#include <gtest/gtest.h>

#include <algorithm>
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

// Bytes that differ from position to position, of the seed's own.
std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The names in replica r other than those listed.
std::vector<std::string> othersIn(const std::string& r, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(r)) {
    std::string n = e.path().filename().string();
    if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
  }
  return out;
}

// (pull: the new files are on the server's side and come to the client's)
class CopyProgRuns : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PV_POSIX_ONLY("the remote shell and the copy programs are scripts"); }
  bool pull() const { return GetParam(); }
  std::string from(const Program& p, const std::string& f) const {
    return pull() ? p.b(f) : p.a(f);
  }
  std::string to(const Program& p, const std::string& f) const { return pull() ? p.a(f) : p.b(f); }
  // A stand-in copy program: its source and target as the real program
  // gets them (a remote one after the host and a colon, quoted once more
  // for the remote shell), then the shell commands of `body`.
  static std::string program(const Program& p, const std::string& name, const std::string& body) {
    writeFile(p.at(name),
              "#!/bin/sh\n"
              "unq() { case \"$1\" in fakehost:*) eval \"printf %s ${1#fakehost:}\";; "
              "*) printf %s \"$1\";; esac; }\n"
              "eval \"last=\\${$#}\"\nsrc=$(unq \"$1\")\ndst=$(unq \"$last\")\n" +
                  body + "\n");
    fs::permissions(p.at(name), fs::perms::owner_all);
    return p.at(name);
  }
};

// rsync as the default program: a new file from the threshold on goes
// through it, one byte less over the protocol; a name holding quotes,
// blanks, a dollar and a command substitution arrives whole, and neither
// shell on the way runs any of it.
TEST_P(CopyProgRuns, RsyncCopiesNewLargeFiles) {
  Program p("e2ecopyrsync");
  p.ssh = "shellssh";
  const std::string big = "it's $(touch pwned) \"q\" `touch pwned2` a;b";
  writeFile(from(p, big), bytes(100000, 1));
  writeFile(from(p, "small"), bytes(99999, 2));
  Outcome r = p.run(true, {"-copythreshold", "100", "-debug", "copy"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(to(p, big)), bytes(100000, 1));
  EXPECT_EQ(readFile(to(p, "small")), bytes(99999, 2));
  EXPECT_TRUE(has(r.err, "transferFileUsingExternalCopyprog " + big + ": returned")) << r.err;
  EXPECT_FALSE(has(r.err, "transferFileUsingExternalCopyprog small")) << r.err;
  EXPECT_TRUE(othersIn(to(p, ""), {big, "small"}).empty());
  for (const std::string& d : {p.at(""), p.a(""), p.b(""), p.home("")})
    for (const char* f : {"pwned", "pwned2"}) EXPECT_FALSE(exists(d + "/" + f)) << d << f;
  // An update of an existing file never uses the program.
  writeFile(from(p, big), bytes(100000, 3));
  r = p.run(true, {"-copythreshold", "100", "-copyprog", "false", "-debug", "copy"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(readFile(to(p, big)), bytes(100000, 3));
}

// A program that fails, and one that writes a file of the right length
// with other contents: the item fails and says why, nothing takes the
// file's place, and a later run with a working program brings it.
TEST_P(CopyProgRuns, FailuresAreTheItems) {
  struct Case {
    const char* body;
    const char* failure;
  };
  for (const Case& c :
       {Case{"exit 0", "External copy program did not create target file"},
        Case{"head -c 10 \"$src\" > \"$dst\"",
             "External copy program did not create target file (or bad length)"},
        Case{"head -c $(wc -c < \"$src\") /dev/zero > \"$dst\"", "incorrectly transferred"}}) {
    SCOPED_TRACE(c.body);
    Program p("e2ecopyfail");
    p.ssh = "shellssh";
    writeFile(from(p, "big"), bytes(200000, 4));
    std::vector<std::string> opts = {"-copythreshold", "100",       "-copyquoterem",
                                     "true",           "-copyprog", program(p, "prog", c.body)};
    Outcome r = p.run(true, opts);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.code, 2) << all;
    EXPECT_TRUE(has(all, c.failure)) << all;
    EXPECT_TRUE(has(all, "failed: big")) << all;
    EXPECT_FALSE(has(all, "std::")) << all;
    EXPECT_FALSE(exists(to(p, "big")));
    r = p.run(true, {"-copythreshold", "100"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(to(p, "big")), bytes(200000, 4));
  }
}

// A copy that stopped half way leaves its partial file; the next run
// continues it with copyprogrest, and a source changed meanwhile still
// arrives as it is now.
TEST_P(CopyProgRuns, StoppedCopyIsContinued) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "source changed" : "source unchanged");
    Program p("e2ecopyresume");
    p.ssh = "shellssh";
    const std::size_t n = 3 * 1048576;
    writeFile(from(p, "big"), bytes(n, 5));
    std::string half = program(p, "half", "head -c 1572864 \"$src\" > \"$dst\"; exit 1");
    Outcome r = p.run(true, {"-copythreshold", "100", "-copyquoterem", "true", "-copyprog", half});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_FALSE(exists(to(p, "big")));
    if (changed) writeFile(from(p, "big"), bytes(n, 6));
    r = p.run(true, {"-copythreshold", "100", "-debug", "copy"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "rsync --partial --append-verify --compress")) << r.out << r.err;
    EXPECT_EQ(readFile(to(p, "big")), bytes(n, changed ? 6 : 5));
    EXPECT_TRUE(othersIn(to(p, ""), {"big"}).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyProgRuns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pull" : "Push"; });

}  // namespace
