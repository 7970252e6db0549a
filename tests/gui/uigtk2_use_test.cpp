// The main window as a user meets it, on real temporary roots (one of them
// remote where it matters, served by the real text program through a fake
// remote shell) under an X server of the test's own: the buttons and keys
// after every kind of detection and after the commands that change the
// list, the punctuation keys as a keyboard types them, and the layout of
// the details pane, the statistics table, the warning box, the text
// windows, the profile assistant and the progress bar, measured on the
// widgets (pictures under screenshots/ for a person to look at).
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "globals.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "pbase/util.h"
#include "system/system.h"
#include "test_support.h"
#include "uigtk2.h"

namespace {

namespace fs = std::filesystem;
using D = Common::direction;
using GuiTest::listedPaths;
using GuiTest::putFile;
using GuiTest::statusText;

const Uigtk2::mainWidgets& window() {
  GuiTest::buildSyncWindow();
  return Uigtk2::mainWindow();
}

bool sensitive(GtkWidget* w) {
  return gtk_widget_is_sensitive(w) != FALSE;
}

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

// A click on a toolbar button, which only a sensitive button takes.
void click(const std::string& label) {
  GtkWidget* b = toolButton(label);
  ASSERT_TRUE(b && sensitive(b)) << label << " is insensitive";
  gtk_button_clicked(GTK_BUTTON(gtk_bin_get_child(GTK_BIN(b))));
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

GtkWidget* menuItem(const std::string& label) {
  GtkWidget* item = findMenuItem(window().menuBar, label);
  EXPECT_NE(item, nullptr) << label;
  return item;
}

D directionOf(int row) {
  return std::get<Common::Different>(Uigtk2::items().at(row).reconItem.replicas).diff.direction;
}

void typeOnWindow(guint key, guint state = 0) {
  GuiTest::typeKey(window().window, key, state);
}

// What the buttons and menu items of the selection say, by name.
struct Offered {
  bool actions, diff, details;
  bool operator==(const Offered&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Offered& s) {
  return o << "actions " << s.actions << ", diff " << s.diff << ", details " << s.details;
}
Offered offered() {
  bool actions = true;
  for (const char* b : {"Left to Right", "Skip", "Right to Left", "Merge"})
    actions = actions && sensitive(toolButton(b));
  // The menu items go with their buttons.
  for (const char* m : {"Do _Not Propagate Changes", "_Merge the Files",
                        "Permanently Ignore This _Path",
                        "Permanently Ignore Files with this _Extension"})
    EXPECT_EQ(sensitive(menuItem(m)), actions) << m;
  bool diff = sensitive(toolButton("Diff"));
  EXPECT_EQ(sensitive(menuItem("Show _Diffs")), diff);
  bool details = sensitive(toolButton("Details"));
  EXPECT_EQ(sensitive(menuItem("Detailed _Information")), details);
  return {actions, diff, details};
}

// The command line of this test is not one the profile loading can read.
struct ArgvScope {
  std::vector<std::string> saved = System::ops().argv();
  std::vector<std::string> argv = {"parivo-gtk"};
  std::vector<char*> ptrs = {argv[0].data()};
  ArgvScope() { System::setArgv(1, ptrs.data()); }
  ~ArgvScope() {
    std::vector<char*> p;
    for (auto& a : saved) p.push_back(a.data());
    System::setArgv(static_cast<int>(p.size()), p.data());
  }
  ArgvScope(const ArgvScope&) = delete;
  ArgvScope& operator=(const ArgvScope&) = delete;
};

// Two fresh replicas named by a profile of the program directory, loaded
// as Change Profile loads it: both local, or the second one remote, on
// this host through a remote shell that starts the real text program as
// the server (with a program directory of its own).
struct ProfileRoots {
  ArgvScope argv;
  GuiTest::SyncRoots roots;
  std::string server = GuiTest::freshDir("useserver");
  std::string profile = GuiTest::syncProgramDir() + "/use.prf";
  explicit ProfileRoots(bool remote) {
    std::string text = "root = " + roots.a + "\n";
    if (remote) {
      std::string ssh = server + "/fakessh";
      putFile(ssh, "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" + server +
                       "' exec \"$1\" \"$2\"\n");
      fs::permissions(ssh, fs::perms::owner_all);
      text += "root = ssh://fakehost/" + roots.b + "\nsshcmd = " + ssh +
              "\nservercmd = " + PARIVO_TEXT_PROGRAM + "\n";
    } else {
      text += "root = " + roots.b + "\n";
    }
    putFile(profile, text);
    Uigtk2::commands().loadProfile("use");
  }
  ~ProfileRoots() {
    fs::remove(profile);
    fs::remove_all(server);
  }
  ProfileRoots(const ProfileRoots&) = delete;
  ProfileRoots& operator=(const ProfileRoots&) = delete;
};

// Runs the main context until the predicate holds; false when it never
// did (a bound for a failing test, not a wait for a time).
bool until(const std::function<bool()>& p) {
  return GuiTest::pumpUntil(p, 5000);
}

}  // namespace

// After each kind of detection (the first display at start-up, the Rescan
// button, the r key, the recheck) on local and on remote roots, the first
// row is selected and its buttons, menu items and keys work: > right
// after it sends the item from left to right.
TEST(Uigtk2Use, AfterEveryDetectionTheSelectionsActionsWork) {
  ModelSupport::PrefsScope prefs;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    ProfileRoots r(remote);
    // A file changed on both sides (the first run sees a conflict) and a
    // new one on the second.
    putFile(r.roots.a + "/both", "A\n");
    putFile(r.roots.b + "/both", "B\n");
    putFile(r.roots.b + "/new", "n\n");
    struct Trigger {
      std::string name;
      std::function<void()> run;
    };
    const std::vector<Trigger> triggers = {
        {"start-up", [] { GuiTest::firstDisplay(); }},
        {"Rescan button", [] { click("Rescan"); }},
        {"r", [] { typeOnWindow(GDK_r); }},
        {"recheck", [] { typeOnWindow(GDK_f); }},
    };
    for (const Trigger& t : triggers) {
      SCOPED_TRACE(t.name);
      t.run();
      ASSERT_FALSE(Uigtk2::busy());
      ASSERT_EQ(listedPaths(), (std::vector<std::string>{"both", "new"}));
      EXPECT_EQ(Uigtk2::selectedRows(), std::set<int>{0});
      EXPECT_EQ(directionOf(0), D::Conflict);
      // Two files: every action and the diff; no errors: no details.
      EXPECT_EQ(offered(), (Offered{true, true, false}));
      typeOnWindow(GDK_greater);
      EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
      // On to the next item, a new file: no diff.
      EXPECT_EQ(Uigtk2::selectedRows(), std::set<int>{1});
      EXPECT_EQ(offered(), (Offered{true, false, false}));
    }
  }
}

namespace {

Common::reconItem difference(const std::string& path, D dir) {
  Common::difference d;
  d.rc1.typ = Fileinfo::typ::FILE;
  d.rc2.typ = Fileinfo::typ::FILE;
  d.rc1.status = Common::status::Modified;
  d.rc2.status = Common::status::Modified;
  d.direction = dir;
  d.defaultDirection = dir;
  return {Path::fromString(path), Path::fromString(path), Common::Different{d}};
}

}  // namespace

// The punctuation keys as a keyboard types them: a plain comma does
// nothing, Shift and the comma key ("<") and "<" itself send the item from
// right to left, "." and ">" from left to right, "/" skips it.
TEST(Uigtk2Use, PunctuationKeysAreTheOnesTheMenuShows) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  struct Case {
    const char* what;
    guint key, state;
    D after;
  };
  const std::vector<Case> cases = {
      {"comma", GDK_comma, 0, D::Merge},
      {"Shift and comma", GDK_comma, GDK_SHIFT_MASK, D::Replica2ToReplica1},
      {"<", GDK_less, 0, D::Replica2ToReplica1},
      {"period", GDK_period, 0, D::Replica1ToReplica2},
      {">", GDK_greater, 0, D::Replica1ToReplica2},
      {"slash", GDK_slash, 0, D::Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuiTest::showItems({difference("f", D::Merge)});
    ASSERT_EQ(Uigtk2::selectedRows(), std::set<int>{0});
    ASSERT_EQ(offered(), (Offered{true, true, false}));
    typeOnWindow(c.key, c.state);
    EXPECT_EQ(directionOf(0), c.after);
  }
}

// The commands that change the list or the selection under the lock bring
// the buttons up to date: ignoring the only row leaves nothing to act on;
// after Shift+E or a sort (which clears the selection, so the first item
// that needs attention is selected) the newly selected row's own buttons
// show.
TEST(Uigtk2Use, ButtonsFollowTheListAfterAnIgnoreOrASort) {
  ModelSupport::PrefsScope prefs;
  struct Case {
    std::string what;
    std::vector<std::string> aFiles, bothFiles;
    std::string select;
    std::function<void()> command;
    std::vector<std::string> listed;
    std::set<int> selected;
    Offered after;
  };
  const std::vector<Case> cases = {
      {"ignoring the only row", {"only.txt"}, {}, "only.txt", [] { typeOnWindow(GDK_I); }, {}, {},
       {false, false, false}},
      {"Shift+E", {"x.txt"}, {"y.dat"}, "x.txt", [] { typeOnWindow(GDK_E); }, {"y.dat"}, {0},
       {true, true, false}},
      {"Sort by Name",
       {"x.txt"},
       {"y.dat"},
       "x.txt",
       [] { gtk_menu_item_activate(GTK_MENU_ITEM(menuItem("Sort by _Name"))); },
       {"y.dat", "x.txt"},  // the conflict first
       {0},
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileRoots r(false);
    for (const std::string& f : c.aFiles) putFile(r.roots.a + "/" + f, "a\n");
    for (const std::string& f : c.bothFiles) {
      putFile(r.roots.a + "/" + f, "a\n");
      putFile(r.roots.b + "/" + f, "b\n");
    }
    Uigtk2::commands().detectCmd();
    std::vector<std::string> listed = listedPaths();
    auto at = std::find(listed.begin(), listed.end(), c.select);
    ASSERT_NE(at, listed.end());
    int row = static_cast<int>(at - listed.begin());
    GuiTest::selectItems({row});
    ASSERT_EQ(Uigtk2::selectedRows(), std::set<int>{row});
    c.command();
    ASSERT_FALSE(Uigtk2::busy());
    EXPECT_EQ(listedPaths(), c.listed);
    EXPECT_EQ(Uigtk2::selectedRows(), c.selected);
    EXPECT_EQ(offered(), c.after);
  }
}

namespace {

// The bottom of the last line of the view's text, in buffer pixels, once
// the view has laid out its whole text (none before).
std::optional<int> textBottom(GtkTextView* v) {
  GtkTextBuffer* b = gtk_text_view_get_buffer(v);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(b, &end);
  int y = 0, h = 0;
  gtk_text_view_get_line_yrange(v, &end, &y, &h);
  GtkAdjustment* adj = gtk_text_view_get_vadjustment(v);
  if (h == 0 || !adj || adj->upper < y + h) return std::nullopt;
  return y + h;
}

}  // namespace

// The details pane shows its three lines whole (the path, then a line per
// replica in the monospace font) at the window's font: all of the text is
// within the pane and it needs no scrolling. The window's font here is one
// whose lines are lower than the monospace font's at the same size, as
// many desktops have it.
TEST(Uigtk2Use, TheDetailsPaneShowsItsThreeLines) {
  ModelSupport::PrefsScope prefs;
  ASSERT_TRUE(GuiTest::requireDisplay());
  const char* const font = "Liberation Sans 11";
  gtk_settings_set_string_property(gtk_settings_get_default(), "gtk-font-name", font, "test");
  GuiTest::SyncRoots r;
  GtkTextView* details = window().details;
  gchar* used = pango_font_description_to_string(gtk_widget_get_style(GTK_WIDGET(details))->font_desc);
  EXPECT_STREQ(used, font);
  g_free(used);
  putFile(r.a + "/both", "A\n");
  putFile(r.b + "/both", "Bb\n");
  Uigtk2::commands().detectCmd();
  ASSERT_EQ(Uigtk2::selectedRows(), std::set<int>{0});
  GtkTextBuffer* b = gtk_text_view_get_buffer(details);
  ASSERT_EQ(gtk_text_buffer_get_line_count(b), 3) << GuiTest::bufferText(b);
  std::optional<int> bottom;
  ASSERT_TRUE(until([&] { return (bottom = textBottom(details)).has_value(); }));
  GdkRectangle shown;
  gtk_text_view_get_visible_rect(details, &shown);
  GuiTest::screenshot(window().window, "main-window-details");
  EXPECT_LE(*bottom, shown.y + shown.height) << "visible: " << shown.height << " pixels";
  EXPECT_EQ(shown.y, 0);
  GtkAdjustment* adj = gtk_text_view_get_vadjustment(details);
  EXPECT_LE(adj->upper, adj->page_size) << "the pane scrolls";
}

namespace {

// The pixels of the widget as it is on the screen, row after row (RGB).
struct Picture {
  int width = 0, height = 0;
  std::vector<guint32> pixels;
  guint32 at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};
Picture pictureOf(GtkWidget* w) {
  gdk_window_process_all_updates();
  gdk_display_sync(gdk_display_get_default());
  Picture p;
  GtkAllocation a = w->allocation;
  // A widget with a window of its own is at its window's origin.
  if (gtk_widget_get_has_window(w)) a.x = a.y = 0;
  GdkPixbuf* b = gdk_pixbuf_get_from_drawable(nullptr, gtk_widget_get_window(w), nullptr, a.x,
                                              a.y, 0, 0, a.width, a.height);
  if (!b) {
    ADD_FAILURE() << "no picture";
    return p;
  }
  p.width = a.width;
  p.height = a.height;
  int n = gdk_pixbuf_get_n_channels(b), stride = gdk_pixbuf_get_rowstride(b);
  const guchar* px = gdk_pixbuf_get_pixels(b);
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      const guchar* q = px + y * stride + x * n;
      p.pixels.push_back((guint32(q[0]) << 16) | (guint32(q[1]) << 8) | q[2]);
    }
  g_object_unref(b);
  return p;
}

}  // namespace

// After a rescan, locally and with a remote root, the progress bar is
// empty: no block of the detection's pulsing is left in it, its inside is
// all of one colour. The picture is taken as the screen shows it once the
// command is over and its drawing is done, before GTK gets to resize the
// window: that waits for the window manager's answer to the window's new
// size (the column titles name the roots), and may wait for ever.
TEST(Uigtk2Use, TheProgressBarIsEmptyAfterARescan) {
  ModelSupport::PrefsScope prefs;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    ProfileRoots r(remote);
    putFile(r.roots.a + "/f", "f\n");
    GuiTest::firstDisplay();
    GtkProgressBar* bar = window().progress;
    // The bar pulses with every status message of the detection.
    int pulses = 0;
    gulong counting = g_signal_connect(bar, "notify::activity-mode",
                                       G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) {
                                         ++*static_cast<int*>(n);
                                       }),
                                       &pulses);
    click("Rescan");
    g_signal_handler_disconnect(bar, counting);
    ASSERT_FALSE(Uigtk2::busy());
    EXPECT_GE(pulses, 2) << "the bar pulsed and stopped";
    EXPECT_EQ(gtk_progress_bar_get_fraction(bar), 0.0);
    Picture shown = pictureOf(GTK_WIDGET(bar));
    GuiTest::screenshot(window().window,
                        std::string("progress-after-rescan-") + (remote ? "remote" : "local"));
    GtkStyle* style = gtk_widget_get_style(GTK_WIDGET(bar));
    std::set<guint32> inside;
    for (int y = style->ythickness; y < shown.height - style->ythickness; y++)
      for (int x = style->xthickness; x < shown.width - style->xthickness; x++)
        inside.insert(shown.at(x, y));
    EXPECT_EQ(inside.size(), 1u) << "colours inside the bar";
  }
}

