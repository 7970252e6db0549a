// More of detection and synchronization from the main window, on temporary
// roots under an X server of the test's own: "Detect Updates and Proceed"
// and the emptied-replica warning that stops it, the merge confirmation,
// a directory transferred only partly, items the user skipped, and a
// command started while Rescan reloads the profile.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "globals.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "stasher.h"
#include "system/system.h"
#include "uicommon.h"
#include "uigtk2.h"

namespace {

namespace fs = std::filesystem;
using GuiTest::fileContents;
using GuiTest::go;
using GuiTest::listedPaths;
using GuiTest::putFile;
using GuiTest::statusText;
using Roots = GuiTest::SyncRoots;

// The keys of the Synchronization menu work only while its items are
// sensitive, as after a detection.
void pressOnWindow(guint key) {
  Uigtk2::grSet(Uigtk2::group::rescan, true);
  GuiTest::pressKey(Uigtk2::mainWindow().window, key);
}

void detectAndProceed() {
  pressOnWindow(GDK_a);
}

// Roots holding the same files, synchronized once.
void synced(const Roots& r, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    fs::create_directories(fs::path(r.a + "/" + f).parent_path());
    putFile(r.a + "/" + f, f + "\n");
  }
  Uigtk2::commands().detectCmd();
  go();
  for (const std::string& f : files) ASSERT_EQ(fileContents(r.b + "/" + f), f + "\n");
  Uigtk2::pathsToRecheck().reset();
}

// While it lives, warnings go to the window's warning box, as the
// start-up sends them (outside, the first run's note about missing
// archives would wait for an answer).
class WarningsInBoxes {
 public:
  WarningsInBoxes() {
    Util::setWarnPrinter([](const std::string& w) {
      if (on()) {
        Uigtk2::warnBox(Uigtk2::toplevelWindow(), "Warning", w);
      } else {
        std::fprintf(stderr, "%s", w.c_str());
      }
    });
    on() = true;
  }
  ~WarningsInBoxes() { on() = false; }
  WarningsInBoxes(const WarningsInBoxes&) = delete;
  WarningsInBoxes& operator=(const WarningsInBoxes&) = delete;

 private:
  static bool& on() {
    static bool b = false;
    return b;
  }
};

std::vector<std::string> recheckPaths() {
  std::vector<std::string> out;
  if (Uigtk2::pathsToRecheck())
    for (const Path::t& p : Uigtk2::pathsToRecheck()->first) out.push_back(Path::toString(p));
  return out;
}

// Watches for windows other than the main window while it lives: each one
// is recorded and dismissed, so that a box nobody expected fails the test
// instead of blocking it.
class Unexpected {
 public:
  Unexpected() {
    for (GtkWidget* w : GuiTest::visibleToplevels()) old_.push_back(w);
    source_ = g_timeout_add(20, &Unexpected::poll, this);
  }
  ~Unexpected() { g_source_remove(source_); }
  Unexpected(const Unexpected&) = delete;
  Unexpected& operator=(const Unexpected&) = delete;
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static gboolean poll(gpointer p) {
    auto* self = static_cast<Unexpected*>(p);
    for (GtkWidget* w : GuiTest::visibleToplevels()) {
      if (std::find(self->old_.begin(), self->old_.end(), w) != self->old_.end()) continue;
      self->old_.push_back(w);
      self->seen_.push_back(GuiTest::allText(w));
      if (GtkWidget* ok = GuiTest::buttonOf(w, GTK_STOCK_OK)) {
        gtk_button_clicked(GTK_BUTTON(ok));
      } else {
        gtk_widget_destroy(w);
      }
    }
    return TRUE;
  }
  std::vector<GtkWidget*> old_;
  std::vector<std::string> seen_;
  guint source_ = 0;
};

}  // namespace

