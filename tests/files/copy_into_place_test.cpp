// Copying a path into place: a file, a tree or a replacement of one kind by
// another is built under a temporary name, checked, renamed into place in
// one or two steps, and recorded in both archives; a destination changed
// after detection, a failing child and a crash between the two renames
// lose nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "abort.h"
#include "fault_ops.h"
#include "files_fixture.h"
#include "system/failure.h"

namespace {

using namespace FilesTest;

using CopyIntoPlace = FilesFixture;

const std::string kUpdated = "Transient: Destination updated during synchronization\n";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

Files::copyMode updateOf(const Update::archive& destination) {
  const auto& f = std::get<Update::ArchiveFile>(destination);
  return Files::copyMode::update(Props::length(f.props), 0);
}

TEST_P(CopyIntoPlace, ANewFileInAnExistingDirectoryTakesOneRenameAndNoCommitLog) {
  write("a/d/old", "o");
  write("b/d/old", "o");
  synced();
  write("a/d/f", "new file");
  std::optional<TestSupport::OpsFaultScope> own;
  if (!remote()) own.emplace();
  Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("d/f"), itemA("d/f"), {}, b_, g("d/f"),
                            itemB("d/f"), {}, false, 0));
  EXPECT_EQ(read("b/d/f"), "new file");
  EXPECT_EQ(listing("b/d"), (std::vector<std::string>{"f", "old"}));
  EXPECT_EQ(entryAt(storedB(), g("d/f")), archiveOf(b_.fspath, p("d/f")));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(storedA(), g("d/f"))));
  if (own) {
    for (const std::string& c : own->ops().calls())
      EXPECT_EQ(c.find("DANGER.README"), std::string::npos) << c;
  }
}

TEST_P(CopyIntoPlace, MissingParentsAreCreatedWithTheSourcesPermissions) {
  PV_POSIX_ONLY("permission bits");
  synced();
  write("a/x/y/z", "deep");
  fs::permissions(abs("a/x"), fs::perms(0711));
  fs::permissions(abs("a/x/y"), fs::perms(0750));
  Props::t root = Fileinfo::get(false, a_.fspath, Path::local()).props;
  Props::t x = Fileinfo::get(false, a_.fspath, p("x")).props;
  Props::t y = Fileinfo::get(false, a_.fspath, p("x/y")).props;
  Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("x/y/z"), itemA("x/y/z"), {root, x, y},
                            b_, g("x/y/z"), itemB("x/y/z"), {root}, false, 0));
  EXPECT_EQ(read("b/x/y/z"), "deep");
  EXPECT_EQ(perms("b/x"), 0711);
  EXPECT_EQ(perms("b/x/y"), 0750);
}

TEST_P(CopyIntoPlace, ADirectoryReplacesAFileAndAFileADirectory) {
  write("a/p", "old file");
  write("b/p", "old file");
  write("a/q/inside", "old tree");
  write("b/q/inside", "old tree");
  synced();
  fs::remove(abs("a/p"));
  write("a/p/x", "1");
  write("a/p/sub/y", "2");
  fs::remove_all(abs("a/q"));
  write("a/q", "new file");
  Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("p"), itemA("p"), {}, b_, g("p"),
                            itemB("p"), {}, false, 0));
  Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("q"), itemA("q"), {}, b_, g("q"),
                            itemB("q"), {}, false, 0));
  EXPECT_EQ(listing("b"), (std::vector<std::string>{"p", "p/sub", "p/sub/y", "p/x", "q"}));
  EXPECT_EQ(read("b/p/sub/y"), "2");
  EXPECT_EQ(read("b/q"), "new file");
  // The commit log existed only between the two renames.
  EXPECT_EQ(listing(remote() ? "serverhome" : "home"), std::vector<std::string>{});
  Update::archive b = storedB();
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveDir>(entryAt(b, g("p"))));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(b, g("p/sub/y"))));
  EXPECT_TRUE(std::holds_alternative<Update::ArchiveFile>(entryAt(b, g("q"))));
  // What both archives now hold is what both replicas are.
  archA_ = storedA();
  archB_ = b;
  for (const char* path : {"p", "q"}) {
    EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(itemA(path).v)) << path;
    EXPECT_TRUE(std::holds_alternative<Common::NoUpdates>(itemB(path).v)) << path;
  }
}