namespace {

GtkWidget* newWindowAfter(const std::vector<GtkWidget*>& before) {
  for (GtkWidget* w : GuiTest::visibleToplevels())
    if (std::find(before.begin(), before.end(), w) == before.end()) return w;
  return nullptr;
}

int textWidth(GtkWidget* w, const char* text) {
  PangoLayout* l = gtk_widget_create_pango_layout(w, text);
  int width = 0;
  pango_layout_get_pixel_size(l, &width, nullptr);
  g_object_unref(l);
  return width;
}

// The pixels of line n of the view, once its text is laid out.
int lineHeight(GtkTextView* v, int n) {
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_line(gtk_text_view_get_buffer(v), &at, n);
  int y = 0, h = 0;
  gtk_text_view_get_line_yrange(v, &at, &y, &h);
  return h;
}

}  // namespace

// The diff window and an item's error window: the text in a monospace
// font, long lines kept whole (the window scrolls sideways), and a view
// that cannot be edited and shows no cursor.
TEST(Uigtk2Use, TextWindowsAreMonospacedUnwrappedAndReadOnly) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  std::string words;
  for (int i = 0; i < 60; i++) words += "word" + std::to_string(i) + " ";
  putFile(r.a + "/f", "short\n" + words + "a\n");
  putFile(r.b + "/f", "short\n" + words + "b\n");
  struct Case {
    std::string what;
    std::function<void()> prepare;
    guint key;
    std::string lineExpected;  // in a long line of the window
  };
  const std::vector<Case> cases = {
      {"diff", [] { Uigtk2::commands().detectCmd(); }, GDK_d, "word59"},
      {"errors",
       [&words] {
         GuiTest::showItems({{Path::fromString("p"), Path::fromString("p"),
                              Common::Problem{"first error\n" + words + "end"}}});
       },
       GDK_i, "word59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    GuiTest::selectItems({0});
    std::vector<GtkWidget*> before = GuiTest::visibleToplevels();
    typeOnWindow(c.key);
    GtkWidget* box = nullptr;
    ASSERT_TRUE(until([&] { return (box = newWindowAfter(before)) != nullptr; }));
    std::vector<GtkWidget*> views = GuiTest::widgetsOf(box, GTK_TYPE_TEXT_VIEW);
    ASSERT_EQ(views.size(), 1u);
    GtkTextView* v = GTK_TEXT_VIEW(views[0]);
    ASSERT_NE(GuiTest::bufferText(gtk_text_view_get_buffer(v)).find(c.lineExpected),
              std::string::npos)
        << GuiTest::bufferText(gtk_text_view_get_buffer(v));
    EXPECT_FALSE(gtk_text_view_get_editable(v));
    EXPECT_FALSE(gtk_text_view_get_cursor_visible(v));
    // Monospace: narrow and wide letters are as wide.
    EXPECT_EQ(textWidth(GTK_WIDGET(v), "iiiiiiiiii"), textWidth(GTK_WIDGET(v), "MMMMMMMMMM"));
    // The long line is one line on the screen, as high as a short one.
    ASSERT_TRUE(until([&] { return textBottom(v).has_value(); }));
    std::string text = GuiTest::bufferText(gtk_text_view_get_buffer(v));
    int longLine = static_cast<int>(
        std::count(text.begin(), text.begin() + static_cast<long>(text.find(c.lineExpected)), '\n'));
    EXPECT_EQ(lineHeight(v, longLine), lineHeight(v, 0));
    GtkAdjustment* h = gtk_text_view_get_hadjustment(v);
    ASSERT_NE(h, nullptr);
    EXPECT_GT(h->upper, h->page_size) << "the window scrolls sideways";
    GuiTest::screenshot(box, "text-window-" + c.what);
    gtk_widget_destroy(box);
  }
}