// "Detect Updates and Proceed" propagates right after the detection and
// leaves batch off; a second detection only proposes.
TEST(Uigtk2Proceed, DetectsThenPropagatesAndClearsBatch) {
  Roots r;
  putFile(r.a + "/new", "n\n");
  detectAndProceed();
  EXPECT_EQ(fileContents(r.b + "/new"), "n\n");
  EXPECT_FALSE(Prefs::read(Globals::batch()));
  EXPECT_EQ(statusText(), "Synchronization complete");
  EXPECT_FALSE(Uigtk2::busy());

  putFile(r.a + "/later", "l\n");
  Uigtk2::pathsToRecheck().reset();
  Uigtk2::commands().detectCmd();
  EXPECT_EQ(listedPaths(), std::vector<std::string>{"later"});
  EXPECT_FALSE(fs::exists(r.b + "/later"));
  EXPECT_EQ(statusText(), "Check and/or adjust selected actions; then press Go");
}

// A path emptied in one replica stops "Detect Updates and Proceed" with a
// warning, before anything is deleted: batch goes off and the list waits
// for Go. Only the scanned top-level paths count, and only when exactly
// one replica emptied them.
TEST(Uigtk2Proceed, AnEmptiedPathStopsItWithAWarning) {
  const std::string rootMsg =
      "The root of one of the replicas has been completely emptied.\nParivo may delete "
      "everything in the other replica.  (Set the \n'confirmbigdel' preference to false to "
      "disable this check.)\n";
  const std::string dMsg =
      "The following paths have been completely emptied in one replica:\n  'd'\nParivo may "
      "delete everything below these paths in the other replica.\n\n       (Set the "
      "'confirmbigdel' preference to false to disable this check.)\n";
  struct Case {
    std::string name;
    std::vector<std::string> scanned;  // the `path` preference; empty: the replicas
    std::vector<std::string> removeA, removeB;
    bool confirm;
    std::string warning;  // empty: none, and the run propagates
  };
  const std::vector<Case> cases = {
      {"root emptied", {}, {"d", "top"}, {}, true, rootMsg},
      {"root emptied, no confirmation", {}, {"d", "top"}, {}, false, ""},
      {"directory emptied below the root", {}, {"d/x", "d/y"}, {}, true, ""},
      {"directory emptied as a scanned path", {"d", "top"}, {"d/x", "d/y"}, {}, true, dMsg},
      {"directory emptied in both", {"d", "top"}, {"d/x", "d/y"}, {"d/x", "d/y"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roots r;
    synced(r, {"d/x", "d/y", "top"});
    for (const std::string& p : c.removeA) fs::remove_all(r.a + "/" + p);
    for (const std::string& p : c.removeB) fs::remove_all(r.b + "/" + p);
    std::vector<Path::t> scanned;
    for (const std::string& p : c.scanned) scanned.push_back(Path::fromString(p));
    if (scanned.empty()) scanned = {Path::empty};
    Prefs::set(Globals::paths(), scanned);
    Prefs::set(Globals::confirmbigdel(), c.confirm);
    WarningsInBoxes boxes;
    if (!c.warning.empty()) {
      std::vector<std::string> shown;
      GuiTest::Answerer answer({{{"Warning", c.warning}, "sync-emptied", [&](GtkWidget* w) {
                                   shown = GuiTest::texts(w);
                                   GuiTest::clickButton(w, GTK_STOCK_OK);
                                 }}});
      detectAndProceed();
      EXPECT_EQ(answer.done(), 1u);
      EXPECT_NE(std::find(shown.begin(), shown.end(), GTK_STOCK_QUIT), shown.end());
      // Nothing deleted; the deletions wait for Go.
      EXPECT_FALSE(Prefs::read(Globals::batch()));
      EXPECT_TRUE(fs::exists(r.b + "/d/x"));
      EXPECT_FALSE(listedPaths().empty());
      for (const auto& it : Uigtk2::items()) EXPECT_FALSE(it.outcome.has_value());
      EXPECT_EQ(statusText(), "Check and/or adjust selected actions; then press Go");
    } else {
      Unexpected unexpected;
      detectAndProceed();
      EXPECT_EQ(unexpected.seen(), std::vector<std::string>{});
      EXPECT_FALSE(Prefs::read(Globals::batch()));
      // What a removed in a is gone from b too.
      for (const std::string& p : c.removeA) EXPECT_FALSE(fs::exists(r.b + "/" + p)) << p;
    }
    Prefs::set(Globals::confirmbigdel(), true);
  }
}

// Quit in the warning ends the program with status 0 before anything is
// propagated.
TEST(Uigtk2Proceed, QuitInTheEmptiedPathWarningExits) {
  Roots r;
  synced(r, {"d/x", "top"});
  fs::remove_all(r.a + "/d");
  fs::remove_all(r.a + "/top");
  WarningsInBoxes boxes;
  Uigtk2::clearPendingExitForTesting();
  {
    GuiTest::Answerer answer({{{"Warning", "The root of one of the replicas"}, "",
                               [](GtkWidget* w) { GuiTest::clickButton(w, GTK_STOCK_QUIT); }}});
    detectAndProceed();
    EXPECT_EQ(answer.done(), 1u);
  }
  EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(0));
  EXPECT_FALSE(Uigtk2::busy());
  EXPECT_EQ(fileContents(r.b + "/d/x"), "d/x\n");
  EXPECT_EQ(fileContents(r.b + "/top"), "top\n");
  Uigtk2::clearPendingExitForTesting();
}

// With `confirmmerge` set, a merge asks before its result is written back:
// Apply keeps the merged files, Cancel fails the item and changes nothing;
// both record what the merge program printed.
TEST(Uigtk2Merge, ConfirmationAcceptedOrRefused) {
  struct Case {
    const char* button;
    std::string a, b;
    bool succeeded;
  };
  for (const Case& c : {Case{GTK_STOCK_APPLY, "merged\n", "merged\n", true},
                        Case{GTK_STOCK_CANCEL, "A\n", "B\n", false}}) {
    SCOPED_TRACE(c.button);
    ModelSupport::PrefsScope prefs({"confirmmerge = true"});
    Roots r;
    synced(r, {"f"});
    std::string script = r.a + "/../merge-" + fs::path(r.a).filename().string() + ".sh";
    putFile(script, "echo merge says hello; echo merged > \"$3\"; echo merged > \"$4\"\n");
    Prefs::loadStrings({"merge = Name f -> sh " + script + " CURRENT1 CURRENT2 NEW1 NEW2"});
    // As a profile load does: the backup names follow the preferences.
    Stasher::initBackups();
    putFile(r.a + "/f", "A\n");
    putFile(r.b + "/f", "B\n");
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), std::vector<std::string>{"f"});
    GuiTest::selectItems({0});
    Uigtk2::commands().mergeAction();
    std::vector<GuiTest::Step> steps = {
        {{"Results of merging f", "Do you want to commit the changes to the replicas ?"},
         std::string("sync-merge-") + (c.succeeded ? "apply" : "cancel"),
         [&](GtkWidget* w) { GuiTest::clickButton(w, c.button); }}};
    if (!c.succeeded)
      steps.push_back({{"Synchronization summary", "There was one failure.", "transport failure"},
                       "",
                       [](GtkWidget* w) { GuiTest::clickButton(w, GTK_STOCK_OK); }});
    {
      GuiTest::Answerer answer(steps);
      go();
      EXPECT_EQ(answer.done(), steps.size());
    }
    EXPECT_EQ(fileContents(r.a + "/f"), c.a);
    EXPECT_EQ(fileContents(r.b + "/f"), c.b);
    const auto& out = Uigtk2::items()[0].outcome;
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->succeeded, c.succeeded) << out->message;
    ASSERT_TRUE(out->mergeDetails.has_value());
    EXPECT_NE(out->mergeDetails->find("merge says hello"), std::string::npos) << *out->mergeDetails;
    EXPECT_EQ(recheckPaths(), c.succeeded ? std::vector<std::string>{}
                                          : std::vector<std::string>{"f"});
    fs::remove(script);
  }
}

