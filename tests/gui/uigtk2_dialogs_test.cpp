// The standard dialogs, the ways out of the program, the fatal-error
// dialog, the menu factory, scrolled text and the documentation window, in
// process on an X server of the test's own. Modal dialogs are answered by
// GuiTest::Answerer; each dialog leaves a screenshot in the build tree.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/gui_support.h"
#include "uigtk2.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "pbase/trace.h"
#include "pbase/util.h"

using GuiTest::Answerer;
using GuiTest::Step;

namespace {

// Each test gets its own mapped main window, registered with Uigtk2 as the toplevel, so calls that
// take no parent can still find one. The destructor work sits in TearDown, which GoogleTest runs
// even when SetUp skips, so main_ may still be null there.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GuiTest::requireDisplay()) GTEST_SKIP();
    // The main window every dialog is transient for.
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_), "Parivo test main window");
    gtk_window_set_default_size(GTK_WINDOW(main_), 300, 200);
    gtk_widget_show_all(main_);
    Uigtk2::setToplevelWindow(GTK_WINDOW(main_));
    // Mapping is asynchronous on X, so SetUp pumps events until the window is really up. Tests
    // that send it keys or read its GdkWindow depend on this.
    GuiTest::pumpUntil([&] { return gtk_widget_get_mapped(main_); });
  }
  void TearDown() override {
    // Unregistered before it is destroyed, so Uigtk2 is not left pointing at a dead window for the
    // next test.
    Uigtk2::setToplevelWindow(nullptr);
    if (main_) gtk_widget_destroy(main_);
    // Sweeps up windows a test left open, for instance after a failed assertion, because a
    // leftover could match the text searches of a later test.
    for (GtkWidget* w : GuiTest::visibleToplevels()) gtk_widget_destroy(w);
    // The predicate is never true, so this just pumps events until the limit runs out, letting the
    // destructions take effect.
    GuiTest::pumpUntil([] { return false; }, 20);
  }
  GtkWindow* main() { return GTK_WINDOW(main_); }
  GtkWidget* main_ = nullptr;
};

// Captures the label by value: the stock names arrive as temporary strings that are gone by the
// time the dialog is answered.
std::function<void(GtkWidget*)> click(const std::string& b) {
  return [b](GtkWidget* w) { GuiTest::clickButton(w, b); };
}
std::function<void(GtkWidget*)> key(guint k) {
  return [k](GtkWidget* w) { GuiTest::pressKey(w, k); };
}
std::function<void(GtkWidget*)> frameClose() {
  return [](GtkWidget* w) { GuiTest::closeFromFrame(w); };
}

