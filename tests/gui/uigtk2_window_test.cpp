// The main window under an X server of the test's own: its accelerators,
// the sensitivity groups, the item list's rows, icons, details and
// progress, the statistics window, and a picture of the window on a real
// reconciled pair of temporary roots with items of every kind.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "globals.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "recon.h"
#include "system/system.h"
#include "uigtk2.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using D = Common::direction;

// The program directory and home of this process, set before anything
// reads them.
const std::string& programDir() {
  static const std::string d = [] {
    std::string dir = GuiTest::freshDir("gtkwin");
    System::putenv("PARIVO", dir);
    System::putenv("HOME", dir);
    return dir;
  }();
  return d;
}

// The commands the menus, buttons and keys ran, by name.
struct Recorder {
  std::vector<std::string> ran;
  Uigtk2::Commands saved = Uigtk2::commands();
  Recorder() {
    auto& c = Uigtk2::commands();
    auto rec = [this](const char* name) { return [this, name] { ran.push_back(name); }; };
    c.detectCmd = rec("detect");
    c.synchronize = rec("synchronize");
    c.reloadProfile = rec("reload");
    c.loadProfile = [this](const std::string& p) { ran.push_back("load " + p); };
    c.getProfile = [this]() -> std::optional<std::string> {
      ran.push_back("getProfile");
      return std::nullopt;
    };
    c.rightAction = rec("right");
    c.leftAction = rec("left");
    c.questionAction = rec("skip");
    c.mergeAction = rec("merge");
    c.diffCmd = rec("diff");
    c.addRegExpByPath = [this](std::function<std::string(const Path::t&)> how) {
      ran.push_back("ignore " + how(Path::fromString("d/f.txt")));
    };
  }
  ~Recorder() { Uigtk2::commands() = saved; }
};

// The main window, built once per process (as the program does).
const Uigtk2::mainWidgets& window() {
  static bool built = [] {
    programDir();
    // As the driver does: the program's files are in the program directory.
    Util::supplyFileInParivoDirFn([](const std::string& n) { return Os::fileInParivoDir(n); });
    // The item texts name the roots: two of this host, until a test
    // installs its own.
    std::string a = GuiTest::freshDir("winra"), b = GuiTest::freshDir("winrb");
    Globals::setRawRoots({a, b});
    Globals::setInstalledRoots({Common::root{Common::LocalHost{}, Fspath::localString2fspath(a)},
                                Common::root{Common::LocalHost{}, Fspath::localString2fspath(b)}});
    EXPECT_TRUE(GuiTest::requireDisplay());
    Uigtk2::createToplevelWindow();
    return true;
  }();
  (void)built;
  return Uigtk2::mainWindow();
}

void setItems(std::vector<Common::reconItem> ris) {
  GuiTest::showItems(std::move(ris));
}

Common::reconItem difference(const std::string& path, D dir, D proposed,
                             Fileinfo::typ t1 = Fileinfo::typ::FILE,
                             Fileinfo::typ t2 = Fileinfo::typ::FILE,
                             std::vector<std::string> errors1 = {}) {
  Common::difference d;
  d.rc1.typ = t1;
  d.rc2.typ = t2;
  d.rc1.status = Common::status::Modified;
  d.rc2.status = Common::status::Unchanged;
  d.errors1 = std::move(errors1);
  d.direction = dir;
  d.defaultDirection = proposed;
  return {Path::fromString(path), Path::fromString(path), Common::Different{d}};
}

Common::reconItem problem(const std::string& path, const std::string& message) {
  return {Path::fromString(path), Path::fromString(path), Common::Problem{message}};
}

bool sensitive(GtkWidget* w) {
  return gtk_widget_get_sensitive(w) != FALSE;
}

// The toolbar button with the label.
GtkWidget* toolButton(const std::string& label) {
  GtkToolbar* t = GTK_TOOLBAR(window().toolbar);
  for (int i = 0; i < gtk_toolbar_get_n_items(t); i++) {
    GtkToolItem* item = gtk_toolbar_get_nth_item(t, i);
    if (GTK_IS_TOOL_BUTTON(item)) {
      const gchar* l = gtk_tool_button_get_label(GTK_TOOL_BUTTON(item));
      if (l && label == l) return GTK_WIDGET(item);
    }
  }
  ADD_FAILURE() << "no button " << label;
  return nullptr;
}

