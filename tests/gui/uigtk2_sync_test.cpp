// Detection and synchronization driven from the main window, on temporary
// roots under an X server of the test's own: the first run's commit before
// anything moves, Go, deletions after everything else, the status and
// summary texts, a failed row in the summary, and the commands refused
// while another runs.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "globals.h"
#include "gui/gui_support.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "system/system.h"
#include "uigtk2.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;

using Roots = GuiTest::SyncRoots;
using GuiTest::go;
using GuiTest::listedPaths;
using GuiTest::statusText;
auto& put = GuiTest::putFile;
auto& get = GuiTest::fileContents;
auto& programDir = GuiTest::syncProgramDir;

std::vector<std::string> archiveFiles() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(programDir()))
    if (e.path().filename().string().rfind("ar", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace

TEST(Uigtk2GoTexts, StatusAndSummaryForTheCounts) {
  struct Case {
    int f, p, s;
    std::string status, summary;
  };
  const std::string ok = "The synchronization was successful.\n\n";
  const std::string notFully = "The replicas are not fully synchronized.\n";
  const std::vector<Case> cases = {
      {0, 0, 0, "Synchronization complete         ", ""},
      {1, 0, 0, "Synchronization complete         1 failure", notFully + "There was one failure."},
      {2, 0, 0, "Synchronization complete         2 failures",
       notFully + "There were 2 failures."},
      {0, 0, 1, "Synchronization complete         1 skipped",
       ok + notFully + "There was one skipped item."},
      {0, 1, 0, "Synchronization complete         1 partially transferred",
       ok + notFully + "There was one partially transferred directory."},
      {0, 3, 0, "Synchronization complete         3 partially transferred",
       ok + notFully + "There were 3 partially transferred directories."},
      {1, 0, 1, "Synchronization complete         1 failure, 1 skipped",
       notFully + "There were:\n  - one failure;\n  - one skipped item."},
      {2, 1, 4, "Synchronization complete         2 failures, 1 partially transferred, 4 skipped",
       notFully +
           "There were:\n  - 2 failures;\n  - one partially transferred directory;\n"
           "  - 4 skipped items."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << " " << c.p << " " << c.s);
    EXPECT_EQ(Uigtk2::synchronizationStatus(c.f, c.p, c.s), c.status);
    // No summary opens when nothing went wrong.
    if (c.f + c.p + c.s > 0) {
      EXPECT_EQ(Uigtk2::summaryMessage(c.f, c.p, c.s), c.summary);
    }
  }
}

// The first run records the roots in the archives right after
// reconciliation, before anything is propagated; Go then copies, and a
// rescan finds everything up to date.
TEST(Uigtk2Go, FirstRunCommitsFirstThenGoSynchronizes) {
  Roots r;
  put(r.a + "/one", "first\n");
  fs::create_directories(r.a + "/sub");
  put(r.a + "/sub/two", "second\n");
  put(r.b + "/three", "third\n");
  std::vector<std::string> before = archiveFiles();
  Uigtk2::commands().detectCmd();
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"one", "sub", "three"}));
  EXPECT_GT(archiveFiles().size(), before.size()) << "no archive written by the first detection";
  EXPECT_FALSE(fs::exists(r.b + "/one")) << "propagated before Go";
  EXPECT_EQ(statusText(), "Check and/or adjust selected actions; then press Go");
  EXPECT_FALSE(Uigtk2::busy());

  go();
  EXPECT_EQ(get(r.b + "/one"), "first\n");
  EXPECT_EQ(get(r.b + "/sub/two"), "second\n");
  EXPECT_EQ(get(r.a + "/three"), "third\n");
  EXPECT_EQ(statusText(), "Synchronization complete");
  for (const auto& it : Uigtk2::items()) {
    ASSERT_TRUE(it.outcome.has_value());
    EXPECT_TRUE(it.outcome->succeeded) << it.outcome->message;
  }
  // Nothing failed or was skipped: nothing to check again.
  ASSERT_TRUE(Uigtk2::pathsToRecheck().has_value());
  EXPECT_TRUE(Uigtk2::pathsToRecheck()->first.empty());

  Uigtk2::pathsToRecheck().reset();
  Uigtk2::commands().detectCmd();
  EXPECT_TRUE(Uigtk2::items().empty());
  EXPECT_EQ(statusText(), "Everything is up to date");
  // Go on an empty list.
  go();
  EXPECT_EQ(statusText(), "Nothing to synchronize");
}