// Matches substrings, so a section's text is found even when the widget holds more than that text.
bool contains(const std::vector<std::string>& texts, const std::string& t) {
  for (const auto& s : texts)
    if (s.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

// Every way of leaving the dialog other than the first button must count as a refusal, including
// Return, because the second button is the default.
TEST_F(Dialogs, TwoBoxIsTrueOnlyForTheFirstButton) {
  struct Case {
    const char* how;
    std::function<void(GtkWidget*)> respond;
    bool result;
  };
  const Case cases[] = {
      {"first button", click(GTK_STOCK_YES), true},
      {"second button", click(GTK_STOCK_NO), false},
      {"Return: the default, the second button", key(GDK_KEY_Return), false},
      {"Escape", key(GDK_KEY_Escape), false},
      {"closed from its frame", frameClose(), false},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A step gives the texts the dialog must show, a screenshot name and the answer. Only the
    // first case names a screenshot, since the five dialogs look alike. The ampersand is special
    // in Pango markup, so finding it in the text shows that it comes through literally.
    Answerer a({{{"Question title", "Shall we & go on?"}, first ? "twoBox" : "", c.respond}});
    first = false;
    EXPECT_EQ(Uigtk2::twoBox(main(), "Question title", GTK_STOCK_YES, GTK_STOCK_NO,
                             "Shall we & go on?"),
              c.result);
    // Four of the five cases expect false, which a call that never opened a dialog could also
    // return. The count of answered steps rules that out.
    EXPECT_EQ(a.done(), 1u);
  }
}

TEST_F(Dialogs, OkBoxShowsItsMessageUnderItsTitle) {
  Answerer a({{{"Picking roots", "Some help"}, "okBox", click(GTK_STOCK_OK)}});
  Uigtk2::okBox(main(), "Picking roots", GTK_MESSAGE_INFO, "Some help");
  EXPECT_EQ(a.done(), 1u);
}

// Outside batch mode warnBox blocks. OK lets the call return, and the other answers end the
// program with status 0 after running the unlockArchives hook.
TEST_F(Dialogs, AnInteractiveWarningGoesOnWithOkAndEndsTheProgramOtherwise) {
  ModelSupport::PrefsScope prefs({"batch = false"});
  int unlocked = 0;
  // The links are shared by the whole process, so the hook is saved here and put back at the end.
  // The replacement also captures a local counter that must not be used after the test.
  auto saved = Uigtk2::links().unlockArchives;
  Uigtk2::links().unlockArchives = [&] {
    unlocked++;
    return Lwt::return_unit();
  };
  struct Case {
    const char* how;
    std::function<void(GtkWidget*)> respond;
    // Empty means that the call returned normally and nothing asked to exit.
    std::optional<int> exit;
  };
  const Case cases[] = {
      {"OK", click(GTK_STOCK_OK), std::nullopt},
      {"Quit", click(GTK_STOCK_QUIT), 0},
      {"Return: the default, Quit", key(GDK_KEY_Return), 0},
      {"closed from its frame", frameClose(), 0},
  };
  bool first = true;
  int exits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    bool openMeanwhile = false;
    auto respond = c.respond;
    Answerer a({{{"Warning", "The disk is full"}, first ? "warnBox" : "", [&, respond](GtkWidget* w) {
                   // Sampled while the warning is on screen, because the flag must be set during
                   // the dialog and cleared again once it has been answered.
                   openMeanwhile = Uigtk2::exitDialogOpen();
                   respond(w);
                 }}});
    first = false;
    EXPECT_EQ(GuiTest::exitStatusOf([&] { Uigtk2::warnBox(nullptr, "Warning", "The disk is full"); }),
              c.exit);
    EXPECT_TRUE(openMeanwhile);
    EXPECT_FALSE(Uigtk2::exitDialogOpen());
    // Both counters run across the cases: OK leaves them at 0, then the three exits take them to
    // 1, 2 and 3. An unlock on OK, or a doubled one, would break the equality at once.
    exits += c.exit.has_value();
    // Only the way out unlocks the archives.
    EXPECT_EQ(unlocked, exits);
  }
  Uigtk2::links().unlockArchives = saved;
}

// With batch on, warnBox must not wait for an answer: it returns with the window still open, so no
// Answerer is used and the test looks for the window itself.
TEST_F(Dialogs, AWarningInBatchModeStaysOpenAndTheCallReturns) {
  ModelSupport::PrefsScope prefs({"batch = true"});
  Uigtk2::warnBox(main(), "Warning", "Skipped a file");
  GtkWidget* box = nullptr;
  ASSERT_TRUE(GuiTest::pumpUntil([&] {
    for (GtkWidget* w : GuiTest::visibleToplevels())
      if (GuiTest::allText(w).find("Skipped a file") != std::string::npos) box = w;
    return box != nullptr;
  }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), main());
  // Gives the window time to draw before the screenshot is taken.
  GuiTest::pumpUntil([] { return false; }, 100);
  GuiTest::screenshot(box, "warnBox-batch");
  // GObject sets box to null when the widget goes away, which lets the last wait detect the
  // destruction without touching a freed pointer.
  g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
  GuiTest::clickButton(box, GTK_STOCK_CLOSE);
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return box == nullptr; }));
}

