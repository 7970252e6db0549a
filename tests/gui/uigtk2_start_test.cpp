// The graphical start-up, in process (the steps in order, a warning during
// the shared start-up, a fatal failure, Quit), and the built program: the
// same as the text program where there is no display, standard error and
// status 1 where the display cannot be opened, and the fatal-error dialog
// answered by a key typed through the X server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/gui_support.h"
#include "gui/uigtk2_gtk.h"
#include "model_support.h"
#include "pbase/util.h"
#include "putil.h"
#include "test_support.h"

using GuiTest::Answerer;

namespace {

// Puts the window's borrowed functions back after a test replaced them.
struct LinksScope {
  Uigtk2::Links saved = Uigtk2::links();
  ~LinksScope() { Uigtk2::links() = saved; }
};

// A main window of the test's own, and the first-display action that asks
// to quit once the main loop runs.
std::function<void()> testWindow(std::vector<std::string>& steps) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "main window");
  Uigtk2::setToplevelWindow(GTK_WINDOW(w));
  gtk_widget_show_all(w);
  return [&steps] {
    steps.push_back("first display");
    g_idle_add(
        [](gpointer) {
          Uigtk2::guarded([] { Uigtk2::safeExit(); });
          return FALSE;
        },
        nullptr);
  };
}

std::string program(const char* p) {
  return p;
}

}  // namespace

TEST(Uigtk2Start, TheGraphicalStartUpRunsItsStepsInOrderUntilQuit) {
  ModelSupport::PrefsScope prefs({"batch = false"});
  LinksScope links;
  std::vector<std::string> steps;
  Uigtk2::links().createToplevelWindow = [&] {
    steps.push_back("window");
    return testWindow(steps);
  };
  Uigtk2::links().uiInit = [&] {
    steps.push_back("shared start-up");
    EXPECT_TRUE(Uigtk2::gtkReady());
    Util::warn("Careful now");
  };
  Uigtk2::links().scanProfiles = [&] { steps.push_back("profiles"); };
  // The warning of the shared start-up is shown on the main window.
  Answerer a({{{"Warning", "Careful now"}, "startup-warning", [](GtkWidget* w) {
                 EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w)), Uigtk2::toplevelWindow());
                 GuiTest::clickButton(w, GTK_STOCK_OK);
               }}});
  EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::start(Uicommon::interface::Graphic); }), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"window", "shared start-up", "profiles",
                                             "first display"}));
}

TEST(Uigtk2Start, AFailureOfTheSharedStartUpShowsTheFatalErrorDialog) {
  LinksScope links;
  std::vector<std::string> steps;
  Uigtk2::links().createToplevelWindow = [&] { return testWindow(steps); };
  Uigtk2::links().uiInit = [] { throw Util::Fatal("Profile nope does not exist"); };
  Answerer a({{{"Fatal error", "Profile nope does not exist"}, "startup-fatal",
               [](GtkWidget* w) { GuiTest::clickButton(w, GTK_STOCK_QUIT); }}});
  EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::start(Uicommon::interface::Graphic); }), 1);
  EXPECT_TRUE(steps.empty()) << "nothing after the failure ran";
}

// Without a display the graphical program is the text program: same
// output, same status.
TEST(Uigtk2Program, WithoutADisplayItBehavesAsTheTextProgram) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-batch"}, {"a", "b", "-batch"}, {"-perms", "abc"}, {"-ignore", "xyz"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto gtk = TestSupport::runCommand("env -u DISPLAY " + program(PARIVO_GTK_PROGRAM), args);
    auto text = TestSupport::runCommand(program(PARIVO_TEXT_PROGRAM), args);
    // A usage error names the program as it was started.
    std::string gtkErr = Util::replacesubstring(gtk.err, PARIVO_GTK_PROGRAM, "PROGRAM");
    std::string textErr = Util::replacesubstring(text.err, PARIVO_TEXT_PROGRAM, "PROGRAM");
    EXPECT_EQ(gtk.code, text.code);
    EXPECT_EQ(gtk.out, text.out);
    EXPECT_EQ(gtkErr, textErr);
  }
}

TEST(Uigtk2Program, ADisplayThatCannotBeOpenedIsReportedOnStandardError) {
  auto r = TestSupport::runCommand("env DISPLAY=:4711 " + program(PARIVO_GTK_PROGRAM), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Fatal error: Cannot open display: :4711\n"), std::string::npos) << r.err;
}

// The fatal-error dialog of the real program, answered with Return typed
// into its windows through the X server (xdotool).
TEST(Uigtk2Program, TheFatalErrorDialogEndsTheProgramWithStatusOne) {
  std::string script =
      "\"$0\" -ignore xyz & pid=$!; "
      "ids=$(timeout 20 xdotool search --sync --onlyvisible --classname parivo 2>/dev/null); "
      "sleep 0.5; for id in $ids; do xdotool key --window $id Return 2>/dev/null; done; "
      "wait $pid";
  auto r = TestSupport::runCommand("timeout 40 sh -c " + Putil::quotes(script),
                                   {PARIVO_GTK_PROGRAM});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("bad pattern: xyz"), std::string::npos) << r.err;
}