// A new directory with a child that update detection could not read goes
// over without that child; the summary lists it as partially transferred
// with the detection's message, and it is the path to check again.
TEST(Uigtk2Go, APartlyReadDirectoryIsPartiallyTransferred) {
  Roots r;
  fs::create_directories(r.a + "/d");
  putFile(r.a + "/d/good", "g\n");
  putFile(r.a + "/d/bad", "b\n");
  {
    TestSupport::ReplicaFaultScope faults;
    faults.ops().onCall("lstat", [](int, const std::string& p) {
      if (p.size() >= 6 && p.compare(p.size() - 6, 6, "/d/bad") == 0)
        throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), "lstat", p);
    });
    Uigtk2::commands().detectCmd();
  }
  ASSERT_EQ(listedPaths(), std::vector<std::string>{"d"});
  std::vector<std::string> details;
  {
    GuiTest::Answerer answer(
        {{{"Synchronization summary", "There was one partially transferred directory.",
           "partial transfer (errors during update detection)"},
          "sync-partial",
          [&](GtkWidget* w) {
            details = GuiTest::texts(w);
            GuiTest::clickButton(w, GTK_STOCK_OK);
          }}});
    go();
    EXPECT_EQ(answer.done(), 1u);
  }
  EXPECT_EQ(fileContents(r.b + "/d/good"), "g\n");
  EXPECT_FALSE(fs::exists(r.b + "/d/bad"));
  EXPECT_EQ(statusText(), "Synchronization complete         1 partially transferred");
  ASSERT_TRUE(Uigtk2::items()[0].outcome.has_value());
  EXPECT_TRUE(Uigtk2::items()[0].outcome->succeeded);
  EXPECT_EQ(recheckPaths(), std::vector<std::string>{"d"});
  // The next detection looks at it again and finds the child.
  Uigtk2::commands().detectCmd();
  EXPECT_EQ(listedPaths(), std::vector<std::string>{"d/bad"});
}