// Covers both forms of messageBox: without an action, Close destroys the window; with one, the
// caller's action replaces that and decides what happens.
TEST_F(Dialogs, AMessageBoxStaysOpenUntilItsCloseAction) {
  Uigtk2::messageBox("Details", "line one\nline two");
  GtkWidget* box = nullptr;
  ASSERT_TRUE(GuiTest::pumpUntil([&] {
    for (GtkWidget* w : GuiTest::visibleToplevels())
      if (GuiTest::allText(w).find("line one\nline two") != std::string::npos) box = w;
    return box != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "Details");
  GuiTest::pumpUntil([] { return false; }, 100);
  GuiTest::screenshot(box, "messageBox");
  g_object_add_weak_pointer(G_OBJECT(box), reinterpret_cast<gpointer*>(&box));
  GuiTest::clickButton(box, GTK_STOCK_CLOSE);
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return box == nullptr; }));

  // A close action of the caller's, run by the button and by the frame.
  int actions = 0;
  GtkWidget* last = nullptr;
  Uigtk2::messageBox("Mine", "text", [&](GtkWidget* w) {
    actions++;
    last = w;
  });
  // The weak pointer left box null when the first window went away, so this wait ends only when
  // the second window is found.
  ASSERT_TRUE(GuiTest::pumpUntil([&] {
    for (GtkWidget* w : GuiTest::visibleToplevels())
      if (GuiTest::allText(w).find("Mine") != std::string::npos) box = w;
    return box != nullptr;
  }));
  GuiTest::closeFromFrame(box);
  GuiTest::clickButton(box, GTK_STOCK_CLOSE);
  // One run came from the frame and one from the button. The action does not destroy anything, so
  // the same window is there for both.
  EXPECT_EQ(actions, 2);
  EXPECT_EQ(last, box);
  // GTK destroys a window whose delete event is not reported handled, so a box that is still
  // visible shows that the frame request was intercepted.
  EXPECT_TRUE(gtk_widget_get_visible(box)) << "the frame's close request was reported handled";
  // The custom action leaves the window open, so the test has to destroy it.
  gtk_widget_destroy(box);
}

// Looking at the details is not an answer: the details dialog opens on top, and closing it leads
// back to the same question.
TEST_F(Dialogs, TwoBoxAdvancedShowsItsDetailsAndKeepsTheQuestion) {
  {
    // The steps are used in order within a single twoBoxAdvanced call: open the details, close
    // them, then apply. Hence three steps done for one result.
    Answerer a({
        {{"Apply changes?", "Some paths were emptied"}, "twoBoxAdvanced", click("View details...")},
        {{"Details", "path/one\npath/two"}, "twoBoxAdvanced-details", click(GTK_STOCK_CLOSE)},
        {{"Apply changes?"}, "", click(GTK_STOCK_APPLY)},
    });
    EXPECT_TRUE(Uigtk2::twoBoxAdvanced(main(), "Apply changes?", "Some paths were emptied",
                                       "path/one\npath/two", "View details..."));
    EXPECT_EQ(a.done(), 3u);
  }
  for (auto respond : {click(GTK_STOCK_CANCEL), frameClose()}) {
    Answerer a({{{"Apply changes?"}, "", respond}});
    EXPECT_FALSE(Uigtk2::twoBoxAdvanced(main(), "Apply changes?", "m", "d", "View details..."));
  }
}

// The callback that fills the text view runs once, before the dialog appears, so the text is
// already there when the box is first seen.
TEST_F(Dialogs, TheSummaryBoxFillsItsDetailsBeforeItIsShown) {
  int filled = 0;
  Answerer a({{{"Synchronization complete", "3 items transferred", "Show details", "a/b failed"},
               "summaryBox",
               [&](GtkWidget* w) {
                 // Checked from inside the answer, when the dialog is up: the details must already
                 // have been filled by then.
                 EXPECT_EQ(filled, 1);
                 GuiTest::clickButton(w, GTK_STOCK_OK);
               }}});
  Uigtk2::summaryBox(main(), "Synchronization complete", "3 items transferred",
                     [&](GtkTextView* v) {
                       filled++;
                       EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(v)));
                       gtk_text_buffer_set_text(gtk_text_view_get_buffer(v), "a/b failed", -1);
                     });
  EXPECT_EQ(a.done(), 1u);
  EXPECT_EQ(filled, 1);
}

