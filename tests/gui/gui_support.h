// The window's test harness. Tests of pure logic run without a display
// (DISPLAY is empty for them). Tests that open windows run in-process under
// an X server of their own (tests/gui/run-test.sh) and drive GTK by
// emitting signals and sending synthetic events; a modal dialog is answered
// by an Answerer, a short GLib timeout that waits for the new window, reads
// its texts, takes a screenshot (a PNG under build/.../screenshots/ for a
// person to look at) and responds. A watchdog ends any test that runs
// longer than kWatchdogSeconds.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "model_support.h"
#include "test_support.h"

namespace GuiTest {

constexpr int kWatchdogSeconds = 60;
// How long an Answerer waits for its window.
constexpr int kAnswerTimeoutMs = 5000;

// Initialises GTK on the test's display; fails the test when there is none.
bool requireDisplay();

// The texts a window shows: its title, its labels (without markup), its
// buttons' labels and stock ids, and its text views' contents, in widget
// order.
std::vector<std::string> texts(GtkWidget* w);
// All of them in one text, separated by line ends.
std::string allText(GtkWidget* w);

// Writes the window, as it is on the screen, to screenshots/<name>.png in
// the build tree; returns the path.
std::string screenshot(GtkWidget* window, const std::string& name);

// Responses.
// Clicks the first button whose label or stock id is the text.
bool clickButton(GtkWidget* window, const std::string& labelOrStock);
// A key press and release on the window, as if typed (state: modifiers).
void pressKey(GtkWidget* window, guint keyval, guint state = 0);
// A key typed as the keyboard types it: the key that gives the key value
// (with Shift where it is on the shifted level), plus the modifiers, and the
// key value the keyboard map gives for that key and those modifiers, as X
// reports it (Shift and the comma key is "<", not a comma).
void typeKey(GtkWidget* window, guint keyval, guint state = 0);
// Closing the window from its frame (the window manager's delete request).
void closeFromFrame(GtkWidget* window);
// Toplevel windows now shown.
std::vector<GtkWidget*> visibleToplevels();

// Answers windows that appear, one step after the other: each step waits for
// a new visible toplevel window whose texts contain `expect` (all of them),
// screenshots it under `shot` (when not empty) and runs `respond`.
struct Step {
  std::vector<std::string> expect;
  std::string shot;
  std::function<void(GtkWidget*)> respond;
};
class Answerer {
 public:
  explicit Answerer(std::vector<Step> steps);
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;
  // The steps done; the texts of each step's window.
  std::size_t done() const { return done_; }
  const std::vector<std::string>& seen(std::size_t step) const { return seen_.at(step); }
  bool timedOut() const { return timedOut_; }

 private:
  static gboolean poll(gpointer self);
  std::vector<Step> steps_;
  std::vector<std::vector<std::string>> seen_;
  std::size_t done_ = 0;
  int waitedMs_ = 0;
  int mappedTicks_ = 0;
  bool timedOut_ = false;
  guint source_ = 0;
};

// Runs the main context until the predicate holds or the time is up. The
// default bound only keeps a test that waits for an event which never
// comes from hanging: a loaded machine may take seconds to map a window.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 30000);

// The exit status of an Util::ExitRequest thrown by f, if one is.
std::optional<int> exitStatusOf(const std::function<void()>& f);

// Widgets inside a window.
// Every widget of the type at or below w, in widget order.
std::vector<GtkWidget*> widgetsOf(GtkWidget* w, GType t);
// The field a mnemonic label (its text with the underscore) names.
GtkWidget* fieldOf(GtkWidget* w, const std::string& labelText);
void setField(GtkWidget* w, const std::string& labelText, const std::string& value);
// The first button whose label or stock id is the text, or null.
GtkWidget* buttonOf(GtkWidget* w, const std::string& labelOrStock);
// Column 0 of every row of the view's model, in row order.
std::vector<std::string> rowsOf(GtkTreeView* v);
// Selects exactly the row of the view.
void selectRow(GtkTreeView* v, int row);
// Selects exactly these rows of the main window's item list, as clicks do
// (the item commands read the selection back from the list).
void selectItems(const std::set<int>& rows);
// Runs f once from the main loop, after the current callback: a click that
// opens a nested dialog goes there, so that an Answerer's callback has
// returned and can answer the nested one.
void later(std::function<void()> f);

// The whole text of a text buffer.
std::string bufferText(GtkTextBuffer* b);

// Installs two roots of this host as the start-up does.
void installLocalRoots(const std::string& a, const std::string& b);
// Fills the item list with these items, none selected.
void showItems(std::vector<Common::reconItem> items);

// The main window with its real detection and synchronization commands,
// built once per process, on a program directory of its own (PARIVO and
// HOME point there).
const std::string& syncProgramDir();
void buildSyncWindow();
// The first-display action the window's construction returned, as the
// start-up runs it after the shared start-up.
void firstDisplay();
// A fresh pair of local roots installed as the start-up installs them, the
// whole replicas to scan, batch off and nothing to recheck; removed with
// their archive locks at the end.
struct SyncRoots {
  std::string a, b;
  SyncRoots();
  ~SyncRoots();
  SyncRoots(const SyncRoots&) = delete;
  SyncRoots& operator=(const SyncRoots&) = delete;
};
// A new directory under the system's temporary directory.
std::string freshDir(const std::string& tag);
void putFile(const std::string& path, const std::string& bytes);
std::string fileContents(const std::string& path);
// The status line's text, trimmed.
std::string statusText();
// path1 of every listed item, in row order.
std::vector<std::string> listedPaths();
// Go, as its button runs it.
void go();

// A test with a program directory of its own (profiles are read and
// written there) and the preferences restored after it; the windows it
// left open are destroyed. Skipped without a display.
class ProgramDirTest : public ::testing::Test {
 protected:
  explicit ProgramDirTest(const std::string& prefix) : dir(prefix) {}
  void SetUp() override;
  void TearDown() override;
  // A file of the program directory: written, and read whole.
  void write(const std::string& name, const std::string& bytes);
  std::string contents(const std::string& name);

  TestSupport::ScratchDir dir;
  ModelSupport::PrefsScope prefs;
};

}  // namespace GuiTest