// "Do Not Propagate" leaves an item as it is: it is listed as skipped (a
// conflict reconciliation found stays "conflict"), counted in the status
// line and checked again by the next detection.
TEST(Uigtk2Go, SkippedItemsAreSummarizedAndRechecked) {
  Roots r;
  synced(r, {"both"});
  putFile(r.a + "/both", "A\n");
  putFile(r.b + "/both", "B\n");
  putFile(r.a + "/mine", "m\n");
  putFile(r.a + "/other", "o\n");
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"both", "mine", "other"}));
  GuiTest::selectItems({1});
  Uigtk2::commands().questionAction();
  std::vector<std::string> details;
  {
    GuiTest::Answerer answer({{{"Synchronization summary", "There were 2 skipped items."},
                               "sync-skipped",
                               [&](GtkWidget* w) {
                                 details = GuiTest::texts(w);
                                 GuiTest::clickButton(w, GTK_STOCK_OK);
                               }}});
    go();
    EXPECT_EQ(answer.done(), 1u);
  }
  std::string all;
  for (const auto& t : details) all += t + "\n";
  EXPECT_NE(all.find("both \xE2\x80\x94 conflict\n"), std::string::npos) << all;
  EXPECT_NE(all.find("mine \xE2\x80\x94 skipped\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("other \xE2\x80\x94"), std::string::npos) << all;
  EXPECT_EQ(statusText(), "Synchronization complete         2 skipped");
  EXPECT_FALSE(fs::exists(r.b + "/mine"));
  EXPECT_EQ(fileContents(r.b + "/both"), "B\n");
  EXPECT_EQ(fileContents(r.b + "/other"), "o\n");
  EXPECT_EQ(recheckPaths(), (std::vector<std::string>{"both", "mine"}));
  // The recheck proposes the skipped copy again.
  Uigtk2::commands().detectCmd();
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"both", "mine"}));
  EXPECT_EQ(std::get<Common::Different>(Uigtk2::items()[1].reconItem.replicas).diff.direction,
            Common::direction::Replica1ToReplica2);
}

