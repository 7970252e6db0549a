// The profile dialogs on an X server of the test's own: the assistant's
// page completion and the profile it writes, the selection dialog's list
// and result, and the editor's Apply after a failed write. Nested dialogs
// are answered by GuiTest::Answerer; a button whose click opens a nested
// dialog is clicked from an idle callback, so that the answerer's own
// callback has returned and can answer the nested one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "test_support.h"
#include "uigtk2.h"

using GuiTest::Answerer;

namespace {

using GuiTest::fieldOf;
using GuiTest::later;
using GuiTest::rowsOf;
using GuiTest::setField;
using GuiTest::widgetsOf;

// The dialogs run in the test's own process and read the program directory, so each test writes
// the profiles it needs before opening one and inspects the files once the dialog has returned.
class ProfileDialogs : public GuiTest::ProgramDirTest {
 protected:
  ProfileDialogs() : ProgramDirTest("parivo_gtkdlg_") {}
  void SetUp() override {
    ProgramDirTest::SetUp();
    // The keys are reached through a static accessor and outlive a fixture, so those left by an
    // earlier test are dropped here.
    for (auto& k : Uigtk2::profileKeys()) k.reset();
  }
};

TEST_F(ProfileDialogs, AssistantCompletesPagesAndWritesTheProfile) {
  // An empty file is enough: the assistant must refuse the name "taken" because the file exists,
  // whatever it holds.
  write("taken.prf", "");
  bool nameRefused = false, takenRefused = false, slashRefused = false, portRefused = false;
  Answerer a({{{"Profile Creation"}, "assistant", [&](GtkWidget* w) {
                 GtkAssistant* as = GTK_ASSISTANT(w);
                 // Page indices count from 0, so 1 is the page with the name and 2 the one with
                 // the connection.
                 GtkWidget* page2 = gtk_assistant_get_nth_page(as, 1);
                 GtkWidget* page3 = gtk_assistant_get_nth_page(as, 2);
                 nameRefused = !gtk_assistant_get_page_complete(as, page2);
                 setField(w, "Profile _name:", "taken");
                 takenRefused = !gtk_assistant_get_page_complete(as, page2);
                 setField(w, "Profile _name:", "../x");
                 slashRefused = !gtk_assistant_get_page_complete(as, page2);
                 setField(w, "Profile _name:", "fresh");
                 EXPECT_TRUE(gtk_assistant_get_page_complete(as, page2));
                 setField(w, "_Description:", "Laptop");
                 // The kind combo box: the folder choosers hold combo boxes too.
                 std::vector<GtkWidget*> combos;
                 // The kind box is recognised by its model having exactly four top-level rows; a
                 // null parent makes GTK count the roots.
                 for (GtkWidget* c : widgetsOf(w, GTK_TYPE_COMBO_BOX))
                   if (gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(c)),
                                                      nullptr) == 4)
                     combos.push_back(c);
                 // Without a single match the assistant is cancelled, because recording a failure
                 // alone would leave createProfile waiting for an answer.
                 if (combos.size() != 1) {
                   ADD_FAILURE() << combos.size();
                   g_signal_emit_by_name(w, "cancel");
                   return;
                 }
                 // With entry 3 the port counts, so "12a" keeps the page incomplete. Entry 1,
                 // chosen below, completes the same page although the port text is unchanged.
                 gtk_combo_box_set_active(GTK_COMBO_BOX(combos[0]), 3);
                 setField(w, "_Host:", "h");
                 setField(w, "_Port:", "12a");
                 portRefused = !gtk_assistant_get_page_complete(as, page3);
                 gtk_combo_box_set_active(GTK_COMBO_BOX(combos[0]), 1);
                 EXPECT_TRUE(gtk_assistant_get_page_complete(as, page3));
                 setField(w, "_User:", "me");
                 setField(w, "_Remote directory:", "docs");
                 gtk_assistant_set_current_page(as, 2);
                 // The condition is never true, so events are pumped until the limit of 200 is
                 // reached, giving the new page time to be drawn before the screenshot.
                 GuiTest::pumpUntil([] { return false; }, 200);
                 GuiTest::screenshot(w, "assistant-connection");
                 g_signal_emit_by_name(w, "close");
               }}});
  auto made = Uigtk2::createProfile(nullptr);
  EXPECT_EQ(a.done(), 1u);
  EXPECT_TRUE(nameRefused);
  EXPECT_TRUE(takenRefused);
  EXPECT_TRUE(slashRefused);
  EXPECT_TRUE(portRefused);
  EXPECT_EQ(made, std::optional<std::string>("fresh"));
  EXPECT_EQ(contents("fresh.prf"),
            "# Parivo preferences\nlabel = Laptop\nroot = \nroot = ssh://me@h/docs\nsshargs = -C\n");
}