TEST_F(Dialogs, SafeExitAsksOnlyWhileACommandRuns) {
  // No command holds the lock, so the exit comes at once with status 0. No Answerer is set up
  // because no question is expected.
  EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::safeExit(); }), 0);
  // Busy: the question; No goes on, a second request meanwhile is ignored.
  Uigtk2::getLock([&] {
    std::optional<int> second;
    Answerer a({{{"Premature exit", "Parivo is working, exit anyway ?"}, "safeExit",
                 [&](GtkWidget* w) {
                   // This request is made while the first question is still open. It must return
                   // without exiting and without stacking a second dialog, which leaves the status
                   // empty.
                   second = GuiTest::exitStatusOf([] { Uigtk2::safeExit(); });
                   GuiTest::clickButton(w, GTK_STOCK_NO);
                 }}});
    EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::safeExit(); }), std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    EXPECT_FALSE(Uigtk2::exitDialogOpen());
    // The first Answerer has used up its only step, so the next question needs a new one, this
    // time answering Yes.
    Answerer yes({{{"Premature exit"}, "", click(GTK_STOCK_YES)}});
    EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::safeExit(); }), 0);
  });
}

// There is no way to continue from this dialog: the button, the default key and the frame all end
// with status 1, unlike the warning box, which exits with 0.
TEST_F(Dialogs, TheFatalErrorDialogEndsTheProgramWithStatusOne) {
  for (auto respond : {click(GTK_STOCK_QUIT), key(GDK_KEY_Return), frameClose()}) {
    Answerer a({{{"Fatal error", "Profile x does not exist"}, "fatalError", respond}});
    EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::fatalError("Profile x does not exist"); }), 1);
    EXPECT_EQ(a.done(), 1u);
  }
}

// A failure before the main window exists: the dialog stands alone instead
// of failing an assertion about its parent.
TEST_F(Dialogs, AFatalErrorBeforeTheMainWindowStillShowsTheDialog) {
  // Undoes the registration made by SetUp to reproduce the state before a main window exists.
  // TearDown clears it again, which changes nothing.
  Uigtk2::setToplevelWindow(nullptr);
  Answerer a({{{"Fatal error", "early"}, "fatalError-early", [](GtkWidget* w) {
                 EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w)), nullptr);
                 GuiTest::clickButton(w, GTK_STOCK_QUIT);
               }}});
  EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::fatalError("early"); }), 1);
}

// A failure escaping a signal handler reaches the fatal-error dialog; the
// exit waits until control is back in C++ code that runs a loop.
TEST_F(Dialogs, AFailureInASignalHandlerShowsTheFatalErrorDialog) {
  GtkWidget* button = gtk_button_new_with_label("go");
  gtk_container_add(GTK_CONTAINER(main_), button);
  gtk_widget_show(button);
  // The handler is called from GTK's C code, which a C++ exception must not unwind through. The
  // connect wrapper therefore has to stop it and turn it into the fatal-error dialog.
  Uigtk2::connect(button, "clicked", [] { throw Util::Transient("the handler failed"); });
  Answerer a({{{"Fatal error", "the handler failed"}, "", click(GTK_STOCK_QUIT)}});
  gtk_button_clicked(GTK_BUTTON(button));
  // The click emission has returned normally, so the exit has not happened yet; its status 1 is
  // only recorded as pending.
  EXPECT_EQ(Uigtk2::pendingExit(), 1);
  Uigtk2::NestedLoop loop;
  // Nothing here quits the loop. It ends because run() finds the pending exit and carries it out
  // from C++ code.
  EXPECT_EQ(GuiTest::exitStatusOf([&] { loop.run(); }), 1);
}

TEST_F(Dialogs, GtkSyncDispatchesPendingEvents) {
  int idles = 0;
  g_idle_add(
      [](gpointer p) {
        ++*static_cast<int*>(p);
        // Returning FALSE removes the idle source after one run, so the count is 1 however many
        // rounds gtk_sync makes.
        return FALSE;
      },
      &idles);
  Uigtk2::gtk_sync(true);
  EXPECT_EQ(idles, 1);
}