// Rescan, a profile shortcut and Change Profile read the profile under the
// lock of the detection that follows: a command started while the profile
// is read is refused, and the detection still runs.
TEST(Uigtk2Rescan, ACommandWhileTheProfileIsReadIsRefused) {
  ModelSupport::PrefsScope prefs;
  // Loading a profile reads the command line: this test's own is not one.
  std::vector<std::string> savedArgv = System::ops().argv();
  std::vector<std::string> argv = {"parivo-gtk"};
  std::vector<char*> argvPtrs = {argv[0].data()};
  System::setArgv(1, argvPtrs.data());
  struct RestoreArgv {
    std::vector<std::string>& saved;
    ~RestoreArgv() {
      std::vector<char*> ptrs;
      for (auto& a : saved) ptrs.push_back(a.data());
      System::setArgv(static_cast<int>(ptrs.size()), ptrs.data());
    }
  } restoreArgv{savedArgv};
  Roots r;
  std::string profile = GuiTest::syncProgramDir() + "/rescan.prf";
  std::string text = "root = " + r.a + "\nroot = " + r.b + "\n";
  putFile(profile, text);
  Uigtk2::commands().loadProfile("rescan");
  putFile(r.a + "/f", "x\n");
  Uigtk2::Commands saved = Uigtk2::commands();
  Uigtk2::commands().getProfile = [] { return std::optional<std::string>("rescan"); };
  Uigtk2::profileKeys()[4] = Uigtk2::scannedProfile{"rescan", {}};
  Uigtk2::rebuildProfileShortcuts();
  struct Trigger {
    std::string name;
    guint key;
  };
  int round = 0;
  for (const Trigger& t : {Trigger{"Rescan", GDK_r}, Trigger{"profile shortcut", GDK_4},
                           Trigger{"Change Profile", GDK_p}}) {
    SCOPED_TRACE(t.name);
    Uigtk2::pathsToRecheck().reset();
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), std::vector<std::string>{"f"});
    // A changed profile, which Rescan reads again too.
    putFile(profile, text + "label = round " + std::to_string(++round) + "\n");
    bool read = false, busyMeanwhile = false;
    std::string statusAfterGo, statusAfterDetect;
    {
      TestSupport::OpsFaultScope faults;
      faults.ops().onCall("open_in_bin", [&](int, const std::string& p) {
        if (read || p != profile) return;
        read = true;
        busyMeanwhile = Uigtk2::busy();
        // The user presses Go, then asks for a detection.
        go();
        statusAfterGo = statusText();
        Uigtk2::commands().detectCmd();
        statusAfterDetect = statusText();
      });
      pressOnWindow(t.key);
    }
    EXPECT_TRUE(read);
    EXPECT_TRUE(busyMeanwhile);
    EXPECT_EQ(statusAfterGo, "Synchronizer is busy, please wait..");
    EXPECT_EQ(statusAfterDetect, "Synchronizer is busy, please wait..");
    // The command itself went on to its detection.
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"f"});
    EXPECT_FALSE(fs::exists(r.b + "/f"));
    EXPECT_EQ(Prefs::read(Uicommon::label()), "round " + std::to_string(round));
    EXPECT_FALSE(Uigtk2::busy());
  }
  Uigtk2::commands() = saved;
  Uigtk2::profileKeys() = {};
  Uigtk2::rebuildProfileShortcuts();
  fs::remove(profile);
}