TEST_F(ProfileDialogs, AssistantReportsAProfileMadeMeanwhile) {
  Answerer a({{{"Profile Creation"}, "",
               [&](GtkWidget* w) {
                 setField(w, "Profile _name:", "late");
                 // The file appears only after the name was entered, so the check made while
                 // typing cannot catch it. The clash has to be found when saving, and the existing
                 // contents must survive.
                 write("late.prf", "mine\n");
                 later([w] { g_signal_emit_by_name(w, "close"); });
               }},
              {{"Could not save profile"}, "assistant-failed",
               [](GtkWidget* w) { GuiTest::clickButton(w, GTK_STOCK_OK); }}});
  EXPECT_EQ(Uigtk2::createProfile(nullptr), std::nullopt);
  EXPECT_EQ(a.done(), 2u);
  EXPECT_EQ(contents("late.prf"), "mine\n");
}

TEST_F(ProfileDialogs, SelectionListsInByteOrderAndOpensTheSelectedProfile) {
  // The three names tell byte order from a caseless one: 'B' (0x42) sorts before 'a' (0x61) and
  // 'b' (0x62), giving B, a, b. The files are written in another order, so the list cannot pass by
  // keeping that of creation.
  write("b.prf", "root = /1\nroot = /2\nlabel = Bee\n");
  write("a.prf", "root = /x\n");
  write("B.prf", "");
  std::vector<std::string> rows;
  bool openInsensitive = false;
  Answerer a({{{"Profile Selection", "gtk-quit"}, "profile-selection", [&](GtkWidget* w) {
                 auto views = widgetsOf(w, GTK_TYPE_TREE_VIEW);
                 ASSERT_EQ(views.size(), 1u);
                 GtkTreeView* v = GTK_TREE_VIEW(views[0]);
                 rows = rowsOf(v);
                 auto buttons = widgetsOf(w, GTK_TYPE_BUTTON);
                 // Open is looked at before a row is selected. The flag starts as false, so a
                 // missing button fails the test too. A button without a label yields null, which
                 // std::string must not be given.
                 for (GtkWidget* b : buttons)
                   if (std::string(gtk_button_get_label(GTK_BUTTON(b)) ?: "") == GTK_STOCK_OPEN)
                     openInsensitive = !gtk_widget_get_sensitive(b);
                 // The -1 ends the list of indices; index 2 is the third row, "b". Selecting does
                 // not take over the path, so it is freed here.
                 GtkTreePath* p = gtk_tree_path_new_from_indices(2, -1);
                 gtk_tree_selection_select_path(gtk_tree_view_get_selection(v), p);
                 gtk_tree_path_free(p);
                 GuiTest::screenshot(w, "profile-selection");
                 GuiTest::clickButton(w, GTK_STOCK_OPEN);
               }}});
  EXPECT_EQ(Uigtk2::getProfile(true), std::optional<std::string>("b"));
  EXPECT_EQ(rows, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(openInsensitive);
}

TEST_F(ProfileDialogs, EditorKeepsApplyAfterAFailedWrite) {
  write("p.prf", "# note\nbatch = true\nignore = Name x\n");
  // Both flags start at the value the test rejects, so a step that never runs shows up as a
  // failure.
  bool applyAfterFailure = false, applyAfterSuccess = true;
  std::vector<std::string> rows;
  TestSupport::OpsFaultScope faults;
  GtkWidget* editor = nullptr;
  // Valid only once the first answer has set editor; the later answers receive their own dialog as
  // w and reach the editor through this variable.
  auto applyButton = [&] {
    for (GtkWidget* b : widgetsOf(editor, GTK_TYPE_BUTTON))
      if (std::string(gtk_button_get_label(GTK_BUTTON(b)) ?: "") == GTK_STOCK_APPLY) return b;
    // The cast gives both returns the same type, which the deduced return type of the lambda
    // requires.
    return static_cast<GtkWidget*>(nullptr);
  };
  Answerer a({{{"p - Profile Editor"}, "editor",
               [&](GtkWidget* w) {
                 editor = w;
                 GtkTreeView* v = GTK_TREE_VIEW(widgetsOf(w, GTK_TYPE_TREE_VIEW)[0]);
                 rows = rowsOf(v);
                 GtkTreePath* p = gtk_tree_path_new_from_indices(0, -1);
                 gtk_tree_selection_select_path(gtk_tree_view_get_selection(v), p);
                 gtk_tree_path_free(p);
                 later([w] { GuiTest::clickButton(w, GTK_STOCK_DELETE); });
               }},
              {{"Preference Deletion", "batch"}, "",
               [&](GtkWidget* w) {
                 // The fault is set only now, after the editor has loaded the profile, and every
                 // rename fails until clearFaults.
                 faults.ops().failAll("rename", Failure::ErrorKind::Enospc);
                 GuiTest::clickButton(w, GTK_STOCK_DELETE);
                 later([&] { GuiTest::clickButton(editor, GTK_STOCK_APPLY); });
               }},
              {{"Could not save profile"}, "editor-failed", [&](GtkWidget* w) {
                 GuiTest::clickButton(w, GTK_STOCK_OK);
                 // By the time this runs the error dialog has been answered, so the button shows
                 // the state the failed Apply left. The second Apply succeeds without a dialog, so
                 // its result can be read directly after the click. Cancel then closes the editor
                 // without undoing what was written.
                 later([&] {
                   applyAfterFailure = gtk_widget_get_sensitive(applyButton());
                   faults.ops().clearFaults();
                   GuiTest::clickButton(editor, GTK_STOCK_APPLY);
                   applyAfterSuccess = gtk_widget_get_sensitive(applyButton());
                   GuiTest::clickButton(editor, GTK_STOCK_CANCEL);
                 });
               }}});
  // The failed write left the profile as it was.
  Uigtk2::editProfile(nullptr, "p");
  EXPECT_EQ(a.done(), 3u);
  EXPECT_EQ(rows, (std::vector<std::string>{"batch", "ignore"}));
  EXPECT_TRUE(applyAfterFailure);
  EXPECT_FALSE(applyAfterSuccess);
  // The second Apply wrote the remaining preference under the standard heading: the deleted batch
  // line is gone, and so is the "# note" comment.
  EXPECT_EQ(contents("p.prf"), "# Parivo preferences\nignore = Name x\n");
}

TEST_F(ProfileDialogs, DocumentationPaneShowsTheMarkupAndGreysOutWithoutAPreference) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  // The callback only places the pane in the box; the returned function is what switches the pane
  // to another preference.
  auto update = Uigtk2::documentPreference(
      [box](GtkWidget* pane) { gtk_box_pack_start(GTK_BOX(box), pane, TRUE, TRUE, 0); });
  gtk_widget_show_all(w);
  GtkWidget* table = widgetsOf(w, GTK_TYPE_TABLE).at(0);
  GtkTextView* view = GTK_TEXT_VIEW(widgetsOf(w, GTK_TYPE_TEXT_VIEW).at(0));
  GtkTextBuffer* b = gtk_text_view_get_buffer(view);
  auto text = [b] { return GuiTest::bufferText(b); };
  EXPECT_FALSE(gtk_widget_get_sensitive(table));
  update(std::string("ignorecase"));
  EXPECT_TRUE(gtk_widget_get_sensitive(table));
  std::string shown = text();
  // "When set to {\\tt true}, ...": true in the monospace font.
  auto at = shown.find("When set to true");
  // The offset computed next would be meaningless if the phrase were not found, so the test stops
  // here.
  ASSERT_NE(at, std::string::npos) << shown;
  GtkTextIter it;
  // The find result counts bytes while text iterators count characters, hence the conversion.
  // "When set to " is 12 bytes long, so at + 12 falls on the "t" of "true".
  gtk_text_buffer_get_iter_at_offset(
      b, &it, static_cast<gint>(g_utf8_pointer_to_offset(shown.c_str(), shown.c_str() + at + 12)));
  GtkTextTag* tt = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(b), "tt");
  EXPECT_TRUE(gtk_text_iter_has_tag(&it, tt));
  bool shortUpper = false;
  // Searching backwards from position 0 can match only at the start, so this accepts labels that
  // begin with the short description.
  for (GtkWidget* l : widgetsOf(w, GTK_TYPE_LABEL))
    if (std::string(gtk_label_get_text(GTK_LABEL(l))).rfind("Identify upper", 0) == 0)
      shortUpper = true;
  EXPECT_TRUE(shortUpper);
  GuiTest::screenshot(w, "documentation-pane");
  update(std::nullopt);
  EXPECT_FALSE(gtk_widget_get_sensitive(table));
  EXPECT_EQ(text(), "");
  // An unknown name differs from no name: the table stays sensitive, but the text is empty.
  update(std::string("no-such-preference"));
  EXPECT_TRUE(gtk_widget_get_sensitive(table));
  EXPECT_EQ(text(), "");
  gtk_widget_destroy(w);
}

}  // namespace