std::string cellOf(GtkCList* list, int row, int col) {
  gchar* t = nullptr;
  if (!gtk_clist_get_text(list, row, col, &t) || !t) return "";
  return t;
}

std::string cell(int row, int col) {
  return cellOf(window().list, row, col);
}

GtkCList* findList(GtkWidget* w) {
  if (GTK_IS_CLIST(w)) return GTK_CLIST(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkCList* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = findList(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

GdkPixmap* cellPixmap(int row, int col) {
  GdkPixmap* p = nullptr;
  GdkBitmap* m = nullptr;
  if (!gtk_clist_get_pixmap(window().list, row, col, &p, &m)) return nullptr;
  return p;
}

std::string detailsText() {
  return GuiTest::bufferText(gtk_text_view_get_buffer(window().details));
}

// Selects the rows as the user does, by clicking.
void selectOnly(int row) {
  gtk_clist_unselect_all(window().list);
  gtk_clist_select_row(window().list, row, 0);
}

void settle() {
  GuiTest::pumpUntil([] { return false; }, 100);
}

}  // namespace

// Every key of the menus, by the command it runs; Shift+i is not i, q and
// Ctrl+q both quit, and the arrow keys on the list move the directions.
TEST(Uigtk2Window, AcceleratorsRunTheirCommands) {
  ModelSupport::PrefsScope prefs;
  const auto& w = window();
  Recorder r;
  setItems({problem("broken", "cannot read")});
  selectOnly(0);
  for (auto g : {Uigtk2::group::action, Uigtk2::group::diff, Uigtk2::group::go,
                 Uigtk2::group::rescan, Uigtk2::group::detail})
    Uigtk2::grSet(g, true);
  struct Case {
    guint key, state;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {GDK_I, GDK_SHIFT_MASK, {"ignore Path {d/f.txt}"}},
      {GDK_E, GDK_SHIFT_MASK, {"ignore Name {,.}*{.txt}"}},
      {GDK_N, GDK_SHIFT_MASK, {"ignore Name {f.txt}"}},
      {GDK_g, 0, {"synchronize"}},
      {GDK_r, 0, {"reload", "detect"}},
      {GDK_a, 0, {"reload", "detect"}},
      {GDK_f, 0, {"detect"}},
      {GDK_p, 0, {"getProfile"}},
      {GDK_greater, 0, {"right"}},
      {GDK_greater, GDK_SHIFT_MASK, {"right"}},
      {GDK_period, 0, {"right"}},
      {GDK_less, GDK_SHIFT_MASK, {"left"}},
      {GDK_comma, GDK_SHIFT_MASK, {"left"}},
      {GDK_slash, 0, {"skip"}},
      {GDK_m, 0, {"merge"}},
      {GDK_d, 0, {"diff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(gdk_keyval_name(c.key)) + (c.state ? " with Shift" : ""));
    r.ran.clear();
    GuiTest::pressKey(w.window, c.key, c.state);
    settle();
    EXPECT_EQ(r.ran, c.ran);
    Uigtk2::grSet(Uigtk2::group::rescan, true);
  }
  EXPECT_TRUE(Prefs::read(Globals::batch())) << "set by \"_Detect Updates and Proceed\"";
  // `expert` is off: the menu bar has no Expert menu.
  std::string menus = GuiTest::allText(w.menuBar);
  EXPECT_NE(menus.find("Synchronization"), std::string::npos) << menus;
  EXPECT_EQ(menus.find("Expert"), std::string::npos) << menus;

  // Plain i is "Detailed _Information": the errors of the selected item.
  r.ran.clear();
  GuiTest::Answerer details({{{"Errors for file broken", "cannot read"}, "details-box",
                              [](GtkWidget* box) { gtk_widget_destroy(box); }}});
  GuiTest::pressKey(w.window, GDK_i, 0);
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return details.done() == 1; }));
  EXPECT_TRUE(r.ran.empty()) << "plain i is not an ignore command";

  // The arrow keys on the list.
  gtk_widget_grab_focus(GTK_WIDGET(w.list));
  GuiTest::pressKey(w.window, GDK_Left, 0);
  GuiTest::pressKey(w.window, GDK_Right, 0);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"left", "right"}));

  // Quit: q and Ctrl+q, while no command runs.
  for (guint state : {0u, static_cast<guint>(GDK_CONTROL_MASK)}) {
    SCOPED_TRACE(state ? "Ctrl+q" : "q");
    Uigtk2::clearPendingExitForTesting();
    GuiTest::pressKey(w.window, GDK_q, state);
    EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(0));
  }
  Uigtk2::clearPendingExitForTesting();
  // Closing the window from its frame asks too, and the window stays.
  GuiTest::closeFromFrame(w.window);
  settle();
  EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(0));
  EXPECT_TRUE(GTK_IS_WINDOW(w.window));
  Uigtk2::clearPendingExitForTesting();
}

