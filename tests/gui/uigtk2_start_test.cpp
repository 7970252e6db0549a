// The graphical start-up, in process (the steps in order, a warning during
// the shared start-up, a fatal failure, Quit), and the built program: the
// same as the text program where there is no display, standard error and
// status 1 where the display cannot be opened, and the fatal-error dialog
// answered by a key typed through the X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gui/gui_support.h"
#include "uigtk2.h"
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

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// A home, a program directory and two replicas under dir, made afresh, so
// that both programs see the very same paths one after the other.
struct RunSetup {
  fs::path dir;
  explicit RunSetup(const fs::path& d) : dir(d) {
    fs::remove_all(dir);
    for (const char* sub : {"home", "pd", "a", "b"}) fs::create_directories(dir / sub);
  }
  std::string at(const char* sub) const { return (dir / sub).string(); }
  TestSupport::Outcome run(const std::string& prog, std::vector<std::string> extra) const {
    std::vector<std::string> args = {at("a"), at("b"), "-batch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return TestSupport::runCommand("env -u DISPLAY HOME=" + Putil::quotes(at("home")) +
                                       " PARIVO=" + Putil::quotes(at("pd")) + " " +
                                       Putil::quotes(prog) + " </dev/null",
                                   args);
  }
};

// What depends on the clock: the times a run prints, and the transient
// status line (its spinner), drawn and wiped with carriage returns.
std::string withoutTimes(const std::string& s) {
  static const std::regex time("[0-9]?[0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9]+)?");
  static const std::regex transient("[^\n\r]*\r");
  // The detection spinner's character depends on how long the scan took.
  static const std::regex spinner("(^|\n)[-|/\\\\] ");
  std::string out = std::regex_replace(s, transient, "");
  out = std::regex_replace(out, spinner, "$1* ");
  return std::regex_replace(out, time, "HH:MM:SS");
}

