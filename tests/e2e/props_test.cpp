// Permission differences through whole runs of the text program: two
// replicas that agree on the contents and differ in the properties only,
// locally and through a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "putil.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

const char kNothing[] = "Nothing to do: replicas have not changed since last sync.";

fs::perms mode(const std::string& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

void chmod(const std::string& p, fs::perms m) {
  fs::permissions(p, m, fs::perm_options::replace);
}

// A new file put in place by a rename, as editors save: a new inode.
void replaceFile(const std::string& p, const std::string& text, fs::perms m) {
  writeFile(p + ".new", text);
  chmod(p + ".new", m);
  fs::rename(p + ".new", p);
}

const fs::perms k644 =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
const fs::perms k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
const fs::perms k700 = fs::perms::owner_all;
const fs::perms k555 = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;

// Hands the case's scratch directory to an unprivileged user and has the
// program run as that user, when the tests run as root (who passes every
// permission check); again after the test changed the replicas as root.
// False when no such user can be taken.
bool asUnprivileged(Program& p) {
  if (TestSupport::runCommand("id -u", {}).out != "0\n") return true;
  if (TestSupport::runCommand("command -v setpriv >/dev/null", {}).code != 0) return false;
  p.through = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  return TestSupport::runCommand("chown -R 65534:65534 " + Putil::quotes(p.at("")), {}).code == 0;
}

class PropsRun : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PV_POSIX_ONLY("permission bits and the fake remote shell"); }
  bool remote() const { return GetParam(); }
};

// Two new files of the same contents, one executable: a properties conflict,
// not a failure of the whole run, and a direction settles it.
TEST_P(PropsRun, SameNewFileWithOtherPermissionsIsAPropertiesConflict) {
  Program p("e2eprops");
  writeFile(p.a("f"), "the same contents\n");
  writeFile(p.b("f"), "the same contents\n");
  chmod(p.a("f"), k644);
  chmod(p.b("f"), k755);
  writeFile(p.a("g"), "unrelated\n");
  {
    SCOPED_TRACE("first run: a conflict, the rest propagated");
    Outcome r = p.run(remote());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Uncaught")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "props    <-?-> props      f")) << r.out;
    EXPECT_TRUE(has(r.err, "(1 item transferred, 1 skipped, 0 failed)")) << r.err;
    EXPECT_EQ(readFile(p.b("g")), "unrelated\n");
    EXPECT_EQ(mode(p.a("f")), k644);
    EXPECT_EQ(mode(p.b("f")), k755);
  }
  {
    SCOPED_TRACE("a later run still shows the conflict");
    Outcome r = p.run(remote());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "props    <-?-> props      f")) << r.out;
  }
  {
    SCOPED_TRACE("-prefer gives it a direction");
    Outcome r = p.run(remote(), {"-prefer", p.a()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "[END] Copying properties for f")) << r.err;
    EXPECT_EQ(mode(p.b("f")), k644);
    EXPECT_EQ(readFile(p.b("f")), "the same contents\n");
  }
  Outcome again = p.run(remote());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
}

// Both replicas saved the same new contents, one with other permissions:
// the contents the archive knows are the old ones, and the check before
// the properties are set must not take them for the destination's.
TEST_P(PropsRun, SameNewContentsWithOtherPermissionsTakeTheChosenProperties) {
  Program p("e2eprops");
  writeFile(p.a("f"), "old contents\n");
  chmod(p.a("f"), k644);
  ASSERT_EQ(p.run(remote()).code, 0);
  replaceFile(p.a("f"), "new contents, longer than before\n", k644);
  replaceFile(p.b("f"), "new contents, longer than before\n", k755);
  Outcome r = p.run(remote(), {"-prefer", p.rootB(remote())});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "Failed")) << r.out;
  EXPECT_EQ(mode(p.a("f")), k755);
  EXPECT_EQ(readFile(p.a("f")), "new contents, longer than before\n");
  Outcome again = p.run(remote());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
}