TEST_F(Dialogs, TheWaitMessageSetsTheBusyCursorAndTheStatus) {
  std::vector<std::string> status;
  // Reduces the status to its major part, so the recorded text can be compared exactly.
  Trace::setStatusFormatter([](const std::string& major, const std::string&) { return major; });
  Trace::setMessageDisplayer([&](const std::string& s) { status.push_back(s); });
  Uigtk2::displayWaitMessage();
  // Both hooks are global and the displayer captures a local vector, so the defaults go back
  // before the checks.
  Trace::setStatusFormatter(Trace::defaultStatusFormatter);
  Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
  EXPECT_EQ(status, (std::vector<std::string>{"Contacting server..."}));
  // displayWaitMessage receives no window, so the busy cursor must have landed on the toplevel
  // that SetUp registered.
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(main_)), Uigtk2::busyCursor());
  Uigtk2::make_interactive(main_);
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(main_)), nullptr);
  // Never on a Windows host.
  ModelSupport::OsTypeScope win(Util::OsType::Win32, false);
  Uigtk2::make_busy(main_);
  EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(main_)), nullptr);
}

TEST_F(Dialogs, TheIconIsAPixbufWithAlpha) {
  GdkPixbuf* p = Uigtk2::icon();
  EXPECT_EQ(gdk_pixbuf_get_width(p), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(p), 48);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
  EXPECT_NE(Uigtk2::busyCursor(), nullptr);
  // The icon as the window manager gets it, for a person to look at.
  gtk_window_set_icon(main(), p);
  GtkWidget* image = gtk_image_new_from_pixbuf(p);
  gtk_container_add(GTK_CONTAINER(main_), image);
  gtk_widget_show(image);
  GuiTest::pumpUntil([] { return false; }, 150);
  GuiTest::screenshot(main_, "icon");
}

// Follows menu items from creation through their accelerator paths to activation, including two
// items that share a path and a menu that is rebuilt.
TEST_F(Dialogs, MenuItemsGetAcceleratorPathsAndRunTheirCallbacks) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* box = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(main_), box);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  Uigtk2::gMenuFactory top(GTK_MENU_SHELL(bar));
  auto [sub, fileItem] = top.add_submenu("_File");
  // Shares the accelerator group of the top factory but adds its own path prefix, so "S_ort" is
  // registered as "<TEST>/File/Sort".
  Uigtk2::gMenuFactory file(GTK_MENU_SHELL(sub), top.accel_group(), "<TEST>/File/");
  // Without the group attached to the window, key presses there would not reach the menu items.
  gtk_window_add_accel_group(main(), file.accel_group());
  int sorted = 0, again = 0, quits = 0;
  std::vector<bool> states;
  GtkWidget* sort = file.add_item("S_ort", GDK_KEY_s, std::nullopt, [&] { sorted++; });
  // Has the same label, and so the same path, as the item above but asks for another key. The
  // checks below show which key survives.
  file.add_item("S_ort", GDK_KEY_t, std::nullopt, [&] { again++; });
  GtkWidget* check = file.add_check_item("_Details", false, 0, std::nullopt,
                                         [&](bool on) { states.push_back(on); });
  file.add_separator();
  file.add_image_item(nullptr, "", GTK_STOCK_QUIT, GDK_KEY_x, std::nullopt, [&] { quits++; });
  int children = static_cast<int>(g_list_length(GTK_MENU_SHELL(sub)->children));
  // Adding 100 would make a run of this callback stand out in the later check that quits is still
  // 0.
  file.add_image_item(nullptr, "", "no-such-stock-item", 0, std::nullopt, [&] { quits += 100; });
  EXPECT_EQ(static_cast<int>(g_list_length(GTK_MENU_SHELL(sub)->children)), children)
      << "an unknown stock item is not appended";
  gtk_widget_show_all(main_);
  // The mnemonic underscore is dropped from the path.
  EXPECT_EQ(Uigtk2::accelPath("<DEFAULT ROOT>/", "S_ort"), "<DEFAULT ROOT>/Sort");
  // Two items of one path share it; the first one's key is the one.
  GtkAccelKey k;
  ASSERT_TRUE(gtk_accel_map_lookup_entry("<TEST>/File/Sort", &k));
  EXPECT_EQ(k.accel_key, static_cast<guint>(GDK_KEY_s));
  // No modifier was passed to add_item, so Control is what the factory supplies.
  EXPECT_EQ(k.accel_mods, GDK_CONTROL_MASK);
  // The stock item's own key wins over the caller's: it is bound without one.
  ASSERT_TRUE(gtk_accel_map_lookup_entry("<TEST>/File/_Quit", &k) ||
              gtk_accel_map_lookup_entry("<TEST>/File/Quit", &k));
  EXPECT_EQ(k.accel_key, 0u);
  // Activation: the signal, the accelerator, and a key typed in the window.
  gtk_menu_item_activate(GTK_MENU_ITEM(sort));
  EXPECT_EQ(sorted, 1);
  gtk_accel_groups_activate(G_OBJECT(main_), GDK_KEY_s, GDK_CONTROL_MASK);
  // One of the two items of the path answers its accelerator.
  EXPECT_EQ(sorted + again, 2);
  GuiTest::pumpUntil([&] { return gtk_widget_get_mapped(main_); });
  GuiTest::pressKey(main_, GDK_KEY_s, GDK_CONTROL_MASK);
  EXPECT_EQ(sorted + again, 3);
  // The second item's own key was never entered.
  gtk_accel_groups_activate(G_OBJECT(main_), GDK_KEY_t, GDK_CONTROL_MASK);
  EXPECT_EQ(sorted + again, 3);
  gtk_menu_item_activate(GTK_MENU_ITEM(check));
  gtk_menu_item_activate(GTK_MENU_ITEM(check));
  // The item starts unchecked, so two activations report true and then false: the callback gets
  // the new state.
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_EQ(quits, 0);
  // A rebuilt menu keeps the keys its paths had.
  GtkWidget* newSub = file.replace_submenu(fileItem);
  Uigtk2::gMenuFactory rebuilt(GTK_MENU_SHELL(newSub), top.accel_group(), "<TEST>/File/");
  rebuilt.add_item("S_ort", GDK_KEY_z);
  ASSERT_TRUE(gtk_accel_map_lookup_entry("<TEST>/File/Sort", &k));
  // The accelerator map belongs to the process, not to the menu, so the entry for this path
  // outlives the old items and the requested z is not taken.
  EXPECT_EQ(k.accel_key, static_cast<guint>(GDK_KEY_s));
}

