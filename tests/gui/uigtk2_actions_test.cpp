// The item commands of the main window under an X server of the test's own:
// direction changes (which rows they touch, where the selection goes, the
// list frozen for many rows), ignoring (the patterns, the profile line, the
// selection afterwards, the root path), sorting, and showing differences on
// real temporary roots, with the commands that must not start during a
// diff.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "globals.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "pred.h"
#include "system/system.h"
#include "test_support.h"
#include "uicommon.h"
#include "uigtk2.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using D = Common::direction;

const std::string& programDir() {
  static TestSupport::ScratchDir* dir = [] {
    auto* d = new TestSupport::ScratchDir("parivo-gtkact-");  // lives as long as the process
    System::putenv("PARIVO", d->path());
    System::putenv("HOME", d->path());
    return d;
  }();
  return dir->path();
}

// The window with the real commands, built once per process.
const Uigtk2::mainWidgets& window() {
  static bool built = [] {
    programDir();
    Util::supplyFileInParivoDirFn([](const std::string& n) { return Os::fileInParivoDir(n); });
    // The item texts name the roots: two of this host, until a test
    // installs its own.
    std::string a = programDir() + "/ra", b = programDir() + "/rb";
    fs::create_directories(a);
    fs::create_directories(b);
    Globals::setRawRoots({a, b});
    Globals::setInstalledRoots({Common::root{Common::LocalHost{}, Fspath::localString2fspath(a)},
                                Common::root{Common::LocalHost{}, Fspath::localString2fspath(b)}});
    EXPECT_TRUE(GuiTest::requireDisplay());
    Uigtk2::installMainCommands();
    Uigtk2::createToplevelWindow();
    return true;
  }();
  (void)built;
  return Uigtk2::mainWindow();
}

// A pair of roots on this host installed as the start-up installs them.
struct Roots {
  TestSupport::ScratchDir da{"parivo-acta-"}, db{"parivo-actb-"};
  std::string a = fs::canonical(da.path()).string(), b = fs::canonical(db.path()).string();
  Roots() {
    window();
    GuiTest::installLocalRoots(a, b);
    Prefs::set(Globals::paths(), {Path::empty});
    Prefs::set(Globals::batch(), false);
    Uigtk2::pathsToRecheck().reset();
  }
  ~Roots() { Lwt_unix::run(Update::unlockArchives()); }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
};

Common::reconItem difference(const std::string& path, D dir, D proposed,
                             const std::string& path2 = "") {
  Common::difference d;
  d.rc1.typ = Fileinfo::typ::FILE;
  d.rc2.typ = Fileinfo::typ::FILE;
  d.rc1.status = Common::status::Modified;
  d.rc2.status = Common::status::Modified;
  d.direction = dir;
  d.defaultDirection = proposed;
  return {Path::fromString(path), Path::fromString(path2.empty() ? path : path2),
          Common::Different{d}};
}

Common::reconItem problem(const std::string& path) {
  return {Path::fromString(path), Path::fromString(path), Common::Problem{"cannot read"}};
}

void setItems(std::vector<Common::reconItem> ris) {
  window();
  GuiTest::showItems(std::move(ris));
}

void selectRows(const std::set<int>& rows) {
  window();
  GuiTest::selectItems(rows);
}

D directionOf(int row) {
  return std::get<Common::Different>(Uigtk2::items()[row].reconItem.replicas).diff.direction;
}

std::string cell(int row, int col) {
  gchar* t = nullptr;
  if (!gtk_clist_get_text(window().list, row, col, &t) || !t) return "";
  return t;
}

std::vector<std::string> listedPaths() {
  std::vector<std::string> out;
  for (const auto& it : Uigtk2::items()) out.push_back(Path::toString(it.reconItem.path1));
  return out;
}

std::string statusText() {
  GtkWidget* area = gtk_statusbar_get_message_area(window().statusBar);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
  std::string t = kids && GTK_IS_LABEL(kids->data) ? gtk_label_get_text(GTK_LABEL(kids->data)) : "";
  g_list_free(kids);
  return Util::trimWhitespace(t);
}

