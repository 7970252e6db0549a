// The profile dialogs' editing buttons on an X server of the test's own:
// the value list's Remove, Up, Down and Add, the new-preference dialogs
// (on the editor, which they belong to), and the profile manager's Add and
// Edit, which rescan and keep the profile selected. A button whose click
// opens a nested dialog is clicked from GuiTest::later, and what happens
// after that dialog closes is checked in the same callback, right after
// the click returns.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui/gui_support.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "test_support.h"
#include "uigtk2.h"

using GuiTest::Answerer;
using GuiTest::later;
using GuiTest::rowsOf;
using GuiTest::setField;
using GuiTest::widgetsOf;

namespace {

GtkTreeView* onlyView(GtkWidget* w) {
  auto views = widgetsOf(w, GTK_TYPE_TREE_VIEW);
  EXPECT_EQ(views.size(), 1u);
  return views.empty() ? nullptr : GTK_TREE_VIEW(views[0]);
}

// The selected row's index, -1 without one.
int selectedIndex(GtkTreeView* v) {
  GtkTreeModel* m = nullptr;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(v), &m);
  int i = rows && !rows->next ? gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0]
                              : -1;
  g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  return i;
}

std::string cellText(GtkTreeView* v, int row, int col) {
  GtkTreeModel* m = gtk_tree_view_get_model(v);
  GtkTreeIter it;
  if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) return "<no row>";
  gchar* t = nullptr;
  gtk_tree_model_get(m, &it, col, &t, -1);
  std::string r = t ? t : "";
  g_free(t);
  return r;
}

bool sensitive(GtkWidget* w, const char* stock) {
  GtkWidget* b = GuiTest::buttonOf(w, stock);
  EXPECT_NE(b, nullptr) << stock;
  return b && gtk_widget_get_sensitive(b);
}

int rowOf(GtkTreeView* v, const std::string& text) {
  auto rows = rowsOf(v);
  for (std::size_t i = 0; i < rows.size(); i++)
    if (rows[i] == text) return static_cast<int>(i);
  ADD_FAILURE() << "no row " << text;
  return 0;
}

class ProfileManage : public GuiTest::ProgramDirTest {
 protected:
  ProfileManage() : ProgramDirTest("parivo_gtkmanage_") {}
  void SetUp() override {
    ProgramDirTest::SetUp();
    for (auto& k : Uigtk2::profileKeys()) k.reset();
  }
};

// Remove selects the row after the removed one, or the one before when it
// was the last; Up and Down move the selected row and follow it; Add
// appends the edited item and selects it. OK returns the rows in order.
TEST_F(ProfileManage, ValueListRemoveUpDownAndAdd) {
  struct Seen {
    std::vector<std::string> rows;
    int selected;
    bool up, down;
  };
  std::vector<Seen> seen;
  Answerer a({{{"Edit the Preference", "ignore"}, "value-list", [&](GtkWidget* w) {
                 GtkTreeView* v = onlyView(w);
                 if (!v) return;
                 auto note = [&] {
                   seen.push_back({rowsOf(v), selectedIndex(v), sensitive(w, GTK_STOCK_GO_UP),
                                   sensitive(w, GTK_STOCK_GO_DOWN)});
                 };
                 GuiTest::selectRow(v, 1);
                 GuiTest::clickButton(w, GTK_STOCK_REMOVE);
                 note();  // 0
                 GuiTest::selectRow(v, 2);
                 note();  // 1: the last row
                 GuiTest::clickButton(w, GTK_STOCK_REMOVE);
                 note();  // 2
                 GuiTest::selectRow(v, 0);
                 note();  // 3: the first row
                 GuiTest::clickButton(w, GTK_STOCK_GO_DOWN);
                 note();  // 4
                 GuiTest::clickButton(w, GTK_STOCK_GO_UP);
                 note();  // 5
                 setField(w, "Edited _item:", "Name new");
                 GuiTest::clickButton(w, GTK_STOCK_ADD);
                 note();  // 6
                 GuiTest::clickButton(w, GTK_STOCK_OK);
               }}});
  auto r = Uigtk2::editPreference(nullptr, "ignore", Prefs::typeTag::STRING_LIST,
                                  {"Name a", "Name b", "Name c", "Name d"});
  EXPECT_EQ(a.done(), 1u);
  ASSERT_EQ(seen.size(), 7u);
  using V = std::vector<std::string>;
  const std::vector<Seen> expected = {
      {V{"Name a", "Name c", "Name d"}, 1, true, true},
      {V{"Name a", "Name c", "Name d"}, 2, true, false},
      {V{"Name a", "Name c"}, 1, true, false},
      {V{"Name a", "Name c"}, 0, false, true},
      {V{"Name c", "Name a"}, 1, true, false},
      {V{"Name a", "Name c"}, 0, false, true},
      {V{"Name a", "Name c", "Name new"}, 2, true, false},
  };
  for (std::size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].rows, expected[i].rows);
    EXPECT_EQ(seen[i].selected, expected[i].selected);
    EXPECT_EQ(seen[i].up, expected[i].up);
    EXPECT_EQ(seen[i].down, expected[i].down);
  }
  EXPECT_EQ(r, (std::optional<V>(V{"Name a", "Name c", "Name new"})));
}