// The profile shortcuts: a digit loads its profile and rescans, or says
// that the profile is gone.
TEST(Uigtk2Window, ProfileShortcutKeys) {
  ModelSupport::PrefsScope prefs;
  const auto& w = window();
  Recorder r;
  std::ofstream(programDir() + "/work.prf") << "\n";
  Uigtk2::profileKeys()[3] = Uigtk2::scannedProfile{"work", {}};
  Uigtk2::profileKeys()[5] = Uigtk2::scannedProfile{"gone", {}};
  Uigtk2::rebuildProfileShortcuts();
  Uigtk2::rebuildProfileShortcuts();  // built again: still one item each
  Uigtk2::grSet(Uigtk2::group::rescan, true);
  auto statusText = [&] {
    GtkWidget* label = gtk_statusbar_get_message_area(w.statusBar);
    GList* kids = gtk_container_get_children(GTK_CONTAINER(label));
    std::string t = kids && GTK_IS_LABEL(kids->data) ? gtk_label_get_text(GTK_LABEL(kids->data)) : "";
    g_list_free(kids);
    return t;
  };
  GuiTest::pressKey(w.window, GDK_3, 0);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"load work", "detect"}));
  r.ran.clear();
  GuiTest::pressKey(w.window, GDK_5, 0);
  EXPECT_TRUE(r.ran.empty());
  EXPECT_EQ(statusText(), Uigtk2::formatStatus("Profile gone not found", ""));
  GuiTest::pressKey(w.window, GDK_4, 0);
  EXPECT_TRUE(r.ran.empty()) << "no profile has the digit 4";
  Uigtk2::profileKeys() = {};
  Uigtk2::rebuildProfileShortcuts();
  fs::remove(programDir() + "/work.prf");
}