namespace {

// The centre of a window on the screen.
std::pair<int, int> centreOf(GtkWidget* w) {
  int x = 0, y = 0, width = 0, height = 0;
  GdkWindow* g = gtk_widget_get_window(w);
  gdk_window_get_origin(g, &x, &y);
  gdk_drawable_get_size(g, &width, &height);
  return {x + width / 2, y + height / 2};
}

}  // namespace

// The profile assistant opens over the middle of the window it was opened
// from, and Escape cancels it, as it does the other dialogs: no profile.
TEST(Uigtk2Use, TheProfileAssistantIsCentredAndEscapeCancelsIt) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  GtkWidget* main = window().window;
  std::pair<int, int> assistant, parent;
  bool stayedOpen = false;
  GuiTest::Answerer a({{{"Profile Creation"}, "assistant-opened", [&](GtkWidget* w) {
                          assistant = centreOf(w);
                          parent = centreOf(main);
                          GuiTest::setField(w, "Profile _name:", "escaped");
                          gpointer alive = w;
                          g_object_add_weak_pointer(G_OBJECT(w), &alive);
                          GuiTest::typeKey(w, GDK_Escape);
                          if (alive) {
                            // Not cancelled: Cancel, so that the test goes on.
                            stayedOpen = true;
                            g_object_remove_weak_pointer(G_OBJECT(w), &alive);
                            g_signal_emit_by_name(w, "cancel");
                          }
                        }}});
  EXPECT_EQ(Uigtk2::createProfile(GTK_WINDOW(main)), std::nullopt);
  EXPECT_EQ(a.done(), 1u);
  EXPECT_FALSE(a.timedOut());
  EXPECT_FALSE(stayedOpen) << "Escape did not cancel";
  EXPECT_NEAR(assistant.first, parent.first, 2);
  EXPECT_NEAR(assistant.second, parent.second, 2);
  EXPECT_FALSE(fs::exists(GuiTest::syncProgramDir() + "/escaped.prf"));
  for (GtkWidget* w : GuiTest::visibleToplevels())
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(w))).find("Profile Creation"),
              std::string::npos);
}