TEST_F(Dialogs, ScrolledTextReplacesItsContent) {
  // The third argument is a packing function: scrolled_text hands over its widget and the caller
  // decides where it goes.
  Uigtk2::scrolled_text t(40, 5, [&](GtkWidget* w) { gtk_container_add(GTK_CONTAINER(main_), w); });
  t.insert("first");
  t.insert("second");
  EXPECT_EQ(GuiTest::texts(t.widget()), (std::vector<std::string>{"second"}));
  EXPECT_TRUE(gtk_widget_get_visible(t.widget()));
  int w = 0, h = 0;
  gtk_widget_get_size_request(GTK_WIDGET(t.text()), &w, &h);
  // The size is given in characters but requested in pixels. The bounds of 120 by 25 for 40
  // columns and 5 rows are deliberately loose, so they do not depend on the font.
  EXPECT_GT(w, 40 * 3);
  EXPECT_GT(h, 5 * 5);
  Uigtk2::scrolled_text hidden(10, 2, nullptr, false);
  EXPECT_FALSE(gtk_widget_get_visible(hidden.widget()));
  // No packing function placed it in a container, so destroying the main window would not take
  // this widget along.
  gtk_widget_destroy(hidden.widget());
}

TEST_F(Dialogs, TheDocumentationWindowShowsAndSwitchesSections) {
  auto saved = Uigtk2::links().manualSections;
  Uigtk2::links().manualSections = [] {
    return std::vector<Uigtk2::Links::section>{
        {"", "", "the whole manual's preface"},
        {"about", "About Parivo", "About text"},
        {"tips", "Tips", "Costs 5 \x80"},
        {"hidden", "", "not listed"},
    };
  };
  Uigtk2::documentation("tips");
  GtkWidget* doc = nullptr;
  ASSERT_TRUE(GuiTest::pumpUntil([&] {
    for (GtkWidget* w : GuiTest::visibleToplevels())
      if (GuiTest::allText(w).find("Documentation") != std::string::npos) doc = w;
    return doc != nullptr;
  }));
  std::vector<std::string> shown = GuiTest::texts(doc);
  EXPECT_TRUE(contains(shown, "Costs 5 \xE2\x82\xAC")) << GuiTest::allText(doc);
  GuiTest::pumpUntil([] { return false; }, 150);
  GuiTest::screenshot(doc, "documentation");
  // The menu lists the sections with a key and a title, the requested one
  // first shown.
  GtkWidget* options = nullptr;
  // Searches the widget tree recursively. gtk_container_forall takes a plain C callback that
  // cannot capture, so the function passes its own address as the user data. It also visits
  // internal children.
  std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
    if (GTK_IS_OPTION_MENU(w)) options = w;
    if (GTK_IS_CONTAINER(w))
      gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* c, gpointer f) {
        (*static_cast<std::function<void(GtkWidget*)>*>(f))(c);
      }, &find);
  };
  find(doc);
  ASSERT_NE(options, nullptr);
  // The index counts listed sections, not all of them: "about" is 0 and "tips" is 1, although
  // "tips" is third in the vector.
  EXPECT_EQ(gtk_option_menu_get_history(GTK_OPTION_MENU(options)), 1);
  GtkWidget* menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(options));
  GList* items = GTK_MENU_SHELL(menu)->children;
  ASSERT_EQ(g_list_length(items), 2u);
  // Activating the first entry, "about", must replace the text in the open window.
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  EXPECT_TRUE(contains(GuiTest::texts(doc), "About text"));
  g_object_add_weak_pointer(G_OBJECT(doc), reinterpret_cast<gpointer*>(&doc));
  GuiTest::clickButton(doc, GTK_STOCK_CLOSE);
  EXPECT_TRUE(GuiTest::pumpUntil([&] { return doc == nullptr; }));
  Uigtk2::links().manualSections = saved;
}