// The recheck scans the paths not yet in sync (last row first), with the
// confirmation of big deletions off, and puts both preferences back.
TEST(Uigtk2Window, RecheckScansTheUnsynchronizedPaths) {
  ModelSupport::PrefsScope prefs({"path = keep", "confirmbigdel = true"});
  window();
  setItems({difference("done", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("failed", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("skipped", D::Conflict, D::Conflict),
            difference("waiting", D::Replica2ToReplica1, D::Replica2ToReplica1),
            problem("problem", "x")});
  auto& all = Uigtk2::items();
  all[0].outcome = Uigtk2::itemOutcome{true, "", std::nullopt};
  all[1].outcome = Uigtk2::itemOutcome{false, "no", std::nullopt};
  all[2].outcome = Uigtk2::itemOutcome{true, "", std::nullopt};
  all[4].outcome = Uigtk2::itemOutcome{true, "", std::nullopt};
  Uigtk2::pathsToRecheck() = Uigtk2::recheckPaths{{Path::fromString("old")}, {}};
  std::vector<std::string> scanned;
  bool confirm = true, emptied = false;
  Uigtk2::Commands saved = Uigtk2::commands();
  Uigtk2::commands().detectCmd = [&] {
    for (const Path::t& p : Prefs::read(Globals::paths())) scanned.push_back(Path::toString(p));
    confirm = Prefs::read(Globals::confirmbigdel());
    emptied = !Uigtk2::pathsToRecheck();
  };
  Uigtk2::recheckUnsynchronized();
  Uigtk2::commands() = saved;
  EXPECT_EQ(scanned, (std::vector<std::string>{"problem", "waiting", "skipped", "failed"}));
  EXPECT_FALSE(confirm);
  EXPECT_TRUE(emptied);
  std::vector<std::string> after;
  for (const Path::t& p : Prefs::read(Globals::paths())) after.push_back(Path::toString(p));
  EXPECT_EQ(after, (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(Prefs::read(Globals::confirmbigdel()));
  EXPECT_FALSE(Uigtk2::pathsToRecheck());
}

TEST(Uigtk2Window, SensitivityGroupsFollowDetectionAndTheSelection) {
  ModelSupport::PrefsScope prefs;
  window();
  GtkWidget *go = toolButton("Go"), *rescan = toolButton("Rescan"), *diff = toolButton("Diff"),
            *details = toolButton("Details"), *left = toolButton("Left to Right");
  struct State {
    bool go, rescan, action, diff, detail;
    bool operator==(const State&) const = default;
  };
  auto now = [&] {
    return State{sensitive(go), sensitive(rescan), sensitive(left), sensitive(diff),
                 sensitive(details)};
  };
  Uigtk2::grDisactivateAll();
  EXPECT_EQ(now(), (State{false, false, false, false, false}));
  setItems({difference("file", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("dir", D::Replica1ToReplica2, D::Replica1ToReplica2,
                       Fileinfo::typ::DIRECTORY, Fileinfo::typ::ABSENT),
            problem("broken", "cannot read"),
            difference("partial", D::Replica2ToReplica1, D::Replica2ToReplica1,
                       Fileinfo::typ::FILE, Fileinfo::typ::FILE, {"unreadable child"})});
  // What the detection does after filling a non-empty list.
  Uigtk2::grSet(Uigtk2::group::rescan, true);
  Uigtk2::grSet(Uigtk2::group::go, true);
  struct Case {
    std::vector<int> rows;
    State state;
  };
  const std::vector<Case> cases = {
      {{0}, {true, true, true, true, false}},     // two files: an action and a diff
      {{1}, {true, true, true, false, false}},    // not two files: no diff
      {{2}, {true, true, false, false, true}},    // a problem: only its details
      {{3}, {true, true, true, true, true}},      // errors on a side: details too
      {{0, 2}, {true, true, true, false, false}},  // two rows: no diff, no details
      {{2, 2}, {true, true, false, false, true}},
      {{}, {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rows));
    gtk_clist_unselect_all(window().list);
    for (int row : c.rows) gtk_clist_select_row(window().list, row, 0);
    EXPECT_EQ(Uigtk2::selectedRows(), std::set<int>(c.rows.begin(), c.rows.end()));
    EXPECT_EQ(now(), c.state);
  }
  // A propagated item allows no action any more.
  Uigtk2::items()[0].outcome = Uigtk2::itemOutcome{true, "", std::nullopt};
  Uigtk2::select(0, false);
  EXPECT_EQ(now(), (State{true, true, false, false, false}));
  // While a command runs, the selection leaves the groups alone.
  Uigtk2::getLock([&] {
    Uigtk2::grDisactivateAll();
    gtk_clist_select_row(window().list, 3, 0);
    EXPECT_EQ(now(), (State{false, false, false, false, false}));
  });
}

TEST(Uigtk2Window, RowsIconsDetailsAndFailures) {
  ModelSupport::PrefsScope prefs;
  window();
  setItems({difference("a", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("b", D::Replica2ToReplica1, D::Replica1ToReplica2),
            problem("c", "cannot read c")});
  EXPECT_EQ(window().list->rows, 3);
  EXPECT_EQ(cell(0, 4), "a");
  EXPECT_EQ(cell(0, 3), " ");
  // The proposed arrow and the one the user changed differ; a change back
  // shows the proposed one again.
  GdkPixmap* proposed = cellPixmap(0, 1);
  GdkPixmap* changed = cellPixmap(1, 1);
  ASSERT_NE(proposed, nullptr);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(proposed, changed);
  std::get<Common::Different>(Uigtk2::items()[1].reconItem.replicas).diff.direction =
      D::Replica1ToReplica2;
  Uigtk2::redisplay(1);
  EXPECT_EQ(cellPixmap(1, 1), proposed);
  EXPECT_NE(cellPixmap(2, 1), nullptr) << "a problem shows the failure cross";

  // Details of a problem, wrapped; of a difference, the replicas' texts.
  selectOnly(2);
  EXPECT_EQ(detailsText(), "c\nError: cannot read c");
  selectOnly(0);
  EXPECT_EQ(detailsText().rfind("a\n", 0), 0u) << detailsText();

  // A failed item: the cross and the failure text, until the next refill.
  Uigtk2::items()[0].outcome = Uigtk2::itemOutcome{false, "disk full", std::nullopt};
  Uigtk2::redisplay(0);
  EXPECT_EQ(cell(0, 4), "a       [failed: click on this line for details]");
  EXPECT_NE(cellPixmap(0, 3), nullptr);
  EXPECT_EQ(detailsText(), "a\ndisk full");
  Uigtk2::displayMain();
  EXPECT_EQ(cell(0, 4), "a");
  EXPECT_EQ(Uigtk2::currentRow(), std::optional<int>(0)) << "the refill keeps the selection";

  // The detail box of a failed item lists the failure and each side's
  // errors.
  Uigtk2::items()[1].outcome = Uigtk2::itemOutcome{false, "no space", std::nullopt};
  std::get<Common::Different>(Uigtk2::items()[1].reconItem.replicas).diff.errors2 = {"gone"};
  selectOnly(1);
  GuiTest::Answerer box({{{"Errors for file b", "no space\n[root 2]: gone"}, "detail-box",
                          [](GtkWidget* b) { gtk_widget_destroy(b); }}});
  Uigtk2::showDetCommand();
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return box.done() == 1; }));
}

// The next item that needs attention: with `auto`, the next conflict; else
// the next difference. Problems are passed over.
TEST(Uigtk2Window, NextInterestingItem) {
  window();
  struct Case {
    bool autoPref;
    std::optional<int> from, selected;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 1}, {true, std::nullopt, 3}, {false, 1, 3},
      {true, 3, std::nullopt},  {false, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.autoPref ? "auto" : "no auto") + " from " +
                 (c.from ? std::to_string(*c.from) : "none"));
    ModelSupport::PrefsScope prefs({c.autoPref ? "auto = true" : "auto = false"});
    setItems({problem("p", "x"), difference("a", D::Replica1ToReplica2, D::Replica1ToReplica2),
              problem("q", "y"), difference("b", D::Conflict, D::Conflict)});
    gtk_clist_unselect_all(window().list);
    if (c.from) Uigtk2::select(*c.from, false);
    Uigtk2::nextInteresting();
    EXPECT_EQ(Uigtk2::currentRow(), c.from && !c.selected ? c.from : c.selected);
  }
}

TEST(Uigtk2Window, TitleAndProfileLabelFollowTheProfile) {
  window();
  struct Case {
    std::optional<std::string> profile;
    std::string label, title, shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "Parivo", "No profile"},
      {"default", "work", "Parivo [work]", "Profile: work"},
      {"home", "work", "Parivo [home (work)]", "Profile: home (work)"},
  };
  for (const Case& c : cases) {
    ModelSupport::PrefsScope prefs({"label = " + c.label});
    Prefs::profileName() = c.profile;
    Uigtk2::displayNewProfileLabel();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window().window)), c.title);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(window().profileLabel)), c.shown);
  }
  Prefs::profileName().reset();
}