namespace {

// While it lives, warnings go to the window's warning box, as the start-up
// sends them.
struct WarningsInBoxes {
  WarningsInBoxes() {
    Util::setWarnPrinter([](const std::string& w) {
      Uigtk2::warnBox(Uigtk2::toplevelWindow(), "Warning", w);
    });
  }
  ~WarningsInBoxes() {
    Util::setWarnPrinter([](const std::string&) {});
  }
  WarningsInBoxes(const WarningsInBoxes&) = delete;
  WarningsInBoxes& operator=(const WarningsInBoxes&) = delete;
};

}  // namespace

// The warning about missing archives, as a first run shows it: its lines
// are its own, none broken again by the box, and the box takes a part of
// the screen, not all of its height.
TEST(Uigtk2Use, TheNoArchiveWarningKeepsItsOwnLines) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  putFile(r.a + "/f", "f\n");
  WarningsInBoxes boxes;
  int lines = 0, laidOut = 0, height = 0;
  GuiTest::Answerer a({{{"Warning", "No archive files were found"}, "no-archive-warning",
                        [&](GtkWidget* w) {
                          for (GtkWidget* l : GuiTest::widgetsOf(w, GTK_TYPE_LABEL)) {
                            std::string text = gtk_label_get_text(GTK_LABEL(l));
                            if (text.find("No archive files") == std::string::npos) continue;
                            lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
                            laidOut = pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(l)));
                          }
                          gdk_drawable_get_size(gtk_widget_get_window(w), nullptr, &height);
                          GuiTest::clickButton(w, GTK_STOCK_OK);
                        }}});
  Uigtk2::commands().detectCmd();
  EXPECT_EQ(a.done(), 1u);
  EXPECT_GT(lines, 10);
  EXPECT_EQ(laidOut, lines) << "lines broken again by the box";
  int screen = gdk_screen_get_height(gdk_screen_get_default());
  EXPECT_LT(height, screen * 2 / 3) << "of " << screen << " pixels";
  EXPECT_EQ(listedPaths(), std::vector<std::string>{"f"});

  // A line wider than the screen is still broken, within the screen.
  std::string wide;
  for (int i = 0; i < 80; i++) wide += "path" + std::to_string(i) + "/";
  int width = 0;
  GuiTest::Answerer b({{{"Warning", "path79"}, "", [&](GtkWidget* w) {
                          gdk_drawable_get_size(gtk_widget_get_window(w), &width, nullptr);
                          GuiTest::clickButton(w, GTK_STOCK_OK);
                        }}});
  Util::warn("Cannot go on:\n" + wide + " ends here\nas said.");
  EXPECT_EQ(b.done(), 1u);
  EXPECT_GT(width, 0);
  EXPECT_LE(width, gdk_screen_get_width(gdk_screen_get_default()));
}