// The menu item of the menu bar (at any depth) with the label, mnemonic
// included.
GtkWidget* findMenuItem(GtkWidget* shell, const std::string& label) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = kids; l && !found; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(l->data);
    const gchar* text = gtk_menu_item_get_label(item);
    if (text && label == text)
      found = GTK_WIDGET(item);
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(item))
      found = findMenuItem(sub, label);
  }
  g_list_free(kids);
  return found;
}

void activate(const std::string& label) {
  GtkWidget* item = findMenuItem(window().menuBar, label);
  ASSERT_NE(item, nullptr) << label;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

// The profile the ignore commands append to, empty, for the scope.
struct ProfileScope {
  std::string path = programDir() + "/acts.prf";
  ProfileScope() {
    TestSupport::writeFile(path, "");
    Prefs::profileName() = "acts";
  }
  ~ProfileScope() {
    Prefs::profileName().reset();
    fs::remove(path);
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
};

// Toplevel windows shown (mapped or not yet).
std::vector<GtkWidget*> shownWindows() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return out;
}

std::string textViewText(GtkWidget* w) {
  if (GTK_IS_TEXT_VIEW(w)) return GuiTest::bufferText(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)));
  if (!GTK_IS_CONTAINER(w)) return "";
  std::string r;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = kids; l; l = l->next) r += textViewText(GTK_WIDGET(l->data));
  g_list_free(kids);
  return r;
}

// Puts a diff function in place for the scope, then the real one back.
struct DiffScope {
  explicit DiffScope(Uicommon::diffFunction f) { Uicommon::setDiffFunction(std::move(f)); }
  ~DiffScope() { Uicommon::setDiffFunction(Files::diff); }
  DiffScope(const DiffScope&) = delete;
  DiffScope& operator=(const DiffScope&) = delete;
};

}  // namespace

// The four direction commands set the direction whatever it was (a merge
// even where no `merge` pattern applies); the conflict menu items go by
// the override rules, so a "Resolve Conflicts" item leaves a non-conflict
// alone; Revert puts the proposal back.
TEST(Uigtk2Actions, DirectionCommandsAndMenuItems) {
  ModelSupport::PrefsScope prefs;
  struct Case {
    std::string what;
    std::function<void()> run;
    D before, proposed, after;
  };
  auto& c = Uigtk2::commands();
  auto menu = [](const char* label) { return [label] { activate(label); }; };
  const std::vector<Case> cases = {
      {"right", [&] { c.rightAction(); }, D::Replica2ToReplica1, D::Replica2ToReplica1,
       D::Replica1ToReplica2},
      {"left", [&] { c.leftAction(); }, D::Conflict, D::Conflict, D::Replica2ToReplica1},
      {"skip", [&] { c.questionAction(); }, D::Replica1ToReplica2, D::Replica1ToReplica2,
       D::Conflict},
      {"merge without a pattern", [&] { c.mergeAction(); }, D::Replica1ToReplica2,
       D::Replica1ToReplica2, D::Merge},
      {"first root on a conflict", menu("Resolve Conflicts in Favor of First Root"), D::Conflict,
       D::Conflict, D::Replica1ToReplica2},
      {"second root on a conflict", menu("Resolve Conflicts in Favor of Second Root"),
       D::Conflict, D::Conflict, D::Replica2ToReplica1},
      {"first root on a proposal", menu("Resolve Conflicts in Favor of First Root"),
       D::Replica2ToReplica1, D::Replica2ToReplica1, D::Replica2ToReplica1},
      {"revert", menu("_Revert to Parivo's Recommendations"), D::Conflict, D::Replica2ToReplica1,
       D::Replica2ToReplica1},
      {"merging default without a pattern", menu("Revert to the Merging Default, if Available"),
       D::Conflict, D::Conflict, D::Conflict},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Two rows selected: the selection stays where it is.
    setItems({difference("a", k.before, k.proposed), difference("b", k.before, k.proposed)});
    selectRows({0, 1});
    k.run();
    EXPECT_EQ(directionOf(0), k.after);
    EXPECT_EQ(directionOf(1), k.after);
    EXPECT_EQ(std::get<Common::Different>(Uigtk2::items()[0].reconItem.replicas)
                  .diff.defaultDirection,
              k.proposed);
    EXPECT_EQ(Uigtk2::selectedRows(), (std::set<int>{0, 1}));
  }
}