// The progress of items and of the whole run, with a clock of the test's.
TEST(Uigtk2Window, ProgressOfItemsAndOfTheRun) {
  ModelSupport::PrefsScope prefs;
  window();
  double now = 1000.0;
  Uigtk2::SyncSources saved = Uigtk2::replaceSyncSources(
      {[&] { return now; }, [] { return g_main_context_iteration(nullptr, FALSE) != FALSE; }});
  setItems({difference("a", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("empty", D::Replica1ToReplica2, D::Replica1ToReplica2)});
  Uigtk2::items()[0].toTransfer = 40000;
  Uigtk2::items()[1].toTransfer = 0;
  double client = Uigtk2::clientFileData();
  Uigtk2::initGlobalProgress(40000);
  GtkProgressBar* bar = window().progress;
  EXPECT_STREQ(gtk_progress_bar_get_text(bar), " ");
  Uigtk2::showProgress(1, 0, "x");
  EXPECT_EQ(cell(1, 3), "start ");
  Uigtk2::showProgress(0, 10000, "x");
  EXPECT_EQ(cell(0, 3), " 25%");
  EXPECT_STREQ(gtk_progress_bar_get_text(bar), " ") << "the text waits half a second";
  now += 30.0;
  Uigtk2::showProgress(0, 20000, "x");
  EXPECT_EQ(cell(0, 3), " 75%");
  // 75 % after 30 seconds: 10 seconds more. The rate counts the bytes
  // written before this report: 10000 in 30 seconds.
  EXPECT_STREQ(gtk_progress_bar_get_text(bar), "00:10 remaining  (0.33 KiB/s)");
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.75);
  EXPECT_DOUBLE_EQ(Uigtk2::clientFileData() - client, 30000.0) << "local roots: client data";
  // The fraction moves only by more than one percentage point.
  now += 30.0;
  Uigtk2::displayGlobalProgress(75.5);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.75);
  Uigtk2::displayGlobalProgress(100.0);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 1.0);
  // A problem never reports progress: the guard's fatal-error dialog.
  setItems({problem("p", "x")});
  GuiTest::Answerer fatal({{{"Fatal error"}, "", [](GtkWidget* d) {
                              GuiTest::clickButton(d, GTK_STOCK_QUIT);
                            }}});
  Uigtk2::guarded([] { Uigtk2::showProgress(0, 1, "x"); });
  EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(1));
  Uigtk2::clearPendingExitForTesting();
  Uigtk2::replaceSyncSources(saved);
}

