// Whole synchronizations through the library (detection, reconciliation,
// propagation, commit) on two real temporary replicas, with the system
// seam under propagation's file operations changing the disk, failing a
// call or ending the process at a named point. Whatever happens, the
// user's bytes stay, the archives record nothing that did not happen, and
// the next run proposes what is left to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abort.h"
#include "clroot.h"
#include "fault_ops.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "remote/connect_support.h"
#include "test_support.h"
#include "files/files_support.h"
#include "recon.h"
#include "transport.h"
#include "update/archive_support.h"

namespace {

using ArchiveTest::contains;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string bytesOf(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

const char* directionName(Common::direction d) {
  switch (d) {
    case Common::direction::Conflict:
      return "conflict";
    case Common::direction::Merge:
      return "merge";
    case Common::direction::Replica1ToReplica2:
      return "a->b";
    case Common::direction::Replica2ToReplica1:
      return "b->a";
  }
  return "?";
}

// What one run proposed (path: direction) and which paths failed, with
// their messages.
struct RunOutcome {
  std::map<std::string, std::string> proposed;
  std::map<std::string, std::string> failed;
};

// Detection and reconciliation only, over the installed roots.
std::vector<Common::reconItem> detect() {
  auto found = Update::findUpdatesOnPaths(false, {FilesTest::g("")}, std::nullopt);
  std::vector<Recon::updatePair> updates = Recon::updatePairsOf(std::move(found));
  return Recon::reconcileAll(std::move(updates), true).items;
}

std::map<std::string, std::string> proposalOf(const std::vector<Common::reconItem>& items) {
  std::map<std::string, std::string> out;
  for (const Common::reconItem& ri : items) {
    const auto* d = std::get_if<Common::Different>(&ri.replicas);
    out[Path::toString(ri.path1)] = d ? directionName(d->diff.direction) : "problem";
  }
  return out;
}

// A whole run: every proposed item propagated (deletions last, as the
// interfaces do), then the commit. during runs with the seam installed.
RunOutcome sync(const std::function<void(TestSupport::FaultOps&)>& during = {}) {
  Abort::reset();
  std::vector<Common::reconItem> items = detect();
  RunOutcome r;
  r.proposed = proposalOf(items);
  {
    std::optional<TestSupport::ReplicaFaultScope> seam;
    if (during) {
      seam.emplace();
      during(seam->ops());
    }
    for (bool deletions : {false, true}) {
      for (std::size_t i = 0; i < items.size(); i++) {
        if (Common::isDeletion(items[i]) != deletions) continue;
        try {
          Lwt_unix::run(Transport::transportItem(
              items[i], static_cast<Putil::ItemId::t>(i),
              [](const std::string&, const std::string&) { return true; }));
        } catch (const Util::Transient& e) {
          r.failed[Path::toString(items[i].path1)] = e.message();
        }
      }
    }
  }
  Update::commitUpdates();
  return r;
}

class PropagationSafety : public ArchiveTest::TwoRoots {
 protected:
  std::vector<std::string> prefLines() override { return extraPrefs_; }

 public:
  std::string a(const std::string& rel) const { return dirs_[0] + "/" + rel; }
  std::string b(const std::string& rel) const { return dirs_[1] + "/" + rel; }

 protected:
  // Both archives' entries at a path.
  std::pair<Update::archive, Update::archive> archived(const std::string& path) {
    return {FilesTest::entryAt(Update::getArchive(global(0)), FilesTest::g(path)),
            FilesTest::entryAt(Update::getArchive(global(1)), FilesTest::g(path))};
  }

  std::vector<std::string> extraPrefs_;
};

// The archives record the same contents. A paranoid check that found a
// source changed under an unchanged stat record only marks its stamp, so
// that the next scan reads the file.
bool sameRecord(const std::pair<Update::archive, Update::archive>& x,
                const std::pair<Update::archive, Update::archive>& y) {
  auto same = [](const Update::archive& p, const Update::archive& q) {
    const auto* f = std::get_if<Update::ArchiveFile>(&p);
    const auto* g = std::get_if<Update::ArchiveFile>(&q);
    if (f && g) return f->props == g->props && f->fingerprint == g->fingerprint;
    return p == q;
  };
  return same(x.first, y.first) && same(x.second, y.second);
}

// Runs f once, the first time op is called on a path holding part.
void once(TestSupport::FaultOps& ops, const std::string& op, const std::string& part,
          std::function<void()> f) {
  auto done = std::make_shared<bool>(false);
  ops.onCall(op, [=](int, const std::string& arg) {
    if (*done || !contains(arg, part)) return;
    *done = true;
    f();
  });
}

void setMtime(const std::string& path, fs::file_time_type t) {
  fs::last_write_time(path, t);
}

// A change by someone else while the run propagates: the item fails with
// its message, nothing of the user's is lost, the archives keep what they
// had, and the next run proposes the path again.
TEST_F(PropagationSafety, AChangeDuringTheRunFailsTheItemAndKeepsTheUsersBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> prefs;
    std::function<void(PropagationSafety&)> before;  // after the first run
    std::string path;                                // the item
    std::string op, part;                            // where the change comes
    std::function<void(PropagationSafety&)> change;
    std::string message;                             // a part of it
    std::map<std::string, std::string> kept;         // files and their bytes after the run
    std::string next;                                // the next run's proposal
  };
  const std::string v1 = bytesOf(200000, 'a'), v2 = bytesOf(200000, 'b'),
                    v3 = bytesOf(200000, 'c');
  const std::string edit = "the user's edit in b";
  const std::vector<Case> cases = {
      {"destination edited", {},
       [&](PropagationSafety& t) { spit(t.a("f"), v2); }, "f", "openfile", "/.parivo.",
       [&](PropagationSafety& t) { spit(t.b("f"), edit); },
       "Destination updated during synchronization", {{"b/f", edit}, {"a/f", v2}}, "conflict"},
      {"destination created", {},
       [&](PropagationSafety& t) { spit(t.a("n"), v2); }, "n", "openfile", "/.parivo.",
       [&](PropagationSafety& t) { spit(t.b("n"), edit); },
       "Destination updated during synchronization", {{"b/n", edit}, {"a/n", v2}}, "conflict"},
      // Written through a handle on the directory, which is under a
      // temporary name of its own while it is deleted; what is left goes
      // back to its name.
      {"a file added to a directory being deleted", {},
       [&](PropagationSafety& t) { fs::remove_all(t.a("d")); }, "d", "rmdir", "/.parivo.d.",
       [&](PropagationSafety& t) {
         for (const auto& e : fs::directory_iterator(t.b("")))
           if (e.path().filename().string().rfind(".parivo.d.", 0) == 0)
             spit((e.path() / "added").string(), edit);
       },
       "Error in deleting", {{"b/d/added", edit}},
       "conflict"},
      {"source changed", {},
       [&](PropagationSafety& t) { spit(t.a("f"), v2); }, "f", "openfile", "/.parivo.",
       [&](PropagationSafety& t) { spit(t.a("f"), v2 + "appended"); },
       "has been modified during synchronization.  Transfer aborted.",
       {{"b/f", v1}, {"a/f", v2 + "appended"}}, "a->b"},
      {"source rewritten with the same size and time", {"fastcheck = true"},
       [&](PropagationSafety& t) { spit(t.a("f"), v2); }, "f", "openfile", "/.parivo.",
       [&](PropagationSafety& t) {
         auto when = fs::last_write_time(t.a("f"));
         // In place: the same inode, size and time, other bytes.
         std::fstream(t.a("f"), std::ios::binary | std::ios::in | std::ios::out) << v3;
         setMtime(t.a("f"), when);
       },
       "has been modified but the fast update detection mechanism\nfailed to detect it.",
       {{"b/f", v1}, {"a/f", v3}}, "a->b"},
      {"temporary file corrupted", {},
       [&](PropagationSafety& t) { spit(t.a("f"), v2); }, "f", "chmod", "/.parivo.",
       [](PropagationSafety&) {},  // replaced below: needs the temporary's name
       "was incorrectly transferred  (fingerprint mismatch in file contents)",
       {{"b/f", v1}, {"a/f", v2}}, "a->b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair of replicas per case: each starts synchronized.
    TearDown();
    extraPrefs_ = c.prefs;
    SetUp();
    spit(a("f"), v1);
    spit(b("f"), v1);
    spit(a("d/x"), "x");
    spit(b("d/x"), "x");
    sync();
    ASSERT_TRUE(sync().proposed.empty());
    c.before(*this);
    auto archivedBefore = archived(c.path);
    bool corrupt = c.name == "temporary file corrupted";
    RunOutcome r = sync([&](TestSupport::FaultOps& ops) {
      if (corrupt) {
        ops.onCall("chmod", [done = std::make_shared<bool>(false)](int, const std::string& arg) {
          if (*done || !contains(arg, "/.parivo.")) return;
          *done = true;
          std::string d = slurp(arg);
          d[1000] = static_cast<char>(d[1000] ^ 1);
          spit(arg, d);
        });
      } else {
        once(ops, c.op, c.part, [&] { c.change(*this); });
      }
    });
    EXPECT_TRUE(r.proposed.count(c.path)) << ::testing::PrintToString(r.proposed);
    ASSERT_TRUE(r.failed.count(c.path)) << ::testing::PrintToString(r.failed);
    EXPECT_TRUE(contains(r.failed[c.path], c.message)) << r.failed[c.path];
    for (const auto& [rel, bytes] : c.kept) {
      std::string path = dirs_[rel[0] == 'a' ? 0 : 1] + rel.substr(1);
      EXPECT_TRUE(slurp(path) == bytes) << rel;
    }
    EXPECT_TRUE(sameRecord(archived(c.path), archivedBefore));
    std::map<std::string, std::string> next = proposalOf(detect());
    EXPECT_EQ(next[c.path], c.next) << ::testing::PrintToString(next);
  }
}

// A full disk while the new version is written: the old file stays, the
// archives are unchanged, and the next run, with room again, succeeds.
TEST_F(PropagationSafety, ADiskFullFailsTheItemAndTheNextRunSucceeds) {
  const std::string v1 = bytesOf(300000, 'p'), v2 = bytesOf(300000, 'q');
  spit(a("f"), v1);
  spit(b("f"), v1);
  sync();
  spit(a("f"), v2);
  auto archivedBefore = archived("f");
  RunOutcome r = sync([](TestSupport::FaultOps& ops) {
    ops.onCall("openfile", [](int, const std::string& arg) {
      if (contains(arg, "/.parivo."))
        throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Enospc), "openfile", arg);
    });
  });
  ASSERT_TRUE(r.failed.count("f"));
  EXPECT_TRUE(slurp(b("f")) == v1);
  EXPECT_TRUE(archived("f") == archivedBefore);
  RunOutcome again = sync();
  EXPECT_EQ(again.proposed["f"], "a->b");
  EXPECT_TRUE(again.failed.empty()) << ::testing::PrintToString(again.failed);
  EXPECT_TRUE(slurp(b("f")) == v2);
  EXPECT_TRUE(sync().proposed.empty());
}