// While a command runs the cooperative loop, the tick lets GTK dispatch
// its events: a button pressed meanwhile runs its handler nested inside
// the command, and a second command it asks for is refused.
TEST_F(Dialogs, ACommandRunningTheEventLoopKeepsTheWindowAliveAndRefusesASecond) {
  std::vector<std::string> status;
  Trace::setStatusFormatter([](const std::string& major, const std::string&) { return major; });
  Trace::setMessageDisplayer([&](const std::string& s) { status.push_back(s); });
  GtkWidget* button = gtk_button_new_with_label("Sort");
  gtk_container_add(GTK_CONTAINER(main_), button);
  gtk_widget_show(button);
  int pressed = 0, second = 0;
  // The command under the lock runs the event loop until the click has
  // been served, however long the machine takes to get there.
  Lwt::thread<void> clicked = Lwt::wait<void>();
  Uigtk2::connect(button, "clicked", [&] {
    pressed++;
    // The outer command still holds the lock, so this function must not run: second stays 0 and
    // the busy message is reported instead.
    Uigtk2::getLock([&] { second++; });
    // A thread can be woken only once, so a repeated click must not wake it again.
    if (clicked.isSleeping()) Lwt::wakeup(clicked);
  });
  // Started before the command, because Lwt_unix::run does not drive GTK by itself: the tick is
  // what lets the timeout and the click be dispatched.
  auto tick = Uigtk2::tick();
  Uigtk2::getLock([&] {
    // Pressed only once the command holds the lock (the tick's first sync
    // may dispatch a while), and served by GTK from inside the command.
    g_timeout_add(
        60,
        [](gpointer b) {
          gtk_button_clicked(GTK_BUTTON(b));
          return FALSE;
        },
        button);
    // Blocks inside the lock while the tick runs GTK. The timeout presses the button, the handler
    // wakes the thread, and run returns.
    Lwt_unix::run(clicked);
  });
  // The displayer refers to the local status vector, so the defaults are restored before the test
  // returns.
  Trace::setStatusFormatter(Trace::defaultStatusFormatter);
  Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(status, (std::vector<std::string>{"Synchronizer is busy, please wait.."}));
  // The tick ends with the test.
  Uigtk2::requestExit(0);
}