TEST(Uigtk2Window, TheStatisticsWindowShowsItsTableAndGraphs) {
  window();
  auto stats = Uigtk2::statistics();
  ASSERT_NE(stats.window, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(stats.window)) << "built hidden";
  auto [send, receive] = Uigtk2::statisticsGraphs();
  EXPECT_FALSE(send->active);
  // Samples while hidden are drawn when the window is shown.
  Uigtk2::statisticsSampler().sent = [] { return 0.0; };
  stats.start();
  send->push(3.0);
  gtk_widget_show_all(stats.window);
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return gtk_widget_get_mapped(stats.window); }));
  EXPECT_TRUE(send->active && receive->active);
  EXPECT_DOUBLE_EQ(send->scale(), 3.375);
  std::string all = GuiTest::allText(stats.window);
  for (const char* part : {"Statistics", "Client", "Server", "Total"})
    EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;
  // The table: its rows, and blank rates and no bytes on no connection.
  GtkCList* table = findList(stats.window);
  ASSERT_NE(table, nullptr);
  std::vector<std::string> cells;
  // The table is refreshed by the samples, every half second.
  GuiTest::pumpUntil(
      [&] { return cellOf(table, 2, 1) == Uigtk2::kib2str(Uigtk2::clientFileData()); }, 3000);
  for (int r = 0; r < table->rows; r++)
    for (int c = 0; c < 4; c++) cells.push_back(cellOf(table, r, c));
  EXPECT_EQ(cells, (std::vector<std::string>{"Reception rate", " ", " ", " ", "Data received",
                                             "0 B", "0 B", "0 B", "File data written",
                                             Uigtk2::kib2str(Uigtk2::clientFileData()),
                                             Uigtk2::kib2str(Uigtk2::serverFileData()),
                                             Uigtk2::kib2str(Uigtk2::clientFileData() +
                                                             Uigtk2::serverFileData())}));
  GuiTest::screenshot(stats.window, "statistics-window");
  // Closing hides it, and the graphs stop drawing.
  GuiTest::closeFromFrame(stats.window);
  settle();
  EXPECT_FALSE(gtk_widget_get_visible(stats.window));
  EXPECT_FALSE(send->active);
  stats.stop();
}