namespace {

std::string cellOf(GtkCList* list, int row, int col) {
  gchar* t = nullptr;
  if (!gtk_clist_get_text(list, row, col, &t) || !t) return "";
  return t;
}

// The widget has been given the size it asks for now.
bool settled(GtkWidget* w) {
  GtkRequisition r;
  gtk_widget_size_request(w, &r);
  return w->allocation.width >= r.width && w->allocation.height >= r.height;
}

}  // namespace

// The statistics table during a transfer, as the byte counts grow to nine
// digits and beyond: every column is shown whole, the titles too ("Total"
// is not cut to "Tot").
TEST(Uigtk2Use, TheStatisticsTableShowsLargeCountsWhole) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  auto stats = Uigtk2::statistics();
  gtk_menu_item_activate(GTK_MENU_ITEM(menuItem("Show _Statistics")));
  ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(stats.window); }));
  std::vector<GtkWidget*> lists = GuiTest::widgetsOf(stats.window, GTK_TYPE_CLIST);
  ASSERT_EQ(lists.size(), 1u);
  GtkCList* table = GTK_CLIST(lists[0]);
  stats.start();
  struct Case {
    double client, server;
  };
  for (const Case& c : {Case{123456789.0, 987654321.0}, Case{4.5e14, 5.5e14}}) {
    SCOPED_TRACE(Uigtk2::kib2str(c.client));
    Uigtk2::clientFileData() = c.client;
    Uigtk2::serverFileData() = c.server;
    std::string total = Uigtk2::kib2str(c.client + c.server);
    // The table follows the samples, every half second.
    ASSERT_TRUE(until([&] { return cellOf(table, 2, 3) == total; }));
    ASSERT_TRUE(until([&] { return settled(stats.window) && settled(GTK_WIDGET(table)); }));
    GuiTest::screenshot(stats.window, "statistics-" + std::to_string(total.size()));
    GtkCListColumn& last = table->column[3];
    EXPECT_LE(last.area.x + last.area.width, table->clist_window_width)
        << "the last column is cut";
    for (int col = 0; col < 4; col++) {
      SCOPED_TRACE(col);
      GtkWidget* title = table->column[col].button;
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(title));
      GtkRequisition wanted;
      gtk_widget_get_child_requisition(label, &wanted);
      EXPECT_LE(wanted.width, label->allocation.width) << "the title is cut";
      EXPECT_LE(title->allocation.x + title->allocation.width,
                GTK_WIDGET(table)->allocation.width);
      // The cells' texts fit their column.
      for (int row = 0; row < 3; row++) {
        PangoLayout* l =
            gtk_widget_create_pango_layout(GTK_WIDGET(table), cellOf(table, row, col).c_str());
        int w = 0;
        pango_layout_get_pixel_size(l, &w, nullptr);
        g_object_unref(l);
        EXPECT_LE(w, table->column[col].area.width) << cellOf(table, row, col);
      }
    }
  }
  stats.stop();
}

// ---------------------------------------------------------------------------
// What the user chose in the window is what lands on disk.