// A new tree copied in part: the files that failed, and those left once
// too many had failed, are proposed again; the others are done.
TEST_F(PropagationSafety, TheFailedAndAbortedFilesOfAPartialTreeAreProposedAgain) {
  extraPrefs_ = {"maxerrors = 2"};
  TearDown();
  SetUp();
  for (char c = '1'; c <= '6'; c++) spit(a(std::string("t/f") + c), std::string(5000, c));
  RunOutcome r = sync([](TestSupport::FaultOps& ops) {
    ops.onCall("openfile", [](int, const std::string& arg) {
      bool inTemp = contains(arg, "/.parivo.");
      if (inTemp && (contains(arg, "/f2") || contains(arg, "/f4")))
        throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eio), "openfile", arg);
    });
  });
  EXPECT_EQ(r.proposed["t"], "a->b");
  std::vector<std::string> copied, missing;
  for (char c = '1'; c <= '6'; c++) {
    std::string f = std::string("t/f") + c;
    (fs::exists(b(f)) ? copied : missing).push_back(f);
  }
  // The two that failed, and after them those left once maxerrors was
  // reached.
  EXPECT_NE(std::find(missing.begin(), missing.end(), "t/f2"), missing.end());
  EXPECT_NE(std::find(missing.begin(), missing.end(), "t/f4"), missing.end());
  EXPECT_GT(missing.size(), 2u) << ::testing::PrintToString(missing);
  for (const std::string& f : copied) EXPECT_EQ(slurp(b(f)), slurp(a(f))) << f;
  std::map<std::string, std::string> next = proposalOf(detect());
  std::map<std::string, std::string> want;
  for (const std::string& f : missing) want[f] = "a->b";
  EXPECT_EQ(next, want) << ::testing::PrintToString(r.failed);
  RunOutcome again = sync();
  EXPECT_TRUE(again.failed.empty());
  for (char c = '1'; c <= '6'; c++) {
    std::string f = std::string("t/f") + c;
    EXPECT_EQ(slurp(b(f)), slurp(a(f))) << f;
  }
  EXPECT_TRUE(sync().proposed.empty());
}

}  // namespace