// A row already propagated and a problem row are left as they are and
// not redrawn (their marked cells keep the mark); a changeable row beside
// them is changed and redrawn.
TEST(Uigtk2Actions, PropagatedAndProblemRowsAreLeftAlone) {
  ModelSupport::PrefsScope prefs;
  setItems({difference("done", D::Replica1ToReplica2, D::Replica1ToReplica2), problem("bad"),
            difference("open", D::Replica1ToReplica2, D::Replica1ToReplica2)});
  Uigtk2::items()[0].outcome = Uigtk2::itemOutcome{};
  for (int r = 0; r < 3; r++) gtk_clist_set_text(window().list, r, 4, "mark");
  for (auto run : {Uigtk2::commands().leftAction, Uigtk2::commands().mergeAction}) {
    selectRows({0, 1, 2});
    run();
    EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
    EXPECT_EQ(cell(0, 4), "mark");
    EXPECT_TRUE(std::holds_alternative<Common::Problem>(Uigtk2::items()[1].reconItem.replicas));
    EXPECT_EQ(cell(1, 4), "mark");
    EXPECT_NE(cell(2, 4), "mark");
    gtk_clist_set_text(window().list, 2, 4, "mark");
  }
  EXPECT_EQ(directionOf(2), D::Merge);
  // One row selected, a propagated one: nothing changes either.
  selectRows({0});
  Uigtk2::commands().questionAction();
  EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
  EXPECT_EQ(cell(0, 4), "mark");
}

// With one row selected the change moves the selection on to the next
// item that needs attention (past a problem; with `auto`, the next
// conflict); with several the selection stays. The selection is read back
// from the list, whatever the record says.
TEST(Uigtk2Actions, OneSelectedRowMovesOnSeveralStay) {
  struct Case {
    bool autoPref;
    std::set<int> selected, after;
  };
  const std::vector<Case> cases = {
      {false, {0}, {2}},
      {true, {0}, {3}},
      {false, {4}, {4}},  // nothing after it
      {false, {0, 2}, {0, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "auto " << k.autoPref << ", from " << *k.selected.begin()
                                    << ", " << k.selected.size() << " selected");
    ModelSupport::PrefsScope prefs({k.autoPref ? "auto = true" : "auto = false"});
    setItems({difference("a", D::Conflict, D::Conflict), problem("b"),
              difference("c", D::Replica1ToReplica2, D::Replica1ToReplica2),
              difference("d", D::Conflict, D::Conflict),
              difference("e", D::Conflict, D::Conflict)});
    selectRows(k.selected);
    Uigtk2::selectedRows() = {1};  // a stale record
    Uigtk2::commands().rightAction();
    for (int r : k.selected) EXPECT_EQ(directionOf(r), D::Replica1ToReplica2) << r;
    EXPECT_EQ(Uigtk2::selectedRows(), k.after);
  }
}

// Below 300 rows the selection is read back from the list; from 300 on the
// record the selection handlers keep is trusted.
TEST(Uigtk2Actions, LongListsTrustTheSelectionRecord) {
  ModelSupport::PrefsScope prefs;
  for (int n : {299, 300}) {
    SCOPED_TRACE(n);
    std::vector<Common::reconItem> ris;
    for (int i = 0; i < n; i++)
      ris.push_back(difference("f" + std::to_string(1000 + i), D::Conflict, D::Conflict));
    setItems(ris);
    selectRows({5, 6});
    Uigtk2::selectedRows() = {7, 8};
    Uigtk2::commands().leftAction();
    std::set<int> changed;
    for (int i = 0; i < n; i++)
      if (directionOf(i) != D::Conflict) changed.insert(i);
    EXPECT_EQ(changed, n < 300 ? (std::set<int>{5, 6}) : (std::set<int>{7, 8}));
  }
}

// More than 20 rows changed at once: the list is frozen while they change
// and thawed after; 20 rows change without freezing.
TEST(Uigtk2Actions, ManyRowsChangeWithTheListFrozen) {
  ModelSupport::PrefsScope prefs;
  for (int n : {20, 21, 25}) {
    SCOPED_TRACE(n);
    std::vector<Common::reconItem> ris;
    std::set<int> all;
    for (int i = 0; i < n; i++) {
      ris.push_back(difference("f" + std::to_string(100 + i), D::Conflict, D::Conflict));
      all.insert(i);
    }
    setItems(ris);
    gtk_clist_set_text(window().list, n - 1, 4, "mark");
    selectRows(all);
    std::vector<int> freezes;
    Uigtk2::commands().doAction([&](Common::reconItem& ri) {
      freezes.push_back(window().list->freeze_count);
      std::get<Common::Different>(ri.replicas).diff.direction = D::Replica2ToReplica1;
    });
    ASSERT_EQ(freezes.size(), static_cast<std::size_t>(n));
    bool frozen = n > 20;
    for (int f : freezes) EXPECT_EQ(f > 0, frozen);
    EXPECT_EQ(window().list->freeze_count, 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(directionOf(i), D::Replica2ToReplica1);
    // Every changed row is drawn anew.
    EXPECT_NE(cell(n - 1, 4), "mark");
  }
}

// Three selected files with one extension on real roots: one pattern, put
// in `ignore` and in the profile once; their rows go, the other stays.
TEST(Uigtk2Actions, OneExtensionGivesOnePatternAndOneProfileLine) {
  ModelSupport::PrefsScope prefs({"auto = true"});
  Roots r;
  ProfileScope profile;
  for (const char* n : {"one.txt", "three.txt", "two.txt", "x.dat"})
    TestSupport::writeFile(r.a + "/" + n, n);
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"one.txt", "three.txt", "two.txt", "x.dat"}));
  std::vector<std::string> before = Pred::extern_(Globals::ignore());
  selectRows({0, 1, 2});
  activate("Permanently Ignore Files with this _Extension");
  std::vector<std::string> after = Pred::extern_(Globals::ignore());
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after[0], "Name {,.}*{.txt}");
  EXPECT_EQ(TestSupport::readFile(profile.path), "\nignore = Name {,.}*{.txt}");
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"x.dat"}));
  EXPECT_TRUE(Uigtk2::selectedRows().empty());
  EXPECT_FALSE(Uigtk2::busy());
}