namespace {

std::string rowText(int row, int col) {
  gchar* t = nullptr;
  gtk_clist_get_text(window().list, row, col, &t);
  return t ? t : "";
}

std::string contents(const std::string& p) {
  return GuiTest::fileContents(p);
}

// Runs a detection and Go on what the replicas hold now, so that both
// sides and the archives agree.
void syncNow() {
  Uigtk2::pathsToRecheck().reset();
  Uigtk2::commands().detectCmd();
  GuiTest::go();
  Uigtk2::pathsToRecheck().reset();
}

// Dismisses the summary of a Go that has something to report.
struct Summary {
  GuiTest::Answerer answer{{{{"Synchronization summary"}, "", [](GtkWidget* w) {
                               GuiTest::clickButton(w, GTK_STOCK_OK);
                             }}}};
};

// A change made on disk between the scan and Go is not overwritten by the
// decision the window showed for the older state: the item fails and its
// row says so, the newer file stays, and the next rescan shows the item
// again.
void aChangeAfterTheScan(bool remote) {
  ModelSupport::PrefsScope prefs;
  struct Case {
    std::string what, path;
    std::function<void(const std::string& a)> change;
  };
  const std::vector<Case> cases = {
      {"edited on the first side", "f", [](const std::string& a) { putFile(a + "/f", "new\n"); }},
      {"deleted on the first side", "f", [](const std::string& a) { fs::remove(a + "/f"); }},
      {"new on the first side", "g", [](const std::string& a) { putFile(a + "/g", "new\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileRoots r(remote);
    putFile(r.roots.a + "/f", "old\n");
    syncNow();
    ASSERT_EQ(contents(r.roots.b + "/f"), "old\n");
    c.change(r.roots.a);
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), std::vector<std::string>{c.path});
    ASSERT_EQ(directionOf(0), D::Replica1ToReplica2);
    // The user edits the second side while the window shows its proposal.
    putFile(r.roots.b + "/" + c.path, "the user's edit\n");
    {
      Summary summary;
      click("Go");
      EXPECT_EQ(summary.answer.done(), 1u);
    }
    EXPECT_EQ(contents(r.roots.b + "/" + c.path), "the user's edit\n");
    ASSERT_TRUE(Uigtk2::items().at(0).outcome.has_value());
    EXPECT_FALSE(Uigtk2::items()[0].outcome->succeeded);
    EXPECT_EQ(Uigtk2::statusOf(Uigtk2::items()[0]), 2);
    EXPECT_NE(rowText(0, 4).find("[failed"), std::string::npos) << rowText(0, 4);
    EXPECT_EQ(statusText(), "Synchronization complete         1 failure");
    click("Rescan");
    EXPECT_EQ(listedPaths(), std::vector<std::string>{c.path});
  }
}

}  // namespace

TEST(Uigtk2Use, AChangeAfterTheScanIsNotOverwrittenByGo) {
  aChangeAfterTheScan(false);
}

TEST(Uigtk2Use, AChangeAfterTheScanIsNotOverwrittenByGoThroughAServer) {
  aChangeAfterTheScan(true);
}

// The source edited again between the scan and Go: Go does not install a
// copy that the window never showed under an archive entry of the older
// version. Either the item fails and the destination is unchanged, or the
// newest contents arrive; in both cases the next rescan and Go bring both
// sides to the newest contents.
TEST(Uigtk2Use, ASourceEditedAfterTheScanIsNotRecordedAsTheOlderVersion) {
  ModelSupport::PrefsScope prefs;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    ProfileRoots r(remote);
    putFile(r.roots.a + "/f", "old\n");
    syncNow();
    putFile(r.roots.a + "/f", "new\n");
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), std::vector<std::string>{"f"});
    putFile(r.roots.a + "/f", "newer, and longer\n");
    {
      GuiTest::Answerer summary({{{"Synchronization summary"}, "", [](GtkWidget* w) {
                                   GuiTest::clickButton(w, GTK_STOCK_OK);
                                 }}});
      click("Go");
    }
    std::string b = contents(r.roots.b + "/f");
    ASSERT_TRUE(Uigtk2::items().at(0).outcome.has_value());
    if (Uigtk2::items()[0].outcome->succeeded) {
      EXPECT_EQ(b, "newer, and longer\n");
    } else {
      EXPECT_EQ(b, "old\n");
      EXPECT_EQ(Uigtk2::statusOf(Uigtk2::items()[0]), 2);
    }
    click("Rescan");
    if (!listedPaths().empty()) click("Go");
    EXPECT_EQ(contents(r.roots.a + "/f"), "newer, and longer\n");
    EXPECT_EQ(contents(r.roots.b + "/f"), "newer, and longer\n");
    click("Rescan");
    EXPECT_TRUE(listedPaths().empty()) << listedPaths().size();
  }
}