TEST_P(CopyIntoPlace, APartialTreeIsInstalledAndItsFailedFilesAreProposedAgain) {
  for (int maxerrors : {10, 1}) {
    SCOPED_TRACE(maxerrors);
    fs::remove_all(abs("a/t"));
    fs::remove_all(abs("b/t"));
    prefs({"maxerrors = " + std::to_string(maxerrors)});
    synced();
    write("a/t/a", "1");
    write("a/t/bad", "2");
    write("a/t/c", "3");
    Common::updateItem ui = itemA("t");
    std::string f;
    {
      // The source is read in this process in both set-ups.
      TestSupport::ReplicaFaultScope faults;
      for (const char* op : {"openfile", "open_in_bin", "open_in_gen"}) {
        std::string name = op;
        faults.ops().onCall(name, [name](int, const std::string& path) {
          if (path.size() >= 4 && path.compare(path.size() - 4, 4, "/bad") == 0)
            throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), name, path);
        });
      }
      Abort::reset();
      f = failureOf([&] {
        Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("t"), ui, {}, b_, g("t"),
                                  itemB("t"), {}, false, 0));
      });
    }
    // The item fails with the unreadable file's error, not with an abort.
    EXPECT_TRUE(startsWith(f, "Transient: ")) << f;
    EXPECT_NE(f.find("bad"), std::string::npos) << f;
    EXPECT_EQ(f.find("Aborted"), std::string::npos) << f;
    std::vector<std::string> arrived = listing("b/t");
    if (maxerrors == 10) {
      EXPECT_EQ(arrived, (std::vector<std::string>{"a", "c"}));
    }
    EXPECT_FALSE(there("b/t/bad"));
    // What arrived is recorded on both sides; what did not is a change
    // again for the next run.
    archA_ = storedA();
    Update::archive b = storedB();
    for (const char* name : {"a", "bad", "c"}) {
      std::string path = std::string("t/") + name;
      bool in = std::find(arrived.begin(), arrived.end(), name) != arrived.end();
      EXPECT_EQ(std::holds_alternative<Update::ArchiveFile>(entryAt(b, g(path))), in) << path;
      EXPECT_EQ(std::holds_alternative<Common::Updates>(itemA(path).v), !in) << path;
    }
  }
}