// A deletion listed before a copy still waits for the copy to finish.
TEST(Uigtk2Go, DeletionsArePropagatedLast) {
  Roots r;
  put(r.a + "/aaa-gone", "old\n");
  Uigtk2::commands().detectCmd();
  go();
  ASSERT_TRUE(fs::exists(r.b + "/aaa-gone"));
  fs::remove(r.a + "/aaa-gone");
  put(r.a + "/zzz-new", "new\n");
  Uigtk2::pathsToRecheck().reset();
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"aaa-gone", "zzz-new"}));
  std::vector<std::string> calls;
  {
    TestSupport::ReplicaFaultScope faults;
    go();
    calls = faults.ops().calls();
  }
  EXPECT_FALSE(fs::exists(r.b + "/aaa-gone"));
  EXPECT_EQ(get(r.b + "/zzz-new"), "new\n");
  std::ptrdiff_t lastNew = -1, firstGone = -1;
  for (std::size_t i = 0; i < calls.size(); i++) {
    if (calls[i].find("zzz-new") != std::string::npos) lastNew = static_cast<std::ptrdiff_t>(i);
    bool changes = calls[i].rfind("unlink(", 0) == 0 || calls[i].rfind("rename(", 0) == 0 ||
                   calls[i].rfind("rmdir(", 0) == 0;
    if (firstGone < 0 && changes && calls[i].find(r.b + "/aaa-gone") != std::string::npos)
      firstGone = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(lastNew, 0);
  ASSERT_GE(firstGone, 0);
  EXPECT_LT(lastNew, firstGone);
}

// A copy that fails is listed in the summary with its message; the
// failed path is the one to check again.
TEST(Uigtk2Go, AFailedItemIsSummarized) {
  Roots r;
  put(r.a + "/bad", "x\n");
  put(r.a + "/good", "y\n");
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"bad", "good"}));
  {
    TestSupport::ReplicaFaultScope faults;
    faults.ops().onCall("openfile", [](int, const std::string& p) {
      if (p.find("/bad") != std::string::npos)
        throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), "openfile", p);
    });
    GuiTest::Answerer answer({{{"Synchronization summary", "There was one failure.", "bad",
                                "transport failure"},
                               "sync-summary",
                               [](GtkWidget* w) { GuiTest::clickButton(w, GTK_STOCK_OK); }}});
    go();
    EXPECT_EQ(answer.done(), 1u);
  }
  EXPECT_EQ(statusText(), "Synchronization complete         1 failure");
  EXPECT_EQ(get(r.b + "/good"), "y\n");
  ASSERT_TRUE(Uigtk2::items()[0].outcome.has_value());
  EXPECT_FALSE(Uigtk2::items()[0].outcome->succeeded);
  ASSERT_TRUE(Uigtk2::pathsToRecheck().has_value());
  ASSERT_EQ(Uigtk2::pathsToRecheck()->first.size(), 1u);
  EXPECT_EQ(Path::toString(Uigtk2::pathsToRecheck()->first[0]), "bad");
}

// While a command holds the lock, detection, Go and the direction keys
// change nothing; a batch detection propagates under the same lock.
TEST(Uigtk2Go, CommandsAreRefusedWhileBusy) {
  Roots r;
  put(r.a + "/f", "x\n");
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"f"}));
  Uigtk2::selectedRows() = {0};
  auto dirOf = [] {
    return std::get<Common::Different>(Uigtk2::items()[0].reconItem.replicas).diff.direction;
  };
  Common::direction proposed = dirOf();
  Uigtk2::getLock([&] {
    Uigtk2::commands().leftAction();
    EXPECT_EQ(dirOf(), proposed);
    EXPECT_EQ(statusText(), "Synchronizer is busy, please wait..");
    Uigtk2::commands().detectCmd();
    EXPECT_EQ(listedPaths(), (std::vector<std::string>{"f"}));
    go();
    EXPECT_FALSE(Uigtk2::items()[0].outcome.has_value());
  });
  EXPECT_FALSE(fs::exists(r.b + "/f"));
  // Not busy: the key works.
  Uigtk2::commands().questionAction();
  EXPECT_EQ(dirOf(), Common::direction::Conflict);

  // Batch: detection and propagation under one lock.
  put(r.a + "/g", "y\n");
  Prefs::set(Globals::batch(), true);
  bool busyDuringCopy = false;
  {
    TestSupport::ReplicaFaultScope faults;
    faults.ops().onCall("rename", [&](int, const std::string&) {
      busyDuringCopy = busyDuringCopy || Uigtk2::busy();
    });
    Uigtk2::pathsToRecheck().reset();
    Uigtk2::commands().detectCmd();
  }
  EXPECT_FALSE(Prefs::read(Globals::batch()));
  EXPECT_EQ(get(r.b + "/g"), "y\n");
  EXPECT_TRUE(busyDuringCopy);
  EXPECT_FALSE(Uigtk2::busy());
}