// Several rows chosen at once take one action together, a conflict takes
// the direction the user gave it, "Revert" brings back the proposals, and
// Go propagates exactly those directions (a skipped conflict is left as
// it is); afterwards Go is not offered again until a rescan.
TEST(Uigtk2Use, ActionsOnSeveralSelectedRowsAreWhatGoPropagates) {
  ModelSupport::PrefsScope prefs;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    ProfileRoots r(remote);
    const std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4"};
    for (const std::string& n : names) {
      putFile(r.roots.a + "/" + n, "A " + n + "\n");
      putFile(r.roots.b + "/" + n, "B " + n + "\n");
    }
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), names);
    GuiTest::selectItems({0, 2, 4});
    click("Left to Right");
    GuiTest::selectItems({1, 3});
    click("Right to Left");
    EXPECT_EQ(Uigtk2::selectedRows(), (std::set<int>{1, 3})) << "several rows: the selection stays";
    std::vector<D> dirs;
    for (int i = 0; i < 5; i++) dirs.push_back(directionOf(i));
    EXPECT_EQ(dirs, (std::vector<D>{D::Replica1ToReplica2, D::Replica2ToReplica1,
                                    D::Replica1ToReplica2, D::Replica2ToReplica1,
                                    D::Replica1ToReplica2}));
    GuiTest::selectItems({0, 1, 2, 3, 4});
    gtk_menu_item_activate(GTK_MENU_ITEM(menuItem("_Revert to Parivo's Recommendations")));
    for (int i = 0; i < 5; i++) EXPECT_EQ(directionOf(i), D::Conflict) << i;
    GuiTest::selectItems({0, 1});
    gtk_menu_item_activate(GTK_MENU_ITEM(menuItem("Resolve Conflicts in Favor of Second Root")));
    GuiTest::selectItems({2, 3});
    gtk_menu_item_activate(GTK_MENU_ITEM(menuItem("Resolve Conflicts in Favor of First Root")));
    GuiTest::selectItems({4});
    click("Skip");
    {
      Summary summary;
      click("Go");
      EXPECT_EQ(summary.answer.done(), 1u);
    }
    EXPECT_EQ(statusText(), "Synchronization complete         1 skipped");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"B c0\n", "B c0\n"}, {"B c1\n", "B c1\n"}, {"A c2\n", "A c2\n"},
        {"A c3\n", "A c3\n"}, {"A c4\n", "B c4\n"}};
    for (std::size_t i = 0; i < names.size(); i++) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(contents(r.roots.a + "/" + names[i]), expected[i].first);
      EXPECT_EQ(contents(r.roots.b + "/" + names[i]), expected[i].second);
    }
    EXPECT_FALSE(sensitive(toolButton("Go")));
    EXPECT_FALSE(sensitive(menuItem("_Go")));
    // The next rescan shows only the skipped conflict.
    click("Rescan");
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"c4"});
    EXPECT_EQ(directionOf(0), D::Conflict);
  }
}

// The ignore commands write exactly the chosen paths to the profile, with
// the pattern characters of odd names taken literally: after a rescan the
// names are gone and their look-alikes, which a pattern that took those
// characters as pattern syntax would also hide, are still listed, and Go
// copies only them.
TEST(Uigtk2Use, IgnoringOddNamesHidesExactlyThosePaths) {
  ModelSupport::PrefsScope prefs;
  ProfileRoots r(false);
  struct Odd {
    std::string name, pattern;
    std::vector<std::string> lookAlikes;
  };
  const std::vector<Odd> odd = {
      {"star*", "Path {star\\*}", {"starX"}},
      {"q?", "Path {q\\?}", {"qX"}},
      {"[ab]", "Path {\\[ab]}", {"a"}},
      {"com,ma", "Path {com\\,ma}", {"com", "ma"}},
      {"{br}", "Path {\\{br\\}}", {"br"}},
      {"back\\slash", "Path {back\\\\slash}", {"backslash"}},
      {" sp ace ", "Path { sp ace }", {"sp ace"}},
      {"hash#x", "Path {hash#x}", {"hash"}},
  };
  std::set<std::string> all;
  for (const Odd& o : odd) {
    all.insert(o.name);
    for (const std::string& l : o.lookAlikes) all.insert(l);
  }
  for (const std::string& n : all) putFile(r.roots.a + "/" + n, n + "\n");
  Uigtk2::commands().detectCmd();
  std::vector<std::string> listed = listedPaths();
  ASSERT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
  std::set<int> rows;
  for (const Odd& o : odd)
    rows.insert(static_cast<int>(std::find(listed.begin(), listed.end(), o.name) - listed.begin()));
  GuiTest::selectItems(rows);
  typeOnWindow(GDK_I);
  ASSERT_FALSE(Uigtk2::busy());
  // The patterns in their own order, one line each, after the roots.
  std::set<std::string> patterns;
  for (const Odd& o : odd) patterns.insert(o.pattern);
  std::string profile = GuiTest::fileContents(r.profile);
  std::string added = profile.substr(profile.find("ignore = "));
  if (!added.empty() && added.back() == '\n') added.pop_back();
  std::string want;
  for (const std::string& p : patterns) want += (want.empty() ? "" : "\n") + ("ignore = " + p);
  EXPECT_EQ(added, want);
  std::vector<std::string> lookAlikes;
  for (const std::string& n : all)
    if (std::none_of(odd.begin(), odd.end(), [&](const Odd& o) { return o.name == n; }))
      lookAlikes.push_back(n);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(listedPaths()), lookAlikes);
  click("Rescan");
  EXPECT_EQ(sorted(listedPaths()), lookAlikes);
  click("Go");
  for (const std::string& n : all) {
    bool ignored = std::find(lookAlikes.begin(), lookAlikes.end(), n) == lookAlikes.end();
    EXPECT_EQ(fs::exists(r.roots.b + "/" + n), !ignored) << n;
  }
}

namespace {

// The window gets the keyboard focus as a window manager gives it, and
// within it the item list, as after a click in the list.
void focusTheList() {
  GtkWidget* w = window().window;
  gtk_widget_grab_focus(GTK_WIDGET(window().list));
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = TRUE;
  gtk_main_do_event(e);
  gdk_event_free(e);
  GuiTest::pumpUntil([] { return false; }, 50);
}

void unfocus() {
  GtkWidget* w = window().window;
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w)));
  e->focus_change.send_event = TRUE;
  e->focus_change.in = FALSE;
  gtk_main_do_event(e);
  gdk_event_free(e);
}

}  // namespace

