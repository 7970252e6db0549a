// The window's test harness. Tests of pure logic run without a display
// (DISPLAY is empty for them). Tests that open windows run in-process under
// an X server of their own (tests/gui/run-test.sh) and drive GTK by
// emitting signals and sending synthetic events; a modal dialog is answered
// by an Answerer, a short GLib timeout that waits for the new window, reads
// its texts, takes a screenshot (a PNG under build/.../screenshots/ for a
// person to look at) and responds. A watchdog ends any test that runs
// longer than kWatchdogSeconds.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Runs the main context until the predicate holds or the time is up.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 2000);

// The exit status of an Util::ExitRequest thrown by f, if one is.
std::optional<int> exitStatusOf(const std::function<void()>& f);

}  // namespace GuiTest