// Several rows with different names give their patterns in ascending
// order, each once.
TEST(Uigtk2Actions, PatternsAreAddedInAscendingOrder) {
  ModelSupport::PrefsScope prefs({"auto = true"});
  Roots r;
  ProfileScope profile;
  setItems({difference("z/b", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("y/a", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("x/b", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("c", D::Replica1ToReplica2, D::Replica1ToReplica2)});
  selectRows({0, 1, 2});
  activate("Permanently Ignore Files with this _Name (in any Dir)");
  EXPECT_EQ(TestSupport::readFile(profile.path), "\nignore = Name {a}\nignore = Name {b}");
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"c"}));
}

// Where a single selection goes when rows are dropped: to the same item,
// to the first kept row after it when it went itself, to the last row
// when everything from it on went; several selected rows, or nothing left,
// leave no selection.
TEST(Uigtk2Actions, SelectionAfterIgnoring) {
  struct Case {
    std::set<int> selected, dropped;
    std::set<int> after;
    std::string item;  // the selected item afterwards
  };
  const std::vector<Case> cases = {
      {{5}, {3, 4}, {3}, "r5"},
      {{5}, {5, 6, 7, 8, 9}, {4}, "r4"},
      {{5}, {5}, {5}, "r6"},
      {{5}, {0, 5, 6}, {4}, "r7"},
      {{5}, {7}, {5}, "r5"},
      {{0}, {}, {0}, "r0"},
      {{2, 6}, {3}, {}, ""},
      {{9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "selected " << *k.selected.begin() << " of "
                                    << k.selected.size() << ", " << k.dropped.size()
                                    << " dropped");
    // `auto` and no conflicts: a fresh display selects nothing of itself.
    ModelSupport::PrefsScope prefs({"auto = true"});
    std::vector<Common::reconItem> ris;
    for (int i = 0; i < 10; i++)
      ris.push_back(difference("r" + std::to_string(i), D::Replica1ToReplica2,
                               D::Replica1ToReplica2));
    setItems(ris);
    selectRows(k.selected);
    for (int d : k.dropped) Globals::addRegexpToIgnore("Name r" + std::to_string(d));
    Uigtk2::ignoreAndRedisplay();
    EXPECT_EQ(Uigtk2::items().size(), 10 - k.dropped.size());
    EXPECT_EQ(static_cast<std::size_t>(window().list->rows), Uigtk2::items().size());
    EXPECT_EQ(Uigtk2::selectedRows(), k.after);
    if (!k.after.empty()) {
      EXPECT_EQ(Path::toString(Uigtk2::items()[*k.after.begin()].reconItem.path1), k.item);
    }
  }
}

// "Permanently Ignore This _Path" on the root item ends the program
// through the fatal-error dialog, with status 1; nothing is added.
TEST(Uigtk2Actions, IgnoringTheRootPathIsFatal) {
  ModelSupport::PrefsScope prefs;
  ProfileScope profile;
  setItems({difference("", D::Replica1ToReplica2, D::Replica1ToReplica2)});
  selectRows({0});
  std::vector<std::string> before = Pred::extern_(Globals::ignore());
  GuiTest::Answerer fatal({{{"Fatal error", "Can't ignore the root path!"}, "ignore-root-fatal",
                            [](GtkWidget* d) { GuiTest::clickButton(d, GTK_STOCK_QUIT); }}});
  activate("Permanently Ignore This _Path");
  EXPECT_EQ(fatal.done(), 1u);
  EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(1));
  EXPECT_EQ(Pred::extern_(Globals::ignore()), before);
  EXPECT_EQ(TestSupport::readFile(profile.path), "");
  EXPECT_FALSE(Uigtk2::busy());
  Uigtk2::clearPendingExitForTesting();
}