// With the keyboard focus in the list, as a user who clicked a row has it,
// a direction key changes the selected item only and moves the selection
// on to the next item, which is then the only one selected: the next key
// changes that one.
TEST(Uigtk2Use, WithTheFocusInTheListADirectionKeyMovesOnToTheNextItem) {
  ModelSupport::PrefsScope prefs;
  GuiTest::SyncRoots r;
  GuiTest::showItems({difference("f0", D::Conflict), difference("f1", D::Conflict),
                      difference("f2", D::Conflict)});
  focusTheList();
  ASSERT_TRUE(gtk_widget_has_focus(GTK_WIDGET(window().list)));
  struct Unfocus {
    ~Unfocus() { unfocus(); }
  } unfocusAtEnd;
  GuiTest::selectItems({0});
  ASSERT_EQ(Uigtk2::selectedRows(), std::set<int>{0});
  typeOnWindow(GDK_greater);
  EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
  EXPECT_EQ(directionOf(1), D::Conflict);
  EXPECT_TRUE(until([] { return Uigtk2::selectedRows() == std::set<int>{1}; }))
      << Uigtk2::selectedRows().size();
  typeOnWindow(GDK_less);
  EXPECT_EQ(directionOf(0), D::Replica1ToReplica2);
  EXPECT_EQ(directionOf(1), D::Replica2ToReplica1);
  EXPECT_EQ(directionOf(2), D::Conflict);
}

namespace {

bool anyLockIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("lk", 0) == 0) return true;
  return false;
}

}  // namespace

// Another profile chosen while the items of a run are shown (its locks
// held, on a server too) ends that run: its locks go on both hosts, the new
// profile's detection runs, and a text run on the old roots afterwards is
// not refused.
TEST(Uigtk2Use, ChangingTheProfileWhileItemsAreShownReleasesTheOldRun) {
  ModelSupport::PrefsScope prefs;
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    ProfileRoots r(remote);
    putFile(r.roots.a + "/f", "x\n");
    Uigtk2::commands().detectCmd();
    ASSERT_EQ(listedPaths(), std::vector<std::string>{"f"});
    ASSERT_TRUE(anyLockIn(remote ? r.server : GuiTest::syncProgramDir()));
    std::string otherA = GuiTest::freshDir("othera"), otherB = GuiTest::freshDir("otherb");
    putFile(otherA + "/g", "y\n");
    std::string other = GuiTest::syncProgramDir() + "/other.prf";
    putFile(other, "root = " + otherA + "\nroot = " + otherB + "\n");
    auto saved = Uigtk2::commands().getProfile;
    Uigtk2::commands().getProfile = [] { return std::optional<std::string>("other"); };
    click("Change Profile");
    Uigtk2::commands().getProfile = saved;
    EXPECT_EQ(listedPaths(), std::vector<std::string>{"g"});
    if (remote) {
      EXPECT_FALSE(anyLockIn(r.server)) << "the server's lock is left";
    }
    click("Go");
    EXPECT_FALSE(anyLockIn(GuiTest::syncProgramDir()));
    fs::remove(other);
    fs::remove_all(otherA);
    fs::remove_all(otherB);
  }
}

namespace {

std::vector<GtkWidget*> visibleWindows() {
  return GuiTest::visibleToplevels();
}

std::string allTextViews(GtkWidget* w) {
  if (GTK_IS_TEXT_VIEW(w)) return GuiTest::bufferText(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)));
  if (!GTK_IS_CONTAINER(w)) return "";
  std::string r;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* l = kids; l; l = l->next) r += allTextViews(GTK_WIDGET(l->data));
  g_list_free(kids);
  return r;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// Diff of a binary file and of a large file, on local roots and through a
// server (whose file is fetched for the diff): a window shows what diff
// says, no temporary copy is left in the replica, and Go afterwards still
// propagates the proposal whole.
TEST(Uigtk2Use, DiffOfABinaryOrALargeFileThenGo) {
  ModelSupport::PrefsScope prefs;
  std::string big1, big2;
  for (int i = 0; i < 60000; i++) {
    std::string line = "line " + std::to_string(i) + " of a large file\n";
    big1 += line;
    big2 += i == 31000 ? std::string("a changed line\n") : line;
  }
  struct Case {
    std::string what, a, b, shows;
  };
  const std::vector<Case> cases = {
      {"binary", std::string("\0\xff\x01binary A", 10), std::string("\0\xfe\x02binary B", 10),
       "differ"},
      // The second replica's lines come first in the default diff.
      {"large", big1, big2, "\n-a changed line\n+line 31000 of a large file\n"},
  };
  for (bool remote : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(remote ? "remote: " : "local: ") + c.what);
      ProfileRoots r(remote);
      putFile(r.roots.a + "/f", "old\n");
      syncNow();
      putFile(r.roots.a + "/f", c.a);
      putFile(r.roots.b + "/f", c.b);
      Uigtk2::commands().detectCmd();
      ASSERT_EQ(listedPaths(), std::vector<std::string>{"f"});
      std::set<std::string> namesA = namesIn(r.roots.a), namesB = namesIn(r.roots.b);
      std::vector<GtkWidget*> before = visibleWindows();
      click("Diff");
      ASSERT_FALSE(Uigtk2::busy());
      std::vector<GtkWidget*> opened;
      for (GtkWidget* w : visibleWindows())
        if (std::find(before.begin(), before.end(), w) == before.end()) opened.push_back(w);
      ASSERT_EQ(opened.size(), 1u) << statusText();
      EXPECT_NE(allTextViews(opened[0]).find(c.shows), std::string::npos)
          << allTextViews(opened[0]).substr(0, 400);
      gtk_widget_destroy(opened[0]);
      EXPECT_EQ(namesIn(r.roots.a), namesA);
      EXPECT_EQ(namesIn(r.roots.b), namesB);
      // The conflict, sent from left to right.
      click("Left to Right");
      click("Go");
      EXPECT_EQ(statusText(), "Synchronization complete");
      EXPECT_TRUE(contents(r.roots.b + "/f") == c.a);
    }
  }
}