TEST_P(CopyIntoPlace, ADestinationEditedAfterDetectionIsNotOverwritten) {
  write("a/f", "v1");
  write("b/f", "v1");
  synced();
  write("a/f", "v2 from a");
  Common::updateItem seen = itemB("f");
  write("b/f", "edited in b meanwhile");
  std::string f = failureOf([&] {
    Lwt_unix::run(Files::copy(updateOf(entryAt(archB_, g("f"))), a_, g("f"), itemA("f"), {}, b_,
                              g("f"), seen, {}, false, 0));
  });
  EXPECT_TRUE(startsWith(f, kUpdated)) << f;
  EXPECT_EQ(read("b/f"), "edited in b meanwhile");
  EXPECT_EQ(entryAt(storedB(), g("f")), entryAt(archB_, g("f")));
  EXPECT_EQ(entryAt(storedA(), g("f")), entryAt(archA_, g("f")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, CopyIntoPlace, ::testing::Values(Side::Local, Side::Server),
                         sideName);

// A crash at each point of the two-step rename: the log names where
// everything is, nothing is lost, and the next start refuses to run.
class CrashDuringRename : public FilesFixture {};

TEST_P(CrashDuringRename, TheLogNamesEveryPlaceAndTheNextStartRefuses) {
  for (const std::string point : {"log", "aside", "moved"}) {
    SCOPED_TRACE(point);
    stopServer();
    fs::remove_all(abs("a"));
    fs::remove_all(abs("b"));
    fs::remove_all(abs("serverhome"));
    for (const char* d : {"a", "b", "serverhome"}) fs::create_directories(abs(d));
    b_ = startServer(point);
    Globals::setInstalledRoots({a_, b_});
    prefs({});
    write("a/p", "old contents");
    write("b/p", "old contents");
    synced();
    fs::remove(abs("a/p"));
    write("a/p/new", "new contents");
    std::string f = failureOf([&] {
      Lwt_unix::run(Files::copy(Files::copyMode::copy(), a_, g("p"), itemA("p"), {}, b_, g("p"),
                                itemB("p"), {}, false, 0));
    });
    EXPECT_NE(f, "no failure");
    stopServer();
    std::vector<std::string> logs = listing("serverhome");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(startsWith(logs[0], "DANGER.README.")) << logs[0];
    // The log: source (the new content), target, and where the old one went.
    std::string text = read("serverhome/" + logs[0]);
    std::vector<std::string> named;
    for (std::size_t i = text.find("\n   "); i != std::string::npos;
         i = text.find("\n   ", i + 1)) {
      std::size_t end = text.find('\n', i + 1);
      named.push_back(text.substr(i + 4, end - i - 4));
    }
    ASSERT_EQ(named.size(), 3u) << text;
    EXPECT_TRUE(startsWith(text, "Warning: the last run of " + Putil::programName() +
                                     " terminated abnormally while moving\n"));
    EXPECT_EQ(named[1], abs("b/p"));
    auto contentsAt = [&](const std::string& path) -> std::string {
      if (fs::is_directory(path)) return "dir:" + read(fs::relative(path, base_).string() + "/new");
      if (fs::exists(path)) return read(fs::relative(path, base_).string());
      return "";
    };
    std::vector<std::string> found = {contentsAt(named[0]), contentsAt(named[1]),
                                      contentsAt(named[2])};
    EXPECT_NE(std::find(found.begin(), found.end(), "old contents"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "dir:new contents"), found.end());
    // The next start on that host stops at the log.
    b_ = startServer("");
    Globals::setInstalledRoots({a_, b_});
    std::string refusal = failureOf([] { Files::processCommitLogs(); });
    EXPECT_EQ(refusal, "Fatal: Server: Warning: the previous run of " + Putil::programName() +
                           " terminated in a dangerous state.\n            Please consult the "
                           "file " +
                           abs("serverhome/" + logs[0]) + ", delete it, and try again.");
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, CrashDuringRename, ::testing::Values(Side::Server), sideName);

}  // namespace

// The rename itself, in this process, where every system call can be made
// to fail: what each failure leaves behind.
class PerformRename : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory, as a Unix and as a Windows host finds it.
    System::putenv("HOME", dir_.path() + "/home");
    System::putenv("USERPROFILE", dir_.path() + "/home");
    fs::create_directories(dir_.path() + "/home");
    fs::create_directories(dir_.path() + "/r");
    root_ = Fspath::canonize(dir_.path() + "/r");
    write("new", "new contents");
    write("old", "old contents");
  }
  std::string abs(const std::string& rel) const { return dir_.path() + "/r/" + rel; }
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(abs(rel), std::ios::binary) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(abs(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The path as the program writes it in messages.
  std::string shown(const std::string& rel) const {
    return Fspath::toPrintString(Fspath::concat(root_, p(rel)));
  }
  // The commit log of this process, where the host kind of the moment puts it.
  bool logThere() const { return fs::exists(Files::commitLogName()); }
  std::string rename() {
    try {
      Files::performRename(root_, p("old"), root_, p("new"), p("old"), Update::NoArchive{});
    } catch (const Util::Transient& e) {
      return "Transient: " + e.message();
    } catch (const Util::Fatal& e) {
      return "Fatal: " + e.message();
    }
    return "no failure";
  }

  TestSupport::ScratchDir dir_{"parivo-rename-"};
  Fspath::t root_;
};

TEST_F(PerformRename, AFileReplacesAFileInTwoStepsOnWindowsHostsUnderTheLog) {
  ModelSupport::OsTypeScope windows(Util::OsType::Win32);
  TestSupport::ReplicaFaultScope faults;
  std::vector<bool> logDuringRenames;
  faults.ops().onCall("rename",
                      [&](int, const std::string&) { logDuringRenames.push_back(logThere()); });
  EXPECT_EQ(rename(), "no failure");
  EXPECT_EQ(logDuringRenames, (std::vector<bool>{true, true}));
  EXPECT_FALSE(logThere());
  EXPECT_EQ(read("old"), "new contents");
  // The old file's temporary copy is gone too.
  EXPECT_EQ(names(dir_.path() + "/r"), std::vector<std::string>{"old"});
}

TEST_F(PerformRename, OnUnixAFileReplacesAFileInOneRename) {
  PV_POSIX_ONLY("one rename over a file is a Unix host's");
  ModelSupport::OsTypeScope unix(Util::OsType::Unix);
  TestSupport::OpsFaultScope own;
  EXPECT_EQ(rename(), "no failure");
  EXPECT_EQ(read("old"), "new contents");
  EXPECT_EQ(own.ops().count("open_out_gen"), 0);
}

TEST_F(PerformRename, WhatEachFailureLeaves) {
  ModelSupport::OsTypeScope windows(Util::OsType::Win32);
  {
    // Moving the old content aside fails: nothing changed, the log is gone.
    TestSupport::ReplicaFaultScope faults;
    faults.ops().failCall("rename", 1, Failure::ErrorKind::Eacces);
    std::string f = rename();
    EXPECT_EQ(f.rfind("Transient: ", 0), 0u) << f;
    EXPECT_EQ(read("old"), "old contents");
    EXPECT_EQ(read("new"), "new contents");
    EXPECT_FALSE(logThere());
  }
  {
    // A commit log of this process left behind: nothing is moved.
    std::string log = Files::commitLogName();
    std::ofstream(log) << "left";
    std::string f = rename();
    EXPECT_EQ(f.rfind("Fatal: Error in writing commit log:\n", 0), 0u) << f;
    EXPECT_EQ(read("old"), "old contents");
    fs::remove(log);
  }
  {
    // Putting the new content in place fails: the run ends, the log stays
    // and names where the old content is.
    TestSupport::ReplicaFaultScope faults;
    faults.ops().failCall("rename", 2, Failure::ErrorKind::Eacces);
    std::string f = rename();
    EXPECT_EQ(f.rfind("Fatal: Error in renaming " + shown("new") + " to " + shown("old"), 0), 0u)
        << f;
    ASSERT_TRUE(logThere());
    std::ifstream in(Files::commitLogName());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t via = text.find("via\n   ");
    ASSERT_NE(via, std::string::npos) << text;
    std::string aside = text.substr(via + 7, text.find('\n', via + 7) - via - 7);
    EXPECT_EQ(read(fs::path(aside).filename().string()), "old contents");
    EXPECT_EQ(read("new"), "new contents");
  }
}

TEST_F(PerformRename, AVanishedTemporaryCopyIsReported) {
  fs::remove(abs("new"));
  EXPECT_EQ(rename(), "Transient: Error while renaming " + shown("new") + " to " + shown("old") +
                          " -- source file has disappeared!");
}