// Sorting clears the selection and keeps rows that compare equal (the same
// path) in the order they had.
TEST(Uigtk2Actions, SortClearsTheSelectionAndIsStable) {
  ModelSupport::PrefsScope prefs({"auto = true"});
  // Enough rows that an unstable sort reorders equal ones.
  std::vector<Common::reconItem> ris;
  for (int i = 0; i < 60; i++)
    ris.push_back(difference(i % 2 ? "a" : "b", D::Replica1ToReplica2, D::Replica1ToReplica2,
                             "tag" + std::to_string(100 + i)));
  setItems(ris);
  selectRows({3, 4});
  activate("Sort by _Name");
  EXPECT_TRUE(Uigtk2::selectedRows().empty());
  std::vector<std::string> a, b;
  const auto& all = Uigtk2::items();
  ASSERT_EQ(all.size(), 60u);
  for (std::size_t i = 0; i < all.size(); i++) {
    std::string p1 = Path::toString(all[i].reconItem.path1);
    EXPECT_EQ(p1, i < 30 ? "a" : "b") << i;
    (p1 == "a" ? a : b).push_back(Path::toString(all[i].reconItem.path2));
  }
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  activate("_Default Ordering");
  EXPECT_TRUE(Uigtk2::selectedRows().empty());
}

// Show Diffs with no row or several rows selected does nothing; with one
// row on real roots it opens one window with what `diff` prints for the
// two files, and the window stays open.
TEST(Uigtk2Actions, ShowDiffsOnRealRoots) {
  ModelSupport::PrefsScope prefs;
  Roots r;
  TestSupport::writeFile(r.a + "/f", "one\ntwo\nthree\n");
  TestSupport::writeFile(r.b + "/f", "one\n2\nthree\n");
  TestSupport::writeFile(r.a + "/g", "g\n");
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(listedPaths(), (std::vector<std::string>{"f", "g"}));
  int calls = 0;
  {
    DiffScope counting([&](const Common::root&, const Path::t&, const Common::updateItem&,
                           const Common::root&, const Path::t&, const Common::updateItem&,
                           const Uicommon::diffDisplay&, Putil::ItemId::t) { calls++; });
    for (const std::set<int>& rows : {std::set<int>{}, std::set<int>{0, 1}}) {
      selectRows(rows);
      Uigtk2::commands().diffCmd();
    }
    EXPECT_EQ(calls, 0);
  }
  std::vector<GtkWidget*> before = shownWindows();
  selectRows({0});
  Uigtk2::commands().diffCmd();
  EXPECT_FALSE(Uigtk2::busy());
  std::vector<GtkWidget*> opened;
  for (GtkWidget* w : shownWindows())
    if (std::find(before.begin(), before.end(), w) == before.end()) opened.push_back(w);
  ASSERT_EQ(opened.size(), 1u);
  GtkWidget* box = opened[0];
  // Its title is the command that ran.
  std::string command = gtk_window_get_title(GTK_WINDOW(box));
  EXPECT_NE(command.find(r.a + "/f"), std::string::npos) << command;
  // The oracle: the same command run here.
  TestSupport::Outcome expected = TestSupport::runCommand(command, {});
  EXPECT_NE(expected.out.find("two"), std::string::npos) << expected.out;
  // The window shows the lines without the last line end.
  ASSERT_FALSE(expected.out.empty());
  EXPECT_EQ(textViewText(box) + "\n", expected.out);
  GuiTest::screenshot(box, "show-diffs");
  gtk_widget_destroy(box);
  // The expected size is the second root's file, the first being local.
  EXPECT_EQ(Uigtk2::items()[0].toTransfer, 12);
}