// The editor's Add: the name dialog and then the value dialog of a new
// preference both sit on the editor; the new row is written after the
// others. Adding a listed preference edits its row instead.
TEST_F(ProfileManage, EditorAddsAPreferenceThroughDialogsOnTheEditor) {
  write("p.prf", "batch = true\n");
  GtkWidget* editor = nullptr;
  // Taken while the editor lives: it is gone when the checks run.
  GtkWindow* editorWindow = nullptr;
  GtkWindow *addParent = nullptr, *valueParent = nullptr, *againParent = nullptr;
  bool addInsensitiveAtFirst = false;
  auto pick = [&](GtkWidget* w, const std::string& name) {
    GtkTreeView* v = onlyView(w);
    if (!v) return;
    GuiTest::selectRow(v, rowOf(v, name));
    GuiTest::clickButton(w, GTK_STOCK_ADD);
  };
  Answerer a({{{"p - Profile Editor"}, "",
               [&](GtkWidget* w) {
                 editor = w;
                 editorWindow = GTK_WINDOW(w);
                 later([w] { GuiTest::clickButton(w, GTK_STOCK_ADD); });
               }},
              {{"Add a Preference", "_Show all preferences"}, "add-preference",
               [&](GtkWidget* w) {
                 addParent = gtk_window_get_transient_for(GTK_WINDOW(w));
                 addInsensitiveAtFirst = !sensitive(w, GTK_STOCK_ADD);
                 pick(w, "label");
               }},
              {{"Edit the Preference", "label"}, "add-preference-value",
               [&](GtkWidget* w) {
                 valueParent = gtk_window_get_transient_for(GTK_WINDOW(w));
                 setField(w, "V_alue:", "Mine");
                 GuiTest::clickButton(w, GTK_STOCK_OK);
                 later([&] { GuiTest::clickButton(editor, GTK_STOCK_ADD); });
               }},
              {{"Add a Preference"}, "", [&](GtkWidget* w) { pick(w, "batch"); }},
              {{"Edit the Preference", "batch", "_True"}, "",
               [&](GtkWidget* w) {
                 againParent = gtk_window_get_transient_for(GTK_WINDOW(w));
                 for (GtkWidget* b : widgetsOf(w, GTK_TYPE_RADIO_BUTTON))
                   if (std::string(gtk_button_get_label(GTK_BUTTON(b))) == "_False")
                     gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
                 GuiTest::clickButton(w, GTK_STOCK_OK);
                 later([&] { GuiTest::clickButton(editor, GTK_STOCK_OK); });
               }}});
  Uigtk2::editProfile(nullptr, "p");
  EXPECT_EQ(a.done(), 5u);
  EXPECT_TRUE(addInsensitiveAtFirst);
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(addParent, editorWindow);
  EXPECT_EQ(valueParent, editorWindow);
  EXPECT_EQ(againParent, editorWindow);
  // One batch line, changed in place; the new label last.
  EXPECT_EQ(contents("p.prf"), "# Parivo preferences\nbatch = false\nlabel = Mine\n");
}

// The manager's Add runs the assistant and selects the new profile in the
// rescanned list; Edit runs the editor and keeps the profile selected,
// with its new description.
TEST_F(ProfileManage, ManagerAddSelectsTheNewProfileAndEditRefreshesIt) {
  write("a.prf", "root = /1\nroot = /2\n");
  write("z.prf", "");
  std::vector<std::string> rowsAfterAdd;
  int selectedAfterAdd = -1, selectedAfterEdit = -1;
  std::string descriptionAfterEdit;
  bool editInsensitiveAtFirst = false;
  GtkWidget* editor = nullptr;
  Answerer a({{{"Profile Selection", GTK_STOCK_CANCEL}, "",
               [&](GtkWidget* w) {
                 editInsensitiveAtFirst = !sensitive(w, GTK_STOCK_EDIT);
                 later([&, w] {
                   GtkTreeView* v = onlyView(w);
                   if (!v) return;
                   GuiTest::clickButton(w, GTK_STOCK_ADD);
                   rowsAfterAdd = rowsOf(v);
                   selectedAfterAdd = selectedIndex(v);
                   GuiTest::clickButton(w, GTK_STOCK_EDIT);
                   selectedAfterEdit = selectedIndex(v);
                   descriptionAfterEdit = cellText(v, selectedAfterEdit, 1);
                   GuiTest::screenshot(w, "manager-after-edit");
                   GuiTest::clickButton(w, GTK_STOCK_OPEN);
                 });
               }},
              {{"Profile Creation"}, "",
               [](GtkWidget* w) {
                 setField(w, "Profile _name:", "middle");
                 setField(w, "_Description:", "First words");
                 later([w] { g_signal_emit_by_name(w, "close"); });
               }},
              {{"middle - Profile Editor"}, "",
               [&](GtkWidget* w) {
                 editor = w;
                 GtkTreeView* v = onlyView(w);
                 if (!v) return;
                 GuiTest::selectRow(v, rowOf(v, "label"));
                 later([w] { GuiTest::clickButton(w, GTK_STOCK_EDIT); });
               }},
              {{"Edit the Preference", "label"}, "", [&](GtkWidget* w) {
                 setField(w, "V_alue:", "Second words");
                 GuiTest::clickButton(w, GTK_STOCK_OK);
                 later([&] { GuiTest::clickButton(editor, GTK_STOCK_OK); });
               }}});
  EXPECT_EQ(Uigtk2::getProfile(false), std::optional<std::string>("middle"));
  EXPECT_EQ(a.done(), 4u);
  EXPECT_TRUE(editInsensitiveAtFirst);
  EXPECT_EQ(rowsAfterAdd, (std::vector<std::string>{"a", "middle", "z"}));
  EXPECT_EQ(selectedAfterAdd, 1);
  EXPECT_EQ(selectedAfterEdit, 1);
  EXPECT_EQ(descriptionAfterEdit, "Second words");
  EXPECT_NE(contents("middle.prf").find("label = Second words\n"), std::string::npos);
}

}  // namespace