namespace {

// The largest temporary file of "big" in a directory.
std::size_t partialSize(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (contains(e.path().filename().string(), ".parivo.big"))
      n = std::max<std::size_t>(n, fs::file_size(e.path()));
  return n;
}

// The copy block at which the server, started so, stops for the test: once
// 5 MB of the file are received, so that at least 4 MB are in the file
// (what its output buffer still holds is lost with the process).
const std::string kPauseAtBlock = "PARIVO_TEST_PAUSE=copyBlock";
const std::string kPauseAfter = "PARIVO_TEST_PAUSE_AFTER=" + std::to_string(5 << 20);

// Kills the process pid once it says, on its error output err, that it
// stopped at a copy block; sets killed first. The process stays there
// until it is killed.
Lwt::thread<void> killWhenPaused(std::shared_ptr<bool> killed,
                                 std::shared_ptr<Lwt_unix::in_channel> err, int pid) {
  for (;;) {
    std::string line;
    try {
      auto l = Lwt_unix::input_line(*err);
      line = co_await l;
    } catch (const Failure::EndOfFile&) {
      co_return;
    }
    if (line != "[test] paused at copyBlock") continue;
    *killed = true;
    auto k =
        System::ops().open_process_in(ConnectTest::command({"kill", "-9", std::to_string(pid)}));
    System::ops().close_process_in(std::move(k));
    co_return;
  }
}

// ---------------------------------------------------------------------------
// Replica b served by a server process that the test can kill.

class ServerSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the socket server fails under Wine, not yet examined");
    ASSERT_EQ(Os::parivoDir(), ArchiveTest::programDir());
    prefs_.emplace();
    Util::setWarnPrinter([](const std::string&) {});
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    startServer();
  }
  void TearDown() override {
    try {
      Lwt_unix::run(Update::unlockArchives());
    } catch (...) {
    }
    Globals::setInstalledRoots({});
    stopServer();
    Util::setWarnPrinter([](const std::string&) {});
    prefs_.reset();
  }
  // `env`: more variables of the server's environment.
  void startServer(std::vector<std::string> env = {}) {
    Remote::forgetConnections();
    for (int attempt = 0; attempt < 5 && !server_; attempt++) {
      port_ = ConnectTest::freePort();
      std::vector<std::string> words = {"env", "HOME=" + (dir_ / "serverhome"),
                                        "PARIVO=" + (dir_ / "serverpdir"),
                                        "PARIVOLOCALHOSTNAME=safetyserver"};
      words.insert(words.end(), env.begin(), env.end());
      for (const std::string& w : {ConnectTest::kProgram, std::string("-socket"), port_})
        words.push_back(w);
      auto p = System::ops().open_process_full(ConnectTest::command(words));
      if (ConnectTest::waitForLine(*p->err, "server started"))
        server_ = std::move(p);
      else
        System::ops().close_process_full(std::move(p));
    }
    ASSERT_TRUE(server_);
    std::string a = dir_ / "a", b = "socket://127.0.0.1:" + port_ + "/" + (dir_ / "b");
    Common::root ra{Common::LocalHost{}, Fspath::localString2fspath(a)};
    Common::root rb = Lwt_unix::run(Remote::canonizeRoot(b, Clroot::parseRoot(b), std::nullopt));
    Globals::setRawRoots({a, b});
    Globals::setInstalledRoots({ra, rb});
    Update::storeRootsName({ra, rb});
  }
  void stopServer() {
    Remote::forgetConnections();
    if (!server_) return;
    ConnectTest::terminate(*server_);
    System::ops().close_process_full(std::move(server_));
  }

  ConnectTest::ScratchDir dir_{"safetyserver"};
  std::optional<ModelSupport::PrefsScope> prefs_;
  std::string port_;
  std::unique_ptr<System::Process> server_;
};