// The window on two real temporary roots after a real detection and
// reconciliation: new files on either side, a conflict, a merge, a
// directory, a link, a side with errors and a problem.
TEST(Uigtk2Window, MainWindowOnRealReconciledRoots) {
  ModelSupport::PrefsScope prefs({"merge = Name *.mrg -> true"});
  const auto& w = window();
  std::string a = GuiTest::freshDir("ra"), b = GuiTest::freshDir("rb");
  auto put = [](const std::string& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  };
  put(a + "/left-only.txt", "from a\n");
  put(b + "/right-only.txt", "from b\n");
  put(a + "/both.txt", "a's version\n");
  put(b + "/both.txt", "b's version, longer\n");
  put(a + "/notes.mrg", "a\n");
  put(b + "/notes.mrg", "b\n");
  fs::create_directories(a + "/newdir/sub");
  put(a + "/newdir/sub/deep", "x\n");
  fs::create_symlink("left-only.txt", a + "/link");
  fs::create_directories(a + "/partial/ok");
  put(a + "/partial/ok/file", "y\n");
  fs::create_directories(a + "/partial/unreadable");
  fs::create_directories(a + "/unreadable-dir");
  put(a + "/unreadable-dir/file", "z\n");
  GuiTest::installLocalRoots(a, b);
  Recon::result result;
  {
    // Two directories cannot be read: errors inside one side, and a whole
    // path that cannot be scanned.
    TestSupport::ReplicaFaultScope faults;
    faults.ops().onCall("opendir", [](int, const std::string& p) {
      if (p.find("unreadable") != std::string::npos)
        throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Eacces), "opendir", p);
    });
    // The whole replicas, as the shared start-up sets it.
    Prefs::set(Globals::paths(), {Path::empty});
    auto found = Update::findUpdates(false, std::nullopt);
    std::vector<Recon::updatePair> updates = Recon::updatePairsOf(std::move(found));
    result = Recon::reconcileAll(std::move(updates), true);
  }
  Lwt_unix::run(Update::unlockArchives());
  std::vector<Common::reconItem> ris = result.items;
  // The user changed one direction.
  for (auto& ri : ris)
    if (Path::toString(ri.path1) == "left-only.txt")
      Recon::setDirection(ri, Recon::directionChoice::Replica2ToReplica1,
                          Recon::overrideMode::Force);
  std::set<Uicommon::actionKind> kinds;
  for (const auto& ri : ris)
    kinds.insert(Uicommon::reconItem2stringList(Path::t{}, ri).action.kind);
  setItems(ris);
  Uigtk2::setMainWindowColumnHeaders(Uicommon::roots2string());
  Uigtk2::buildActionMenu(false);
  // The outcome of two items, as after a synchronization.
  for (std::size_t i = 0; i < Uigtk2::items().size(); i++) {
    const std::string p = Path::toString(Uigtk2::items()[i].reconItem.path1);
    if (p == "right-only.txt") Uigtk2::items()[i].outcome = Uigtk2::itemOutcome{true, "", {}};
    if (p == "newdir")
      Uigtk2::items()[i].outcome = Uigtk2::itemOutcome{false, "No space left on device", {}};
    if (Uigtk2::items()[i].outcome) Uigtk2::redisplay(static_cast<int>(i));
  }
  // As after a detection: Go and Rescan on, no progress yet.
  Uigtk2::displayNewProfileLabel();
  Uigtk2::displayGlobalProgress(0.0);
  Uigtk2::grSet(Uigtk2::group::rescan, true);
  Uigtk2::grSet(Uigtk2::group::go, true);
  gtk_window_resize(GTK_WINDOW(w.window), 900, 520);
  Uigtk2::displayStatus("Everything is up to date");
  Uigtk2::select(0, true);
  settle();
  GuiTest::screenshot(w.window, "main-window");
  EXPECT_TRUE(kinds.count(Uicommon::actionKind::ALtoR));
  EXPECT_TRUE(kinds.count(Uicommon::actionKind::ARtoL));
  EXPECT_TRUE(kinds.count(Uicommon::actionKind::ASkip));
  EXPECT_TRUE(kinds.count(Uicommon::actionKind::AMerge));
  EXPECT_TRUE(kinds.count(Uicommon::actionKind::AError));
  EXPECT_EQ(window().list->rows, static_cast<int>(ris.size()));
  std::vector<std::string> paths;
  for (int r = 0; r < window().list->rows; r++) paths.push_back(cell(r, 4));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "left-only.txt"), paths.end())
      << testing::PrintToString(paths);
  fs::remove_all(a);
  fs::remove_all(b);
}

// The file dialog: Cancel leaves the caller's name alone; OK hands the
// chosen name over once the dialog is gone.
TEST(Uigtk2Window, FileDialogHandsOverTheChosenName) {
  const auto& w = window();
  struct Case {
    const char* button;
    std::optional<std::string> got;
  };
  std::string file = programDir() + "/chosen.txt";
  std::ofstream(file) << "x";
  for (const Case& c : std::vector<Case>{{GTK_STOCK_CANCEL, std::nullopt},
                                         {GTK_STOCK_OK, file}}) {
    SCOPED_TRACE(c.button);
    std::optional<std::string> got;
    bool dialogGone = false;
    GuiTest::Answerer a({{{"Pick a root"}, c.got ? "file-dialog" : "", [&c](GtkWidget* d) {
                            GuiTest::clickButton(d, c.button);
                          }}});
    Uigtk2::file_dialog(GTK_WINDOW(w.window), "Pick a root",
                        [&](const std::string& name) {
                          got = name;
                          dialogGone = true;
                          for (GtkWidget* t : GuiTest::visibleToplevels())
                            if (GuiTest::allText(t).find("Pick a root") != std::string::npos)
                              dialogGone = false;
                        },
                        file);
    EXPECT_EQ(a.done(), 1u);
    EXPECT_EQ(got, c.got);
    if (c.got) {
      EXPECT_TRUE(dialogGone);
    }
  }
}