// A directory's permissions changed on one side, where a file inside it
// became a directory; the other side changed that file's permissions. The
// child's item runs first and replaces the file: the directory's own
// properties must still be set on what is there now.
TEST_P(PropsRun, DirectoryPropertiesAfterItsChildWasReplaced) {
  for (const char* how : {"-prefer", "-force"}) {
    SCOPED_TRACE(how);
    Program p("e2eprops");
    fs::create_directories(p.a("d"));
    writeFile(p.a("d/x"), "a file\n");
    chmod(p.a("d"), k755);
    chmod(p.a("d/x"), k644);
    ASSERT_EQ(p.run(remote()).code, 0);
    chmod(p.a("d"), k700);
    fs::remove(p.a("d/x"));
    fs::create_directories(p.a("d/x"));
    writeFile(p.a("d/x/y"), "inside\n");
    chmod(p.b("d/x"), k755);
    // One item at a time, in their order, through a server too.
    Outcome r = p.run(remote(), {how, p.a(), "-maxthreads", "1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "Uncaught")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "[END] Copying properties for d\n")) << r.err;
    EXPECT_EQ(mode(p.b("d")), k700);
    EXPECT_EQ(readFile(p.b("d/x/y")), "inside\n");
    Outcome again = p.run(remote());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
  }
}

// The text `stat` gives for a path (a format of its own).
std::string statOf(const std::string& format, const std::string& path) {
  return TestSupport::runCommand("stat -c " + Putil::quotes(format) + " " + Putil::quotes(path), {})
      .out;
}

// Modification times under `times`: before 1970, far in the future, with a
// part of a second. A new file takes its time along; a time changed alone,
// on either side, is a change of properties that travels to the other.
TEST_P(PropsRun, TimesTravelWithANewFileAndAlone) {
  struct Case {
    const char* time;  // seconds since 1970, as touch takes them
    const char* shown;  // and as stat shows them, to the millisecond
  };
  const Case cases[] = {{"-315619199.5", "-315619199.500"},
                        {"-0.25", "-0.250"},
                        {"1000000000.123456", "1000000000.123"},
                        {"7258118400", "7258118400.000"}};
  const std::size_t n = std::size(cases);
  auto name = [](std::size_t i) { return "f" + std::to_string(i); };
  auto touch = [](const std::string& path, const std::string& t) {
    ASSERT_EQ(TestSupport::runCommand("touch -d @" + t + " " + Putil::quotes(path), {}).code, 0);
  };
  Program p("e2eprops");
  for (std::size_t i = 0; i < n; i++) {
    writeFile(p.a(name(i)), "data " + std::to_string(i) + "\n");
    touch(p.a(name(i)), cases[i].time);
  }
  Outcome first = p.run(remote(), {"-times"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  for (std::size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].time);
    EXPECT_EQ(statOf("%.3Y", p.b(name(i))), std::string(cases[i].shown) + "\n");
  }
  // Half the times change on each side, to those of the next case.
  for (std::size_t i = 0; i < n; i++)
    touch(i % 2 ? p.b(name(i)) : p.a(name(i)), cases[(i + 1) % n].time);
  Outcome alone = p.run(remote(), {"-times"});
  EXPECT_EQ(alone.code, 0) << alone.out << alone.err;
  for (std::size_t i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].time);
    EXPECT_TRUE(has(alone.err, "[END] Copying properties for " + name(i) + "\n")) << alone.err;
    std::string want = std::string(cases[(i + 1) % n].shown) + "\n";
    EXPECT_EQ(statOf("%.3Y", p.a(name(i))), want);
    EXPECT_EQ(statOf("%.3Y", p.b(name(i))), want);
  }
  Outcome again = p.run(remote(), {"-times"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
}

// As root: owners and groups go by name, or by number where there is no
// name or `numericids` asks for numbers; a change of owner alone travels.
TEST_P(PropsRun, OwnersAndGroupsAsRoot) {
  if (TestSupport::runCommand("id -u", {}).out != "0\n") GTEST_SKIP() << "chown needs root";
  auto chown = [](const std::string& ids, const std::string& path) {
    ASSERT_EQ(TestSupport::runCommand("chown " + ids + " " + Putil::quotes(path), {}).code, 0);
  };
  for (bool numeric : {false, true}) {
    SCOPED_TRACE(numeric ? "numericids" : "names");
    std::vector<std::string> extra = {"-owner", "-group"};
    if (numeric) extra.push_back("-numericids");
    Program p("e2eprops");
    writeFile(p.a("named"), "nobody's\n");
    writeFile(p.a("unnamed"), "no one's\n");
    writeFile(p.a("root"), "root's\n");
    chown("65534:65534", p.a("named"));
    chown("54321:54320", p.a("unnamed"));
    chown("0:0", p.a("root"));
    Outcome first = p.run(remote(), extra);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(statOf("%u:%g", p.b("named")), "65534:65534\n");
    EXPECT_EQ(statOf("%u:%g", p.b("unnamed")), "54321:54320\n");
    EXPECT_EQ(statOf("%u:%g", p.b("root")), "0:0\n");
    chown("54321", p.b("named"));
    chown("65534:54320", p.b("root"));
    Outcome alone = p.run(remote(), extra);
    EXPECT_EQ(alone.code, 0) << alone.out << alone.err;
    EXPECT_EQ(statOf("%u:%g", p.a("named")), "54321:65534\n");
    EXPECT_EQ(statOf("%u:%g", p.a("root")), "65534:54320\n");
    Outcome again = p.run(remote(), extra);
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
  }
}

// A directory whose owner took away its write permission after changing
// what is inside: on the other replica the changes inside need that
// permission still, and the directory's own properties must wait for them;
// a directory made writable again must be so before its new contents come.
TEST_P(PropsRun, ADirectoryMadeReadOnlyAfterChangesInside) {
  Program p("e2eprops");
  fs::create_directories(p.a("d/sub"));
  writeFile(p.a("d/x"), "old\n");
  writeFile(p.a("d/gone"), "to be deleted\n");
  writeFile(p.a("d/sub/y"), "below\n");
  chmod(p.a("d"), k755);
  chmod(p.a("d/sub"), k755);
  if (!asUnprivileged(p)) GTEST_SKIP() << "no unprivileged user to run as";
  ASSERT_EQ(p.run(remote()).code, 0);
  writeFile(p.a("d/x"), "changed\n");
  writeFile(p.a("d/new"), "new\n");
  fs::remove(p.a("d/gone"));
  fs::create_directories(p.a("d/e"));
  writeFile(p.a("d/e/f"), "in a new directory\n");
  writeFile(p.a("d/sub/z"), "new below\n");
  chmod(p.a("d/sub"), k555);
  chmod(p.a("d"), k555);
  ASSERT_TRUE(asUnprivileged(p));
  {
    SCOPED_TRACE("made read-only");
    Outcome r = p.run(remote());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.b("d/x")), "changed\n");
    EXPECT_EQ(readFile(p.b("d/new")), "new\n");
    EXPECT_FALSE(TestSupport::exists(p.b("d/gone")));
    EXPECT_EQ(readFile(p.b("d/e/f")), "in a new directory\n");
    EXPECT_EQ(readFile(p.b("d/sub/z")), "new below\n");
    EXPECT_EQ(mode(p.b("d")), k555);
    EXPECT_EQ(mode(p.b("d/sub")), k555);
    Outcome again = p.run(remote());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.err, kNothing)) << again.out << again.err;
  }
  {
    SCOPED_TRACE("made writable again, on the other side");
    chmod(p.b("d"), k755);
    writeFile(p.b("d/later"), "after\n");
    ASSERT_TRUE(asUnprivileged(p));
    Outcome r = p.run(remote());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(readFile(p.a("d/later")), "after\n");
    EXPECT_EQ(mode(p.a("d")), k755);
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, PropsRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Remote") : std::string("Local");
                         });

}  // namespace