// The server dies in the middle of a 20 MB transfer: the file it was
// replacing is intact, nothing is recorded, and the next run proposes the
// file again and continues the partial temporary file instead of sending
// it all again.
TEST_F(ServerSafety, AKillDuringATransferKeepsTheDestinationAndTheNextRunResumes) {
  const std::string v1 = bytesOf(20 << 20, 'k'), v2 = bytesOf(20 << 20, 'm');
  spit(dir_ / "a/big", v1);
  spit(dir_ / "b/big", v1);
  sync();
  ASSERT_TRUE(sync().proposed.empty());
  spit(dir_ / "a/big", v2);

  // A server that stops at a copy block once a part of the file is
  // written; the event loop that runs the propagation reads its error
  // output and kills it there.
  stopServer();
  startServer({kPauseAtBlock, kPauseAfter});
  auto killed = std::make_shared<bool>(false);
  auto err = Lwt_unix::intern_in_channel(std::shared_ptr<Channel::In>(std::move(server_->err)));
  auto watching = killWhenPaused(killed, std::move(err), server_->pid());
  std::string failure = ConnectTest::failureOf([&] { sync(); });
  ASSERT_TRUE(*killed) << failure;
  EXPECT_NE(failure, "no failure");
  System::ops().close_process_full(std::move(server_));
  EXPECT_TRUE(slurp(dir_ / "b/big") == v1);
  EXPECT_GE(partialSize(dir_ / "b"), std::size_t(4) << 20);
  EXPECT_LT(partialSize(dir_ / "b"), v2.size());

  startServer();
  std::optional<std::pair<std::string, std::int64_t>> first;
  Putil::setProgressPrinter([&](Putil::ItemId::t, Putil::Filesize::t n, const std::string& l) {
    if (!first) first = std::pair{l, n};
  });
  double before = Remote::emittedBytes();
  RunOutcome again = sync();
  double emitted = Remote::emittedBytes() - before;
  Putil::setProgressPrinter(nullptr);
  EXPECT_EQ(again.proposed["big"], "a->b");
  EXPECT_TRUE(again.failed.empty()) << ::testing::PrintToString(again.failed);
  EXPECT_TRUE(slurp(dir_ / "b/big") == v2);
  // The kept prefix is reported first and not sent again.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "r");
  EXPECT_GE(first->second, std::int64_t(1) << 20);
  EXPECT_LT(emitted, double(v2.size()) - double(first->second) / 2);
  EXPECT_TRUE(sync().proposed.empty());
}

}  // namespace