// A diff that cannot be shown says why in the status line and opens no
// window; a problem item counts as nothing to transfer.
TEST(Uigtk2Actions, AnImpossibleDiffReportsInTheStatusLine) {
  ModelSupport::PrefsScope prefs;
  Common::reconItem dir = difference("d", D::Replica1ToReplica2, D::Replica1ToReplica2);
  std::get<Common::Different>(dir.replicas).diff.rc2.typ = Fileinfo::typ::DIRECTORY;
  std::get<Common::Different>(dir.replicas).diff.rc2.size = {1, Marshal::Int64{7}};
  struct Case {
    Common::reconItem ri;
    std::string status;
    Putil::Filesize::t expected;
  };
  const std::vector<Case> cases = {
      {dir, "Can't diff: path doesn't refer to a file in both replicas", 7},
      {problem("p"), "Can't diff files: there was a problem during update detection", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    setItems({k.ri});
    selectRows({0});
    Uigtk2::items()[0].toTransfer = 99;
    std::vector<GtkWidget*> before = shownWindows();
    Uigtk2::commands().diffCmd();
    EXPECT_EQ(statusText(), k.status);
    EXPECT_EQ(shownWindows(), before);
    EXPECT_EQ(Uigtk2::items()[0].toTransfer, k.expected);
    EXPECT_FALSE(Uigtk2::busy());
  }
}

// While a diff runs (its display waits), another diff, ignoring and
// sorting are refused with the busy message and change nothing; the
// direction keys change nothing either.
TEST(Uigtk2Actions, SortIgnoreAndDiffAreRefusedDuringADiff) {
  ModelSupport::PrefsScope prefs({"auto = true"});
  Roots r;
  ProfileScope profile;
  setItems({difference("b", D::Replica1ToReplica2, D::Replica1ToReplica2),
            difference("a", D::Replica1ToReplica2, D::Replica1ToReplica2)});
  selectRows({0});
  int calls = 0;
  std::vector<std::string> statuses;
  DiffScope nested([&](const Common::root&, const Path::t&, const Common::updateItem&,
                       const Common::root&, const Path::t&, const Common::updateItem&,
                       const Uicommon::diffDisplay&, Putil::ItemId::t) {
    calls++;
    EXPECT_TRUE(Uigtk2::busy());
    std::vector<std::function<void()>> tries = {
        [] { Uigtk2::commands().diffCmd(); },
        [] { activate("Sort by _Name"); },
        [] { activate("Permanently Ignore This _Path"); },
        [] { Uigtk2::commands().leftAction(); },
        [] { activate("Resolve Conflicts in Favor of Second Root"); },
    };
    // A refused command shows the busy message over this blank one.
    guint ctx = gtk_statusbar_get_context_id(window().statusBar, "actions-test");
    for (const auto& t : tries) {
      gtk_statusbar_push(window().statusBar, ctx, "");
      t();
      statuses.push_back(statusText());
      gtk_statusbar_pop(window().statusBar, ctx);
    }
  });
  Uigtk2::commands().diffCmd();
  EXPECT_EQ(calls, 1);
  for (const std::string& s : statuses) EXPECT_EQ(s, "Synchronizer is busy, please wait..");
  EXPECT_EQ(statuses.size(), 5u);
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
  EXPECT_EQ(TestSupport::readFile(profile.path), "");
  EXPECT_FALSE(Uigtk2::busy());
  // The diff over, sorting works again.
  activate("Sort by _Name");
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"a", "b"}));
}