// Three runs on real roots: the first synchronization of new files, an edit
// beside a conflict, and a run with nothing to do.
std::vector<TestSupport::Outcome> threeRuns(const std::string& prog, const fs::path& dir) {
  RunSetup s(dir);
  writeFile(dir / "a" / "one", "first\n");
  fs::create_directories(dir / "a" / "sub");
  writeFile(dir / "a" / "sub" / "two", "second\n");
  writeFile(dir / "b" / "three", "third\n");
  std::vector<TestSupport::Outcome> out;
  out.push_back(s.run(prog, {}));
  writeFile(dir / "a" / "one", "first, edited\n");
  writeFile(dir / "a" / "three", "third on a\n");
  writeFile(dir / "b" / "three", "third on b\n");
  out.push_back(s.run(prog, {}));
  out.push_back(s.run(prog, {"-silent"}));
  return out;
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

// The same with real roots, its own home and program directory: without a
// display a batch synchronization by the graphical program prints what the
// text program prints and ends the same way.
TEST(Uigtk2Program, WithoutADisplayABatchSynchronizationIsTheTextPrograms) {
  TestSupport::ScratchDir scratch("gtkbatch");
  fs::path dir = fs::path(scratch.path()) / "run";
  auto text = threeRuns(PARIVO_TEXT_PROGRAM, dir);
  auto gtk = threeRuns(PARIVO_GTK_PROGRAM, dir);
  ASSERT_EQ(text.size(), gtk.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    EXPECT_EQ(gtk[i].code, text[i].code);
    EXPECT_EQ(withoutTimes(gtk[i].out), withoutTimes(text[i].out));
    EXPECT_EQ(withoutTimes(gtk[i].err), withoutTimes(text[i].err));
  }
  // They did synchronize: the first run copied, the second skipped the
  // conflict and so ended with status 1.
  EXPECT_EQ(text[0].code, 0) << text[0].err;
  EXPECT_NE(text[0].err.find("Synchronization complete"), std::string::npos) << text[0].err;
  EXPECT_EQ(text[1].code, 1) << text[1].err;
  std::ifstream copied(dir / "b" / "one");
  std::string line;
  std::getline(copied, line);
  EXPECT_EQ(line, "first, edited");
}

TEST(Uigtk2Program, ADisplayThatCannotBeOpenedIsReportedOnStandardError) {
  auto r = TestSupport::runCommand("env DISPLAY=:4711 " + program(PARIVO_GTK_PROGRAM), {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Fatal error: Cannot open display: :4711\n"), std::string::npos) << r.err;
}

namespace {

// Runs the real program with the arguments, its own home and program
// directory, under the test's X server; the first window that is not the
// main window (titled "Parivo...") is answered with Return, typed into it
// through the X server (xdotool).
TestSupport::Outcome answerFirstDialog(const RunSetup& s, const std::vector<std::string>& args) {
  std::string script =
      "prog=$1; home=$2; pd=$3; shift 3; "
      "HOME=\"$home\" PARIVO=\"$pd\" \"$prog\" \"$@\" & pid=$!; found=; "
      "for i in $(seq 100); do "
      "  for id in $(xdotool search --onlyvisible --classname parivo 2>/dev/null); do "
      "    case \"$(xdotool getwindowname $id 2>/dev/null)\" in Parivo*) ;; *) found=$id ;; esac; "
      "  done; "
      "  [ -n \"$found\" ] && break; sleep 0.2; "
      "done; "
      "sleep 0.5; [ -n \"$found\" ] && xdotool key --window $found Return 2>/dev/null; "
      "wait $pid";
  std::vector<std::string> all = {"answer", PARIVO_GTK_PROGRAM, s.at("home"), s.at("pd")};
  all.insert(all.end(), args.begin(), args.end());
  return TestSupport::runCommand("timeout 40 sh -c " + Putil::quotes(script), all);
}

std::string logOf(const RunSetup& s) {
  std::ifstream in(s.dir / "home" / "parivo.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The fatal-error dialog of the real program: a failure of the shared
// start-up (a bad ignore pattern, a profile that does not exist) is shown
// in it and logged (the window turns the log's echo on standard error
// off); answering the dialog ends the program with status 1.
TEST(Uigtk2Program, TheFatalErrorDialogEndsTheProgramWithStatusOne) {
  TestSupport::ScratchDir scratch("gtkfatal");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // below the program directory: "PD"
  };
  const std::vector<Case> cases = {
      // With the two roots given, no profile dialog comes first ("A", "B":
      // the run's replicas).
      {{"A", "B", "-ignore", "xyz"}, "bad pattern: xyz"},
      {{"nosuchprofile"}, "Profile PD/nosuchprofile.prf does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunSetup s(fs::path(scratch.path()) / "run");
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "A") a = s.at("a");
      if (a == "B") a = s.at("b");
    }
    auto r = answerFirstDialog(s, args);
    EXPECT_EQ(r.code, 1) << r.err;
    std::string message = Util::replacesubstring(c.message, "PD", s.at("pd"));
    EXPECT_NE(logOf(s).find(message), std::string::npos) << logOf(s);
  }
}

// The real program on a batch profile: the window opens, the first
// detection propagates at once, and Ctrl+Q, typed through the X server
// once the run is over, ends the program with status 0.
TEST(Uigtk2Program, ABatchProfileSynchronizesWithTheWindowShownAndCtrlQExits) {
  TestSupport::ScratchDir scratch("gtksmoke");
  RunSetup s(fs::path(scratch.path()) / "run");
  writeFile(s.dir / "a" / "one", "first\n");
  writeFile(s.dir / "b" / "three", "third\n");
  writeFile(s.dir / "pd" / "smoke.prf",
            "root = " + s.at("a") + "\nroot = " + s.at("b") + "\nbatch = true\n");
  std::string script =
      "prog=$1; home=$2; pd=$3; b=$4; "
      "HOME=\"$home\" PARIVO=\"$pd\" \"$prog\" smoke & pid=$!; found=; "
      "for i in $(seq 150); do "
      "  found=$(xdotool search --onlyvisible --name '^Parivo' 2>/dev/null | head -n 1); "
      "  [ -n \"$found\" ] && [ -f \"$b/one\" ] && break; sleep 0.2; "
      "done; "
      "sleep 1.5; [ -n \"$found\" ] && xdotool key --window $found ctrl+q 2>/dev/null; "
      "wait $pid";
  auto r = TestSupport::runCommand("timeout 60 sh -c " + Putil::quotes(script),
                                   {"smoke", PARIVO_GTK_PROGRAM, s.at("home"), s.at("pd"),
                                    s.at("b")});
  EXPECT_EQ(r.code, 0) << r.out << r.err << logOf(s);
  std::ifstream one(s.dir / "b" / "one"), three(s.dir / "a" / "three");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), "first\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(three), {}), "third\n");
}

namespace {

bool anyLockIn(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("lk", 0) == 0) return true;
  return false;
}

// Quit while a Go is propagating (Ctrl+Q typed through the X server as the
// first copy is put in place) asks first. Yes ends the program with status
// 0 and the archive locks released; No lets the run finish. Either way the
// replicas and archives stay consistent: a text run afterwards is not
// refused and brings the replicas to the same files.
void quitDuringPropagation(bool yes) {
  TestSupport::ScratchDir scratch("gtkquit");
  RunSetup s(fs::path(scratch.path()) / "run");
  writeFile(s.dir / "a" / "one", "first\n");
  writeFile(s.dir / "a" / "two", "second\n");
  writeFile(s.dir / "b" / "three", "third\n");
  writeFile(s.dir / "pd" / "quit.prf",
            "root = " + s.at("a") + "\nroot = " + s.at("b") + "\nbatch = true\n");
  // At the first copy's installation the program itself types Ctrl+Q into
  // its window; the script answers the question that follows (again until
  // the question has gone: a key may come before the dialog takes keys)
  // and, after No, quits once the run is over (both copies there, no lock).
  std::string script =
      "prog=$1; home=$2; pd=$3; b=$4; answer=$5; "
      "PARIVO_TEST_RUN_AT=installCopy "
      "PARIVO_TEST_RUN=\"xdotool search --onlyvisible --name '^Parivo' key --window %1 ctrl+q\" "
      "HOME=\"$home\" PARIVO=\"$pd\" \"$prog\" quit & pid=$!; found=; "
      "for i in $(seq 150); do "
      "  for id in $(xdotool search --onlyvisible --classname parivo 2>/dev/null); do "
      "    case \"$(xdotool getwindowname $id 2>/dev/null)\" in Parivo*) ;; *) found=$id ;; esac; "
      "  done; "
      "  [ -n \"$found\" ] && break; sleep 0.2; "
      "done; "
      "[ -n \"$found\" ] || echo 'no question' >&2; "
      "for i in $(seq 100); do "
      "  xdotool key --window $found \"$answer\" 2>/dev/null; sleep 0.2; "
      "  xdotool search --onlyvisible --classname parivo 2>/dev/null | grep -qx \"$found\" || break; "
      "done; "
      "if [ \"$answer\" = alt+n ]; then "
      "  for i in $(seq 150); do "
      "    [ -f \"$b/two\" ] && [ -f \"$b/one\" ] && ! ls \"$pd\"/lk* >/dev/null 2>&1 && break; "
      "    sleep 0.2; "
      "  done; "
      "  xdotool search --onlyvisible --name '^Parivo' key --window %1 ctrl+q 2>/dev/null; "
      "fi; "
      "wait $pid";
  auto r = TestSupport::runCommand("timeout 40 sh -c " + Putil::quotes(script),
                                   {"quit", PARIVO_GTK_PROGRAM, s.at("home"), s.at("pd"),
                                    s.at("b"), yes ? "alt+y" : "alt+n"});
  EXPECT_EQ(r.code, 0) << r.out << r.err << logOf(s);
  EXPECT_EQ(r.err.find("no question"), std::string::npos) << r.err;
  EXPECT_FALSE(anyLockIn(s.dir / "pd"));
  if (!yes) {
    std::ifstream one(s.dir / "b" / "one"), two(s.dir / "b" / "two");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(one), {}), "first\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(two), {}), "second\n");
  }
  auto next = s.run(PARIVO_TEXT_PROGRAM, {});
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  for (const char* f : {"one", "two", "three"}) {
    std::ifstream ina(s.dir / "a" / f), inb(s.dir / "b" / f);
    std::string ca(std::istreambuf_iterator<char>(ina), {});
    std::string cb(std::istreambuf_iterator<char>(inb), {});
    EXPECT_FALSE(ca.empty()) << f;
    EXPECT_EQ(ca, cb) << f;
  }
  auto again = s.run(PARIVO_TEXT_PROGRAM, {});
  EXPECT_NE((again.out + again.err).find("Nothing to do"), std::string::npos) << again.out << again.err;
}

}  // namespace

TEST(Uigtk2Program, YesToQuitDuringPropagationEndsTheRunCleanly) {
  quitDuringPropagation(true);
}

TEST(Uigtk2Program, NoToQuitDuringPropagationLetsTheRunFinish) {
  quitDuringPropagation(false);
}
