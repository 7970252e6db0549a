// The graphical interface's start-up and the integration of GTK's main loop
// with the cooperative event loop; see uigtk2.h.
#include "uigtk2.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "case.h"
#include "clroot.h"
#include "fileinfo.h"
#include "globals.h"
#include "pixmaps.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "startup.h"
#include "putil.h"
#include "recon.h"
#include "remote.h"
#include "sortri.h"
#include "transport.h"
#include "update.h"
#include "system/failure.h"
#include "strings.h"
#include "system/system.h"
#include "uicommon.h"
#include "uitext.h"
#include "unicode.h"

namespace Uigtk2 {
namespace {

// The single mutable record behind this interface. It sits in the cell that statePtr names, is
// allocated once by init and is read through st(). The GTK handlers are plain C callbacks that can
// carry little context, so they reach what they share with start, gtk_sync and the dialogs by way
// of this record.
struct State {
  // The calls into the neighbouring modules, held as replaceable functions. init fills them from
  // realLinks; start, fatalError, documentation and releaseLocks go through them instead of naming
  // the modules, so another set of functions can be put in their place.
  Links links;
  std::string myNameCapitalized;
  // Goes up once, after gtk_init_with_args has succeeded, and is not lowered again. fatalError
  // looks at it to choose between a dialog and a message through Util::msg, and initGtk looks at
  // it to make a second call harmless.
  bool gtkReady = false;
  // Null until createToplevelWindow calls setToplevelWindow. The dialogs test for this with
  // hasToplevelWindow, because several of them (roots, profile, fatal error) can come up before
  // there is a window to be transient for.
  GtkWindow* toplevel = nullptr;
  GdkPixbuf* icon = nullptr;
  GdkCursor* busyCursor = nullptr;
  // Parsed on first use by font(): slot 0 is monospace, 1 bold, 2 italic. The accessors hand out
  // the stored pointer itself, so callers borrow it and must not free it.
  PangoFontDescription* fonts[3] = {nullptr, nullptr, nullptr};
  // Up while getLock runs a command. A plain flag is enough: a second command arrives as an event
  // handled further down the same call stack, where waiting for the first one could not end, so it
  // is turned away instead.
  bool busy = false;
  // The selection's buttons were left alone while a command held the lock:
  // brought up to date when it gives the lock up.
  bool buttonsStale = false;
  // Called by gtk_sync just before it handles events. A detection installs a pulse of the progress
  // bar here and takes it out again when it is done.
  std::optional<std::function<void()>> syncHook;
  // The clock reading of the last gtk_sync that did its work. 0.0 stands for "not yet" and lets
  // the next call through whatever the clock says.
  double lastSyncTime = 0.0;
  SyncSources sync;
  // Row numbers counted from 0, the same numbers that index items(). The list's select and
  // unselect handlers keep it current. Being a set, it is walked in ascending order and holds no
  // row twice.
  std::set<int> selectedRows;
  // The exit status waiting to be raised. An exception cannot travel through GTK's C frames, so
  // guarded stores the request here, and gtk_sync and NestedLoop::run throw it again once control
  // is back in C++ code.
  std::optional<int> pendingExit;
  // The loops this module runs, innermost last: an exit request quits them
  // all.
  std::vector<GMainLoop*> loops;
  // Holds the thread that tick returns, for as long as the state lives. Empty until start sets it,
  // which it does once GTK is ready.
  std::optional<Lwt::thread<void>> tickThread;
  // The Premature-exit question or a modal warning is open.
  bool exitDialogOpen = false;
  // Accelerator paths already entered in GTK's accelerator map.
  std::unordered_set<std::string> accelPaths;
};

// The cell itself, by reference, so that init can both test it for null and fill it. Other code
// uses st(), which goes through Util::initialized.
State*& statePtr() { return Util::stateCell<State>(); }

// The main window's share of the state, below.
void initWindowState();
// The root dialogs' help texts, below.
void buildRootHelpTexts();

State& st() { return Util::initialized(statePtr()); }

// The modules the window stands on.
Links realLinks() {
  // Builds the functions used in a normal run. They are thin forwards with one point to note:
  // unlockArchives returns a thread, which does its work when releaseLocks runs it to the end.
  Links l;
  l.textStart = [](Uicommon::interface i) { Uitext::start(i); };
  l.exn2string = [](std::exception_ptr e) { return Uicommon::exn2string(e); };
  l.uiInit = [] {
    Uicommon::uiCallbacks cb;
    // fatalError leaves by throwing ExitRequest with status 1, which is how a start-up problem
    // comes to end the process as the start-up expects.
    cb.startupError = [](const std::string& m) { fatalError(m); };
    cb.displayWaitMessage = [] { displayWaitMessage(); };
    // The argument true says that this is the start-up: the dialog's cancel button is then
    // labelled Quit, since giving up the choice here means leaving the program.
    cb.getProfile = [] { return getProfile(true); };
    cb.getFirstRoot = [] { return getFirstRoot(); };
    cb.getSecondRoot = [] { return getSecondRoot(); };
    cb.passwordCallback = Remote::passwordCallback(getPassword);
    Uicommon::uiInit(cb);
  };
  l.contactingServerMsg = [] { return Uicommon::contactingServerMsg(); };
  l.unlockArchives = [] { return Update::unlockArchives(); };
  l.createToplevelWindow = [] {
    installMainCommands();
    return createToplevelWindow();
  };
  l.scanProfiles = [] { scanProfiles(); };
  l.manualSections = [] {
    std::vector<Links::section> all;
    // Copied field by field into the type that Links declares, so that documentation and the Help
    // menu depend on Links alone and not on where the manual is stored.
    for (const Strings::section& s : Strings::manualSections())
      all.push_back({s.key, s.title, s.text});
    return all;
  };
  return l;
}

SyncSources defaultSyncSources() {
  // The clock and the event pump that gtk_sync uses. FALSE makes the iteration non-blocking: it
  // returns at once, and its result says whether something was dispatched, which is what lets
  // gtk_sync loop until the queue is empty.
  return {[] { return Util::time(); },
          [] { return g_main_context_iteration(nullptr, FALSE) != FALSE; }};
}

[[noreturn]] void throwPendingExit() {
  // Precondition: pendingExit is set. The callers test it first, since it is dereferenced here
  // without a check.
  throw Util::ExitRequest{*st().pendingExit};
}

// The failure's text as the fatal-error dialog shows it.
std::string failureText(std::exception_ptr e) {
  // The exception is thrown again just to learn its type. Transient and Fatal failures carry a
  // text meant for the user; whatever else arrives is put into words by the linked exn2string.
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient& t) {
    return t.message();
  } catch (const Util::Fatal& f) {
    return f.message();
  } catch (...) {
    return st().links.exn2string(std::current_exception());
  }
}

// Runs f; a failure ends the program through the fatal-error dialog. Exit
// requests pass.
void underGuard(const std::function<void()>& f) {
  // The order of the handlers matters. An exit request has to be let through first, otherwise the
  // catch-all below would show an ordinary Quit as a fatal error. fatalError itself ends in an
  // ExitRequest, so the caller sees that in place of the original failure.
  try {
    f();
  } catch (const Util::ExitRequest&) {
    throw;
  } catch (...) {
    fatalError(failureText(std::current_exception()));
  }
}

// The callables of connect and connectEvent, freed with the connection.
template <typename F>
void freeClosure(gpointer data, GClosure*) {
  // F must be exactly the type that connect or connectEvent allocated, because data arrives
  // untyped. GLib calls this when the handler is disconnected or its widget is finalized, so what
  // the callable captured lives until then.
  delete static_cast<F*>(data);
}

// Connected swapped, so that the callable comes first whatever arguments
// the signal has.
void runVoid(gpointer data) {
  // guarded does not throw, so nothing escapes into the C code that emits the signal.
  guarded(*static_cast<std::function<void()>*>(data));
}

// The callable's answer goes back to GTK: TRUE means the event is dealt with and GTK's own
// handling is skipped. If the callable fails before it answers, handled is still false and GTK
// treats the event as usual while the recorded exit takes effect.
gboolean runEvent(gpointer data) {
  bool handled = false;
  guarded([&] { handled = (*static_cast<std::function<bool()>*>(data))(); });
  return handled ? TRUE : FALSE;
}

}  // namespace

Links& links() {
  return st().links;
}

namespace {

// The end of a run this window began. Where the window is being left
// anyway (a destructor on the way out) a failure to release must not
// hide what ended it; elsewhere it is reported like any other.
void releaseLocks() {
  // Runs the unlocking thread to its end before returning, so the locks have been given back when
  // the caller goes on. An empty function counts as nothing to release.
  if (links().unlockArchives) Lwt_unix::run(links().unlockArchives());
}

void releaseLocksOnTheWayOut() noexcept {
  // Called from destructors, possibly while another exception is unwinding the stack. A second
  // exception leaving a destructor there would terminate the process, so it is swallowed here.
  try {
    releaseLocks();
  } catch (...) {
  }
}

}  // namespace

const std::string& myNameCapitalized() {
  return st().myNameCapitalized;
}

void debug(const std::function<void()>& thunk) {
  Trace::debug("ui", thunk);
}

// ---------------------------------------------------------------------------
// Choosing the interface and the graphical start-up.

Uicommon::UI Body() {
  return {[](Uicommon::interface i) { start(i); }, Uicommon::interface::Graphic};
}

bool displayAvailable() {
  // Windows has no DISPLAY variable to look for. Elsewhere an unset variable, reported as
  // NotFound, counts the same as an empty one. This tests the variable alone; whether a display
  // answers there is found out by initGtk.
  if (Util::osType() == Util::OsType::Win32) return true;
  try {
    return !System::getenv("DISPLAY").empty();
  } catch (const Failure::NotFound&) {
    return false;
  }
}

bool gtkReady() {
  return st().gtkReady;
}

std::optional<std::string> initGtk() {
  // An empty result means success, a text says why GTK could not start. Calling it again after a
  // success does nothing, and after a failure it tries anew, since gtkReady is set at the very
  // end.
  if (st().gtkReady) return std::nullopt;
  // GTK sees only the program's name: the options are the program's own.
  std::string name = ProjectInfo::myName();
  // An argument vector in the C convention, with a closing null pointer. It points into name,
  // which therefore has to outlive the call below.
  char* args[] = {name.data(), nullptr};
  int argc = 1;
  char** argv = args;
  GError* error = nullptr;
  // The checking form: without a display the plain form ends the process
  // by itself.
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string text = error && error->message ? error->message : "Cannot open display: ";
    if (error) g_error_free(error);
    // GTK names the display only when it was given one on its command line.
    if (Util::endswith(text, ": ")) {
      try {
        // Worked example: GTK reports "Cannot open display: " and DISPLAY holds ":9", so the user
        // reads "Cannot open display: :9". With the variable unset the text stays as it was.
        text += System::getenv("DISPLAY");
      } catch (const Failure::NotFound&) {
      }
    }
    return text;
  }
  st().gtkReady = true;
  return std::nullopt;
}

void start(Uicommon::interface i) {
  // This function does not return normally. The text interface is entered when it was asked for or
  // when no display is named, and coming back from it counts as success, status 0.
  if (i == Uicommon::interface::Text || !displayAvailable()) {
    st().links.textStart(Uicommon::interface::Text);
    throw Util::ExitRequest{0};
  }
  // However the window is left, the locks of a run it began are released.
  struct ReleaseLocks {
    ReleaseLocks() = default;
    ReleaseLocks(const ReleaseLocks&) = delete;
    ReleaseLocks& operator=(const ReleaseLocks&) = delete;
    ~ReleaseLocks() { releaseLocksOnTheWayOut(); }
  } release;
  underGuard([] {
    // Raised as Fatal so that underGuard passes it to fatalError. GTK is not ready in that case,
    // so the text is printed instead of shown in a dialog, and the status is 1.
    if (auto failure = initGtk()) throw Util::Fatal(*failure);
    Util::setWarnPrinter([](const std::string& w) {
      warnBox(hasToplevelWindow() ? toplevelWindow() : nullptr, "Warning", w);
    });
    // Every handler this interface connects goes through connect or
    // connectEvent, which put it under the guard.
    st().tickThread = tick();
    // The order of these steps is needed. The window comes first so that the start-up has
    // somewhere to show its status and a parent for its dialogs; uiInit connects the roots; the
    // scan fills the profile shortcuts; firstDisplay then uses both and starts the first
    // detection.
    auto firstDisplay = st().links.createToplevelWindow();
    st().links.uiInit();
    st().links.scanProfiles();
    firstDisplay();
    // The loop in which the program spends the rest of its time. run() throws the pending exit
    // when the loop is quit, underGuard lets it pass, and the lock guard declared above is
    // destroyed on the way out.
    NestedLoop main;
    main.run();
  });
  // The main loop is left only by an exit request.
  if (st().pendingExit) throwPendingExit();
  throw Util::ExitRequest{0};
}

// ---------------------------------------------------------------------------
// Event-loop integration.

void gtk_sync(bool forced) {
  State& s = st();
  if (s.pendingExit) throwPendingExit();
  double t = s.sync.now();
  if (!(s.lastSyncTime == 0.0 || forced || t - s.lastSyncTime > 0.05)) return;
  // Noted before the events are handled. A handler run below may report a status and so come back
  // into gtk_sync; with the time already set, that inner call is held back instead of starting
  // another round.
  s.lastSyncTime = t;
  if (s.syncHook) (*s.syncHook)();
  // Drains the queue without waiting for new events. It stops as soon as a handler has asked to
  // leave, so that later events are not handled for a program that is on its way out.
  while (!s.pendingExit && s.sync.pump()) {
  }
  if (s.pendingExit) throwPendingExit();
}

Lwt::thread<void> tick() {
  // A loop, not a chain of threads: it runs for the whole life of the
  // program and must not grow.
  while (!st().pendingExit) {
    // Forced, so the 0.05 second limit does not apply; the pace comes from the sleep below, about
    // twenty rounds a second. An exit request thrown here ends the thread as well.
    gtk_sync(true);
    auto pause = Lwt_unix::sleep(0.05);
    co_await pause;
  }
}

// An empty optional takes the hook out. Code that installs one has to remove it on the failure
// path too, or the bar would go on pulsing after the work has ended.
void setSyncHook(std::optional<std::function<void()>> h) {
  st().syncHook = std::move(h);
}

// Exchanges the clock and the pump and returns the former pair, which the caller can hand back
// later to restore them. The time is reset because readings of two different clocks cannot be
// compared.
SyncSources replaceSyncSources(SyncSources s) {
  std::swap(st().sync, s);
  st().lastSyncTime = 0.0;
  return s;
}

bool busy() {
  return st().busy;
}

// Runs the command if no other is running. Otherwise the command is dropped with a status message;
// it is not queued, so the user has to ask again.
void getLock(const std::function<void()>& command) {
  State& s = st();
  if (s.busy) {
    Trace::status("Synchronizer is busy, please wait..");
    return;
  }
  {
    // A failure of the command goes on to the callback guard, which ends
    // the program; the flag is cleared on the way all the same.
    struct Clear {
      ~Clear() { st().busy = false; }
    } clear;
    s.busy = true;
    command();
  }
  // The list or the selection changed under the lock (a detection, an
  // ignore, a sort, a click meanwhile): the buttons follow them now.
  if (std::exchange(s.buttonsStale, false) && hasMainWindow()) updateButtons();
}

void markButtonsStale(bool stale) {
  st().buttonsStale = stale;
}

std::set<int>& selectedRows() {
  return st().selectedRows;
}

// The row the details pane and the one-row commands refer to. It exists only when exactly one row
// is selected; with none or with several the answer is empty and the callers choose another
// course.
std::optional<int> currentRow() {
  const auto& r = st().selectedRows;
  if (r.size() != 1) return std::nullopt;
  return *r.begin();
}

std::optional<int> pendingExit() {
  return st().pendingExit;
}

// The first request decides the status; a later one does not replace it. The loops are asked to
// stop together, but they unwind from the inside: the innermost run() returns first and throws,
// the handler around it records the same exit again, and the next loop out does the same down to
// the main one.
void requestExit(int code) {
  State& s = st();
  if (!s.pendingExit) s.pendingExit = code;
  for (GMainLoop* l : s.loops) g_main_loop_quit(l);
}

void clearPendingExitForTesting() {
  st().pendingExit.reset();
}

// The border between C++ and GTK's C code, where exceptions have to end. A failure becomes the
// fatal-error dialog inside underGuard, which then throws an exit request; that, like a Quit by
// the user, is turned into a stored status and stopped loops.
void guarded(const std::function<void()>& f) noexcept {
  try {
    underGuard(f);
  } catch (const Util::ExitRequest& e) {
    requestExit(e.code);
  } catch (...) {
    // The fatal-error dialog itself failed.
    requestExit(1);
  }
}

// Connects a callable that takes no arguments. GLib keeps just a pointer, so the callable is moved
// to the heap and freed by freeClosure. The swapped form passes that pointer first, which is why
// one runVoid serves signals of different signatures; the signal's own arguments are not available
// to f.
gulong connect(gpointer instance, const char* signal, std::function<void()> f) {
  auto* data = new std::function<void()>(std::move(f));
  return g_signal_connect_data(instance, signal, G_CALLBACK(runVoid), data,
                               freeClosure<std::function<void()>>, G_CONNECT_SWAPPED);
}

// For signals whose handler answers with a boolean, such as delete-event. Returning true keeps GTK
// from its default handling, which for a window's close button would be to destroy the window.
gulong connectEvent(gpointer instance, const char* signal, std::function<bool()> f) {
  auto* data = new std::function<bool()>(std::move(f));
  return g_signal_connect_data(instance, signal, G_CALLBACK(runEvent), data,
                               freeClosure<std::function<bool()>>, G_CONNECT_SWAPPED);
}

NestedLoop::NestedLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

// Gives back the reference from g_main_loop_new. The object has to outlive the handlers that call
// quit() on it, which is why some callers declare it before their dialog and others share it with
// the handler.
NestedLoop::~NestedLoop() {
  g_main_loop_unref(loop_);
}

// Blocks until quit() is called or an exit is requested. The test at the start is needed because
// requestExit stops the loops that are registered at that moment: a loop started afterwards would
// not be stopped by it. The same test after the loop passes the exit on to the caller.
void NestedLoop::run() {
  State& s = st();
  if (s.pendingExit) throwPendingExit();
  // Registered for the time it runs, so that requestExit can reach it. Loops nest strictly, so an
  // inner one has taken itself off again by the time this one returns, and pop_back removes the
  // right entry.
  s.loops.push_back(loop_);
  g_main_loop_run(loop_);
  s.loops.pop_back();
  if (s.pendingExit) throwPendingExit();
}

void NestedLoop::quit() {
  g_main_loop_quit(loop_);
}

// Shows the dialog and waits for its first answer, without destroying it: the caller can still
// read its fields afterwards, as getPassword does. The caller owns the dialog, usually through a
// WidgetGuard.
int runDialog(GtkDialog* d) {
  struct Run {
    NestedLoop loop;
    int response = GTK_RESPONSE_NONE;
    bool done = false;
    // The first answer stands. One action of the user can set off more than one of the signals
    // connected below, for instance a response followed by the destruction of the dialog.
    void finish(int r) {
      if (done) return;
      done = true;
      response = r;
      loop.quit();
    }
  } run;
  // A reference of our own, because a handler may destroy the dialog while the loop runs and the
  // clean-up below still has to ask which handlers are connected.
  g_object_ref(d);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // Connected without the guard, since these handlers do no more than note the answer and stop the
  // loop. TRUE for delete-event keeps GTK from destroying the dialog, so its widgets can still be
  // read after the close button was used.
  gulong ids[] = {
      g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                         static_cast<Run*>(p)->finish(r);
                       }),
                       &run),
      g_signal_connect(d, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                         static_cast<Run*>(p)->finish(GTK_RESPONSE_DELETE_EVENT);
                         return TRUE;
                       }),
                       &run),
      g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         static_cast<Run*>(p)->finish(GTK_RESPONSE_NONE);
                       }),
                       &run),
  };
  gtk_widget_show(GTK_WIDGET(d));
  // The handlers hold the address of run, a variable of this call. They are therefore taken off on
  // the way out, also when the loop leaves with an exit request. Being declared after run, this
  // object is destroyed before it. A destroyed dialog has lost its handlers already, hence the
  // test.
  struct Disconnect {
    GtkDialog* d;
    gulong* ids;
    ~Disconnect() {
      for (int i = 0; i < 3; i++)
        if (g_signal_handler_is_connected(d, ids[i])) g_signal_handler_disconnect(d, ids[i]);
      g_object_unref(d);
    }
  } disconnect{d, ids};
  run.loop.run();
  return run.response;
}

// Owns a dialog for a scope. The reference keeps the object valid even after a button has
// destroyed the widget, and the handler records that this happened. It stores the address of
// destroyed_, so the guard has to stay where it was constructed.
WidgetGuard::WidgetGuard(GtkWidget* w) : w_(w) {
  g_object_ref_sink(w_);
  g_signal_connect(w_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }),
                   &destroyed_);
}

// Destroys the widget unless that has been done, then drops the reference. The order is needed:
// destroying emits the signal that writes destroyed_, and the object must still exist while it
// does.
WidgetGuard::~WidgetGuard() {
  if (!destroyed_) gtk_widget_destroy(w_);
  g_object_unref(w_);
}

// ---------------------------------------------------------------------------
// The main window, icon, cursor and fonts.

void setToplevelWindow(GtkWindow* w) {
  st().toplevel = w;
}

// Asserts that the window exists. Code that can run during the start-up has to ask
// hasToplevelWindow first, as the dialogs here do.
GtkWindow* toplevelWindow() {
  PV_ASSERT(st().toplevel != nullptr);
  return st().toplevel;
}

bool hasToplevelWindow() {
  return st().toplevel != nullptr;
}

// Made on first use and kept; the caller borrows it. The picture is 48 by 48 pixels of four bytes,
// red, green, blue and alpha, so a row takes 48 * 4 = 192 bytes and iconData has to hold 48 * 192
// = 9216 of them.
GdkPixbuf* icon() {
  State& s = st();
  if (!s.icon) {
    s.icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    guchar* px = gdk_pixbuf_get_pixels(s.icon);
    int stride = gdk_pixbuf_get_rowstride(s.icon);
    const std::string& data = Pixmaps::iconData();
    // Copied row by row because the pixbuf's rows may be padded: its stride can exceed 192 bytes,
    // while the source rows follow each other without a gap.
    for (int row = 0; row < 48; row++) std::memcpy(px + row * stride, data.data() + row * 192, 192);
  }
  return s.icon;
}

// Built from a 32 by 32 bitmap of one bit per pixel. The same bitmap is the shape and the mask,
// and both colours are black, so set bits appear black and the others let the screen through. The
// hot spot is the pixel (2, 2).
GdkCursor* busyCursor() {
  State& s = st();
  if (!s.busyCursor) {
    const std::string& bits = Pixmaps::busyCursorData();
    GdkPixmap* bitmap = gdk_bitmap_create_from_data(nullptr, bits.data(), 32, 32);
    GdkColor black = {0, 0, 0, 0};
    gdk_colormap_alloc_color(gdk_colormap_get_system(), &black, FALSE, TRUE);
    s.busyCursor = gdk_cursor_new_from_pixmap(bitmap, bitmap, &black, &black, 2, 2);
    g_object_unref(bitmap);
  }
  return s.busyCursor;
}

void make_busy(GtkWidget* w) {
  if (Util::osType() == Util::OsType::Win32) return;
  // A widget that has not been realized has no GDK window yet; the request is then ignored, and
  // the pointer keeps its shape.
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_set_cursor(g, busyCursor());
}

void make_interactive(GtkWidget* w) {
  if (Util::osType() == Util::OsType::Win32) return;
  // A null cursor makes the window use its parent's pointer again, which undoes make_busy.
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_set_cursor(g, nullptr);
}

namespace {
// The name is read only when the slot is still empty, so a slot has to be used with one name
// throughout; a second name for the same slot would get the first one's font.
const PangoFontDescription* font(int i, const char* name) {
  State& s = st();
  if (!s.fonts[i]) s.fonts[i] = pango_font_description_from_string(name);
  return s.fonts[i];
}
}  // namespace

const PangoFontDescription* fontMonospace() {
  return font(0, "monospace");
}
const PangoFontDescription* fontBold() {
  return font(1, "bold");
}
const PangoFontDescription* fontItalic() {
  return font(2, "italic");
}

// May be called repeatedly; the calls after the first do nothing. The cell is filled before the
// rest because the later steps read the state themselves, and the name comes before
// buildRootHelpTexts, which inserts it into the help texts.
void init() {
  if (statePtr()) return;
  statePtr() = new State();
  State& s = *statePtr();
  s.links = realLinks();
  s.sync = defaultSyncSources();
  initWindowState();
  s.myNameCapitalized = Putil::programName();
  if (!s.myNameCapitalized.empty())
    s.myNameCapitalized[0] = static_cast<char>(
        std::toupper(static_cast<unsigned char>(s.myNameCapitalized[0])));
  buildRootHelpTexts();
}

void initProgram() {
  Startup::initAll();
  Pixmaps::init();
  init();
}

// ---------------------------------------------------------------------------
// The building blocks of every window: menu items with accelerator paths,
// scrolled text, the standard dialogs, the ways out of the program, the
// documentation window, the fatal-error dialog and the conversion of texts
// for display.
namespace {

// Sets the exit-dialog flag for a scope.
struct ExitDialogScope {
  // Cleared by the destructor, so also when the dialog is left by an exception. A flag left up
  // would make safeExit ignore later attempts to quit.
  ExitDialogScope() { st().exitDialogOpen = true; }
  ~ExitDialogScope() { st().exitDialogOpen = false; }
};

// The shared layout of the alerts: a dialog without a title of its own
// holding an icon and, beside it, the title as a bold first line over the
// message. Returns the dialog and the column the text is in.
std::pair<GtkWidget*, GtkWidget*> alertLayout(GtkWindow* parent, const char* stock,
                                              const std::string& title,
                                              const std::string& message) {
  // Builds the dialog but leaves it hidden and without buttons. The callers add their own buttons
  // and decide whether to wait for an answer.
  GtkWidget* d = gtk_dialog_new();
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_window_set_title(GTK_WINDOW(d), "");
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_box_set_spacing(GTK_BOX(content), 12);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 6);
  gtk_box_pack_start(GTK_BOX(content), hbox, TRUE, TRUE, 0);
  GtkWidget* image = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* column = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(hbox), column, TRUE, TRUE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  // A message may carry a peer's or a file's text: shown safe, and cut
  // when it is huge.
  std::string markup = primaryText(title) + "\n\n" +
                       escapeMarkup(Util::displayable(Util::cutForDisplay(message)));
  // Title and message have both gone through escapeMarkup, so a name such as a<b is shown as typed
  // instead of being read as a tag. The message is cut before it is escaped; cut afterwards, it
  // could end in the middle of an entity.
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // A message with line breaks of its own is laid out by them: the label
  // would break its lines again at a width of its own choosing, ragged and
  // tall. It is made as wide as its widest line, and breaks only a line
  // that would not fit on the screen. A message of one paragraph is the
  // label's to wrap.
  if (message.find('\n') != std::string::npos) {
    // A layout without a width does not wrap, so its pixel width is that of the widest line of the
    // text.
    PangoLayout* l = gtk_widget_create_pango_layout(label, nullptr);
    pango_layout_set_markup(l, markup.c_str(), -1);
    int width = 0;
    pango_layout_get_pixel_size(l, &width, nullptr);
    g_object_unref(l);
    // Room for the icon, the margins and the window's frame.
    int room = gdk_screen_get_width(gtk_widget_get_screen(label)) * 3 / 4;
    gtk_widget_set_size_request(label, std::min(width, room), -1);
  }
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  // Shows the content and not the dialog: d itself stays hidden until the caller shows it with its
  // buttons in place.
  gtk_widget_show_all(hbox);
  return {d, column};
}

// Appends the code point's UTF-8 form.
void appendUtf8(std::string& out, char32_t c) {
  // Writes one to three bytes. A code point from 0x10000 up would produce nothing; the highest
  // value in codeTable is 0x2122, so three bytes are enough for the text converted here.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Worked example, U+20AC: the top four bits give 0xE2, the middle six 0x82 and the low six
    // 0xAC, which is the euro sign in UTF-8.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A GLib conversion: the result, or the protected text when GLib reports a
// conversion error.
template <typename Convert>
std::string glibConvert(std::string_view s, Convert convert) {
  GError* error = nullptr;
  gsize written = 0;
  // The view need not end in a zero byte, so a temporary string supplies one; it lives until the
  // call is over. The result comes from GLib's allocator and is freed with g_free after it has
  // been copied.
  gchar* r = convert(std::string(s).c_str(), static_cast<gssize>(s.size()), &written, &error);
  if (!r) {
    if (error) g_error_free(error);
    return Unicode::protect(s);
  }
  std::string out(r, written);
  g_free(r);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts for display.

const char32_t codeTable[256] = {
    // 0 is shown as a blank; 1 to 127 are themselves.
    32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
    50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73,
    74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97,
    98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116,
    117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
    // 128 to 159: Windows-1252; the five bytes it leaves out are U+1234.
    0x20AC, 0x1234, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
    0x0152, 0x1234, 0x017D, 0x1234, 0x1234, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x1234, 0x017E, 0x0178,
    // 160 to 255 are themselves (Latin-1).
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178,
    179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197,
    198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216,
    217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235,
    236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254,
    255};

// Converts byte by byte: one input byte is one character of the table. The loop variable is
// unsigned because a plain char may be negative for bytes from 128 up and would index in front of
// the table. The 256 entries cover the whole range, so this conversion cannot fail.
std::string transcodeDoc(std::string_view s) {
  std::string out;
  out.reserve(1024);
  for (unsigned char b : s) appendUtf8(out, codeTable[b]);
  return out;
}

// For texts such as messages. With the Unicode encoding in force the text is taken as UTF-8
// already and just protected; otherwise it is converted from the locale's encoding, with the
// protected text as the fallback.
std::string transcode(std::string_view s) {
  if (Case::unicodeEnc()) return Unicode::protect(s);
  return glibConvert(s, [](const gchar* t, gssize n, gsize* w, GError** e) {
    return g_locale_to_utf8(t, n, nullptr, w, e);
  });
}

// The same for file names, whose encoding GLib keeps apart from the locale's. On Windows without
// the Unicode mode the bytes are read through codeTable instead.
std::string transcodeFilename(std::string_view s) {
  if (Case::unicodeEnc()) return Unicode::protect(s);
  if (Util::osType() == Util::OsType::Win32) return transcodeDoc(s);
  return glibConvert(s, [](const gchar* t, gssize n, gsize* w, GError** e) {
    return g_filename_to_utf8(t, n, nullptr, w, e);
  });
}

std::string escapeMarkup(std::string_view s) {
  gchar* e = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
  std::string out(e);
  g_free(e);
  return out;
}

// The result is markup and ready for a label. The text has been escaped here, so callers pass it
// plain and must not escape the result again.
std::string primaryText(std::string_view s) {
  return "<span weight=\"bold\" size=\"larger\">" + escapeMarkup(s) + "</span>";
}

// ---------------------------------------------------------------------------
// Menu items.

std::string accelPath(const std::string& prefix, const std::string& label) {
  // Worked example: the prefix "<DEFAULT ROOT>/_Actions/" and the label "Select _All" give
  // "<DEFAULT ROOT>/_Actions/Select All". The underscore in a label marks its shortcut letter and
  // is left out, so moving it does not change the path; the prefix is used as it is.
  std::string path = prefix;
  for (char c : label)
    if (c != '_') path += c;
  return path;
}

gMenuFactory::gMenuFactory(GtkMenuShell* menu, GtkAccelGroup* accel_group, std::string accel_path,
                           GdkModifierType accel_modi, GtkAccelFlags accel_flags)
    : menu_(menu),
      group_(accel_group ? accel_group : gtk_accel_group_new()),
      prefix_(std::move(accel_path)),
      modi_(accel_modi),
      flags_(accel_flags) {
  // A new accelerator group comes with a reference that belongs to the factory, while a group
  // passed in belongs to the caller and needs one more. Either way the factory then holds one,
  // which its destructor gives back.
  if (accel_group) g_object_ref(group_);
}

gMenuFactory::~gMenuFactory() {
  g_object_unref(group_);
}

// The common part of the item builders: puts the item in the menu, gives it an accelerator path
// and connects its action. The label serves for the path alone, so an item may show one text and
// be registered under another, as the direction items do.
void gMenuFactory::bind(GtkWidget* item, const std::string& label, guint key,
                        std::optional<GdkModifierType> modi, std::function<void()> callback) {
  gtk_menu_shell_append(menu_, item);
  std::string path = accelPath(prefix_, label);
  // The first item bound to a path fixes its accelerator; a menu built
  // again keeps the keys it had.
  if (st().accelPaths.insert(path).second)
    gtk_accel_map_add_entry(path.c_str(), key, modi.value_or(modi_));
  // GTK finds the key through this path in its accelerator map, so the entry has to be made first.
  // No modifier given means the factory's own, whereas an explicit zero means the bare key: that
  // is the difference between the Ignore menu and the others.
  gtk_widget_set_accel_path(item, path.c_str(), group_);
  if (callback) connect(item, "activate", std::move(callback));
}

GtkWidget* gMenuFactory::add_item(const std::string& label, guint key,
                                  std::optional<GdkModifierType> modi,
                                  std::function<void()> callback, GtkWidget* submenu) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  bind(item, label, key, modi, std::move(callback));
  if (submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
  return item;
}

GtkWidget* gMenuFactory::add_check_item(const std::string& label, bool active, guint key,
                                        std::optional<GdkModifierType> modi,
                                        std::function<void(bool)> callback) {
  GtkWidget* item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
  // The state is set before the handler is connected. Setting it on an item activates it, and the
  // callback would otherwise run once while the menu is still being built.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), active);
  std::function<void()> onActivate;
  if (callback)
    onActivate = [item, callback] {
      // The item has switched its own state by the time this handler runs, so the callback
      // receives the new state and not the one before the click.
      callback(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE);
    };
  bind(item, label, key, modi, std::move(onActivate));
  return item;
}

GtkWidget* gMenuFactory::add_image_item(GtkWidget* image, const std::string& label,
                                        const std::string& stock, guint key,
                                        std::optional<GdkModifierType> modi,
                                        std::function<void()> callback) {
  // Two forms. Without a stock name the item shows the label and the optional image. With one,
  // text and picture come from GTK's stock, and a label given as well is used for the accelerator
  // path only.
  if (stock.empty()) {
    GtkWidget* item = gtk_image_menu_item_new_with_mnemonic(label.c_str());
    if (image) gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
    bind(item, label, key, modi, std::move(callback));
    return item;
  }
  GtkWidget* item = gtk_image_menu_item_new_from_stock(stock.c_str(), nullptr);
  if (image) gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
  GtkStockItem si;
  if (!gtk_stock_lookup(stock.c_str(), &si)) return item;
  std::string stockLabel = si.label ? si.label : "";
  // A stock item may bring a key of its own. The caller's key is used when it does not; when it
  // does, the map entry is made with no key. An empty label is replaced by the stock label, so
  // that the path is not just the prefix.
  bind(item, label.empty() ? stockLabel : label, si.keyval == 0 ? key : 0, modi,
       std::move(callback));
  return item;
}

void gMenuFactory::add_separator() {
  gtk_menu_shell_append(menu_, gtk_separator_menu_item_new());
}

// Returns the new menu first and the item that opens it second; the item is what replace_submenu
// needs later. The title gets no accelerator path.
std::pair<GtkWidget*, GtkWidget*> gMenuFactory::add_submenu(const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  gtk_menu_shell_append(menu_, item);
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  return {sub, item};
}

// Hangs an empty menu under the item, and GTK lets go of the one it had. Items of the old menu
// that were put into a group live on through the group's reference.
GtkWidget* gMenuFactory::replace_submenu(GtkWidget* item) {
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  return sub;
}

// ---------------------------------------------------------------------------
// Scrolled text.

scrolled_text::scrolled_text(int width, int height, std::function<void(GtkWidget*)> packing,
                             bool showIt) {
  scrolled_ = gtk_scrolled_window_new(nullptr, nullptr);
  // Long lines are wrapped at words, so no horizontal bar is needed, and a vertical one appears
  // when the text is higher than the pane. messageBox changes both settings for text that must
  // keep its lines.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  view_ = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_text_view_set_wrap_mode(view_, GTK_WRAP_WORD);
  // Every window shows its text to be read: nothing to edit, no cursor.
  gtk_text_view_set_editable(view_, FALSE);
  gtk_text_view_set_cursor_visible(view_, FALSE);
  gtk_container_add(GTK_CONTAINER(scrolled_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (packing) packing(scrolled_);
  // Measured after the packing, when the view has its place among the other widgets. A caller that
  // changes the font afterwards has to call sizeInFont again.
  sizeInFont(width, height);
  if (showIt) show();
}

void scrolled_text::sizeInFont(int width, int height) {
  // The size in characters and lines of the view's own font.
  PangoContext* ctx = gtk_widget_get_pango_context(GTK_WIDGET(view_));
  PangoFontMetrics* m = pango_context_get_metrics(ctx, gtk_widget_get_style(GTK_WIDGET(view_))->font_desc,
                                                  pango_context_get_language(ctx));
  int charWidth = pango_font_metrics_get_approximate_char_width(m);
  int lineHeight = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
  pango_font_metrics_unref(m);
  // The metrics are in Pango units, fractions of a pixel, and are multiplied before they are
  // rounded. With a character 7.4 pixels wide, 80 characters take 592 pixels; rounding the width
  // first would give 560.
  gtk_widget_set_size_request(GTK_WIDGET(view_), PANGO_PIXELS(width * charWidth),
                              PANGO_PIXELS(height * lineHeight));
}

// Replaces the whole text rather than adding to it, which the documentation window relies on when
// another topic is chosen. GTK needs valid UTF-8 here, so the callers convert or escape their text
// beforehand.
void scrolled_text::insert(const std::string& s) {
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(view_), s.data(), static_cast<gint>(s.size()));
}

void scrolled_text::show() {
  gtk_widget_show(scrolled_);
}

// ---------------------------------------------------------------------------
// Standard dialogs.

void okBox(GtkWindow* parent, const std::string& title, GtkMessageType type,
           const std::string& message) {
  std::string shown = Util::displayable(Util::cutForDisplay(message));
  // The message is passed as an argument to "%s" because GTK reads that parameter as a printf
  // format: a percent sign in a file name would otherwise be taken as a directive.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                        shown.c_str());
  WidgetGuard guard(d);
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  runDialog(GTK_DIALOG(d));
}

bool twoBox(GtkWindow* parent, const std::string& title, const char* firstStock,
            const char* secondStock, const std::string& message, const char* icon) {
  // Asks a question with two answers and waits. The result is true for the first button alone; the
  // second button, closing the window and other ways of ending the dialog count as no. The second
  // is also what Enter chooses.
  GtkWidget* d = alertLayout(parent, icon, title, message).first;
  WidgetGuard guard(d);
  gtk_dialog_add_button(GTK_DIALOG(d), secondStock, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), firstStock, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  return runDialog(GTK_DIALOG(d)) == GTK_RESPONSE_YES;
}

bool exitDialogOpen() {
  return st().exitDialogOpen;
}

void warnBox(GtkWindow* parent, const std::string& title, const std::string& message) {
  // Two behaviours, chosen by the batch preference. Interactively the warning waits for an answer,
  // and Quit leaves the program. In a batch run it is shown without waiting, so that the work goes
  // on, and the window disposes of itself.
  std::string text = transcode(message);
  if (!Prefs::read(Globals::batch())) {
    bool goOn;
    {
      // Up while the question is open, so that closing the main window does not open a second
      // question over it. The block ends before doExit, which may take time to release the locks.
      ExitDialogScope open;
      goOn = twoBox(hasToplevelWindow() ? toplevelWindow() : parent, title, GTK_STOCK_OK,
                    GTK_STOCK_QUIT, text);
    }
    if (!goOn) doExit();
    return;
  }
  GtkWidget* d = alertLayout(parent, GTK_STOCK_DIALOG_INFO, title, text).first;
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  // No guard here: the dialog outlives this call and is destroyed by its own answer.
  connect(d, "response", [d] { gtk_widget_destroy(d); });
  gtk_widget_show(d);
}

void messageBox(const std::string& title, const std::string& message,
                std::function<void(GtkWidget*)> action) {
  // Shows a text in a window of its own and returns at once; nothing waits for it to be closed.
  // The button and the window's close both run the action, which has the duty to destroy the
  // dialog.
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), transcode(title).c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  if (!action) action = [](GtkWidget* w) { gtk_widget_destroy(w); };
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_action_area(GTK_DIALOG(d))), close, TRUE, TRUE, 0);
  gtk_widget_set_can_default(close, TRUE);
  gtk_widget_grab_default(close);
  connect(close, "clicked", [d, action] { action(d); });
  connectEvent(d, "delete-event", [d, action] {
    // The action has dealt with the closing, so true is returned; GTK would otherwise go on to
    // destroy the window itself.
    action(d);
    return true;
  });
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  scrolled_text t(80, 20, [content](GtkWidget* w) {
    gtk_box_pack_start(GTK_BOX(content), w, TRUE, TRUE, 0);
  });
  // Diffs, error listings and merge output are read in columns and line by
  // line: a monospace font, and lines kept whole (the window scrolls
  // sideways instead).
  GtkTextView* v = t.text();
  gtk_widget_modify_font(GTK_WIDGET(v), const_cast<PangoFontDescription*>(fontMonospace()));
  gtk_text_view_set_wrap_mode(v, GTK_WRAP_NONE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(t.widget()), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  // Measured a second time: the constructor used the view's first font, and the monospace font set
  // above has other dimensions.
  t.sizeInFont(80, 20);
  // A diff or an error listing holds a file's or a peer's bytes: control
  // characters and bytes that are not UTF-8 are shown escaped.
  t.insert(Util::displayable(message));
  gtk_widget_show_all(d);
}

bool twoBoxAdvanced(GtkWindow* parent, const std::string& title, const std::string& message,
                    const std::string& details, const std::string& detailsLabel) {
  // The loop outlives the dialog, whose destruction quits it.
  NestedLoop loop;
  // Waits with a loop of its own instead of runDialog, which would end at the first answer: the
  // details button has to leave the question open. The loop ends when the dialog is destroyed.
  GtkWidget* d = alertLayout(parent, GTK_STOCK_DIALOG_QUESTION, title, message).first;
  WidgetGuard guard(d);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), detailsLabel.c_str(), GTK_RESPONSE_HELP);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_APPLY, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  auto result = std::make_shared<bool>(false);
  auto response = std::make_shared<int>(GTK_RESPONSE_NONE);
  // Two handlers work together. A callable connected by connect does not see the signal's
  // arguments, so this plain one stores the response number and the next one acts on it. GLib
  // calls handlers in the order they were connected, so this has to stay first.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                     *static_cast<int*>(p) = r;
                   }),
                   response.get());
  connect(d, "response", [d, result, response, details] {
    switch (*response) {
      case GTK_RESPONSE_NO:
        *result = false;
        gtk_widget_destroy(d);
        break;
      case GTK_RESPONSE_YES:
        *result = true;
        gtk_widget_destroy(d);
        break;
      case GTK_RESPONSE_HELP:
        messageBox("Details", details);
        break;
      // The window's close button arrives here. The result keeps its initial false, GTK then
      // destroys the dialog itself, and that stops the loop.
      default:
        break;
    }
  });
  connect(d, "destroy", [&loop] { loop.quit(); });
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_widget_show(d);
  loop.run();
  return *result;
}

void summaryBox(GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<void(GtkTextView*)>& filler) {
  // Shows the message with a folded list of details and returns when the user has dismissed it.
  // The answer carries no information, so nothing is returned.
  NestedLoop loop;
  auto [d, column] = alertLayout(parent, GTK_STOCK_DIALOG_INFO, title, message);
  WidgetGuard guard(d);
  GtkWidget* expander = gtk_expander_new("Show details");
  gtk_box_pack_start(GTK_BOX(column), expander, TRUE, TRUE, 0);
  scrolled_text t(60, 10, [expander](GtkWidget* w) { gtk_container_add(GTK_CONTAINER(expander), w); });
  // Called once, before the dialog is shown, with the view already in its place inside the
  // expander; the filler may measure fonts on it.
  filler(t.text());
  gtk_widget_show(expander);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  GtkWidget* dialog = d;
  connect(d, "response", [dialog] { gtk_widget_destroy(dialog); });
  connect(d, "destroy", [&loop] { loop.quit(); });
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_widget_show(d);
  loop.run();
}

// ---------------------------------------------------------------------------
// Ways out.

void doExit() {
  // Leaves without asking, unlike safeExit. The locks are released first and in the open, so a
  // failure to release them is raised and reported in place of the exit.
  releaseLocks();
  throw Util::ExitRequest{0};
}

void safeExit() {
  // Asks before leaving when work is in progress; idle, it leaves at once with status 0. Returning
  // normally means that the user stays, or that another question is already open. The exit is an
  // exception, which the handler's guard turns into a stopped main loop.
  if (st().exitDialogOpen) return;
  ExitDialogScope open;
  if (!busy()) throw Util::ExitRequest{0};
  if (twoBox(hasToplevelWindow() ? toplevelWindow() : nullptr, "Premature exit", GTK_STOCK_YES,
             GTK_STOCK_NO, "Parivo is working, exit anyway ?"))
    throw Util::ExitRequest{0};
}

void displayWaitMessage() {
  // The pointer changes before the status is written, so both are in place when the connection
  // starts to block.
  if (hasToplevelWindow()) make_busy(GTK_WIDGET(toplevelWindow()));
  Trace::status(links().contactingServerMsg());
}

// ---------------------------------------------------------------------------
// The fatal-error dialog.

void fatalError(const std::string& message) {
  // Does not return: both ways out throw an exit request with status 1. The text goes to the log
  // first, so it is kept even if the dialog cannot be shown.
  Trace::log(Util::cutForDisplay(message) + "\n");
  // Without GTK (no display could be opened, or the failure came before
  // GTK was started) there is no dialog to show.
  if (!gtkReady()) {
    Util::msg("Fatal error: %s\n", Util::cutForDisplay(message));
    throw Util::ExitRequest{1};
  }
  // Before the main window exists the dialog stands alone.
  auto [d, column] = alertLayout(hasToplevelWindow() ? toplevelWindow() : nullptr,
                                 GTK_STOCK_DIALOG_ERROR, "Fatal error", transcode(message));
  // Destroys the dialog when the exit request below is thrown.
  WidgetGuard guard(d);
  gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(d), 6);
  // The message can be copied from the dialog.
  GList* texts = gtk_container_get_children(GTK_CONTAINER(column));
  // alertLayout put one widget into the column, the label, so the first child is the text.
  // g_list_free then frees the list that was made for us and leaves the widgets alone.
  gtk_label_set_selectable(GTK_LABEL(texts->data), TRUE);
  g_list_free(texts);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  runDialog(GTK_DIALOG(d));
  throw Util::ExitRequest{1};
}

// ---------------------------------------------------------------------------
// The start-up dialogs: the two roots and the remote shell's questions.

namespace {

struct RootHelp {
  std::string first, second;
};
RootHelp& rootHelp() {
  static RootHelp h;
  return h;
}

void buildRootHelpTexts() {
  const std::string& name = myNameCapitalized();
  // The texts mark the program's name with %s. It is put in once when the state is built, and the
  // dialogs then show the finished strings.
  auto named = [&name](const std::string& t) { return Util::replacesubstring(t, "%s", name); };
  rootHelp().first = named(
      "You can use %s to synchronize a local directory with another local directory,\n"
      "or with a remote directory.\n\n"
      "Please enter the first (local) directory that you want to synchronize.");
  rootHelp().second = named(
      "%s can synchronize a local directory with another local directory, or with\n"
      "a directory on a remote machine.\n\n"
      "To synchronize with a local directory, just enter the file name.\n\n"
      "To synchronize with a remote directory, you must first choose a protocol\n"
      "that %s will use to connect to the remote machine.  Each protocol has\n"
      "different requirements:\n\n"
      "1) To synchronize using SSH, there must be an SSH client installed on\n"
      "this machine and an SSH server installed on the remote machine.  You\n"
      "must enter the host to connect to, a user name (if different from\n"
      "your user name on this machine), and the directory on the remote machine\n"
      "(relative to your home directory on that machine).\n\n"
      "2) To synchronize using RSH, there must be an RSH client installed on\n"
      "this machine and an RSH server installed on the remote machine.  You\n"
      "must enter the host to connect to, a user name (if different from\n"
      "your user name on this machine), and the directory on the remote machine\n"
      "(relative to your home directory on that machine).\n\n"
      "3) To synchronize using %s's socket protocol, there must be a %s\n"
      "server running on the remote machine, listening to the port that you\n"
      "specify here.  (Use \"%s -socket xxx\" on the remote machine to\n"
      "start the %s server.)  You must enter the host, port, and the directory\n"
      "on the remote machine (relative to the working directory of the\n"
      "%s server running on that machine).");
}

// A root dialog: titled, transient for the main window when there is one,
// modal, enlargeable.
GtkWidget* rootDialog() {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Root selection");
  if (hasToplevelWindow()) gtk_window_set_transient_for(GTK_WINDOW(d), toplevelWindow());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(d), TRUE);
  return d;
}

GtkWidget* packedLabel(GtkWidget* box, const std::string& text, guint padding = 0) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_box_pack_start(GTK_BOX(box), l, FALSE, FALSE, padding);
  return l;
}

// A label (not expanding) and an entry (added) in the row.
GtkWidget* labelledEntry(GtkWidget* row, const std::string& text) {
  packedLabel(row, text);
  GtkWidget* e = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(row), e);
  return e;
}

// The directory's label and entry, then "Browse", whose chosen directory
// replaces the entry's text. Returns (entry, Browse).
std::pair<GtkWidget*, GtkWidget*> directoryRow(GtkWidget* row, const std::string& text,
                                               GtkWidget* dialog) {
  GtkWidget* entry = labelledEntry(row, text);
  GtkWidget* browse = gtk_button_new_with_label("Browse");
  gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
  // The directory typed so far is where the chooser starts. When the user cancels there, the
  // callback is not run and the entry keeps its text.
  connect(browse, "clicked", [dialog, entry] {
    file_dialog(GTK_WINDOW(dialog), "Select a local directory",
                [entry](const std::string& f) { gtk_entry_set_text(GTK_ENTRY(entry), f.c_str()); },
                std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
  });
  return {entry, browse};
}

GtkWidget* actionButton(GtkWidget* dialog, const char* stock) {
  GtkWidget* b = gtk_button_new_from_stock(stock);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_action_area(GTK_DIALOG(dialog))), b, TRUE, TRUE, 0);
  return b;
}

void makeDefault(GtkWidget* button) {
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_grab_default(button);
}

// Shows the dialog, gives it the focus, and runs a nested loop until it is
// destroyed (by its buttons or by the window manager's close).
// The loop is shared with the handler: an exit request leaves run() and
// the dialog is destroyed after it, by its guard.
void runUntilGone(GtkWidget* d, GtkWidget* focus) {
  auto loop = std::make_shared<NestedLoop>();
  // Connected before the dialog is shown, so that a close cannot slip by before the loop knows of
  // it. The answer itself travels in variables the caller shares with its button handlers.
  connect(d, "destroy", [loop] { loop->quit(); });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(focus);
  gtk_window_present(GTK_WINDOW(d));
  loop->run();
}

}  // namespace

const std::string& firstRootHelp() {
  return rootHelp().first;
}

const std::string& secondRootHelp() {
  return rootHelp().second;
}

// Which fields apply to a kind of connection: a user name for the two remote shells, a port for a
// socket, a host for the remote kinds. Browse goes with a local root, because the chooser looks at
// this machine's directories.
rootFieldSensitivity sensitivityOf(connectionKind k) {
  switch (k) {
    case connectionKind::Local:
      return {false, false, false, true};
    case connectionKind::SSH:
    case connectionKind::RSH:
      return {true, true, false, false};
    case connectionKind::SOCKET:
      return {true, false, true, false};
  }
  PV_ASSERT(false);
  return {};
}

// Builds the root's text from the fields, or throws a Transient whose message the dialog shows
// while it stays open. It does not touch any widget.
std::string secondRootText(connectionKind k, const rootFields& f) {
  // The text becomes a "root = " line of the profile: a line break would
  // add lines of its own.
  for (const std::string* s : {&f.directory, &f.user, &f.host, &f.port})
    if (s->find_first_of("\n\r") != std::string::npos)
      throw Util::Transient("Something's wrong with the values you entered, try again");
  // An empty field means "not given", which the root's description expresses with an empty
  // optional and not with an empty string.
  auto some = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  switch (k) {
    case connectionKind::Local:
      return Clroot::clroot2string(Clroot::ConnectLocal{f.directory});
    case connectionKind::SSH:
    case connectionKind::RSH:
      return Clroot::clroot2string(Clroot::ConnectByShell{
          k == connectionKind::SSH ? "ssh" : "rsh", f.host, some(f.user), some(f.port),
          f.directory});
    case connectionKind::SOCKET:
      // The empty field is tested first: isInteger refuses an empty string too, and the user would
      // read that the port is no integer when in fact none was entered.
      if (f.port.empty()) throw Util::Transient("Please enter a port");
      if (!isInteger(f.port)) throw Util::Transient("The port you specify must be an integer");
      return Clroot::clroot2string(Clroot::ConnectBySocket{f.host, f.port, f.directory});
  }
  PV_ASSERT(false);
  return {};
}

std::optional<std::string> getFirstRoot() {
  // Stays empty unless OK or Enter stores the text, so closing the window gives the same answer as
  // Quit: cancelled. It is shared with the handlers, which GTK may keep a little longer than this
  // call.
  auto result = std::make_shared<std::optional<std::string>>();
  GtkWidget* d = rootDialog();
  WidgetGuard guard(d);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  GtkWidget* helpRow = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), helpRow, FALSE, FALSE, 15);
  GtkWidget* help = packedLabel(helpRow, firstRootHelp(), 15);
  gtk_label_set_justify(GTK_LABEL(help), GTK_JUSTIFY_LEFT);
  GtkWidget* dirRow = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(content), dirRow, TRUE, TRUE, 4);
  GtkWidget* entry = directoryRow(dirRow, "Dir:", d).first;
  GtkWidget* quit = actionButton(d, GTK_STOCK_QUIT);
  connect(quit, "clicked", [d, result] {
    result->reset();
    gtk_widget_destroy(d);
  });
  GtkWidget* ok = actionButton(d, GTK_STOCK_OK);
  makeDefault(ok);
  // The text is copied before the dialog is destroyed, since the entry goes with it.
  auto accept = [d, entry, result] {
    *result = std::string(gtk_entry_get_text(GTK_ENTRY(entry)));
    gtk_widget_destroy(d);
  };
  connect(ok, "clicked", accept);
  connect(entry, "activate", accept);
  runUntilGone(d, entry);
  // The text is the user's to choose: an empty one is a local root with
  // an empty path.
  if (!*result) return std::nullopt;
  return Clroot::clroot2string(Clroot::ConnectLocal{**result});
}

std::optional<std::string> getSecondRoot() {
  // Unlike the first dialog this one checks its fields: OK closes it only when secondRootText
  // accepts them.
  auto result = std::make_shared<std::optional<std::string>>();
  // The kind chosen at the moment, written by the radio buttons and read by OK. Both closures hold
  // the same object.
  auto kind = std::make_shared<connectionKind>(connectionKind::Local);
  GtkWidget* d = rootDialog();
  WidgetGuard guard(d);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  GtkWidget* header = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), header, FALSE, FALSE, 15);
  GtkWidget* intro = packedLabel(header, "Please enter the second directory you want to synchronize.", 15);
  gtk_label_set_justify(GTK_LABEL(intro), GTK_JUSTIFY_LEFT);
  GtkWidget* helpButton = gtk_button_new_from_stock(GTK_STOCK_HELP);
  gtk_container_add(GTK_CONTAINER(header), helpButton);
  connect(helpButton, "clicked", [d] {
    okBox(GTK_WINDOW(d), "Picking roots", GTK_MESSAGE_INFO, secondRootHelp());
  });
  GtkWidget* rows = gtk_vbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), rows, FALSE, FALSE, 0);
  auto row = [rows] {
    GtkWidget* r = gtk_hbox_new(FALSE, 4);
    gtk_container_add(GTK_CONTAINER(rows), r);
    return r;
  };
  std::pair<GtkWidget*, GtkWidget*> directory = directoryRow(row(), "Directory:", d);
  GtkWidget* dirEntry = directory.first;
  GtkWidget* browse = directory.second;
  GtkWidget* kindRow = row();
  GtkWidget* hostRow = row();
  GtkWidget* hostEntry = labelledEntry(hostRow, "Host:");
  GtkWidget* userEntry = labelledEntry(hostRow, "(Optional) User:");
  GtkWidget* portEntry = labelledEntry(hostRow, "Port:");
  // Notes the kind and enables the fields that belong to it. Disabled fields keep what was typed,
  // so switching back and forth between kinds loses nothing.
  auto apply = [=](connectionKind k) {
    *kind = k;
    rootFieldSensitivity s = sensitivityOf(k);
    gtk_widget_set_sensitive(hostEntry, s.host);
    gtk_widget_set_sensitive(userEntry, s.user);
    gtk_widget_set_sensitive(portEntry, s.port);
    gtk_widget_set_sensitive(browse, s.browse);
  };
  GSList* group = nullptr;
  const std::pair<const char*, connectionKind> kinds[] = {{"Local", connectionKind::Local},
                                                          {"SSH", connectionKind::SSH},
                                                          {"RSH", connectionKind::RSH},
                                                          {"Socket", connectionKind::SOCKET}};
  // Passing the group on from one button to the next is what makes them exclude each other.
  for (const auto& [text, k] : kinds) {
    GtkWidget* b = gtk_radio_button_new_with_label(group, text);
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
    gtk_box_pack_start(GTK_BOX(kindRow), b, FALSE, FALSE, 0);
    // Set before the handler is connected, so it does not run apply; the call after the loop does
    // that once for the starting choice.
    if (k == connectionKind::Local) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
    // A radio button that is switched off is clicked too.
    connectionKind mine = k;
    connect(b, "clicked", [b, mine, apply] {
      if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b))) apply(mine);
    });
  }
  apply(connectionKind::Local);
  GtkWidget* quit = actionButton(d, GTK_STOCK_QUIT);
  // Here Quit leaves the program, through safeExit, instead of reporting a cancelled choice. If a
  // command holds the lock, as when a profile is being loaded, the user is asked first and may
  // stay in the dialog.
  connect(quit, "clicked", [] { safeExit(); });
  GtkWidget* ok = actionButton(d, GTK_STOCK_OK);
  makeDefault(ok);
  auto accept = [=] {
    // The initializers follow the order of the structure: directory, user, host, port.
    rootFields f{gtk_entry_get_text(GTK_ENTRY(dirEntry)), gtk_entry_get_text(GTK_ENTRY(userEntry)),
                 gtk_entry_get_text(GTK_ENTRY(hostEntry)), gtk_entry_get_text(GTK_ENTRY(portEntry))};
    std::string problem;
    try {
      *result = secondRootText(*kind, f);
    } catch (const Util::Transient& t) {
      problem = t.message();
    } catch (...) {
      problem = "Something's wrong with the values you entered, try again";
    }
    // The box outside the handlers above: the user corrects the fields.
    if (!problem.empty()) {
      okBox(GTK_WINDOW(d), "Error", GTK_MESSAGE_ERROR, problem);
      return;
    }
    gtk_widget_destroy(d);
  };
  connect(ok, "clicked", accept);
  connect(dirEntry, "activate", accept);
  runUntilGone(d, dirEntry);
  // Empty when the window was closed without an accepted root.
  return *result;
}

// Answers a prompt of the remote shell. It blocks in a nested loop until the user has answered, so
// the connection waits in this call.
std::string getPassword(const std::string& rootName, const std::string& prompt) {
  GtkWidget* d = gtk_dialog_new();
  std::string answer;
  int response;
  {
    WidgetGuard guard(d);
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    if (hasToplevelWindow()) gtk_window_set_transient_for(GTK_WINDOW(d), toplevelWindow());
    gtk_window_set_title(GTK_WINDOW(d), (myNameCapitalized() + ": SSH connection").c_str());
    gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(d), 6);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
    gtk_box_set_spacing(GTK_BOX(content), 12);
    GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(hbox), 6);
    gtk_box_pack_start(GTK_BOX(content), hbox, FALSE, FALSE, 0);
    GtkWidget* image =
        gtk_image_new_from_stock(GTK_STOCK_DIALOG_AUTHENTICATION, GTK_ICON_SIZE_DIALOG);
    gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
    gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
    GtkWidget* column = gtk_vbox_new(FALSE, 12);
    gtk_box_pack_start(GTK_BOX(hbox), column, FALSE, FALSE, 0);
    GtkWidget* label = gtk_label_new(nullptr);
    std::string markup =
        primaryText(Pprintf::sprintf("Connecting to '%s'...", Unicode::protect(rootName))) +
        "\n\n" + escapeMarkup(Unicode::protect(prompt));
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
    gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    // What is typed is not shown. Together with the next line this lets the user type the answer
    // and press Enter, which presses the default button, OK.
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
    gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, GTK_RESPONSE_CLOSE);
    gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    gtk_widget_show_all(hbox);
    gtk_widget_grab_focus(entry);
    response = runDialog(GTK_DIALOG(d));
    // Read while the guard's block is still open: runDialog leaves the dialog alive and the
    // block's end destroys it with its entry.
    answer = gtk_entry_get_text(GTK_ENTRY(entry));
  }
  // Gone from the screen before the connection goes on.
  gtk_sync(true);
  if (response == GTK_RESPONSE_OK) return answer;
  try {
    safeExit();
  } catch (const Util::ExitRequest& e) {
    // The remote layer's relay ends on any failure of its callback and
    // would drop the request: it stays pending, so that the start-up ends
    // with it whatever the connection does next.
    requestExit(e.code);
    throw;
  }
  // Reached when the user closed the prompt and then chose not to leave. The shell gets an empty
  // answer and the connection goes on from there.
  return "";
}

// ---------------------------------------------------------------------------
// The documentation window.

void documentation(const std::string& topic) {
  // Shows one topic of the manual with a menu to switch to the others. The window is not modal and
  // the call returns at once, so what its handlers need is kept by the handlers themselves.
  std::vector<Links::section> all = links().manualSections();
  std::vector<std::pair<std::string, std::string>> listed;  // (title, converted text)
  std::optional<std::string> text;
  std::optional<std::size_t> shown;
  // Two searches in one pass. The text is taken from the first section with the topic's key, even
  // if that section has no title; the menu lists just those with key and title, and shown is the
  // topic's place among these, which differs from its place in the manual.
  for (const auto& s : all) {
    if (!text && s.key == topic) text = transcodeDoc(s.text);
    if (s.key.empty() || s.title.empty()) continue;
    if (!shown && s.key == topic) shown = listed.size();
    listed.emplace_back(s.title, transcodeDoc(s.text));
  }
  // The Help menu offers only topics the manual has.
  PV_ASSERT(text.has_value());
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Documentation");
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_action_area(GTK_DIALOG(d))), close, TRUE, TRUE, 0);
  gtk_widget_set_can_default(close, TRUE);
  gtk_widget_grab_default(close);
  connect(close, "clicked", [d] { gtk_widget_destroy(d); });
  connectEvent(d, "delete-event", [d] {
    gtk_widget_destroy(d);
    return true;
  });
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  GtkWidget* row = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, FALSE, FALSE, 0);
  GtkWidget* options = gtk_option_menu_new();
  gtk_box_pack_start(GTK_BOX(row), options, FALSE, FALSE, 0);
  // Shared with the menu handlers, which use it after this function has returned.
  auto view = std::make_shared<scrolled_text>(
      80, 20, [content](GtkWidget* w) { gtk_box_pack_start(GTK_BOX(content), w, TRUE, TRUE, 0); });
  view->insert(*text);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [title, body] : listed) {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    // A copy for the handler: body refers into listed, which is gone when the function returns.
    std::string shownText = body;
    connect(item, "activate", [view, shownText] { view->insert(shownText); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_option_menu_set_menu(GTK_OPTION_MENU(options), menu);
  // Sets the entry the closed menu displays. The text was inserted above, so the two agree from
  // the start; a topic that is not listed leaves the menu on its first entry.
  gtk_option_menu_set_history(GTK_OPTION_MENU(options), static_cast<guint>(shown.value_or(0)));
  gtk_widget_show_all(d);
}

}  // namespace Uigtk2

// ---------------------------------------------------------------------------
// The main window: its state, and the texts and decisions it shows.

namespace Uigtk2 {
namespace {

// The icons of one window, as GDK pixmaps with their masks.
struct Icon {
  GdkPixmap* pixmap = nullptr;
  GdkBitmap* mask = nullptr;
};

// The main window's part of the state, allocated by initWindowState during init. The items, the
// selection commands and the profile shortcuts can be used without a window; code that touches
// widgets asks hasMainWindow where it may run before the window is built.
struct WindowState {
  // The items in the order shown: element i is row i of the list. Progress reports, the selection
  // and the row functions rely on this, so a change of size or order has to be followed by
  // displayMain.
  std::vector<itemState> items;
  // What the next detection is told to look at. A detection stores the paths it listed, a
  // synchronization those that still need attention, and loading a profile clears it.
  std::optional<recheckPaths> pathsToRecheck;
  // Slot i holds the profile bound to the digit i, if there is one. provideProfileKey fills the
  // slots and the Synchronization menu shows them.
  std::array<std::optional<scannedProfile>, 10> profileKeys;
  Commands commands;
  // Running totals of the bytes written on each side. They go on from one synchronization to the
  // next: initGlobalProgress notes where they stand instead of clearing them.
  double clientFileData = 0.0, serverFileData = 0.0;

  // Everything below exists once the main window is built.
  bool built = false;
  mainWidgets w;
  // One list for each value of group, indexed by its number. The lists own a reference to their
  // widgets, taken in grAdd, so whoever removes a widget has to give that reference back.
  std::vector<GtkWidget*> groups[5];
  GtkWidget* actionsTitle = nullptr;
  // The second direction item of the Actions menu as it is now.
  GtkWidget* leftItem = nullptr;
  GtkMenuShell* syncMenu = nullptr;
  GtkAccelGroup* syncGroup = nullptr;
  // The profile shortcut items sit right after this item.
  GtkWidget* changeProfileItem = nullptr;
  std::vector<GtkWidget*> shortcutItems;
  // Does nothing until the window is built, so loading a profile can call it without asking
  // whether there is a window. createToplevelWindow puts the real refresh here.
  std::function<void()> updateFromProfile = [] {};
  guint statusContext = 0;
  GtkTextTag* plainTag = nullptr;
  GtkTextTag* monoTag = nullptr;
  GtkTextTag* wrapTag = nullptr;
  // inSelect silences the selection handlers while select() changes several rows, listHasFocus
  // tells select() how to behave, and pulsing makes a status message move the progress bar.
  bool inSelect = false, listHasFocus = false, pulsing = false;
  // The action icons: per picture, its own colour and the changed colour.
  std::map<std::pair<picture, std::string>, Icon> icons;
  // Overall progress.
  Putil::Filesize::t total = 0, done = 0;
  // Despite its name, lastFraction holds a percentage: the value at which the bar was last drawn.
  // lastTextTime limits how often the text beside it changes.
  double startTime = 0.0, lastTextTime = 0.0, lastFraction = 0.0;
  // The byte total at the last text and the smoothed speed in bytes per second, from which
  // displayGlobalProgress computes the next one.
  double lastBytes = 0.0, rate = 0.0;
  bool firstLocal = true, secondLocal = true;
  // Statistics.
  statsSampler sampler;
  std::unique_ptr<statsGraph> sendGraph, receiveGraph;
  GdkPixmap* graphPixmaps[2] = {nullptr, nullptr};
  GtkWidget* graphImages[2] = {nullptr, nullptr};
  GtkCList* statsList = nullptr;
};

WindowState*& windowStatePtr() { return Util::stateCell<WindowState>(); }
WindowState& wst() { return Util::initialized(windowStatePtr()); }

// The way to tell a normal item from one whose detection failed: null stands for the latter. The
// pointer refers into ri and is good only while that item is neither moved nor replaced.
const Common::difference* differenceOf(const Common::reconItem& ri) {
  if (const auto* d = std::get_if<Common::Different>(&ri.replicas)) return &d->diff;
  return nullptr;
}

bool isProblem(const Common::reconItem& ri) {
  return differenceOf(ri) == nullptr;
}

Commands standInCommands();

void initWindowState() {
  windowStatePtr() = new WindowState();
  windowStatePtr()->commands = standInCommands();
}

// The commands in force until installMainCommands replaces them. Those that need the rest of the
// program write a debug message and do nothing; clearing, sorting and changing directions act on
// the list for real.
Commands standInCommands() {
  Commands c;
  auto absent = [](const char* what) {
    return [what] { debug([what] { Util::msg("%s is not available in this build\n", what); }); };
  };
  c.detectCmd = absent("detection");
  c.synchronize = absent("synchronization");
  c.reloadProfile = absent("reloading the profile");
  c.loadProfile = [](const std::string&) {
    debug([] { Util::msg("%s\n", "loading a profile is not available in this build"); });
  };
  c.getProfile = []() -> std::optional<std::string> { return std::nullopt; };
  c.clearMainWindow = [] {
    items().clear();
    selectedRows().clear();
    if (hasMainWindow()) {
      displayMain();
      grDisactivateAll();
    }
  };
  c.rightAction = absent("propagating left to right");
  c.leftAction = absent("propagating right to left");
  c.questionAction = absent("skipping");
  c.mergeAction = absent("merging");
  c.diffCmd = absent("showing differences");
  c.addRegExpByPath = [](std::function<std::string(const Path::t&)>) {
    debug([] { Util::msg("%s\n", "ignoring is not available in this build"); });
  };
  c.sortAndRedisplay = [](std::function<void()> sort) {
    sort();
    displayMain();
  };
  c.doAction = [](std::function<void(Common::reconItem&)> op) {
    // The rows are copied first, because redisplay leads to the details and buttons being
    // refreshed and the set may be changed while it is being walked.
    std::vector<int> rows(selectedRows().begin(), selectedRows().end());
    for (int r : rows) {
      if (r < 0 || static_cast<std::size_t>(r) >= items().size()) continue;
      op(items()[r].reconItem);
      redisplay(r);
    }
  };
  return c;
}

}  // namespace

std::vector<itemState>& items() {
  return wst().items;
}

std::optional<recheckPaths>& pathsToRecheck() {
  return wst().pathsToRecheck;
}

std::array<std::optional<scannedProfile>, 10>& profileKeys() {
  return wst().profileKeys;
}

Commands& commands() {
  return wst().commands;
}

double& clientFileData() {
  return wst().clientFileData;
}

double& serverFileData() {
  return wst().serverFileData;
}

// Worked examples: profile work without a label gives "work", with the label Office "work
// (Office)". The profile named default shows its label alone, and without a profile the title is
// just the program's name. The first text is for the title bar, the second for the label in the
// menu row.
profileTexts profileTitle(const std::string& profile, const std::string& label) {
  std::string s;
  if (profile.empty())
    s = "";
  else if (label.empty())
    s = profile;
  else if (profile == "default")
    s = label;
  else
    s = Pprintf::sprintf("%s (%s)", profile, label);
  if (s.empty()) return {myNameCapitalized(), "No profile"};
  return {Pprintf::sprintf("%s [%s]", myNameCapitalized(), s), transcode("Profile: " + s)};
}

// Two equal names would not tell the roots apart, so the neutral wording is used. This also covers
// the first building of the menu, when both names are empty because the roots are not known yet.
std::pair<std::string, std::string> directionLabels(const std::string& host1,
                                                    const std::string& host2) {
  if (host1 == host2) return {"Propagate Left to Right", "Propagate Right to Left"};
  // Only the second item's host names are made displayable.
  return {"Propagate " + Pprintf::sprintf("from %s to %s", host1, host2),
          "Propagate " +
              Pprintf::sprintf("from %s to %s", Unicode::protect(host2), Unicode::protect(host1))};
}

// The header is one line with fixed positions: characters 0 to 11 name the first replica and 15 to
// 26 the second. A shorter header gives a shorter or empty name instead of an error.
std::vector<std::string> columnTitles(const std::string& header) {
  auto field = [&](std::size_t at) {
    return at < header.size() ? header.substr(at, 12) : std::string();
  };
  return {" " + Unicode::protect(field(0)) + " ", "  Action  ",
          " " + Unicode::protect(field(15)) + " ", "  Status  ", " Path"};
}

int listHeight(int ascent, int descent, int height) {
  // Rounds Pango units up to whole pixels. Worked example with 1024 units to a pixel: 11000 + 3000
  // = 14000 units, (14000 - 1) / 1024 + 1 = 14 pixels. For 15 rows the result is then (14 + 1) *
  // (15 + 1) + 10 = 250.
  int h = (ascent + descent - 1) / PANGO_SCALE + 1;
  return (h + 1) * (height + 1) + 10;
}

// Chooses picture and colour. A direction changed by the user gets the one changed colour whatever
// the action; otherwise an arrow shows a second colour when detection met errors. The error
// picture has no colour to vary, so it ignores the change.
iconChoice actionIcon(const Uicommon::action& a, bool changed) {
  const std::string changedColour = "8888FF";
  auto pick = [&](picture p, const std::string& own) {
    return iconChoice{p, changed ? changedColour : own};
  };
  switch (a.kind) {
    case Uicommon::actionKind::AError:
      return {picture::Failure, ""};
    case Uicommon::actionKind::AMerge:
      return pick(picture::Merge, "00dd00");
    case Uicommon::actionKind::ASkip:
      return pick(picture::Ignore, "ff2040");
    case Uicommon::actionKind::ALtoR:
      return pick(picture::RightArrow, a.partial ? "ff9303" : "00dd00");
    case Uicommon::actionKind::ARtoL:
      break;
  }
  return pick(picture::LeftArrow, a.partial ? "ff9303" : "00dd00");
}

bool directionChanged(const Common::reconItem& ri) {
  const Common::difference* d = differenceOf(ri);
  return d != nullptr && d->direction != d->defaultDirection;
}

// 0 stands for no icon, 1 for success, 2 for failure. Problems and items left as conflicts show no
// icon even when they have an outcome, since nothing was propagated for them.
int statusOf(const itemState& it) {
  const Common::difference* d = differenceOf(it.reconItem);
  if (d == nullptr || d->direction == Common::direction::Conflict || !it.outcome) return 0;
  return it.outcome->succeeded ? 1 : 2;
}

std::string itemProgressText(const itemState& it, bool debugProgress, const std::string& debug) {
  // A zero size or nothing transferred yet shows "start ", so no percentage is computed from a
  // size of zero.
  std::string text =
      it.transferred == 0 || it.toTransfer == 0
          ? "start "
          : Util::percent2string(Putil::Filesize::percentageOfTotalSize(it.transferred, it.toTransfer));
  return debugProgress ? debug + "/" + text : text;
}

std::string formatStatus(const std::string& major, const std::string& minor) {
  // Padding the first part to 30 places makes the second part begin at the same column from
  // message to message, as long as the first fits.
  return Util::padto(30, major + "  ") + minor;
}

std::string remainingText(double elapsed, double percent) {
  if (percent >= 100.0) return "00:00 remaining";
  // Assumes that the rest goes as fast as what is done. Worked example: 30 seconds for 25 percent
  // leaves 30 * 75 / 25 = 90 seconds, shown as "01:30 remaining". Adding 0.5 rounds to the nearest
  // second. percent must be above zero, which the caller sees to.
  long r = static_cast<long>(elapsed * (100.0 - percent) / percent + 0.5);
  return Pprintf::sprintf("%02d:%02d remaining", static_cast<int>(r / 60),
                          static_cast<int>(r % 60));
}

double smoothRate(double rate, double bytes, double d) {
  // A moving average whose weight depends on the time passed, so uneven intervals do no harm.
  // Worked example: over one second the old rate counts 0.64, and 2000 bytes after a rate of 1000
  // give 2000 * 0.36 + 1000 * 0.64 = 1360. d must be greater than zero.
  double a = std::pow(0.64, d);
  return bytes * (1.0 - a) / d + a * rate;
}

// Keeps about two significant digits: 500 reads "0.50 KiB/s", 2500 "2.5 KiB/s" and 15000 "15
// KiB/s". The limits lie a little below the round numbers, so 999500 becomes "1.0 MiB/s" and not
// "1000 KiB/s". From 99 down the cell is left blank.
std::string rate2str(double v) {
  // Decimal units under binary names: kept as the users know the texts.
  if (v > 9900000.0) return Pprintf::sprintf("%1.0f MiB/s", v / 1000000.0);
  if (v > 999000.0) return Pprintf::sprintf("%1.1f MiB/s", v / 1000000.0);
  if (v > 9900.0) return Pprintf::sprintf("%1.0f KiB/s", v / 1000.0);
  if (v > 990.0) return Pprintf::sprintf("%1.1f KiB/s", v / 1000.0);
  if (v > 99.0) return Pprintf::sprintf("%1.2f KiB/s", v / 1000.0);
  // Also a rate that is not a number.
  return " ";
}

// Gives whole bytes, whatever the name suggests.
std::string kib2str(double v) {
  return Pprintf::sprintf("%.0f B", v);
}

// ---------------------------------------------------------------------------
// The statistics' graphs and sampling.

statsGraph::statsGraph(int width, int height)
    : width_(width), height_(height), data_(static_cast<std::size_t>(width), 0.0) {}

int statsGraph::scaleOf(double v) const {
  // The height in pixels for a value; a value equal to the scale fills the graph. Worked example:
  // height 50 and scale 1000 turn 250 into 12.5, cut to 12.
  return static_cast<int>(height_ * v / scale_);
}

int statsGraph::rampGrey(int k, int lo, int hi) {
  // The shade of pixel k on the slope between lo and hi, darker near lo. hi must exceed lo, or
  // this divides by zero. Worked example: lo 10, hi 20, k 15 gives 32767, which the next line
  // brings down to 28672, one of 16 steps.
  int g = static_cast<int>(static_cast<double>(k - lo) / (hi - lo) * 65535.0);
  return g / 4096 * 4096;
}

void statsGraph::rescale() {
  // Starts over from the smallest scale and grows by half until the largest sample fits. Starting
  // from a fixed point means that the same maximum leads to the same scale, whether the graph was
  // rising or falling.
  scale_ = minScale;
  while (max_ > scale_) scale_ *= 1.5;
}

statsGraph::drawing statsGraph::push(double v) {
  // Asked before the oldest sample is dropped. Comparing floating-point numbers for equality is
  // sound here, because max_ was copied from one of the samples.
  bool wasMax = data_.front() == max_;
  // The oldest sample moves from the front to the back, where the next line overwrites it. The
  // window keeps its width, one sample for each column of the graph.
  std::rotate(data_.begin(), data_.begin() + 1, data_.end());
  data_.back() = v;
  // The largest sample is looked for anew only when it left the window.
  if (wasMax)
    max_ = std::max(0.0, *std::max_element(data_.begin(), data_.end()));
  else
    max_ = std::max(max_, v);
  // A hidden graph goes on collecting samples but asks for no drawing; activateGraphs redraws it
  // in full when it is shown again.
  if (!active) return drawing::None;
  // The scale is changed when the maximum no longer fits, or when the next smaller step would hold
  // it. After rescale the maximum lies above two thirds of the scale or the scale is the smallest,
  // so one redraw does not lead to another.
  if (max_ > scale_ || (max_ > minScale && max_ < scale_ / 1.5)) {
    rescale();
    return drawing::Redraw;
  }
  return drawing::Scroll;
}

// countdown tells the state: 0 is stopped, negative is running without end, positive is the number
// of samples still to take. The result says whether the caller has to add a timeout; false means
// that one is still ticking and is simply kept going.
bool statsSampler::start() {
  if (countdown != 0) {
    countdown = -1;
    return false;
  }
  // The counters are noted at a fresh start, otherwise the first sample would show everything
  // transferred since the program began as one burst.
  lastSent = sent();
  lastReceived = received();
  countdown = -1;
  return true;
}

void statsSampler::stop() {
  // Stopped already: no timeout runs that would count the ten samples
  // down, and a countdown left standing would keep the next start from
  // adding one, so that sampling would end for good.
  if (countdown == 0) return;
  // Sampling goes on for ten rounds so that the graphs fall back visibly. With no more traffic the
  // graph's rate halves each time and is down to 1/1024 after them.
  countdown = 10;
}

bool statsSampler::sample(const std::function<void(int, double)>& push) {
  // Turns the bytes since the last sample into rates and mixes them with the earlier ones: half
  // and half for the graph, one fifth new for the table. Worked example: a steady 1000 bytes per
  // second from rest shows 500 and then 750 in the graph, 200 and then 360 in the table.
  double d = sent() - lastSent;
  graphSendRate = 0.5 * d / delay + 0.5 * graphSendRate;
  tableSendRate = 0.2 * d / delay + 0.8 * tableSendRate;
  push(0, graphSendRate);
  d = received() - lastReceived;
  graphReceiveRate = 0.5 * d / delay + 0.5 * graphReceiveRate;
  tableReceiveRate = 0.2 * d / delay + 0.8 * tableReceiveRate;
  push(1, graphReceiveRate);
  lastSent = sent();
  lastReceived = received();
  if (countdown > 0) {
    countdown--;
    if (countdown == 0) {
      tableSendRate = 0.0;
      tableReceiveRate = 0.0;
    }
  }
  // False once the countdown has reached zero, which ends the timeout. The table's rates were set
  // to zero just before, so its last refresh does not leave an old speed standing.
  return countdown != 0;
}

// Nine cells, row after row: rates, data received, file data written, each for client, server and
// both together. updateTable relies on this order when it computes the cell from row and column.
std::vector<std::string> statsTable(const statsSampler& s, double clientData, double serverData) {
  // What the server received is what this process sent.
  return {rate2str(s.tableReceiveRate),   rate2str(s.tableSendRate),
          rate2str(s.tableReceiveRate + s.tableSendRate),
          kib2str(s.lastReceived),        kib2str(s.lastSent),
          kib2str(s.lastReceived + s.lastSent),
          kib2str(clientData),            kib2str(serverData),
          kib2str(clientData + serverData)};
}

}  // namespace Uigtk2

// ---------------------------------------------------------------------------
// The main window's widgets.

namespace Uigtk2 {
namespace {

std::vector<GtkWidget*>& groupOf(group g) {
  return wst().groups[static_cast<int>(g)];
}

GtkCList* theList() {
  return wst().w.list;
}

int listRows() {
  return theList()->rows;
}

// Connected directly, because connect would hide the row number, and so under its own guard. While
// select() is at work the details are left alone; it refreshes them once at the end.
void onSelectRow(GtkCList*, gint row, gint, GdkEvent*, gpointer) {
  guarded([row] {
    selectedRows().insert(row);
    if (!wst().inSelect) updateDetails();
  });
}

// The counterpart of onSelectRow. GTK reports the rows one by one, so emptying a large selection
// calls this for each row that was selected.
void onUnselectRow(GtkCList*, gint row, gint, GdkEvent*, gpointer) {
  guarded([row] {
    selectedRows().erase(row);
    if (!wst().inSelect) updateDetails();
  });
}

gboolean onListFocusIn(GtkWidget*, GdkEventFocus*, gpointer) {
  // From now on select() leaves the selection to the list's own keyboard handling. The return
  // value FALSE lets GTK go on with its usual focus work.
  wst().listHasFocus = true;
  // Put off until GTK has finished with the focus event. Returning FALSE from the idle function
  // makes it run once.
  g_idle_add(
      [](gpointer) -> gboolean {
        guarded([] {
          if (auto r = currentRow()) select(*r, false);
        });
        return FALSE;
      },
      nullptr);
  return FALSE;
}

gboolean onListFocusOut(GtkWidget*, GdkEventFocus*, gpointer) {
  wst().listHasFocus = false;
  return FALSE;
}

// Shift and the comma key runs the second direction item, wherever the
// focus is, as its accelerators do. It cannot be an accelerator of its own:
// GTK matches an accelerator on the key value while ignoring the modifiers
// the key uses up, so "Shift+comma" would fire on a plain comma (and Shift
// and the comma key gives "<", or another sign, not a comma). The key
// itself is what counts here: the comma key of the keyboard map, with
// Shift and without Control or Alt.
gboolean onWindowKey(GtkWidget*, GdkEventKey* e, gpointer) {
  if (!(e->state & GDK_SHIFT_MASK) || (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)))
    return FALSE;
  guint unshifted = 0;
  // Asks what this physical key would give without modifiers, so the test is about the key pressed
  // and not about the sign that Shift makes of it.
  if (!gdk_keymap_translate_keyboard_state(gdk_keymap_get_default(), e->hardware_keycode,
                                           static_cast<GdkModifierType>(0), e->group, &unshifted,
                                           nullptr, nullptr, nullptr) ||
      unshifted != GDK_comma)
    return FALSE;
  GtkWidget* item = wst().leftItem;
  // The test a real accelerator would make: a greyed-out item does not react. GTK then goes on
  // with the key press as if nothing had been tried.
  if (item == nullptr ||
      !gtk_widget_can_activate_accel(item, g_signal_lookup("activate", GTK_TYPE_MENU_ITEM)))
    return FALSE;
  guarded([item] { gtk_widget_activate(item); });
  return TRUE;
}

// The arrow keys move items' directions, not the list's cursor.
gboolean onListKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  bool handled = false;
  guarded([&] {
    if (e->keyval == GDK_Left) {
      commands().leftAction();
      handled = true;
    } else if (e->keyval == GDK_Right) {
      commands().rightAction();
      handled = true;
    }
  });
  // Keeps the list's own reaction, moving its cursor sideways, from running. Other keys are left
  // untouched and reach the list as usual.
  if (handled) g_signal_stop_emission_by_name(w, "key-press-event");
  return handled ? TRUE : FALSE;
}

// Returns the picture for a choice, making it on first use. The cache is keyed by picture and
// colour; being a map, it does not move its entries when others are added, so the returned
// reference stays good.
const Icon& iconOf(const iconChoice& c) {
  WindowState& s = wst();
  auto key = std::make_pair(c.pic, c.colour);
  auto found = s.icons.find(key);
  if (found != s.icons.end()) return found->second;
  Pixmaps::xpm x;
  switch (c.pic) {
    case picture::Failure:
      x = Pixmaps::failure();
      break;
    case picture::Success:
      x = Pixmaps::success();
      break;
    case picture::Merge:
      x = Pixmaps::mergeLogo(c.colour);
      break;
    case picture::Ignore:
      x = Pixmaps::ignore(c.colour);
      break;
    case picture::RightArrow:
      x = Pixmaps::copyAB(c.colour);
      break;
    case picture::LeftArrow:
      x = Pixmaps::copyBA(c.colour);
      break;
  }
  std::vector<const char*> data = Pixmaps::xpmData(x);
  Icon icon;
  icon.pixmap = gdk_pixmap_colormap_create_from_xpm_d(nullptr, gdk_colormap_get_system(),
                                                      &icon.mask, nullptr,
                                                      const_cast<gchar**>(data.data()));
  PV_ASSERT(icon.pixmap != nullptr);
  return s.icons.emplace(key, icon).first->second;
}

// The icons are built with the window: those of every action in both
// colours, and the two status pictures.
void buildIcons() {
  // Called for its side effect on iconOf's cache. Several combinations lead to the same picture
  // and colour, and a repeated one costs no more than a lookup.
  for (auto kind : {Uicommon::actionKind::AError, Uicommon::actionKind::AMerge,
                    Uicommon::actionKind::ASkip, Uicommon::actionKind::ALtoR,
                    Uicommon::actionKind::ARtoL})
    for (bool partial : {false, true})
      for (bool changed : {false, true}) iconOf(actionIcon({kind, partial}, changed));
  iconOf({picture::Success, ""});
  iconOf({picture::Failure, ""});
}

std::string cellText(int row, int col) {
  gchar* t = nullptr;
  // The text belongs to the list and is copied. A cell that holds a picture has no text and gives
  // an empty string, so showProgress sees a difference there and writes its own.
  if (!gtk_clist_get_text(theList(), row, col, &t) || t == nullptr) return "";
  return t;
}

void setCell(int row, int col, const std::string& text) {
  gtk_clist_set_text(theList(), row, col, text.c_str());
}

// The bytes of a transfer go to the counter of the side they are written
// on.
void countFileData(const Common::reconItem& ri, double bytes) {
  const Common::difference* d = differenceOf(ri);
  PV_ASSERT(d != nullptr);
  WindowState& s = wst();
  // An item that goes neither way, such as a merge, is counted on the client's side, because local
  // keeps its initial value.
  bool local = true;
  if (d->direction == Common::direction::Replica1ToReplica2) local = s.secondLocal;
  if (d->direction == Common::direction::Replica2ToReplica1) local = s.firstLocal;
  (local ? s.clientFileData : s.serverFileData) += bytes;
}

bool isLocal(const Common::root& r) {
  return std::holds_alternative<Common::LocalHost>(r.host);
}

}  // namespace

bool hasMainWindow() {
  return windowStatePtr() != nullptr && wst().built;
}

const mainWidgets& mainWindow() {
  PV_ASSERT(hasMainWindow());
  return wst().w;
}

void grAdd(group g, GtkWidget* w) {
  // A group keeps its widgets alive: the items of a replaced Actions menu
  // stay in their groups.
  g_object_ref(w);
  groupOf(g).push_back(w);
}

void grSet(group g, bool on) {
  for (GtkWidget* w : groupOf(g)) gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}

void grDisactivateAll() {
  for (group g : {group::action, group::diff, group::go, group::rescan, group::detail})
    grSet(g, false);
}

void setPulsing(bool on) {
  wst().pulsing = on;
}

// ---------------------------------------------------------------------------
// The item list.

void sizeMainWindow() {
  // Asks for a height in lines of the current font and leaves the width alone, which is what -1
  // means. It is called again with the column titles after a profile was loaded, because the
  // profile may set another height.
  GtkWidget* scroll = wst().w.listScroll;
  PangoContext* ctx = gtk_widget_get_pango_context(scroll);
  PangoFontMetrics* m =
      pango_context_get_metrics(ctx, pango_context_get_font_description(ctx), nullptr);
  int h = listHeight(pango_font_metrics_get_ascent(m), pango_font_metrics_get_descent(m),
                     Prefs::read(Uicommon::height()));
  pango_font_metrics_unref(m);
  gtk_widget_set_size_request(scroll, -1, h);
}

void setMainWindowColumnHeaders(const std::string& header) {
  std::vector<std::string> titles = columnTitles(header);
  for (int i = 0; i < 5; i++) gtk_clist_set_column_title(theList(), i, titles[i].c_str());
  sizeMainWindow();
}

Uicommon::itemColumns columnsOf(int row) {
  // The path column depends on the row above, whose common directories are shown as indentation.
  // That is why a change of order or a removed row needs the whole list rebuilt. Row 0 is compared
  // with the empty path. row has to be a valid index.
  const auto& all = items();
  Path::t previous = row == 0 ? Path::t{} : all[row - 1].reconItem.path1;
  return Uicommon::reconItem2stringList(previous, all[row].reconItem);
}

// Two numbers for one item, since they differ while displayMain builds the list from the end: the
// row being filled is then row 0, whatever the item's index.
void displayArrow(int listRow, int index, const Uicommon::action& a) {
  const Icon& icon = iconOf(actionIcon(a, directionChanged(items()[index].reconItem)));
  gtk_clist_set_pixmap(theList(), listRow, 1, icon.pixmap, icon.mask);
}

void displayStatusIcon(int listRow, int status) {
  if (status == 0) {
    // Writing a blank also removes the icon or the progress text that stood there.
    setCell(listRow, 3, " ");
    return;
  }
  const Icon& icon = iconOf({status == 1 ? picture::Success : picture::Failure, ""});
  gtk_clist_set_pixmap(theList(), listRow, 3, icon.pixmap, icon.mask);
}

// Rebuilds the list from items(). It has to be called after items were added, removed or
// reordered, and it brings the selection, the details and the buttons in line.
void displayMain() {
  // Remembered before the clearing, which empties the selection.
  std::optional<int> current = currentRow();
  GtkCList* list = theList();
  // While frozen the list does not redraw, so filling it causes one redraw at the thaw and not one
  // for each row.
  gtk_clist_freeze(list);
  gtk_clist_clear(list);
  // The list's own handlers follow the clearing.
  selectedRows().clear();
  // From the last item to the first, each put in front of the others. The row just added is
  // therefore row 0, which is what the two calls below fill in.
  for (int i = static_cast<int>(items().size()) - 1; i >= 0; i--) {
    Uicommon::itemColumns c = columnsOf(i);
    std::string path = transcodeFilename(c.path);
    const gchar* texts[5] = {c.left.c_str(), "", c.right.c_str(), "", path.c_str()};
    gtk_clist_prepend(list, const_cast<gchar**>(texts));
    displayArrow(0, i, c.action);
    displayStatusIcon(0, statusOf(items()[i]));
  }
  debug([&] {
    Util::msg("reset current to %s\n", current ? std::to_string(*current) : std::string("None"));
  });
  // Without a single selected row before, the first row that wants attention is chosen. Otherwise
  // the same row number is selected again, if the new list is long enough; with a shorter list
  // nothing is selected.
  if (!current)
    selectSomethingIfPossible();
  else if (*current < listRows())
    select(*current, true);
  gtk_clist_thaw(list);
  updateDetails();
}

// Brings one row up to date after its direction or outcome changed. The list and items() must be
// in step, because the same number is used for both.
void redisplay(int row) {
  Uicommon::itemColumns c = columnsOf(row);
  int status = statusOf(items()[row]);
  setCell(row, 0, c.left);
  displayArrow(row, row, c.action);
  setCell(row, 2, c.right);
  displayStatusIcon(row, status);
  std::string path = transcodeFilename(c.path);
  if (status == 2) path += "       [failed: click on this line for details]";
  setCell(row, 4, path);
  if (currentRow() == row) {
    updateDetails();
    updateButtons();
  }
}

// The light form of redisplay for the time of a propagation: direction and replica columns cannot
// have changed, so it touches the status icon and, after a failure, the path text.
void fastRedisplay(int row) {
  int status = statusOf(items()[row]);
  displayStatusIcon(row, status);
  if (status == 2)
    setCell(row, 4,
            transcodeFilename(columnsOf(row).path) + "       [failed: click on this line for details]");
  if (currentRow() == row) updateDetails();
}

// Makes a row the current one. Which way it goes depends on the keyboard focus: without it the
// selection is simply replaced, with it the list is left in charge of its own cursor.
void select(int row, bool scroll) {
  WindowState& s = wst();
  GtkCList* list = theList();
  if (!s.listHasFocus) {
    // Both calls below set off the selection handlers, one for each row that changes. The flag
    // keeps them from refreshing the details every time; that is done once, after it is down
    // again.
    s.inSelect = true;
    gtk_clist_unselect_all(list);
    gtk_clist_select_row(list, row, 0);
    s.inSelect = false;
    if (scroll) makeRowVisible(row);
    updateDetails();
    return;
  }
  if (scroll) {
    int n = listRows();
    // The position as a fraction of the list. Worked example with 11 rows: row 4 gives 4.5 / 10 =
    // 0.45, and the last row 10.5 / 10 is limited to 1. A list of fewer than two rows would divide
    // by zero or worse and uses 0.
    double p = n < 2 ? 0.0 : std::min(1.0, (row + 0.5) / (n - 1));
    g_signal_emit_by_name(list, "scroll-vertical", GTK_SCROLL_JUMP, static_cast<gfloat>(p));
  }
  // A selection the user made by keyboard is kept; the row is selected only when there was none.
  if (selectedRows().empty()) gtk_clist_select_row(list, row, 0);
}

void makeRowVisible(int row) {
  GtkCList* list = theList();
  if (gtk_clist_row_is_visible(list, row) == GTK_VISIBILITY_FULL) return;
  GtkAdjustment* adj = gtk_clist_get_vadjustment(list);
  // The row's share of the scrolled height. Worked example: 99 rows over a range of 0 to 2000 put
  // row 50 at 50 / 100 * 2000 = 1000. The next line keeps the last page from scrolling past the
  // end.
  double v = static_cast<double>(row) / (listRows() + 1) * (adj->upper - adj->lower) + adj->lower;
  gtk_adjustment_set_value(adj, std::min(v, adj->upper - adj->page_size));
}

// Moves the selection forward to the next row worth a decision: a conflict when the auto
// preference is set, otherwise the next row without a detection error. It starts after the current
// row, or at the top without one, and does not wrap; when nothing is found the selection stays.
void nextInteresting() {
  const auto& all = items();
  std::optional<int> cur = currentRow();
  std::size_t from = cur ? static_cast<std::size_t>(*cur) + 1 : 0;
  bool autoPref = Prefs::read(Uicommon::auto_());
  for (std::size_t i = from; i < all.size(); i++) {
    const Common::difference* d = differenceOf(all[i].reconItem);
    if (d == nullptr) continue;
    if (!autoPref || d->direction == Common::direction::Conflict) {
      select(static_cast<int>(i), true);
      return;
    }
  }
}

void selectSomethingIfPossible() {
  if (selectedRows().empty()) nextInteresting();
}

void updateDetails() {
  WindowState& s = wst();
  GtkTextBuffer* buf = gtk_text_view_get_buffer(s.w.details);
  // Emptied in every case, so the pane shows nothing when no row or several rows are selected.
  gtk_text_buffer_set_text(buf, "", 0);
  if (std::optional<int> row = currentRow();
      row && static_cast<std::size_t>(*row) < items().size()) {
    const itemState& it = items()[*row];
    std::string details;
    // The tag decides how the text is laid out. Messages are sentences and wrap at words; the
    // description of the two replicas is aligned in columns and needs the monospace font.
    GtkTextTag* tag = s.wrapTag;
    if (it.outcome && !it.outcome->succeeded) {
      details = it.outcome->message;
    } else {
      details = Uicommon::details2string(it.reconItem, "  ");
      if (!isProblem(it.reconItem)) tag = s.monoTag;
    }
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    std::string path = transcodeFilename(Path::toString(it.reconItem.path1));
    gtk_text_buffer_insert_with_tags(buf, &end, path.c_str(), -1, s.plainTag, nullptr);
    // A break at the end would add an empty line, and the pane has room for just a few.
    if (!details.empty() && details.back() == '\n') details.pop_back();
    if (!details.empty()) {
      std::string text = "\n" + transcode(details);
      gtk_text_buffer_get_end_iter(buf, &end);
      gtk_text_buffer_insert_with_tags(buf, &end, text.c_str(), -1, tag, nullptr);
    }
  }
  // Every change of the selection comes through this function, so the buttons are brought up to
  // date here as well.
  updateButtons();
}

bool actionPossible(int row) {
  const itemState& it = items()[row];
  // A row can still be changed as long as it has not been propagated and has a direction to
  // change.
  return !it.outcome && !isProblem(it.reconItem);
}

void updateButtons() {
  // While a command runs the buttons stay as that command set them. The mark makes getLock call
  // this again once it has ended.
  if (busy()) {
    markButtonsStale(true);
    return;
  }
  std::optional<int> row = currentRow();
  if (!row) {
    // Several rows, or none: one changeable row is enough to enable the direction commands, which
    // skip the others. Differences and details speak of one file and need a single row.
    bool any = false;
    for (int r : selectedRows())
      if (static_cast<std::size_t>(r) < items().size() && actionPossible(r)) any = true;
    grSet(group::action, any);
    grSet(group::diff, false);
    grSet(group::detail, false);
    return;
  }
  const itemState& it = items()[*row];
  const Common::difference* d = differenceOf(it.reconItem);
  bool failed = it.outcome && !it.outcome->succeeded;
  // Enabled when showDetCommand would have something to tell: a failed detection, errors on one of
  // the sides, or a failed propagation.
  grSet(group::detail,
        d == nullptr || !d->errors1.empty() || !d->errors2.empty() || failed);
  bool possible = actionPossible(*row);
  grSet(group::action, possible);
  grSet(group::diff, possible && d->rc1.typ == Fileinfo::typ::FILE &&
                         d->rc2.typ == Fileinfo::typ::FILE);
}

void showDetCommand() {
  std::optional<int> row = currentRow();
  if (!row) return;
  const itemState& it = items()[*row];
  std::string path = transcodeFilename(Path::toString(it.reconItem.path1));
  std::string title, text;
  // The cases go from the most specific to the most general: the output of a failed merge, then a
  // failed detection, and last the collected errors of an ordinary item.
  if (it.outcome && !it.outcome->succeeded && it.outcome->mergeDetails) {
    title = "Merge execution details for file " + path;
    text = *it.outcome->mergeDetails;
  } else if (const auto* p = std::get_if<Common::Problem>(&it.reconItem.replicas)) {
    title = "Errors for file " + path;
    text = p->message;
  } else {
    // Cannot be null here: an item is either a problem, handled just above, or has a difference.
    const Common::difference& d = *differenceOf(it.reconItem);
    title = "Errors for file " + path;
    std::vector<std::string> parts;
    if (it.outcome && !it.outcome->succeeded) parts.push_back(it.outcome->message);
    for (const auto& e : d.errors1) parts.push_back("[root 1]: " + e + "\n");
    for (const auto& e : d.errors2) parts.push_back("[root 2]: " + e + "\n");
    for (std::size_t i = 0; i < parts.size(); i++) text += (i ? "\n" : "") + parts[i];
  }
  messageBox(title, transcode(text));
}

void displayStatus(const std::string& text) {
  WindowState& s = wst();
  // Taking the old message off before the new one is put on keeps the status bar's stack one
  // message deep.
  gtk_statusbar_pop(s.w.statusBar, s.statusContext);
  if (s.pulsing) gtk_progress_bar_pulse(s.w.progress);
  gtk_statusbar_push(s.w.statusBar, s.statusContext, transcode(text).c_str());
  // Gives the message a chance to be drawn before the work continues. An exit request may be
  // thrown from here, so reporting a status is also a point where a long command can be left.
  gtk_sync(false);
}

// Called by the propagation with the bytes just moved for an item. The id stands for a row, so the
// list must not change while transfers are running; the lock held by the command sees to that.
void showProgress(Putil::ItemId::t id, Putil::Filesize::t bytes, const std::string& debugText) {
  int row = Putil::ItemId::toLine(id);
  PV_ASSERT(row >= 0 && static_cast<std::size_t>(row) < items().size());
  itemState& it = items()[row];
  // A problem is never propagated: no progress can be reported for it.
  PV_ASSERT(!isProblem(it.reconItem));
  it.transferred = Putil::Filesize::add(it.transferred, bytes);
  std::string text = itemProgressText(it, Trace::enabled("progress"), debugText);
  // Compared first, because many reports in a row give the same percentage and writing a cell
  // makes the list redraw it.
  if (cellText(row, 3) != text) setCell(row, 3, text);
  showGlobalProgress(bytes);
  gtk_sync(false);
  countFileData(it.reconItem, Putil::Filesize::toFloat(bytes));
}

void initGlobalProgress(Putil::Filesize::t total) {
  WindowState& s = wst();
  auto [r1, r2] = Globals::roots();
  s.firstLocal = isLocal(r1);
  s.secondLocal = isLocal(r2);
  s.total = total;
  s.done = 0;
  s.startTime = st().sync.now();
  s.lastTextTime = s.startTime;
  s.rate = 0.0;
  // Starts from the running totals, so the first speed counts the bytes of this run and not those
  // of earlier ones.
  s.lastBytes = s.clientFileData + s.serverFileData;
  displayGlobalProgress(0.0);
}

void showGlobalProgress(Putil::Filesize::t bytes) {
  WindowState& s = wst();
  s.done = Putil::Filesize::add(s.done, bytes);
  displayGlobalProgress(Putil::Filesize::percentageOfTotalSize(s.done, s.total));
}

// v is a percentage. The bar and its text have separate limits: the bar moves when the value has
// changed by more than one point, or is reset to 0; the text changes at most twice a second.
void displayGlobalProgress(double v) {
  WindowState& s = wst();
  if (v == 0.0 || std::abs(v - s.lastFraction) > 1.0) {
    s.lastFraction = v;
    gtk_progress_bar_set_fraction(s.w.progress, std::clamp(v / 100.0, 0.0, 1.0));
    // The bar is drawn off screen and copied to the screen. A fraction it
    // already had, after the detection's pulses, only ends the pulsing, and
    // the bar is drawn anew when the window is next resized: that waits for
    // the window manager's answer to a new window size, maybe for ever, and
    // meanwhile the last pulse's block stays in the bar. Drawn now.
    GtkProgress* p = GTK_PROGRESS(s.w.progress);
    GTK_PROGRESS_GET_CLASS(p)->update(p);
  }
  // Nothing worth an estimate yet, and remainingText divides by this percentage. The blank also
  // wipes the text of the previous run.
  if (v < 0.001) {
    gtk_progress_bar_set_text(s.w.progress, " ");
    return;
  }
  double t = st().sync.now();
  double d = t - s.lastTextTime;
  if (d < 0.5) return;
  s.lastTextTime = t;
  std::string remaining = remainingText(t - s.startTime, v);
  double b = s.clientFileData + s.serverFileData;
  s.rate = smoothRate(s.rate, b - s.lastBytes, d);
  s.lastBytes = b;
  std::string text =
      s.rate > 99.0 ? Pprintf::sprintf("%s  (%s)", remaining, rate2str(s.rate)) : remaining;
  gtk_progress_bar_set_text(s.w.progress, text.c_str());
}

// ---------------------------------------------------------------------------
// The statistics window.

namespace {

GdkGC* graphGC(int i) {
  // Makes a new graphics context on each call; the caller has to unreference it.
  return gdk_gc_new(GDK_DRAWABLE(wst().graphPixmaps[i]));
}

void fillWhite(GdkPixmap* pm, GdkGC* gc, int x, int y, int w, int h) {
  GdkColor white = {0, 65535, 65535, 65535};
  gdk_gc_set_rgb_fg_color(gc, &white);
  gdk_draw_rectangle(pm, gc, TRUE, x, y, w, h);
}

// Draws one sample as a column: solid black up to the lower of this sample and the one before,
// then a grey slope up to the higher one. Worked example: 10 pixels before and 14 now give 10
// black pixels and 4 fading ones.
void drawRect(int i, const statsGraph& g, int col, double prev, double v) {
  GdkPixmap* pm = wst().graphPixmaps[i];
  GdkGC* gc = graphGC(i);
  int h = g.scaleOf(v), h2 = g.scaleOf(prev);
  int lo = std::min(h, h2), hi = std::max(h, h2);
  GdkColor black = {0, 0, 0, 0};
  gdk_gc_set_rgb_fg_color(gc, &black);
  // Rows are counted from the top of the pixmap, so a bar of height lo begins at height minus lo.
  if (lo > 0) gdk_draw_rectangle(pm, gc, TRUE, col, g.height() - lo, 1, lo);
  // Runs only when the two heights differ, which also keeps rampGrey from dividing by zero.
  for (int k = lo + 1; k <= hi; k++) {
    guint16 grey = static_cast<guint16>(statsGraph::rampGrey(k, lo, hi));
    GdkColor c = {0, grey, grey, grey};
    gdk_gc_set_rgb_fg_color(gc, &c);
    gdk_draw_rectangle(pm, gc, TRUE, col, g.height() - k, 1, 1);
  }
  g_object_unref(gc);
}

void redrawGraph(int i, statsGraph& g) {
  g.rescale();
  GdkGC* gc = graphGC(i);
  fillWhite(wst().graphPixmaps[i], gc, 0, 0, g.width(), g.height());
  g_object_unref(gc);
  const auto& data = g.data();
  // The first column has no sample before it and is compared with itself, so it gets no slope.
  for (int c = 0; c < g.width(); c++) drawRect(i, g, c, data[std::max(0, c - 1)], data[c]);
  gtk_widget_queue_draw(wst().graphImages[i]);
}

void pushGraph(int i, statsGraph& g, double v) {
  statsGraph::drawing how = g.push(v);
  if (how == statsGraph::drawing::None) return;
  if (how == statsGraph::drawing::Redraw) {
    redrawGraph(i, g);
    return;
  }
  GdkPixmap* pm = wst().graphPixmaps[i];
  GdkGC* gc = graphGC(i);
  // Moves the picture one column to the left by copying the pixmap onto itself. What is then left
  // over is the last column, which is cleared and drawn from the newest sample.
  gdk_draw_drawable(pm, gc, pm, 1, 0, 0, 0, g.width() - 1, g.height());
  fillWhite(pm, gc, g.width() - 1, 0, 1, g.height());
  g_object_unref(gc);
  const auto& data = g.data();
  drawRect(i, g, g.width() - 1, data[g.width() - 2], data[g.width() - 1]);
  gtk_widget_queue_draw(wst().graphImages[i]);
}

void activateGraphs(bool on) {
  WindowState& s = wst();
  statsGraph* gs[2] = {s.sendGraph.get(), s.receiveGraph.get()};
  for (int i = 0; i < 2; i++) {
    gs[i]->active = on;
    // Samples taken while the window was hidden are in the data but were not drawn, so the whole
    // graph is drawn anew when it appears.
    if (on) redrawGraph(i, *gs[i]);
  }
}

void updateTable() {
  WindowState& s = wst();
  std::vector<std::string> cells = statsTable(s.sampler, s.clientFileData, s.serverFileData);
  // The widths are noted before the cells are written and compared afterwards, to find out whether
  // a column grew.
  int before[4];
  for (int c = 0; c < 4; c++) before[c] = s.statsList->column[c].width;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      gtk_clist_set_text(s.statsList, r, c + 1, cells[r * 3 + c].c_str());
  // A column widens with its figures, but the list asks for no more room
  // by itself: without a new size for the window the last columns would be
  // cut off.
  for (int c = 0; c < 4; c++)
    if (s.statsList->column[c].width != before[c]) {
      gtk_widget_queue_resize(GTK_WIDGET(s.statsList));
      break;
    }
}

// The figure columns are as wide as a byte count of twelve digits from the
// start (a terabyte), so that the window does not grow at every new digit
// of a transfer; beyond, they widen and the window with them.
void sizeFigureColumns(GtkCList* list) {
  PangoLayout* l = gtk_widget_create_pango_layout(GTK_WIDGET(list), "888888888888 B");
  int w = 0;
  pango_layout_get_pixel_size(l, &w, nullptr);
  g_object_unref(l);
  for (int c = 1; c < 4; c++) gtk_clist_set_column_min_width(list, c, w);
}

gboolean statsTimeout(gpointer) {
  // Stays false if the sampling fails, and the timeout then ends with it. Otherwise the sampler
  // decides how long it goes on.
  bool more = false;
  guarded([&] {
    WindowState& s = wst();
    more = s.sampler.sample([&s](int i, double v) {
      pushGraph(i, i == 0 ? *s.sendGraph : *s.receiveGraph, v);
    });
    updateTable();
  });
  return more ? TRUE : FALSE;
}

void startStats() {
  // A timeout is added only when the sampler says so. Adding one more at every start would take
  // samples twice in one interval and spoil the rates.
  if (wst().sampler.start())
    g_timeout_add(static_cast<guint>(statsSampler::delay * 1000), statsTimeout, nullptr);
}

void stopStats() {
  wst().sampler.stop();
}

GtkWidget* buildStatistics() {
  WindowState& s = wst();
  // Where the sampler reads its byte counters. It calls them through these functions, so the
  // arithmetic in statsSampler does not depend on the connection.
  s.sampler.sent = [] { return Remote::emittedBytes(); };
  s.sampler.received = [] { return Remote::receivedBytes(); };
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Statistics");
  GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE);
  gtk_widget_set_can_default(close, TRUE);
  gtk_widget_grab_default(close);
  // The window is hidden and not destroyed, here and below for the close button: the graphs, the
  // table and the sampler's timeout go on using its widgets.
  connect(close, "clicked", [d] { gtk_widget_hide(d); });
  connectEvent(d, "delete-event", [d] {
    gtk_widget_hide(d);
    return true;
  });
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  s.sendGraph = std::make_unique<statsGraph>(320, 50);
  s.receiveGraph = std::make_unique<statsGraph>(320, 50);
  for (int i = 0; i < 2; i++) {
    // A pixmap without a window to copy from needs its depth given and has no colormap, which the
    // next line supplies; without one its colours could not be allocated.
    s.graphPixmaps[i] = gdk_pixmap_new(nullptr, 320, 50, gdk_visual_get_system()->depth);
    gdk_drawable_set_colormap(GDK_DRAWABLE(s.graphPixmaps[i]), gdk_colormap_get_system());
    GdkGC* gc = graphGC(i);
    fillWhite(s.graphPixmaps[i], gc, 0, 0, 320, 50);
    g_object_unref(gc);
    s.graphImages[i] = gtk_image_new_from_pixmap(s.graphPixmaps[i], nullptr);
    gtk_misc_set_padding(GTK_MISC(s.graphImages[i]), 4, 8);
    gtk_widget_set_size_request(s.graphImages[i], 320, 50);
    gtk_box_pack_start(GTK_BOX(content), s.graphImages[i], FALSE, FALSE, 4);
  }
  const gchar* titles[4] = {"", "Client", "Server", "Total"};
  s.statsList = GTK_CLIST(gtk_clist_new_with_titles(4, const_cast<gchar**>(titles)));
  for (int c = 0; c < 4; c++) {
    gtk_clist_set_column_auto_resize(s.statsList, c, TRUE);
    if (c > 0) gtk_clist_set_column_justification(s.statsList, c, GTK_JUSTIFY_RIGHT);
  }
  for (const char* row : {"Reception rate", "Data received", "File data written"}) {
    const gchar* cells[4] = {row, "", "", ""};
    int r = gtk_clist_append(s.statsList, const_cast<gchar**>(cells));
    gtk_clist_set_selectable(s.statsList, r, FALSE);
  }
  gtk_container_add(GTK_CONTAINER(content), GTK_WIDGET(s.statsList));
  sizeFigureColumns(s.statsList);
  updateTable();
  // Tied to the window being on screen, however it got there or went away, so nothing is drawn for
  // a hidden window.
  connect(d, "map", [] { activateGraphs(true); });
  connect(d, "unmap", [] { activateGraphs(false); });
  // Shows the content and leaves the dialog hidden. It appears when the user chooses it from the
  // menu.
  gtk_widget_show_all(content);
  return d;
}

}  // namespace

statisticsWindow statistics() {
  return {wst().w.statistics, startStats, stopStats};
}

statsSampler& statisticsSampler() {
  return wst().sampler;
}

std::pair<statsGraph*, statsGraph*> statisticsGraphs() {
  return {wst().sendGraph.get(), wst().receiveGraph.get()};
}

void file_dialog(GtkWindow* parent, const std::string& title,
                 std::function<void(const std::string&)> callback,
                 const std::optional<std::string>& initial) {
  // Waits until the chooser is gone. The handlers refer to loop and chosen directly, which is
  // sound because this call does not return before them.
  NestedLoop loop;
  std::optional<std::string> chosen;
  GtkWidget* fs = gtk_file_selection_new(title.c_str());
  // Gone however the loop ends (an exit request too), before the loop and
  // the name its handlers write.
  WidgetGuard guard(fs);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(fs), parent);
  gtk_window_set_modal(GTK_WINDOW(fs), TRUE);
  if (initial) gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), initial->c_str());
  GtkFileSelection* sel = GTK_FILE_SELECTION(fs);
  connect(sel->cancel_button, "clicked", [fs] { gtk_widget_destroy(fs); });
  connect(sel->ok_button, "clicked", [fs, &chosen] {
    chosen = gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs));
    gtk_widget_destroy(fs);
  });
  connect(fs, "destroy", [&loop] { loop.quit(); });
  gtk_widget_show(fs);
  loop.run();
  // Called after the chooser has closed, and not at all when the user cancelled.
  if (chosen) callback(*chosen);
}

// ---------------------------------------------------------------------------
// Menus, toolbar and the window.

void displayNewProfileLabel() {
  WindowState& s = wst();
  std::string p = Prefs::profileName().value_or("");
  profileTexts t = profileTitle(p, Prefs::read(Uicommon::label()));
  gtk_window_set_title(GTK_WINDOW(s.w.window), t.title.c_str());
  gtk_label_set_text(GTK_LABEL(s.w.profileLabel), t.label.c_str());
}

// Builds the Actions menu, at first and again after a profile was loaded, because the direction
// items name the hosts. With init true the roots are not known yet and the neutral labels are
// used.
void buildActionMenu(bool init) {
  WindowState& s = wst();
  // This factory exists for the one call that hangs a new menu under the title; the items are
  // added by the next one, which shares the window's accelerator group.
  GtkWidget* menu = gMenuFactory(GTK_MENU_SHELL(s.w.menuBar)).replace_submenu(s.actionsTitle);
  gMenuFactory f(GTK_MENU_SHELL(menu), s.w.accel, "<DEFAULT ROOT>/_Actions/",
                 static_cast<GdkModifierType>(0));
  auto none = std::optional<GdkModifierType>(static_cast<GdkModifierType>(0));
  grAdd(group::rescan,
        f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_SELECT_ALL, GTK_ICON_SIZE_MENU),
                         "Select _All", "", GDK_a, GDK_CONTROL_MASK,
                         [] { gtk_clist_select_all(theList()); }));
  grAdd(group::rescan, f.add_item("_Deselect All", GDK_a,
                                  static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK),
                                  [] { gtk_clist_unselect_all(theList()); }));
  f.add_separator();
  std::string h1, h2;
  if (!init) {
    auto [r1, r2] = Globals::roots();
    h1 = Common::root2hostname(r1);
    h2 = Common::root2hostname(r2);
  }
  auto [rightLabel, leftLabel] = directionLabels(h1, h2);
  // The accelerators are registered under the neutral labels, so that they
  // survive the relabelling.
  auto directionItem = [&](const std::string& label, const std::string& pathName,
                           const char* stock, guint key, std::function<void()> cmd) {
    // The visible label carries the host names, while bind receives the neutral one. Keys a user
    // set for these items in GTK's map therefore go on working whatever the hosts are called.
    GtkWidget* item = gtk_image_menu_item_new_with_mnemonic(label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item),
                                  gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU));
    f.bind(item, pathName, key, none, std::move(cmd));
    grAdd(group::action, item);
    return item;
  };
  GtkWidget* right = directionItem(rightLabel, "Propagate Left to Right", GTK_STOCK_GO_FORWARD,
                                   GDK_greater, [] { commands().rightAction(); });
  // Further keys for the same action: the greater sign typed with Shift, and the bare period. They
  // are not shown in the menu, which is what the zero flags mean.
  gtk_widget_add_accelerator(right, "activate", s.w.accel, GDK_greater, GDK_SHIFT_MASK,
                             static_cast<GtkAccelFlags>(0));
  gtk_widget_add_accelerator(right, "activate", s.w.accel, GDK_period,
                             static_cast<GdkModifierType>(0), static_cast<GtkAccelFlags>(0));
  GtkWidget* left = directionItem(leftLabel, "Propagate Right to Left", GTK_STOCK_GO_BACK,
                                  GDK_less, [] { commands().leftAction(); });
  gtk_widget_add_accelerator(left, "activate", s.w.accel, GDK_less, GDK_SHIFT_MASK,
                             static_cast<GtkAccelFlags>(0));
  // Shift and the comma key is the window's key handler's (onWindowKey).
  s.leftItem = left;
  grAdd(group::action,
        f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_NO, GTK_ICON_SIZE_MENU),
                         "Do _Not Propagate Changes", "", GDK_slash, none,
                         [] { commands().questionAction(); }));
  grAdd(group::action, f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_ADD, GTK_ICON_SIZE_MENU),
                                        "_Merge the Files", "", GDK_m, none,
                                        [] { commands().mergeAction(); }));
  // The choice and the mode are captured by value, since the menu item outlives this function. The
  // direction is worked out for each selected row when the item is used.
  auto setDir = [&](const std::string& label, Recon::directionChoice c, Recon::overrideMode m) {
    grAdd(group::action, f.add_item(label, 0, none, [c, m] {
      commands().doAction([c, m](Common::reconItem& ri) { Recon::setDirection(ri, c, m); });
    }));
  };
  using DC = Recon::directionChoice;
  using OM = Recon::overrideMode;
  f.add_separator();
  setDir("Resolve Conflicts in Favor of First Root", DC::Replica1ToReplica2, OM::Prefer);
  setDir("Resolve Conflicts in Favor of Second Root", DC::Replica2ToReplica1, OM::Prefer);
  setDir("Resolve Conflicts in Favor of Most Recently Modified", DC::Newer, OM::Prefer);
  setDir("Resolve Conflicts in Favor of Least Recently Modified", DC::Older, OM::Prefer);
  f.add_separator();
  setDir("Force Newer Files to Replace Older Ones", DC::Newer, OM::Force);
  setDir("Force Older Files to Replace Newer Ones", DC::Older, OM::Force);
  f.add_separator();
  grAdd(group::action, f.add_item("_Revert to Parivo's Recommendations", 0, none, [] {
    // Back to the direction the reconciliation proposed. Rows whose detection failed have none and
    // are left alone.
    commands().doAction([](Common::reconItem& ri) {
      if (auto* d = std::get_if<Common::Different>(&ri.replicas))
        d->diff.direction = d->diff.defaultDirection;
    });
  }));
  setDir("Revert to the Merging Default, if Available", DC::Merge, OM::Force);
  f.add_separator();
  grAdd(group::diff,
        f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_DIALOG_INFO, GTK_ICON_SIZE_MENU),
                         "Show _Diffs", "", GDK_d, none, [] { commands().diffCmd(); }));
  grAdd(group::detail, f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_INFO, GTK_ICON_SIZE_MENU),
                                        "Detailed _Information", "", GDK_i, none,
                                        [] { showDetCommand(); }));
  gtk_widget_show_all(menu);
}

// ---------------------------------------------------------------------------
// Detection, reconciliation and synchronization from the window.

namespace {

// A command that would clear the list or reconnect while another runs is
// refused, as getLock refuses a second command.
bool refusedWhileBusy() {
  // To be asked before the command changes something: a refusal has to leave the list and the
  // preferences as they were.
  if (!busy()) return false;
  Trace::status("Synchronizer is busy, please wait..");
  return true;
}

void commitWithStatus() {
  Trace::status("Updating synchronizer state");
  auto t = Trace::startTimer("Updating synchronizer state");
  // Forced, so that the message is on screen before the commit, which may block for a while.
  gtk_sync(true);
  Update::commitUpdates();
  Trace::showTimer(t);
}

// Leaves an empty list, greyed-out buttons and the busy pointer. The detection that follows undoes
// the last two at its end, so this is meant to be called in front of one.
void clearMain() {
  grDisactivateAll();
  make_busy(GTK_WIDGET(toplevelWindow()));
  items().clear();
  selectedRows().clear();
  displayMain();
}

void detectUpdatesAndReconcile() {
  // The whole detection: clear the window, look for changes, reconcile them, fill the list, and
  // enable what the user can do next. It runs under the lock, taken by the command that calls it.
  clearMain();
  statisticsWindow stats = statistics();
  stats.start();
  setPulsing(true);
  // The length of a detection is not known, so the bar pulses instead of filling. The hook moves
  // it each time gtk_sync runs.
  setSyncHook([] { gtk_progress_bar_pulse(wst().w.progress); });
  // For the case that the detection is left by an exception. On the normal way the same is done
  // earlier by hand, before the bar is set back to zero.
  struct Restore {
    ~Restore() {
      setPulsing(false);
      setSyncHook(std::nullopt);
    }
  } restore;
  auto t = Trace::startTimer("Checking for updates");
  Trace::status("Looking for changes");
  auto found = Update::findUpdatesOnPaths(true, Prefs::read(Globals::paths()), pathsToRecheck());
  Trace::showTimer(t);
  auto t2 = Trace::startTimer("Reconciling");
  std::vector<Recon::updatePair> updates = Recon::updatePairsOf(std::move(found));
  Recon::result r = Recon::reconcileAll(std::move(updates), true);
  Trace::showTimer(t2);
  // A first run on these roots records them before anything moves.
  if (!Update::foundArchives()) commitWithStatus();
  // With nothing to propagate the run ends here; with items shown, it ends
  // when they are synchronized (or another profile is loaded, or the
  // window is closed), and no other run of these roots may change them
  // meanwhile.
  struct EndIfNothingToDo {
    bool nothing;
    ~EndIfNothingToDo() {
      if (nothing) releaseLocksOnTheWayOut();
    }
  } endIfNothingToDo{r.items.empty()};
  // Equal changes on both sides leave nothing to copy, but the archives have to learn of them, or
  // the next run would find them again. If there were no archives the commit above has done this
  // already, hence the test.
  if (r.items.empty() && r.anyEqual) {
    if (Update::foundArchives()) commitWithStatus();
    Trace::status("Replicas have been changed only in identical ways since last sync");
  } else if (r.items.empty()) {
    Trace::status("Everything is up to date");
  } else {
    Trace::status("Check and/or adjust selected actions; then press Go");
  }
  auto& all = items();
  all.clear();
  std::vector<Path::t> paths;
  for (auto& ri : r.items) {
    paths.push_back(ri.path1);
    itemState it;
    it.reconItem = std::move(ri);
    all.push_back(std::move(it));
  }
  // Remembered so that a rescan can be limited to what was shown here.
  pathsToRecheck() = recheckPaths{std::move(paths), {}};
  selectedRows().clear();
  displayMain();
  setPulsing(false);
  setSyncHook(std::nullopt);
  displayGlobalProgress(0.0);
  stats.stop();
  // Go makes sense with items on the list; looking again is possible in either case.
  grSet(group::go, !all.empty());
  grSet(group::rescan, true);
  make_interactive(GTK_WIDGET(toplevelWindow()));
  if (Prefs::read(Globals::confirmbigdel()) && !r.dangerous.empty()) {
    // The batch mode is switched off before the warning is given. warnBox then takes its
    // interactive form and waits for an answer, and detectBody, which reads the preference
    // afterwards, does not start the propagation by itself.
    Prefs::set(Globals::batch(), false);
    Util::warn(Uicommon::dangerousPathMsg(r.dangerous));
  }
}

// One item's propagation, on the snapshot of the item taken when Go was
// pressed.
Lwt::thread<void> itemThread(int row, Common::reconItem ri) {
  // Shared with the confirmation callback, which stores the merge's output while the transfer
  // runs. It stays empty for an item that is not merged.
  auto mergeText = std::make_shared<std::optional<std::string>>();
  Transport::mergeConfirmation confirm = [mergeText](const std::string& title,
                                                     const std::string& text) {
    *mergeText = text;
    // Without the confirmmerge preference the merge is accepted at once; its output is still kept
    // for the details.
    if (!Prefs::read(Uicommon::confirmmerge())) return true;
    return twoBoxAdvanced(toplevelWindow(), title,
                          "Do you want to commit the changes to the replicas ?", text,
                          "View details...");
  };
  itemOutcome out;
  try {
    auto t = Transport::transportItem(std::move(ri), Putil::ItemId::ofLine(row), confirm);
    co_await t;
  } catch (const Util::Transient& e) {
    // A transient failure belongs to this item alone: it is recorded and the other threads carry
    // on. Other exceptions leave the thread and end the whole synchronization.
    out.succeeded = false;
    out.message = e.message();
  }
  // Looked up after the transfer and not before, because the thread was suspended in between. The
  // row is valid as long as the list keeps its size, which the lock ensures.
  itemState& s = items()[static_cast<std::size_t>(row)];
  // Reports what the transfer did not, after a failure or a shortcut, so that the overall bar
  // still reaches its end. Worked example: 1000 bytes expected and 400 reported leave 600 to
  // report here.
  Putil::Filesize::t rest = Putil::Filesize::sub(s.toTransfer, s.transferred);
  if (rest != Putil::Filesize::zero) showProgress(Putil::ItemId::ofLine(row), rest, "done");
  out.mergeDetails = *mergeText;
  s.outcome = out;
  // Replaces the percentage in the status column by the icon, now that the outcome is stored.
  fastRedisplay(row);
  gtk_sync(false);
}

struct problemEntry {
  // Points into items(), so the entries are good only while the list is unchanged. The summary is
  // shown under the lock, and nothing rebuilds the list meanwhile.
  const itemState* item;
  std::vector<std::string> messages;
  std::string reason;
};

void fillSummary(GtkTextView* view, const std::vector<problemEntry>& entries) {
  // Measures a bullet with its blank. A first line starts at the margin with the bullet, and the
  // wrapped rest of it lines up behind the bullet thanks to the negative indent; the further lines
  // of a message are set in twice that width.
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view), "\xE2\x80\xA2 ");
  int w = 0;
  pango_layout_get_pixel_size(layout, &w, nullptr);
  g_object_unref(layout);
  GtkTextBuffer* buf = gtk_text_view_get_buffer(view);
  GtkTextTag* bold = gtk_text_buffer_create_tag(buf, nullptr, "font", "bold", nullptr);
  GtkTextTag* italic = gtk_text_buffer_create_tag(buf, nullptr, "font", "italic", nullptr);
  GtkTextTag* hanging =
      gtk_text_buffer_create_tag(buf, nullptr, "indent", -w, "left-margin", w, nullptr);
  GtkTextTag* cont = gtk_text_buffer_create_tag(buf, nullptr, "left-margin", 2 * w, nullptr);
  auto insert = [buf](const std::string& text, GtkTextTag* tag) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_insert_with_tags(buf, &end, text.c_str(), static_cast<gint>(text.size()), tag,
                                     nullptr);
  };
  for (const problemEntry& e : entries) {
    insert(transcodeFilename(Path::toString(e.item->reconItem.path1)), bold);
    insert(" \xE2\x80\x94 " + e.reason + "\n", italic);
    for (const std::string& m : e.messages) {
      std::vector<std::string> lines;
      std::string text = transcode(m);
      std::size_t at = 0;
      // Cuts the message into lines, dropping an empty first line and a trailing break but keeping
      // blank lines inside. Worked example: "a", a blank line and "b" with a final break give
      // three lines: "a", an empty one and "b".
      while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (!(nl == at && (at == 0 || nl == text.size()))) lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      for (std::size_t i = 0; i < lines.size(); i++)
        insert((i == 0 ? "\xE2\x80\xA2 " : "") + lines[i] + "\n", i == 0 ? hanging : cont);
    }
  }
}

void synchronizeItems() {
  // Propagates the items and reports the result. It expects to run under the lock, with the list
  // as detection left it and the user adjusted it.
  auto& all = items();
  if (all.empty()) {
    Trace::status("Nothing to synchronize");
    return;
  }
  grDisactivateAll();
  make_busy(GTK_WIDGET(toplevelWindow()));
  Trace::status("Propagating changes");
  Transport::logStart();
  Putil::Filesize::t total = Putil::Filesize::zero;
  for (itemState& it : all) {
    it.transferred = Putil::Filesize::zero;
    // An item that already has an outcome is not propagated again, so its size counts as zero, in
    // its own progress and in the total.
    it.toTransfer = it.outcome ? Putil::Filesize::zero : Common::riLength(it.reconItem);
    total = Putil::Filesize::add(total, it.toTransfer);
  }
  initGlobalProgress(total);
  // The directions as they are now: nothing the user does meanwhile
  // changes what is propagated.
  std::vector<Common::reconItem> snapshot;
  std::vector<Common::pass> passOf;
  for (const itemState& it : all) {
    snapshot.push_back(it.reconItem);
    passOf.push_back(Common::propagationPass(it.reconItem));
  }
  auto t = Trace::startTimer("Propagating changes");
  statisticsWindow stats = statistics();
  stats.start();
  // The passes follow one another: the threads of one are joined before those of the next are
  // created. Within a pass the items run side by side. snapshot and passOf are indexed by row,
  // like the list.
  for (Common::pass pass : Common::passes) {
    std::vector<Lwt::thread<void>> threads;
    for (std::size_t i = 0; i < snapshot.size(); i++) {
      if (all[i].outcome || passOf[i] != pass) continue;
      threads.push_back(itemThread(static_cast<int>(i), snapshot[i]));
    }
    auto joined = Lwt_util::join(threads);
    Lwt_unix::run(std::move(joined));
  }
  Transport::logFinish();
  Trace::showTimer(t);
  // Done after the last pass, so that the archives record what was really propagated. The locks
  // are given up after that and not before.
  commitWithStatus();
  // The run that detection began ends here; the next detection locks again.
  releaseLocks();
  stats.stop();
  std::vector<problemEntry> failures, partial, skipped;
  for (const itemState& it : all) {
    if (it.outcome && !it.outcome->succeeded)
      failures.push_back({&it, {it.outcome->message}, "transport failure"});
  }
  for (const itemState& it : all) {
    // Transferred, but with errors found on one of the sides during the detection: some of the
    // contents were left out. The second test keeps items that could not be propagated at all out
    // of this list.
    if (it.outcome && it.outcome->succeeded && Common::partiallyProblematic(it.reconItem) &&
        !Common::problematic(it.reconItem)) {
      const Common::difference* d = differenceOf(it.reconItem);
      std::vector<std::string> ms;
      if (d) {
        ms = d->errors1;
        ms.insert(ms.end(), d->errors2.begin(), d->errors2.end());
      }
      partial.push_back({&it, ms, "partial transfer (errors during update detection)"});
    }
  }
  for (const itemState& it : all) {
    if (const auto* p = std::get_if<Common::Problem>(&it.reconItem.replicas)) {
      skipped.push_back({&it, {p->message}, "error during update detection"});
    } else if (const Common::difference* d = differenceOf(it.reconItem);
               d && d->direction == Common::direction::Conflict) {
      // A conflict that the user left open is called that; an item that had a direction and was
      // set to skip is called skipped.
      skipped.push_back(
          {&it, {}, d->defaultDirection == Common::direction::Conflict ? "conflict" : "skipped"});
    }
  }
  // The paths that are not in order yet, in the order failures, partial, skipped. They are what
  // the next detection is pointed to.
  std::vector<Path::t> again;
  for (const auto* list : {&failures, &partial, &skipped})
    for (const problemEntry& e : *list) again.push_back(e.item->reconItem.path1);
  pathsToRecheck() = recheckPaths{std::move(again), {}};
  int f = static_cast<int>(failures.size()), p = static_cast<int>(partial.size()),
      s = static_cast<int>(skipped.size());
  Trace::status(synchronizationStatus(f, p, s));
  displayGlobalProgress(0.0);
  // Only what starts the next run comes back; the selection's buttons wait
  // for the user to choose a row (or for the next detection).
  markButtonsStale(false);
  grSet(group::rescan, true);
  make_interactive(GTK_WIDGET(toplevelWindow()));
  if (f + p + s >= 1) {
    std::vector<problemEntry> entries = failures;
    entries.insert(entries.end(), partial.begin(), partial.end());
    entries.insert(entries.end(), skipped.begin(), skipped.end());
    // Waits for the user while the lock is still held. The text is filled in from a copy of the
    // three lists, whose pointers into items() stay good for that reason.
    summaryBox(toplevelWindow(), "Synchronization summary", summaryMessage(f, p, s),
               [entries](GtkTextView* v) { fillSummary(v, entries); });
  }
}

// Set by detectAfter while it holds the lock, for the detection it runs
// next.
bool& detectionHoldsLock() {
  // A message from detectAfter to the detect command: the lock is taken already, do not ask for it
  // again. The command clears it as it reads it.
  static bool held = false;
  return held;
}

// The body of a detection, run under the lock: a batch run propagates
// under the same lock, so that nothing else starts while items are in
// flight and Quit asks first.
void detectBody() {
  detectUpdatesAndReconcile();
  updateDetails();
  if (Prefs::read(Globals::batch())) {
    // Cleared before the propagation, so that the run proceeds without the user just this once and
    // the next detection waits for Go again.
    Prefs::set(Globals::batch(), false);
    synchronizeItems();
  }
}

// Loading or reloading a profile may reconnect, and GTK keeps processing
// events while it does, so it runs under the lock of the detection that
// follows it: no other command starts in between.
void detectAfter(const std::function<void()>& prepare) {
  getLock([&prepare] {
    prepare();
    // Raised right before the command, and after prepare, which may run other code. The guard
    // lowers it again in case the command did not take it.
    detectionHoldsLock() = true;
    struct Clear {
      ~Clear() { detectionHoldsLock() = false; }
    } clear;
    commands().detectCmd();
  });
}

void loadProfileWith(const std::string& name, bool reload) {
  debug([&] { Util::msg("Loading profile %s...\n", name); });
  Trace::status("Loading profile");
  pathsToRecheck().reset();
  // A profile without roots asks for them, as the start-up does.
  Uicommon::initPrefs(
      name, [reload] { if (!reload) displayWaitMessage(); }, [] { return getFirstRoot(); },
      [] { return getSecondRoot(); }, Remote::passwordCallback(getPassword));
  // Title, column headers and direction labels depend on the profile and its roots, which are
  // settled now.
  wst().updateFromProfile();
}

void reloadBody() {
  // Empties the list in any case, since a detection follows. The profile is read and the roots are
  // connected again only when its files have changed.
  std::string name = Prefs::profileName().value_or("default");
  clearMain();
  if (!Prefs::profileUnchanged()) loadProfileWith(name, true);
}

// A direction change applies to the selected rows, never while items are
// being propagated.
void directionCmd(const std::function<void(Common::reconItem&)>& op) {
  if (refusedWhileBusy()) return;
  commands().doAction(op);
}

}  // namespace

// ---------------------------------------------------------------------------
// The item commands: direction changes, differences, ignoring and sorting.

void updateCurrent() {
  GtkCList* list = theList();
  int n = listRows();
  // From this size on, asking every row costs more than trusting the
  // selection handlers, which keep selectedRows up to date.
  if (n >= 300) return;
  std::set<int> rows;
  int i = 0;
  // Reads the selection from the rows themselves, in case the recorded set has drifted from what
  // the list shows.
  for (GList* l = list->row_list; l != nullptr && i < n; l = l->next, i++)
    if (GTK_CLIST_ROW(l)->state == GTK_STATE_SELECTED) rows.insert(i);
  selectedRows() = std::move(rows);
}

void doActionOnRow(const std::function<void(Common::reconItem&)>& op, int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= items().size()) return;
  itemState& it = items()[row];
  // A propagated row keeps the direction it was propagated with; a problem
  // has none.
  if (it.outcome || isProblem(it.reconItem)) return;
  op(it.reconItem);
  redisplay(row);
}

namespace {

void doActionBody(const std::function<void(Common::reconItem&)>& op) {
  // Every direction command, menu item or key, is refused while a command
  // runs: items may be in flight.
  if (refusedWhileBusy()) return;
  updateCurrent();
  // With one row the selection moves on to the next row that needs a decision, so repeated presses
  // of a key walk through the list. With several it stays, so another command can be given to the
  // same rows.
  if (std::optional<int> row = currentRow()) {
    doActionOnRow(op, *row);
    nextInteresting();
    return;
  }
  std::vector<int> rows(selectedRows().begin(), selectedRows().end());
  if (rows.empty()) return;
  // Many rows at once: one redraw at the end rather than one per row.
  struct Freeze {
    bool on;
    explicit Freeze(bool f) : on(f) {
      if (on) gtk_clist_freeze(theList());
    }
    ~Freeze() {
      if (on) gtk_clist_thaw(theList());
    }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;
  } freeze(rows.size() > 20);
  for (int r : rows) doActionOnRow(op, r);
}

// The direction commands of the keys and the toolbar set the direction
// as asked, whatever the item: a merge that cannot be done fails in
// propagation with its own message.
std::function<void(Common::reconItem&)> setDirectionTo(Common::direction dir) {
  return [dir](Common::reconItem& ri) {
    if (auto* d = std::get_if<Common::Different>(&ri.replicas)) d->diff.direction = dir;
  };
}

void diffBody(int row) {
  if (static_cast<std::size_t>(row) >= items().size()) return;
  // The transfer to expect is the file of the replica that is not on this machine. Showing a
  // difference uses the same progress display as a propagation, which is why the item's counters
  // and the overall ones are set up for it here.
  Putil::Filesize::t expected = Putil::Filesize::zero;
  if (const Common::difference* d = differenceOf(items()[row].reconItem))
    expected = wst().firstLocal ? d->rc2.size.second.value : d->rc1.size.second.value;
  items()[row].transferred = Putil::Filesize::zero;
  items()[row].toTransfer = expected;
  initGlobalProgress(expected);
  statisticsWindow stats = statistics();
  stats.start();
  struct Stop {
    statisticsWindow& s;
    ~Stop() { s.stop(); }
  } stop{stats};
  // A copy: the diff runs the event loop, and nothing must hold a
  // reference into the list meanwhile.
  Common::reconItem ri = items()[row].reconItem;
  Uicommon::showDiffs(
      ri,
      [](const std::string& title, const std::string& text) {
        messageBox(transcode(title), transcode(text));
      },
      [](const std::string& error) { Trace::status(error); }, Putil::ItemId::ofLine(row));
  displayGlobalProgress(0.0);
  // Wipes the progress text from the status column. The row is checked again, because the event
  // loop ran in between.
  if (static_cast<std::size_t>(row) < items().size()) fastRedisplay(row);
}

void diffCommand() {
  std::optional<int> row = currentRow();
  if (!row) return;
  int r = *row;
  getLock([r] { diffBody(r); });
}

void addRegExpByPathBody(const std::function<std::string(const Path::t&)>& make) {
  // Rows that give the same pattern add it once; the order is the
  // patterns' own, not the rows'.
  std::set<std::string> patterns;
  for (int r : selectedRows())
    if (r >= 0 && static_cast<std::size_t>(r) < items().size())
      patterns.insert(make(items()[r].reconItem.path1));
  // A refusal (the root path) leaves the callback and ends the program;
  // what was added before it stays added.
  for (const std::string& p : patterns) Uicommon::addIgnorePattern(p);
  // The patterns are in force now, so the items they match can be taken off the list without a new
  // detection.
  ignoreAndRedisplay();
}

// The selection once the dropped rows are gone: the same item, or when it
// went, the first kept row after it, or the last one.
std::optional<int> selectionAfterDropping(const std::vector<bool>& dropped,
                                          std::optional<int> current) {
  // Worked example with five rows and row 3 selected, rows 1 and 3 dropped: one dropped row lies
  // above, three are kept, and min(3 - 1, 3 - 1) = 2 selects the former row 4. If the last row
  // goes, the limit selects the one that is now last.
  if (!current) return std::nullopt;
  int below = 0, kept = 0;
  for (std::size_t i = 0; i < dropped.size(); i++) {
    if (!dropped[i])
      kept++;
    else if (static_cast<int>(i) < *current)
      below++;
  }
  if (kept == 0) return std::nullopt;
  return std::min(*current - below, kept - 1);
}

}  // namespace

void ignoreAndRedisplay() {
  // Taken before the list changes, since the number refers to the old rows.
  std::optional<int> current = currentRow();
  std::vector<bool> dropped;
  std::vector<itemState> kept;
  for (itemState& it : items()) {
    bool drop = Globals::shouldIgnore(it.reconItem.path1);
    dropped.push_back(drop);
    if (!drop) kept.push_back(std::move(it));
  }
  items() = std::move(kept);
  // The set is written directly here; displayMain then reads it as the current row and selects
  // that row in the new list.
  selectedRows().clear();
  if (std::optional<int> row = selectionAfterDropping(dropped, current))
    selectedRows().insert(*row);
  displayMain();
}

void sortAndRedisplay() {
  // Row numbers mean something else after sorting, so the old selection is dropped and displayMain
  // looks for a row of its own. The sort is stable: items that compare equal keep their order.
  selectedRows().clear();
  // Taken once, with the settings in force now, for the whole sort.
  Sortri::comparison cmp = Sortri::compareReconItems();
  std::stable_sort(items().begin(), items().end(), [&cmp](const itemState& a, const itemState& b) {
    return cmp(a.reconItem, b.reconItem) < 0;
  });
  displayMain();
}

namespace {
std::string joinTexts(const std::string& sep, const std::vector<std::string>& parts) {
  std::string r;
  for (std::size_t i = 0; i < parts.size(); i++) r += (i ? sep : "") + parts[i];
  return r;
}
}  // namespace

std::string synchronizationStatus(int failures, int partial, int skipped) {
  // Worked example: one failure and two skipped items end the message with "1 failure, 2 skipped".
  // Kinds with a count of zero are left out.
  std::vector<std::string> parts;
  if (failures) parts.push_back(Pprintf::sprintf("%d failure%s", failures, failures == 1 ? "" : "s"));
  if (partial) parts.push_back(Pprintf::sprintf("%d partially transferred", partial));
  if (skipped) parts.push_back(Pprintf::sprintf("%d skipped", skipped));
  return "Synchronization complete         " + joinTexts(", ", parts);
}

std::string summaryMessage(int failures, int partial, int skipped) {
  std::vector<std::string> phrases;
  // Puts together count, noun and ending. Worked example: one failure alone gives "There was one
  // failure.", and two failures with one skipped item give "There were:" with a line for each. The
  // counts must not all be zero, which the caller makes sure of.
  auto phrase = [&](int n, const char* noun, const char* one, const char* many) {
    if (n == 0) return;
    phrases.push_back((n == 1 ? std::string("one") : std::to_string(n)) + " " + noun +
                      (n == 1 ? one : many));
  };
  phrase(failures, "failure", "", "s");
  phrase(partial, "partially transferred director", "y", "ies");
  phrase(skipped, "skipped item", "", "s");
  std::string list = phrases.size() == 1 ? " " + phrases[0]
                                         : ":\n  - " + joinTexts(";\n  - ", phrases);
  std::string m = (failures + partial + skipped < 2 ? "There was" : "There were") + list + ".";
  m = "The replicas are not fully synchronized.\n" + m;
  // Skipped or partly transferred items do not make the run a failure, so the text opens with the
  // success unless something failed.
  if (failures == 0) m = "The synchronization was successful.\n\n" + m;
  return m;
}

void installMainCommands() {
  Commands& c = commands();
  c.detectCmd = [] {
    // detectAfter holds the lock already, for the profile it loaded.
    if (std::exchange(detectionHoldsLock(), false)) {
      detectBody();
    } else {
      getLock(detectBody);
    }
  };
  c.synchronize = synchronizeItems;
  c.reloadProfile = reloadBody;
  c.loadProfile = [](const std::string& p) { loadProfileWith(p, false); };
  c.getProfile = [] { return getProfile(false); };
  c.clearMainWindow = clearMain;
  c.rightAction = [] { directionCmd(setDirectionTo(Common::direction::Replica1ToReplica2)); };
  c.leftAction = [] { directionCmd(setDirectionTo(Common::direction::Replica2ToReplica1)); };
  c.questionAction = [] { directionCmd(setDirectionTo(Common::direction::Conflict)); };
  c.mergeAction = [] { directionCmd(setDirectionTo(Common::direction::Merge)); };
  c.doAction = [](std::function<void(Common::reconItem&)> op) { doActionBody(op); };
  c.diffCmd = diffCommand;
  c.addRegExpByPath = [](std::function<std::string(const Path::t&)> make) {
    addRegExpByPathBody(make);
  };
  c.sortAndRedisplay = [](std::function<void()> sort) {
    sort();
    sortAndRedisplay();
  };
}

void fastProf(const std::string& profile, int key) {
  // Adds one shortcut item to the Synchronization menu, with the digit as its key. A slot number
  // from 0 to 9 is expected.
  WindowState& s = wst();
  GtkWidget* item = gtk_menu_item_new_with_label(("Select profile " + profile).c_str());
  // After "Change _Profile..." and the shortcut items before it.
  GList* children = gtk_container_get_children(GTK_CONTAINER(s.syncMenu));
  // Worked example: with "Change _Profile..." as child 5 and two shortcuts already there, the new
  // item goes to place 5 + 1 + 2 = 8, behind them.
  int at = g_list_index(children, s.changeProfileItem) + 1 +
           static_cast<int>(s.shortcutItems.size());
  g_list_free(children);
  gtk_menu_shell_insert(s.syncMenu, item, at);
  gtk_widget_add_accelerator(item, "activate", s.w.accel, GDK_0 + key,
                             static_cast<GdkModifierType>(0), GTK_ACCEL_VISIBLE);
  connect(item, "activate", [profile] {
    // Refused before anything is loaded. Whether the file exists is asked at the click and not
    // when the menu is built, because it may have been deleted since.
    if (refusedWhileBusy()) return;
    if (System::file_exists(Prefs::profilePathname(profile))) {
      detectAfter([&profile] {
        Trace::status("Loading profile " + profile);
        commands().loadProfile(profile);
      });
    } else {
      Trace::status("Profile " + profile + " not found");
    }
  });
  grAdd(group::rescan, item);
  s.shortcutItems.push_back(item);
  gtk_widget_show(item);
}

void rebuildProfileShortcuts() {
  WindowState& s = wst();
  // The old items leave their group before they are destroyed.
  auto& rescan = groupOf(group::rescan);
  // The two releases belong together: destroying takes the item out of the menu and the
  // unreference gives back what grAdd took. An item left in the group would be touched by grSet
  // after it is gone.
  for (GtkWidget* w : s.shortcutItems) {
    rescan.erase(std::remove(rescan.begin(), rescan.end(), w), rescan.end());
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
  s.shortcutItems.clear();
  for (int i = 0; i < 10; i++)
    if (s.profileKeys[i]) fastProf(s.profileKeys[i]->first, i);
}

void recheckUnsynchronized() {
  if (refusedWhileBusy()) return;
  std::vector<Path::t> paths;
  const auto& all = items();
  // Collects the rows that are not settled: not propagated, failed, without a difference, or left
  // as a conflict.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const Common::difference* d = differenceOf(it->reconItem);
    bool again = !it->outcome || !it->outcome->succeeded || d == nullptr ||
                 d->direction == Common::direction::Conflict;
    if (again) paths.push_back(it->reconItem.path1);
  }
  debug([&] {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); i++)
      text += (i ? ", '" : "'") + Path::toString(paths[i]) + "'";
    Util::msg("Rescaning with paths = %s\n", text);
  });
  // The members are initialized with the present settings before these are changed, and the
  // destructor puts them back, also when the detection fails. Without that a partial recheck would
  // narrow the later runs too.
  struct Restore {
    std::vector<Path::t> path = Prefs::read(Globals::paths());
    bool confirm = Prefs::read(Globals::confirmbigdel());
    ~Restore() {
      Prefs::set(Globals::paths(), path);
      Prefs::set(Globals::confirmbigdel(), confirm);
      pathsToRecheck().reset();
    }
  } restore;
  Prefs::set(Globals::paths(), paths);
  Prefs::set(Globals::confirmbigdel(), false);
  pathsToRecheck().reset();
  // The command takes the lock itself, which is why this function tests for a running one at the
  // start instead of calling getLock.
  commands().detectCmd();
}

namespace {

GtkWidget* toolButton(GtkWidget* toolbar, const char* text, const char* tip, const char* stock,
                      std::optional<group> g, std::function<void()> cmd) {
  GtkToolItem* b = gtk_tool_button_new_from_stock(stock);
  gtk_tool_button_set_label(GTK_TOOL_BUTTON(b), text);
  gtk_tool_item_set_tooltip_text(b, tip);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar), b, -1);
  connect(b, "clicked", std::move(cmd));
  if (g) grAdd(*g, GTK_WIDGET(b));
  return GTK_WIDGET(b);
}

// Requests the size of the characters and lines of the widget's font.
void sizeInCharacters(GtkWidget* w, int chars, int lines) {
  PangoContext* ctx = gtk_widget_get_pango_context(w);
  PangoFontMetrics* m =
      pango_context_get_metrics(ctx, pango_context_get_font_description(ctx), nullptr);
  int cw = pango_font_metrics_get_approximate_char_width(m) / PANGO_SCALE;
  int lh = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  gtk_widget_set_size_request(w, chars * cw, lines * lh);
}

// The height of one laid-out line of the widget's font, or of that font
// with the fields the other one sets (a text tag's font) merged in.
int laidOutLineHeight(GtkWidget* w, const PangoFontDescription* tagFont) {
  PangoLayout* l = gtk_widget_create_pango_layout(w, "Xg");
  if (tagFont) {
    PangoFontDescription* d = pango_font_description_copy(gtk_widget_get_style(w)->font_desc);
    pango_font_description_merge(d, tagFont, TRUE);
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
  }
  int h = 0;
  pango_layout_get_pixel_size(l, nullptr, &h);
  g_object_unref(l);
  return h;
}

// The details pane is as wide as the characters of the window's font and
// as high as its lines: the path in the window's font, the replicas' lines
// in the monospace font at the window's size. A line is measured laid out,
// in the taller of the two fonts: the font metrics fall short of a
// laid-out line, and a monospace font may be taller than the window's, so
// that the last line would be cut and the pane would scroll.
void sizeDetailsPane(GtkWidget* view, int chars, int lines) {
  // Sets the width and a first height; the height is replaced below by the measured one, with the
  // width read back from the request.
  sizeInCharacters(view, chars, lines);
  int h = std::max(laidOutLineHeight(view, nullptr), laidOutLineHeight(view, fontMonospace()));
  int width = -1;
  gtk_widget_get_size_request(view, &width, nullptr);
  gtk_widget_set_size_request(view, width, lines * h);
}

void toolSpace(GtkWidget* toolbar) {
  GtkToolItem* sep = gtk_separator_tool_item_new();
  gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(sep), FALSE);
  gtk_toolbar_insert(GTK_TOOLBAR(toolbar), sep, -1);
}

void rescanCmd() {
  // Both steps run under one lock: reload the profile if it changed, then detect.
  detectAfter([] { commands().reloadProfile(); });
}

void detectAndProceedCmd() {
  detectAfter([] {
    commands().reloadProfile();
    // Set after the reload and not before: a reload starts the preferences from their defaults
    // again and would undo it. detectBody reads it and goes straight on to the propagation.
    Prefs::set(Globals::batch(), true);
  });
}

void profileChange() {
  if (refusedWhileBusy()) return;
  // The choice is made before the lock is taken. Cancelling therefore leaves the list as it is;
  // only a chosen profile clears it and connects anew.
  if (std::optional<std::string> p = commands().getProfile()) {
    detectAfter([&p] {
      commands().clearMainWindow();
      commands().loadProfile(*p);
    });
  }
}

void sortCmd(void (*sort)()) {
  // Sorting and ignoring take the lock, as they reorder or shorten the list whose row numbers
  // running transfers depend on.
  getLock([sort] { commands().sortAndRedisplay(sort); });
}

void ignoreCmd(std::string (*how)(const Path::t&)) {
  getLock([how] { commands().addRegExpByPath(how); });
}

}  // namespace

std::function<void()> createToplevelWindow() {
  // Builds the window once, which the assertion checks. It returns a function for the part that
  // needs the profile and the roots; start calls that after uiInit and the profile scan.
  WindowState& s = wst();
  PV_ASSERT(!s.built);
  mainWidgets& w = s.w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  gtk_window_set_title(GTK_WINDOW(w.window), myNameCapitalized().c_str());
  // Registered early, so that dialogs opened from here on have a parent and the guards can name
  // the window.
  setToplevelWindow(GTK_WINDOW(w.window));
  if (Util::osType() != Util::OsType::Win32) gtk_window_set_icon(GTK_WINDOW(w.window), icon());
  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), vbox);
  w.statistics = buildStatistics();
  s.built = true;

  // The menu row.
  GtkWidget* menuRow = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), menuRow, FALSE, FALSE, 0);
  w.menuBar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(menuRow), w.menuBar, TRUE, TRUE, 0);
  // Passing no group makes this factory create one. It is used for the whole window and handed on
  // to the factories of the individual menus.
  gMenuFactory root(GTK_MENU_SHELL(w.menuBar), nullptr, "<DEFAULT ROOT>/",
                    static_cast<GdkModifierType>(0));
  w.accel = root.accel_group();
  // The factory drops its reference when this function ends, and menus are still added later, so
  // the window state keeps one of its own.
  g_object_ref(w.accel);
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
  w.profileLabel = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(menuRow), w.profileLabel, FALSE, FALSE, 2);
  displayNewProfileLabel();
  auto none = std::optional<GdkModifierType>(static_cast<GdkModifierType>(0));
  auto submenu = [&](const std::string& label) { return root.add_submenu(label); };
  auto [syncMenu, syncTitle] = submenu("_Synchronization");
  auto [actionsMenu, actionsTitle] = submenu("_Actions");
  auto [ignoreMenu, ignoreTitle] = submenu("_Ignore");
  auto [sortMenu, sortTitle] = submenu("S_ort");
  auto [helpMenu, helpTitle] = submenu("_Help");
  (void)actionsMenu;
  (void)syncTitle;
  (void)ignoreTitle;
  (void)sortTitle;
  (void)helpTitle;
  // The item whose submenu buildActionMenu replaces. The empty menu made with it serves just until
  // then.
  s.actionsTitle = actionsTitle;
  s.syncMenu = GTK_MENU_SHELL(syncMenu);

  // The toolbar.
  GtkWidget* handle = gtk_handle_box_new();
  gtk_box_pack_start(GTK_BOX(vbox), handle, FALSE, FALSE, 0);
  w.toolbar = gtk_toolbar_new();
  gtk_toolbar_set_orientation(GTK_TOOLBAR(w.toolbar), GTK_ORIENTATION_HORIZONTAL);
  gtk_toolbar_set_style(GTK_TOOLBAR(w.toolbar), GTK_TOOLBAR_BOTH);
  gtk_toolbar_set_tooltips(GTK_TOOLBAR(w.toolbar), TRUE);
  gtk_container_add(GTK_CONTAINER(handle), w.toolbar);

  // The item list, the details and the status row.
  w.listScroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w.listScroll), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_box_pack_start(GTK_BOX(vbox), w.listScroll, TRUE, TRUE, 0);
  w.list = GTK_CLIST(gtk_clist_new(5));
  gtk_clist_set_selection_mode(w.list, GTK_SELECTION_MULTIPLE);
  gtk_clist_column_titles_show(w.list);
  gtk_clist_column_titles_passive(w.list);
  for (int c = 0; c < 5; c++) gtk_clist_set_column_auto_resize(w.list, c, TRUE);
  gtk_container_add(GTK_CONTAINER(w.listScroll), GTK_WIDGET(w.list));
  gtk_clist_set_column_justification(w.list, 1, GTK_JUSTIFY_CENTER);
  gtk_clist_set_column_justification(w.list, 3, GTK_JUSTIFY_CENTER);
  // Blanks in place of the host names: columnTitles reads up to position 26, so the line is long
  // enough to give five proper titles.
  setMainWindowColumnHeaders(std::string(34, ' '));

  GtkWidget* detailsScroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(detailsScroll), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(detailsScroll), GTK_SHADOW_IN);
  gtk_box_pack_start(GTK_BOX(vbox), detailsScroll, FALSE, FALSE, 0);
  w.details = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_text_view_set_editable(w.details, FALSE);
  // The pane cannot take the keyboard focus, so the keys that act on the list keep reaching it.
  gtk_widget_set_can_focus(GTK_WIDGET(w.details), FALSE);
  sizeDetailsPane(GTK_WIDGET(w.details), 112, 3);
  gtk_container_add(GTK_CONTAINER(detailsScroll), GTK_WIDGET(w.details));
  GtkTextBuffer* buf = gtk_text_view_get_buffer(w.details);
  s.plainTag = gtk_text_buffer_create_tag(buf, nullptr, nullptr);
  s.monoTag = gtk_text_buffer_create_tag(buf, nullptr, "font-desc", fontMonospace(), nullptr);
  s.wrapTag = gtk_text_buffer_create_tag(buf, nullptr, "wrap-mode", GTK_WRAP_WORD, nullptr);

  GtkWidget* statusRow = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), statusRow, FALSE, FALSE, 0);
  w.progress = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  sizeInCharacters(GTK_WIDGET(w.progress), 28, 1);
  gtk_progress_bar_set_pulse_step(w.progress, 0.02);
  gtk_box_pack_start(GTK_BOX(statusRow), GTK_WIDGET(w.progress), FALSE, FALSE, 0);
  w.statusBar = GTK_STATUSBAR(gtk_statusbar_new());
  gtk_box_pack_start(GTK_BOX(statusRow), GTK_WIDGET(w.statusBar), TRUE, TRUE, 0);
  s.statusContext = gtk_statusbar_get_context_id(w.statusBar, "status");
  // Gives displayStatus something to take off the stack when the first real message comes.
  gtk_statusbar_push(w.statusBar, s.statusContext, "");

  // From here on status messages appear in the window, formatted in two columns, and the log no
  // longer goes to the error output.
  Trace::setMessageDisplayer([](const std::string& m) { displayStatus(m); });
  Trace::setStatusFormatter(
      [](const std::string& a, const std::string& b) { return formatStatus(a, b); });
  Trace::setSendLogToStderr(false);
  // Connected directly and not through connect, because these handlers need the row or the return
  // value; they call guarded where their work can fail.
  g_signal_connect(w.list, "select-row", G_CALLBACK(onSelectRow), nullptr);
  g_signal_connect(w.list, "unselect-row", G_CALLBACK(onUnselectRow), nullptr);
  g_signal_connect(w.list, "focus-in-event", G_CALLBACK(onListFocusIn), nullptr);
  g_signal_connect(w.list, "focus-out-event", G_CALLBACK(onListFocusOut), nullptr);
  buildIcons();
  // The propagation reports through this function. The id it passes leads back to a row of the
  // list.
  Putil::setProgressPrinter([](Putil::ItemId::t id, Putil::Filesize::t b, const std::string& t) {
    showProgress(id, b, t);
  });

  // The Help menu.
  {
    gMenuFactory f(GTK_MENU_SHELL(helpMenu), w.accel, "<DEFAULT ROOT>/_Help/",
                   static_cast<GdkModifierType>(0));
    // The items are made from the same sections that documentation searches, so a topic chosen
    // here is found there. About takes its text and picture from GTK's stock.
    for (const Links::section& sec : links().manualSections()) {
      std::string key = sec.key;
      if (key == "about")
        f.add_image_item(nullptr, "", GTK_STOCK_ABOUT, 0, none, [key] { documentation(key); });
      else if (!key.empty() && !sec.title.empty())
        f.add_item(sec.title, 0, none, [key] { documentation(key); });
    }
  }
  // The Ignore and Sort menus.
  {
    gMenuFactory f(GTK_MENU_SHELL(ignoreMenu), w.accel, "<DEFAULT ROOT>/_Ignore/",
                   GDK_SHIFT_MASK);
    grAdd(group::action, f.add_item("Permanently Ignore This _Path", GDK_i, std::nullopt,
                                    [] { ignoreCmd(Uicommon::ignorePath); }));
    grAdd(group::action, f.add_item("Permanently Ignore Files with this _Extension", GDK_e,
                                    std::nullopt, [] { ignoreCmd(Uicommon::ignoreExt); }));
    grAdd(group::action, f.add_item("Permanently Ignore Files with this _Name (in any Dir)", GDK_n,
                                    std::nullopt, [] { ignoreCmd(Uicommon::ignoreName); }));
  }
  {
    gMenuFactory f(GTK_MENU_SHELL(sortMenu), w.accel, "<DEFAULT ROOT>/S_ort/",
                   static_cast<GdkModifierType>(0));
    grAdd(group::rescan, f.add_item("Sort by _Name", 0, none, [] { sortCmd(Sortri::sortByName); }));
    grAdd(group::rescan, f.add_item("Sort by _Size", 0, none, [] { sortCmd(Sortri::sortBySize); }));
    grAdd(group::rescan,
          f.add_item("Sort Ne_w Entries First", 0, none, [] { sortCmd(Sortri::sortNewFirst); }));
    grAdd(group::rescan, f.add_item("_Default Ordering", 0, none,
                                    [] { sortCmd(Sortri::restoreDefaultSettings); }));
  }
  // The toolbar's buttons.
  toolButton(w.toolbar, "Left to Right",
             "Propagate selected items\nfrom the left replica to the right one",
             GTK_STOCK_GO_FORWARD, group::action, [] { commands().rightAction(); });
  toolButton(w.toolbar, "Skip", "Skip selected items", GTK_STOCK_NO, group::action,
             [] { commands().questionAction(); });
  toolButton(w.toolbar, "Right to Left",
             "Propagate selected items\nfrom the right replica to the left one",
             GTK_STOCK_GO_BACK, group::action, [] { commands().leftAction(); });
  toolButton(w.toolbar, "Merge", "Merge selected files", GTK_STOCK_ADD, group::action,
             [] { commands().mergeAction(); });
  toolSpace(w.toolbar);
  toolButton(w.toolbar, "Diff", "Compare the two files at each replica", GTK_STOCK_DIALOG_INFO,
             group::diff, [] { commands().diffCmd(); });
  toolButton(w.toolbar, "Details", "Show detailed information about\nan item, when available",
             GTK_STOCK_INFO, group::detail, [] { showDetCommand(); });
  toolSpace(w.toolbar);
  // The lock is taken around the command and not inside it, because a batch detection runs the
  // same command under a lock it already holds.
  toolButton(w.toolbar, "Go", "Perform the synchronization", GTK_STOCK_EXECUTE, group::go,
             [] { getLock([] { commands().synchronize(); }); });
  toolButton(w.toolbar, "Rescan", "Check for updates", GTK_STOCK_REFRESH, group::rescan,
             rescanCmd);
  toolSpace(w.toolbar);
  toolButton(w.toolbar, "Change Profile", "Select a different profile", GTK_STOCK_OPEN,
             group::rescan, profileChange);

  g_signal_connect(w.list, "key-press-event", G_CALLBACK(onListKey), nullptr);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(onWindowKey), nullptr);
  buildActionMenu(true);

  // The Synchronization menu.
  {
    gMenuFactory f(GTK_MENU_SHELL(syncMenu), w.accel, "<DEFAULT ROOT>/_Synchronization/",
                   static_cast<GdkModifierType>(0));
    grAdd(group::go, f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_EXECUTE, GTK_ICON_SIZE_MENU),
                                      "_Go", "", GDK_g, none,
                                      [] { getLock([] { commands().synchronize(); }); }));
    grAdd(group::rescan,
          f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_REFRESH, GTK_ICON_SIZE_MENU),
                           "_Rescan", "", GDK_r, none, rescanCmd));
    grAdd(group::rescan, f.add_item("_Detect Updates and Proceed (Without Waiting)", GDK_a, none,
                                    detectAndProceedCmd));
    grAdd(group::rescan,
          f.add_item("Re_check Unsynchronized Items", GDK_f, none, recheckUnsynchronized));
    f.add_separator();
    s.changeProfileItem =
        f.add_image_item(gtk_image_new_from_stock(GTK_STOCK_OPEN, GTK_ICON_SIZE_MENU),
                         "Change _Profile...", "", GDK_p, none, profileChange);
    grAdd(group::rescan, s.changeProfileItem);
    f.add_separator();
    f.add_item("Show _Statistics", 0, none, [] { gtk_widget_show_all(wst().w.statistics); });
    f.add_separator();
    GtkWidget* quit = gtk_image_menu_item_new_with_mnemonic("_Quit");
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(quit),
                                  gtk_image_new_from_stock(GTK_STOCK_QUIT, GTK_ICON_SIZE_MENU));
    // Goes through safeExit, like the window's close button, so a running command is not cut off
    // without a question. The bare Q and, by the line below, Ctrl+Q lead here.
    f.bind(quit, "_Quit", GDK_q, none, [] { safeExit(); });
    gtk_widget_add_accelerator(quit, "activate", w.accel, GDK_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    for (int i = 0; i < 10; i++)
      if (s.profileKeys[i]) fastProf(s.profileKeys[i]->first, i);
  }
  if (Prefs::read(Uicommon::expert())) {
    auto [expertMenu, expertTitle] = submenu("Expert");
    (void)expertTitle;
    gMenuFactory f(GTK_MENU_SHELL(expertMenu), w.accel, "<DEFAULT ROOT>/Expert/",
                   static_cast<GdkModifierType>(0));
    for (const char* cat : {"all", "verbose", "update"}) {
      std::string c = cat;
      // Shows whether the category is traced at the moment the menu is built and switches it from
      // then on.
      f.add_check_item("Debug '" + c + "'", Trace::enabled(c), 0, none,
                       [c](bool on) { Trace::enable(c, on); });
    }
    f.add_separator();
    f.add_item("Show memory/GC stats", 0, none, [] {
      auto stats = [] {
        Util::msg("listed items: %d\nselected rows: %d\n", static_cast<int>(items().size()),
                  static_cast<int>(selectedRows().size()));
      };
      Util::msg("%s", "\nGC stats now:\n");
      stats();
      Util::msg("%s", "\nAfter major collection:\n");
      items().shrink_to_fit();
      stats();
    });
  }

  // Nothing can be done before the first detection. Its end enables Go and the rescan group, and
  // the selection takes care of the rest.
  grDisactivateAll();
  // What has to follow a newly loaded profile. It is stored in the window state so that
  // loadProfileWith can call it, and it needs the roots to be installed, since the headers and the
  // menu name the hosts.
  s.updateFromProfile = [] {
    displayNewProfileLabel();
    setMainWindowColumnHeaders(Uicommon::roots2string());
    buildActionMenu(false);
  };
  // Handled even when the exit goes ahead: the window is never destroyed.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     guarded([] { safeExit(); });
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(w.window);
  return [] {
    // The profile scan ran after the window was built: its shortcut digits
    // are offered from here on.
    rebuildProfileShortcuts();
    wst().updateFromProfile();
    gtk_widget_grab_focus(GTK_WIDGET(wst().w.list));
    // The first detection, under its own lock. It runs inside start, before the main loop begins.
    commands().detectCmd();
  };
}

}  // namespace Uigtk2

// ===========================================================================
// Reactive widget adapters, the preference documentation pane, the
// profile-creation assistant, the preference editor and the profile manager.
// The plain logic comes first, the dialogs after it.

#include "clroot.h"
#include "os.h"
#include "system/hostinfo.h"

namespace Uigtk2 {

namespace {

// ---- Hand-written scanners for the documentation notation ----

// A scanner looks at position i of s and, when its construct starts there,
// gives the end of the construct and its replacement.
using scanResult = std::optional<std::pair<std::size_t, std::string>>;

// Replaces every non-overlapping construct, searching left to right.
template <class Scan>
std::string replaceAll(std::string_view s, Scan scan) {
  // A single pass from left to right. What a replacement inserts is not looked at again, so
  // replacing & by &amp; cannot feed on itself. A scanner that finds its construct has to return a
  // position beyond i, or the loop would stand still.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    scanResult r = scan(s, i);
    if (r) {
      out += r->second;
      i = r->first;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool startsAt(std::string_view s, std::size_t i, std::string_view lit) {
  // A literal that does not fit into the rest of the text simply compares unequal. i may equal the
  // length but not exceed it.
  return s.substr(i, lit.size()) == lit;
}
std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] == ' ') i++;
  return i;
}
std::size_t skipLower(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') i++;
  return i;
}
// The end of a run of characters none of which is in `stop`.
std::size_t skipNot(std::string_view s, std::size_t i, std::string_view stop) {
  while (i < s.size() && stop.find(s[i]) == std::string_view::npos) i++;
  return i;
}

// `open` + text without any of `stop` + `close`: the position after it and
// the text.
std::optional<std::pair<std::size_t, std::string>> delimited(std::string_view s, std::size_t i,
                                                             std::string_view open,
                                                             std::string_view stop,
                                                             std::string_view close) {
  if (!startsAt(s, i, open)) return std::nullopt;
  // Worked example: in \verb|a b| the opening takes six characters and the text runs from 6 to 9,
  // so the result is position 10 and "a b". The text stops at the first character of stop; if that
  // does not begin the closing part, the construct is left as written.
  std::size_t b = i + open.size();
  std::size_t e = skipNot(s, b, stop);
  if (!startsAt(s, e, close)) return std::nullopt;
  return std::make_pair(e + close.size(), std::string(s.substr(b, e - b)));
}

// \cmd{text} (text without braces) becomes <tag>text</tag>.
std::string wrapCommand(std::string_view s, std::string_view open, const std::string& tag) {
  return replaceAll(s, [&](std::string_view t, std::size_t i) -> scanResult {
    auto d = delimited(t, i, open, "{}", "}");
    if (!d) return std::nullopt;
    return std::make_pair(d->first, "<" + tag + ">" + d->second + "</" + tag + ">");
  });
}

// \cmd and the blanks after it become `by`.
std::string commandThenBlanks(std::string_view s, std::string_view cmd, std::string_view by) {
  return replaceAll(s, [&](std::string_view t, std::size_t i) -> scanResult {
    if (!startsAt(t, i, cmd)) return std::nullopt;
    // The blanks go with the command, since in this notation they merely end its name. Worked
    // example: \par with two blanks and "Next" becomes a line break directly followed by "Next".
    return std::make_pair(skipBlanks(t, i + cmd.size()), std::string(by));
  });
}

const std::vector<std::pair<std::string_view, std::string_view>>& entities() {
  // Used in both directions: formatDoc turns the characters into these names and markupRuns turns
  // the names back. Both look at one character or name at a time, so the order of the list does
  // not matter.
  static const std::vector<std::pair<std::string_view, std::string_view>> e = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
  return e;
}

}  // namespace

// Translates the manual's notation into simple tags by a chain of passes whose order counts: line
// breaks become blanks before \par makes new ones, and markup characters are escaped before the
// passes that insert tags.
std::string formatDoc(std::string_view text) {
  // A line break and the indentation after it: one blank.
  std::string s = replaceAll(text, [](std::string_view t, std::size_t i) -> scanResult {
    if (t[i] != '\n') return std::nullopt;
    return std::make_pair(skipBlanks(t, i + 1), std::string(" "));
  });
  // Every markup character of the documentation becomes an entity the
  // inserter knows, so that only the tags made below are tags.
  s = replaceAll(s, [](std::string_view t, std::size_t i) -> scanResult {
    for (const auto& [name, ch] : entities())
      if (t[i] == ch[0]) return std::make_pair(i + 1, "&" + std::string(name) + ";");
    return std::nullopt;
  });
  // {\em text} and {\tt text}; other commands of that form stay as written.
  s = replaceAll(s, [](std::string_view t, std::size_t i) -> scanResult {
    if (!startsAt(t, i, "{\\")) return std::nullopt;
    // The command's name runs up to the blank. Worked example: {\em now} has the name em and the
    // body "now" and becomes <i>now</i>. A body with braces in it does not match and stays as it
    // is.
    std::size_t ne = skipLower(t, i + 2);
    if (ne == i + 2 || !startsAt(t, ne, " ")) return std::nullopt;
    std::size_t te = skipNot(t, ne + 1, "{}");
    if (!startsAt(t, te, "}")) return std::nullopt;
    std::string cmd(t.substr(i + 2, ne - i - 2));
    std::string body(t.substr(ne + 1, te - ne - 1));
    if (cmd == "em") return std::make_pair(te + 1, "<i>" + body + "</i>");
    if (cmd == "tt") return std::make_pair(te + 1, "<tt>" + body + "</tt>");
    return std::make_pair(te + 1, std::string(t.substr(i, te + 1 - i)));
  });
  s = replaceAll(s, [](std::string_view t, std::size_t i) -> scanResult {
    auto d = delimited(t, i, "\\verb|", "|", "|");
    if (!d) return std::nullopt;
    return std::make_pair(d->first, "<tt>" + d->second + "</tt>");
  });
  s = wrapCommand(s, "\\ARG{", "tt");
  s = wrapCommand(s, "\\texttt{", "tt");
  s = wrapCommand(s, "\\emph{", "i");
  // Two pairs of braces in a row, the label and the title, of which the title is shown. Worked
  // example: \sectionref{x}{Basics} becomes Section 'Basics'. The quotes need no escaping here, as
  // markupRuns treats just < and & as special.
  s = replaceAll(s, [](std::string_view t, std::size_t i) -> scanResult {
    auto ref = delimited(t, i, "\\sectionref{", "{}", "}");
    if (!ref) return std::nullopt;
    auto title = delimited(t, ref->first, "{", "{}", "}");
    if (!title) return std::nullopt;
    return std::make_pair(title->first, "Section '" + title->second + "'");
  });
  s = replaceAll(s, [](std::string_view t, std::size_t i) -> scanResult {
    if (!startsAt(t, i, "---")) return std::nullopt;
    return std::make_pair(i + 3, std::string("\xE2\x80\x94"));
  });
  // Comes after the pass that turned line breaks into blanks; run earlier, its breaks would have
  // been swallowed by it.
  s = commandThenBlanks(s, "\\par", "\n");
  s = commandThenBlanks(s, "\\_", "_");
  s = commandThenBlanks(s, "\\$", "$");
  return s;
}

std::vector<markupRun> markupRuns(std::string_view s, const std::vector<std::string>& knownTags) {
  // Splits marked-up text into pieces that share the same tags, the innermost tag first. Worked
  // example: a<i>b</i>c gives "a" without tags, "b" with i, and "c" without. It accepts malformed
  // input: what is no proper tag or entity remains text.
  std::vector<markupRun> runs;
  std::vector<std::vector<std::string>> stack;  // innermost last
  auto active = [&] {
    std::vector<std::string> a;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) a.insert(a.end(), it->begin(), it->end());
    return a;
  };
  // Adds text under the tags open at the moment. Neighbouring pieces with equal tags are joined,
  // so an entity in the middle of a word does not split it into several runs.
  auto emit = [&](std::string_view text) {
    if (text.empty()) return;
    auto tags = active();
    if (!runs.empty() && runs.back().tags == tags)
      runs.back().text += text;
    else
      runs.push_back({std::string(text), std::move(tags)});
  };
  // plain marks where the text not yet emitted begins. It is emitted when a tag or an entity
  // interrupts it, and once more at the end.
  std::size_t i = 0, plain = 0;
  while (i < s.size()) {
    std::size_t end = 0;
    if (s[i] == '<' && startsAt(s, i, "</")) {
      std::size_t ne = skipLower(s, i + 2);
      if (ne > i + 2 && startsAt(s, ne, ">")) {
        emit(s.substr(plain, i - plain));
        // A closing tag with no level open closes nothing.
        if (!stack.empty()) stack.pop_back();
        end = ne + 1;
      }
    } else if (s[i] == '<') {
      std::size_t ne = skipLower(s, i + 1);
      if (ne > i + 1 && startsAt(s, ne, ">")) {
        emit(s.substr(plain, i - plain));
        std::string name(s.substr(i + 1, ne - i - 1));
        bool known = std::find(knownTags.begin(), knownTags.end(), name) != knownTags.end();
        // An unknown tag opens a level without a name. Its closing tag then ends that level and
        // not the known one around it. The names of closing tags are not compared.
        stack.push_back(known ? std::vector<std::string>{name} : std::vector<std::string>{});
        end = ne + 1;
      }
    } else if (s[i] == '&') {
      std::size_t ne = skipLower(s, i + 1);
      if (ne > i + 1 && startsAt(s, ne, ";")) {
        emit(s.substr(plain, i - plain));
        std::string_view name = s.substr(i + 1, ne - i - 1);
        // An entity whose name is not in the list is taken out and leaves nothing behind.
        for (const auto& [n, text] : entities())
          if (n == name) emit(text);
        end = ne + 1;
      }
    }
    // end is set when a tag or an entity was recognized and is then at least 3, so 0 can mean
    // none. Without one the character counts as plain text.
    if (end) {
      i = plain = end;
    } else {
      i++;
    }
  }
  emit(s.substr(plain));
  return runs;
}

std::string capitalizeFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// ---- The profile-creation assistant's logic ----

bool nonEmpty(const std::string& s) {
  return !s.empty();
}

bool isInteger(const std::string& s) {
  // Digits alone: no sign, no blanks, not empty. The length is not limited.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string noneToEmpty(const std::optional<std::string>& s) {
  return s.value_or("");
}

namespace {
bool holdsLineBreak(std::string_view s) {
  return s.find_first_of("\n\r") != std::string_view::npos;
}
}  // namespace

// The profile's path is the name in the program directory: a separator (a
// Windows host takes the backslash too) would put the file elsewhere, and
// "." or ".." name directories.
std::optional<std::string> profileNameProblem(const std::string& name) {
  if (name.empty()) return "The profile name is empty";
  bool windows = Util::osType() == Util::OsType::Win32;
  if (name.find_first_of(windows ? "/\\" : "/") != std::string::npos)
    return "The profile name " + name + " holds a directory separator";
  if (name == "." || name == "..") return "The profile name " + name + " names a directory";
  if (holdsLineBreak(name)) return "The profile name holds a line break";
  return std::nullopt;
}

// The whole text of a new profile: a heading, the label if there is one, two roots, and the chosen
// options. Nothing is written to disk here, so the rules can be applied without a file.
std::string newProfileText(const newProfile& p) {
  // A line break in any value would add profile lines of its own.
  for (const std::string* v : {&p.description, &p.host, &p.user, &p.port, &p.firstDir, &p.secondDir})
    if (holdsLineBreak(*v))
      throw Util::Transient("A value of the profile holds a line break: " + *v);
  Clroot::clroot second;
  switch (p.kind) {
    case connectionKind::Local:
      second = Clroot::ConnectLocal{p.secondDir};
      break;
    case connectionKind::SSH:
    case connectionKind::RSH:
      second = Clroot::ConnectByShell{p.kind == connectionKind::SSH ? "ssh" : "rsh", p.host,
                                      p.user.empty() ? std::nullopt : std::optional(p.user),
                                      std::nullopt, p.secondDir};
      break;
    case connectionKind::SOCKET:
      second = Clroot::ConnectBySocket{p.host, p.port, p.secondDir};
      break;
  }
  std::string t = "# Parivo preferences\n";
  if (!p.description.empty()) t += Pprintf::sprintf("label = %s\n", p.description);
  t += Pprintf::sprintf("root = %s\n", p.firstDir);
  t += Pprintf::sprintf("root = %s\n", Clroot::clroot2string(second));
  // Compression is an option of the ssh client, so it is written for that kind alone, even if the
  // button was left switched on for another.
  if (p.compression && p.kind == connectionKind::SSH) t += "sshargs = -C\n";
  if (p.fat) t += "fat = true\n";
  return t;
}

void writeNewProfile(const std::string& name, const std::string& text) {
  // The name is checked here again although the assistant does so while it is typed, because this
  // is the function that creates the file. An existing file makes the opening fail.
  if (auto why = profileNameProblem(name)) throw Util::Transient(*why);
  using F = System::ChannelOpenFlag;
  // Exclusive: a profile made meanwhile by someone else is never replaced.
  auto out = System::ops().open_out_gen({F::WrOnly, F::Create, F::Excl, F::Binary}, 0600,
                                        Prefs::profilePathname(name));
  out->output(text);
  out->close();
}

// ---- The preference editor's logic ----

std::string nameOfType(Prefs::typeTag t) {
  switch (t) {
    case Prefs::typeTag::BOOL:
    case Prefs::typeTag::BOOLDEF: return "boolean";
    case Prefs::typeTag::INT: return "integer";
    case Prefs::typeTag::STRING: return "text";
    case Prefs::typeTag::STRING_LIST: return "text list";
    case Prefs::typeTag::CUSTOM: return "custom";
    case Prefs::typeTag::UNKNOWN: break;
  }
  return "unknown";
}

// What the value dialog starts with when a preference is added. Lists and unknown types start
// empty; if they stay empty, the editor adds nothing.
std::vector<std::string> defaultValue(Prefs::typeTag t) {
  switch (t) {
    case Prefs::typeTag::BOOL:
    case Prefs::typeTag::BOOLDEF: return {"true"};
    case Prefs::typeTag::INT: return {"0"};
    case Prefs::typeTag::STRING: return {""};
    default: return {};
  }
}

std::string formatValue(const std::vector<std::string>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); i++) s += (i ? ", " : "") + values[i];
  return s;
}

std::vector<prefEntry> profileEntries(const std::vector<Prefs::profileLine>& lines) {
  // Gathers the lines of a profile by preference. Worked example: batch = true, root = /a, batch =
  // false, root = /b give two entries: batch with "false" and root with both paths.
  std::vector<std::pair<std::string, std::string>> named;
  named.reserve(lines.size());
  for (const auto& l : lines) named.emplace_back(Prefs::canonicalName(l.name), l.value);
  // Stable, so values of one preference keep their order in the file. The choice of the last value
  // below depends on that, and so does the order of a list.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<prefEntry> out;
  for (std::size_t i = 0; i < named.size();) {
    std::size_t j = i;
    // Takes the run of lines with the same name; j ends behind it, and the outer loop goes on from
    // there.
    std::vector<std::string> values;
    while (j < named.size() && named[j].first == named[i].first) values.push_back(named[j++].second);
    prefEntry e{named[i].first, Prefs::typ(named[i].first), {}};
    switch (e.tag) {
      case Prefs::typeTag::BOOLDEF:
        // A preference set to its default or to auto says the same as one that is absent, so no
        // entry is made for it. The values stay empty, which the test after the switch picks up.
        if (values.back() == "default" || values.back() == "auto") break;
        [[fallthrough]];
      case Prefs::typeTag::BOOL:
      case Prefs::typeTag::INT:
      case Prefs::typeTag::STRING:
        // For a preference with a single value the last line is the one that counts, and the
        // earlier ones disappear from the profile when it is saved.
        e.values = {values.back()};
        break;
      default:
        e.values = std::move(values);
    }
    if (!e.values.empty()) out.push_back(std::move(e));
    i = j;
  }
  return out;
}

std::string profileText(const std::vector<prefEntry>& entries) {
  // The reverse of profileEntries: one line for each value, so a list takes several lines with the
  // same name.
  std::string t = "# Parivo preferences\n";
  for (const auto& e : entries)
    for (const auto& v : e.values) {
      // Written as it is, a line break would make a line of its own.
      if (holdsLineBreak(v) || holdsLineBreak(e.name))
        throw Util::Transient("The value of preference " + e.name + " holds a line break");
      t += Pprintf::sprintf("%s = %s\n", e.name, v);
    }
  return t;
}

void replaceFileContents(const System::fspath& path, const std::string& text) {
  using F = System::ChannelOpenFlag;
  // The new text is written beside the old file and then renamed over it, so a reader finds either
  // the old or the new contents. Being in the same directory, the rename stays within one file
  // system. The process number keeps two running programs apart.
  System::fspath tmp = path + "." + std::to_string(System::processId()) + ".tmp";
  bool renamed = false;
  struct RemoveTemp {
    const System::fspath& p;
    const bool& done;
    ~RemoveTemp() {
      if (done) return;
      try {
        if (System::ops().file_exists(p)) System::ops().unlink(p);
      } catch (const Failure::SystemFailure&) {
        // The failure being reported matters more than a stray file.
      }
    }
  } guard{tmp, renamed};
  // Exclusive, so an existing file of that name is not written into; the failure goes to the
  // caller and the profile is untouched.
  auto out = System::ops().open_out_gen({F::WrOnly, F::Create, F::Excl, F::Binary}, 0600, tmp);
  out->output(text);
  out->close();
  // Before the rename: after a crash the name could otherwise already point to the new file while
  // its contents had not reached the disk.
  System::ops().fsync(tmp);
  System::ops().rename(tmp, path);
  // Tells the guard that the temporary name is gone and there is nothing to remove.
  renamed = true;
}

// ---- The profile manager's logic ----

namespace {
std::vector<scannedProfile>& scanned() {
  static std::vector<scannedProfile> s;
  return s;
}
constexpr std::string_view kProfileSuffix = ".prf";
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

const std::vector<scannedProfile>& scannedProfiles() {
  return scanned();
}

std::vector<std::string> profileFiles() {
  std::vector<std::string> found;
  Util::convertUnixErrorsToTransient("listing files", [&] {
    // The directory of the files that profilePathname names.
    for (std::string& n : System::ops().opendir(Util::fileInParivoDir(".")).names())
      if (!n.empty() && n[0] != '.' && endsWith(n, kProfileSuffix)) found.push_back(std::move(n));
  });
  // A directory gives its names in no particular order. Sorted, the scan goes through the profiles
  // in the same order each time, and so does the message when two of them claim the same key.
  std::sort(found.begin(), found.end());
  return found;
}

void provideProfileKey(const std::string& fileName, const std::string& keyText,
                       const std::string& profile, const profileInfo& info) {
  std::optional<long> n;
  {
    // Reads an optional sign and up to 18 digits, a length that a 64-bit long holds. Worked
    // examples: "+3" gives 3; "-1" is read as a number and then refused by the range; "x" and an
    // empty text give no number at all.
    std::size_t i = 0;
    bool neg = false;
    if (i < keyText.size() && (keyText[i] == '-' || keyText[i] == '+')) neg = keyText[i++] == '-';
    if (i < keyText.size() && keyText.size() - i <= 18 &&
        std::all_of(keyText.begin() + static_cast<std::ptrdiff_t>(i), keyText.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      long v = std::stol(keyText.substr(i));
      n = neg ? -v : v;
    }
  }
  std::string head = "Error scanning profile " + fileName + ":\n";
  if (!n || *n < 0 || *n > 9)
    throw Util::Fatal(head + "Value of 'key' preference must be a single digit (0-9), not " +
                      keyText);
  auto& slot = profileKeys()[static_cast<std::size_t>(*n)];
  // The first profile to claim a digit keeps it; the second is a fatal error that names the first,
  // so that the user can decide.
  if (slot)
    throw Util::Fatal(head + "shortcut key " + keyText + " is already bound to profile " +
                      slot->first);
  slot = scannedProfile{profile, info};
}

void scanProfiles() {
  // The digits are given out anew, so they are freed first. A second scan would otherwise find
  // each key taken by the very profile that holds it.
  for (auto& k : profileKeys()) k.reset();
  std::vector<scannedProfile> kept;
  for (const std::string& f : profileFiles()) {
    std::string name = f.substr(0, f.size() - kProfileSuffix.size());
    System::fspath path = Prefs::profilePathname(name);
    profileInfo info;
    std::optional<std::string> key;
    for (const auto& l : Prefs::readAFile(name)) {
      // Both roots are kept in the order of the file, while of several labels or keys the first
      // one counts.
      if (l.name == "root") info.roots.push_back(l.value);
      if (l.name == "label" && !info.label) info.label = l.value;
      if (l.name == "key" && !key) key = l.value;
    }
    if (key) provideProfileKey(path, *key, name, info);
    kept.emplace_back(name, std::move(info));
  }
  // Replaced in one step at the end. If a profile cannot be read or a key is refused, the list of
  // the previous scan is still there.
  scanned() = std::move(kept);
  // The shortcut digits of the menu follow every scan.
  if (hasMainWindow() && wst().syncMenu) rebuildProfileShortcuts();
}

// Only a .prf file of the program directory goes: a profile name may be read
// from a file of the exact name (an archive or a cache of the program
// directory, say), which is not the user's profile to delete.
void deleteProfileFile(const std::string& profile) {
  if (auto why = profileNameProblem(profile)) throw Util::Transient(*why);
  System::fspath path = Prefs::profilePathname(profile);
  if (!endsWith(path, kProfileSuffix))
    throw Util::Transient("Profile " + profile + " is read from " + path +
                          ", which is not a profile file: it was not deleted");
  Util::convertUnixErrorsToTransient("deleting profile " + profile, [&] {
    // lstat does not follow a symbolic link, so a link to a regular file is refused as well and
    // neither the link nor its target is removed.
    if (System::ops().lstat(path).kind != System::FileKind::Regular)
      throw Util::Transient(path + " is not a regular file: it was not deleted");
    System::ops().unlink(path);
  });
}

}  // namespace Uigtk2

// ---- Widget adapters ----

namespace Uigtk2 {

std::optional<std::vector<int>> rowRef::path() const {
  // Empty when the row has been removed since the reference was taken; the callers have to allow
  // for that, as dialogs may run in between.
  if (!ref || !gtk_tree_row_reference_valid(ref.get())) return std::nullopt;
  GtkTreePath* p = gtk_tree_row_reference_get_path(ref.get());
  int depth = gtk_tree_path_get_depth(p);
  int* ix = gtk_tree_path_get_indices(p);
  // The indices belong to the path and are copied before it is freed. For a flat list there is one
  // number, the row.
  std::vector<int> v(ix, ix + depth);
  gtk_tree_path_free(p);
  return v;
}

// Turns a widget's text into a signal: it starts with the present text and is set again on every
// change. The setter is held by the handler, which lives as long as the widget. The adapters below
// follow the same pattern.
signal<std::string> entry(GtkEntry* e) {
  auto [s, set] = make(std::string(gtk_entry_get_text(e)));
  connect(e, "changed", [e, set = set] { set(gtk_entry_get_text(e)); });
  return s;
}

signal<int> text_combo(GtkComboBox* c) {
  // The value is the number of the active row, or -1 when none is active.
  auto [s, set] = make(gtk_combo_box_get_active(c));
  connect(c, "changed", [c, set = set] { set(gtk_combo_box_get_active(c)); });
  return s;
}

signal<bool> toggle_button(GtkToggleButton* b) {
  auto [s, set] = make(static_cast<bool>(gtk_toggle_button_get_active(b)));
  connect(b, "toggled", [b, set = set] { set(gtk_toggle_button_get_active(b)); });
  return s;
}

namespace {
std::optional<std::string> chosenFile(GtkFileChooser* c) {
  // Null means that nothing, or nothing with a local path, is chosen. The string is GLib's and is
  // freed after copying.
  gchar* f = gtk_file_chooser_get_filename(c);
  if (!f) return std::nullopt;
  std::string s(f);
  g_free(f);
  return s;
}
}  // namespace

signal<std::optional<std::string>> file_chooser(GtkFileChooser* c) {
  auto [s, set] = make(chosenFile(c));
  connect(c, "selection-changed", [c, set = set] { set(chosenFile(c)); });
  return s;
}

std::vector<rowRef> current_tree_view_selection(GtkTreeView* v) {
  GtkTreeModel* model = nullptr;
  GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(v), &model);
  std::vector<rowRef> out;
  for (GList* l = rows; l; l = l->next) {
    auto* p = static_cast<GtkTreePath*>(l->data);
    // Row references follow their row when others are inserted or removed, which a plain path
    // would not. The shared pointer frees the reference with the last copy.
    out.push_back({std::shared_ptr<GtkTreeRowReference>(gtk_tree_row_reference_new(model, p),
                                                        gtk_tree_row_reference_free)});
    gtk_tree_path_free(p);
  }
  g_list_free(rows);
  return out;
}

event<std::vector<rowRef>> tree_view_selection_changed(GtkTreeView* v) {
  auto [e, trigger] = make_event<std::vector<rowRef>>();
  connect(gtk_tree_view_get_selection(v), "changed",
          [v, trigger = trigger] { trigger(current_tree_view_selection(v)); });
  return e;
}

signal<std::vector<rowRef>> tree_view_selection(GtkTreeView* v) {
  // The rows selected now, followed by what each change reports.
  return hold(current_tree_view_selection(v), tree_view_selection_changed(v));
}

void label(GtkLabel* l, const signal<std::string>& s) {
  iter([l](const std::string& t) { gtk_label_set_text(l, t.c_str()); }, s);
}
void label_underlined(GtkLabel* l, const signal<std::string>& s) {
  iter(
      [l](const std::string& t) {
        // Setting a label's text switches its underline reading off again, so the next line has to
        // be repeated with each new text.
        gtk_label_set_text(l, t.c_str());
        gtk_label_set_use_underline(l, TRUE);
      },
      s);
}
void label_markup(GtkLabel* l, const signal<std::string>& s) {
  iter(
      [l](const std::string& t) {
        // As above: the text resets the label to plain, and the markup flag has to be set again
        // afterwards.
        gtk_label_set_text(l, t.c_str());
        gtk_label_set_use_markup(l, TRUE);
      },
      s);
}
void show(GtkWidget* w, const signal<bool>& s) {
  iter([w](bool on) { on ? gtk_widget_show(w) : gtk_widget_hide(w); }, s);
}
void set_sensitive(GtkWidget* w, const signal<bool>& s) {
  iter([w](bool on) { gtk_widget_set_sensitive(w, on); }, s);
}

void adjustSize(GtkLabel* l) {
  // A wrapping label does not take its width from the window by itself. The first width it is
  // given is turned into a request, a little narrower: 400 pixels become 388. Acting once matters,
  // since the request causes another allocation, which would start the same again.
  auto first = std::make_shared<bool>(true);
  connect(l, "size-allocate", [l, first] {
    if (!*first) return;
    *first = false;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(l), &a);
    gtk_widget_set_size_request(GTK_WIDGET(l), std::max(10, a.width - 12), -1);
  });
}

// ---- Shared layout pieces of the dialogs ----

namespace {

GtkWidget* indented(GtkWidget* w) {
  GtkWidget* a = gtk_alignment_new(0, 0, 1, 1);
  gtk_alignment_set_padding(GTK_ALIGNMENT(a), 0, 0, 12, 0);
  gtk_container_add(GTK_CONTAINER(a), w);
  return a;
}

GtkWidget* leftLabel(const std::string& text, bool markup = false) {
  GtkWidget* l = gtk_label_new(nullptr);
  if (markup)
    gtk_label_set_markup(GTK_LABEL(l), text.c_str());
  else
    gtk_label_set_text(GTK_LABEL(l), text.c_str());
  gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
  return l;
}

GtkWidget* mnemonicLabel(const std::string& text, GtkWidget* target) {
  GtkWidget* l = gtk_label_new_with_mnemonic(text.c_str());
  gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
  gtk_label_set_mnemonic_widget(GTK_LABEL(l), target);
  return l;
}

GtkWidget* wrappedLabel(const std::string& text) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_LEFT);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
  adjustSize(GTK_LABEL(l));
  return l;
}

GtkWidget* fieldTable(int rows, int cols) {
  GtkWidget* t = gtk_table_new(static_cast<guint>(rows), static_cast<guint>(cols), FALSE);
  gtk_table_set_row_spacings(GTK_TABLE(t), 6);
  gtk_table_set_col_spacings(GTK_TABLE(t), 12);
  return t;
}

void attach(GtkWidget* table, GtkWidget* w, int col, int row, bool expand = false, int width = 1) {
  gtk_table_attach(GTK_TABLE(table), w, static_cast<guint>(col), static_cast<guint>(col + width),
                   static_cast<guint>(row), static_cast<guint>(row + 1),
                   expand ? GtkAttachOptions(GTK_EXPAND | GTK_FILL) : GTK_FILL, GTK_FILL, 0, 0);
}

GtkWidget* scrolled(GtkWidget* child, int width, int height) {
  GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(s), GTK_SHADOW_IN);
  gtk_widget_set_size_request(s, width, height);
  gtk_container_add(GTK_CONTAINER(s), child);
  return s;
}

GtkWidget* stockButton(GtkWidget* box, const char* stock) {
  GtkWidget* b = gtk_button_new_from_stock(stock);
  gtk_button_set_alignment(GTK_BUTTON(b), 0.0f, 0.5f);
  gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
  return b;
}

GtkWidget* buttonColumn() {
  GtkWidget* b = gtk_vbutton_box_new();
  gtk_box_set_spacing(GTK_BOX(b), 6);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(b), GTK_BUTTONBOX_START);
  return b;
}

GtkWidget* newDialog(GtkWindow* parent, const std::string& title) {
  // A modal dialog that is not shown yet. Destroying it is left to the caller, either through a
  // guard or by its own buttons.
  GtkWidget* d = gtk_dialog_new();
  gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(d), 12);
  return d;
}

// Runs a nested loop until the widget is destroyed.
void runUntilDestroyed(GtkWidget* w) {
  // Shared with the handler, because an exit request leaves run() while the widget still exists.
  // When it is destroyed later, the handler finds a loop that is still valid.
  auto loop = std::make_shared<NestedLoop>();
  connect(w, "destroy", [loop] { loop->quit(); });
  gtk_widget_show(w);
  loop->run();
}

std::string exceptionText(std::exception_ptr e) {
  try {
    // Like failureText, with the system's own failures added, which file operations in the profile
    // dialogs can raise.
    std::rethrow_exception(e);
  } catch (const Util::Transient& t) {
    return t.message();
  } catch (const Util::Fatal& f) {
    return f.message();
  } catch (const Failure::SystemFailure& s) {
    return s.message();
  } catch (...) {
    return links().exn2string(std::current_exception());
  }
}

}  // namespace

// ---- The documentation pane ----

void insertMarkup(const tagTable& tags, GtkTextView* view, const std::string& markup) {
  GtkTextBuffer* b = gtk_text_view_get_buffer(view);
  // The pane is emptied first, then the runs are added at the end one by one.
  gtk_text_buffer_set_text(b, "", 0);
  std::vector<std::string> names;
  for (const auto& t : tags) names.push_back(t.first);
  for (const auto& run : markupRuns(markup, names)) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(b, &end);
    // An insertion makes iterators invalid, so the beginning of the run is kept as a mark. TRUE
    // gives it left gravity: it stays in front of the text inserted at its place.
    GtkTextMark* m = gtk_text_buffer_create_mark(b, nullptr, &end, TRUE);
    gtk_text_buffer_insert(b, &end, run.text.data(), static_cast<gint>(run.text.size()));
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_mark(b, &from, m);
    gtk_text_buffer_get_end_iter(b, &to);
    for (const auto& name : run.tags)
      for (const auto& [n, tag] : tags)
        if (n == name) gtk_text_buffer_apply_tag(b, tag, &from, &to);
    gtk_text_buffer_delete_mark(b, m);
  }
}

std::function<void(const std::optional<std::string>&)> documentPreference(
    const std::function<void(GtkWidget*)>& packing) {
  // Builds the pane and returns the function that fills it. The caller decides through packing
  // where it goes. Calling the result with no name empties the texts and greys the pane out.
  GtkWidget* box = gtk_vbox_new(FALSE, 6);
  packing(box);
  gtk_box_pack_start(GTK_BOX(box), leftLabel("<b>Documentation</b>", true), FALSE, FALSE, 0);
  GtkWidget* table = gtk_table_new(3, 2, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 12);
  gtk_table_set_row_spacings(GTK_TABLE(table), 6);
  gtk_widget_set_sensitive(table, FALSE);
  gtk_box_pack_start(GTK_BOX(box), indented(table), TRUE, TRUE, 0);
  attach(table, leftLabel("Short description:"), 0, 0);
  GtkWidget* longLabel = leftLabel("Long description:");
  gtk_misc_set_alignment(GTK_MISC(longLabel), 0, 0);
  attach(table, longLabel, 0, 1);
  GtkWidget* shortDescr = leftLabel("");
  gtk_label_set_selectable(GTK_LABEL(shortDescr), TRUE);
  attach(table, shortDescr, 1, 0, true);
  GtkWidget* text = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD);
  GtkWidget* sw = scrolled(text, 640, 128);
  gtk_table_attach(GTK_TABLE(table), sw, 0, 2, 2, 3, GtkAttachOptions(GTK_EXPAND | GTK_FILL),
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), 0, 0);
  GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
  GtkTextTag* tt = gtk_text_buffer_create_tag(b, "tt", "font-desc", fontMonospace(), nullptr);
  GtkTextTag* it = gtk_text_buffer_create_tag(b, "i", "font-desc", fontItalic(), nullptr);
  // The names are those of the tags that formatDoc produces; a tag missing here would be dropped
  // by markupRuns and its text shown plain.
  tagTable tags = {{"i", it}, {"tt", tt}};
  return [table, shortDescr, text, tags](const std::optional<std::string>& name) {
    // Starts with empty texts, so the same lines below serve for showing a preference and for
    // clearing the pane.
    Prefs::Documentation d;
    gtk_widget_set_sensitive(table, name.has_value());
    if (name) d = Prefs::documentation(*name);
    gtk_label_set_text(GTK_LABEL(shortDescr), capitalizeFirst(d.doc).c_str());
    insertMarkup(tags, GTK_TEXT_VIEW(text), formatDoc(d.full));
  };
}

// ---- The profile-creation assistant ----

namespace {

const char* kindDescription(connectionKind k) {
  switch (k) {
    case connectionKind::Local: return "Local synchronization.";
    case connectionKind::SSH:
      return "This is the recommended way to synchronize with a remote machine.  A\xC2\xA0remote "
             "instance of Parivo is automatically started via SSH.";
    case connectionKind::RSH:
      return "Synchronization with a remote machine by starting automatically a remote instance "
             "of Parivo via RSH.";
    case connectionKind::SOCKET: break;
  }
  return "Synchronization with a remote machine by connecting to an instance of Parivo already "
         "listening on a specific TCP port.";
}

const char* kindRequirement(connectionKind k) {
  switch (k) {
    case connectionKind::Local: return "";
    case connectionKind::SSH:
      return "There must be an SSH client installed on this machine, and Parivo and an SSH "
             "server installed on the remote machine.";
    case connectionKind::RSH:
      return "There must be an RSH client installed on this machine, and Parivo and an RSH "
             "server installed on the remote machine.";
    case connectionKind::SOCKET: break;
  }
  return "There must be a Parivo server running on the remote machine, listening on the port "
         "that you specify here.  (Use \"Parivo -socket xxx\" on the remote machine to start the "
         "Parivo server.)";
}

const char* kindInstruction(connectionKind k) {
  switch (k) {
    case connectionKind::Local: return "";
    case connectionKind::SOCKET: return "Please enter the host and port to connect to.";
    default: break;
  }
  // The two shell kinds share this text: both need a host and may need a user name.
  return "Please enter the host to connect to and a user name, if different from your user name "
         "on this machine.";
}

// An entry whose Enter activates the default button.
GtkWidget* fieldEntry() {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  return e;
}

}  // namespace

std::optional<std::string> createProfile(GtkWindow* parent) {
  // Leads through the making of a profile and waits until the assistant is gone. The result is the
  // new profile's name, or empty when it was cancelled or could not be saved.
  GtkWidget* a = gtk_assistant_new();
  GtkAssistant* as = GTK_ASSISTANT(a);
  gtk_window_set_modal(GTK_WINDOW(a), TRUE);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(a), parent);
  // Over the window it was opened from, like the dialogs (an assistant is
  // not one, and would be left where the window system puts it).
  gtk_window_set_position(GTK_WINDOW(a), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_title(GTK_WINDOW(a), "Profile Creation");
  auto result = std::make_shared<std::optional<std::string>>();

  auto addPage = [as](GtkWidget* w, GtkAssistantPageType type, const char* title) {
    gtk_assistant_append_page(as, w);
    gtk_assistant_set_page_type(as, w, type);
    gtk_assistant_set_page_title(as, w, title);
    return w;
  };
  // Ties a page to a condition: its Forward button can be used only while the signal is true. The
  // wrong input is thus held back on the page where it is typed.
  auto completeWhile = [as](GtkWidget* page, const signal<bool>& s) {
    iter([as, page](bool on) { gtk_assistant_set_page_complete(as, page, on); }, s);
  };

  // 1. Introduction.
  GtkWidget* intro = gtk_label_new(
      "Welcome to the Parivo Profile Creation Assistant.\n\nClick \"Forward\" to begin.");
  gtk_misc_set_padding(GTK_MISC(intro), 12, 12);
  addPage(intro, GTK_ASSISTANT_PAGE_INTRO, "Profile Creation");
  gtk_assistant_set_page_complete(as, intro, TRUE);

  // 2. Name and description.
  GtkWidget* p2 = gtk_vbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(p2), 12);
  gtk_box_pack_start(
      GTK_BOX(p2),
      wrappedLabel("Please enter the name of the profile and possibly a short description."), FALSE,
      FALSE, 0);
  GtkWidget* t2 = fieldTable(2, 2);
  GtkWidget* nameEntry = fieldEntry();
  GtkWidget* descrEntry = fieldEntry();
  attach(t2, mnemonicLabel("Profile _name:", nameEntry), 0, 0);
  attach(t2, nameEntry, 1, 0, true);
  attach(t2, mnemonicLabel("_Description:", descrEntry), 0, 1);
  attach(t2, descrEntry, 1, 1, true);
  gtk_box_pack_start(GTK_BOX(p2), indented(t2), FALSE, FALSE, 0);
  GtkWidget* exists = gtk_label_new(nullptr);
  gtk_misc_set_alignment(GTK_MISC(exists), 1, 0.5);
  gtk_box_pack_start(GTK_BOX(p2), exists, FALSE, FALSE, 0);
  auto name = entry(GTK_ENTRY(nameEntry));
  auto description = entry(GTK_ENTRY(descrEntry));
  // Looks at the disk each time the name changes. The name is checked first, so no path is built
  // from one that holds a separator.
  auto profileExists = lift(
      [](const std::string& n) {
        return nonEmpty(n) && !profileNameProblem(n) &&
               System::ops().file_exists(Prefs::profilePathname(n));
      },
      name);
  // The text is made for whatever is typed, with the name escaped, and whether it can be seen is
  // decided separately by profileExists at the end.
  label_markup(GTK_LABEL(exists),
               lift([](const std::string& n) {
                 return Pprintf::sprintf(" <i>Profile %s already exists.</i>", escapeMarkup(n));
               },
                    name));
  addPage(p2, GTK_ASSISTANT_PAGE_CONTENT, "Profile Description");
  // A name the file could not carry (a separator) is refused here, not when
  // the file is written.
  completeWhile(p2, lift2([](const std::string& n,
                             bool ex) { return nonEmpty(n) && !profileNameProblem(n) && !ex; },
                          name, profileExists));

  // 3. Connection.
  GtkWidget* p3 = gtk_vbox_new(FALSE, 18);
  gtk_container_set_border_width(GTK_CONTAINER(p3), 12);
  GtkWidget* intro3 = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(intro3),
                     wrappedLabel("You can use Parivo to synchronize a local directory with another "
                                  "local directory, or with a remote directory."),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(intro3),
                     wrappedLabel("Please select the kind of synchronization you want to perform."),
                     FALSE, FALSE, 0);
  GtkWidget* t3 = fieldTable(2, 2);
  GtkWidget* combo = gtk_combo_box_new_text();
  for (const char* row : {"Local", "Using SSH", "Using RSH", "Through a plain TCP connection"})
    gtk_combo_box_append_text(GTK_COMBO_BOX(combo), row);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  GtkWidget* comboAlign = gtk_alignment_new(0, 0.5, 0, 0);
  gtk_container_add(GTK_CONTAINER(comboAlign), combo);
  attach(t3, mnemonicLabel("Synchronization _kind:", combo), 0, 0);
  attach(t3, comboAlign, 1, 0, true);
  GtkWidget* dl = leftLabel("Description:");
  gtk_misc_set_alignment(GTK_MISC(dl), 0, 0);
  attach(t3, dl, 0, 1);
  GtkWidget* kindText = wrappedLabel("");
  attach(t3, kindText, 1, 1, true);
  gtk_box_pack_start(GTK_BOX(intro3), indented(t3), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(p3), indented(intro3), FALSE, FALSE, 0);
  // The numbers are those of the rows appended above, so the two lists have to be changed
  // together. No active row counts as local.
  auto kind = lift(
      [](int i) {
        switch (i) {
          case 1: return connectionKind::SSH;
          case 2: return connectionKind::RSH;
          case 3: return connectionKind::SOCKET;
          default: return connectionKind::Local;
        }
      },
      text_combo(GTK_COMBO_BOX(combo)));
  auto isLocal = lift([](connectionKind k) { return k == connectionKind::Local; }, kind);
  auto isSSH = lift([](connectionKind k) { return k == connectionKind::SSH; }, kind);
  auto isSocket = lift([](connectionKind k) { return k == connectionKind::SOCKET; }, kind);
  label(GTK_LABEL(kindText),
        lift([](connectionKind k) { return std::string(kindDescription(k)); }, kind));

  GtkWidget* conf = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(conf), leftLabel("<b>Configuration</b>", true), FALSE, FALSE, 0);
  GtkWidget* confIn = gtk_vbox_new(FALSE, 6);
  GtkWidget* req = wrappedLabel("");
  GtkWidget* instr = wrappedLabel("");
  label(GTK_LABEL(req), lift([](connectionKind k) { return std::string(kindRequirement(k)); }, kind));
  label(GTK_LABEL(instr),
        lift([](connectionKind k) { return std::string(kindInstruction(k)); }, kind));
  gtk_box_pack_start(GTK_BOX(confIn), req, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(confIn), instr, FALSE, FALSE, 0);
  GtkWidget* t3b = fieldTable(2, 2);
  GtkWidget* hostEntry = fieldEntry();
  GtkWidget* userEntry = fieldEntry();
  GtkWidget* portEntry = fieldEntry();
  attach(t3b, mnemonicLabel("_Host:", hostEntry), 0, 0);
  attach(t3b, hostEntry, 1, 0, true);
  GtkWidget* userLabel = mnemonicLabel("_User:", userEntry);
  GtkWidget* portLabel = mnemonicLabel("_Port:", portEntry);
  attach(t3b, userLabel, 0, 1);
  attach(t3b, userEntry, 1, 1, true);
  // User and port share one cell of the table. That works because notSocket and isSocket, applied
  // after everything is shown, leave one of the two visible.
  attach(t3b, portLabel, 0, 1);
  attach(t3b, portEntry, 1, 1, true);
  gtk_box_pack_start(GTK_BOX(confIn), indented(t3b), FALSE, FALSE, 0);
  GtkWidget* compText = wrappedLabel(
      "Data compression can greatly improve performance on slow connections.  However, it may "
      "slow down things on (fast) local networks.");
  GtkWidget* compButton = gtk_check_button_new_with_mnemonic("Enable _compression");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(compButton), TRUE);
  GtkWidget* compIndent = indented(compButton);
  gtk_box_pack_start(GTK_BOX(confIn), compText, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(confIn), compIndent, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(conf), indented(confIn), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(p3), conf, FALSE, FALSE, 0);
  auto host = entry(GTK_ENTRY(hostEntry));
  auto user = entry(GTK_ENTRY(userEntry));
  auto port = entry(GTK_ENTRY(portEntry));
  auto compression = toggle_button(GTK_TOGGLE_BUTTON(compButton));
  auto notSocket = lift([](bool b) { return !b; }, isSocket);
  addPage(p3, GTK_ASSISTANT_PAGE_CONTENT, "Connection Setup");
  // A local profile needs nothing here. A remote one needs a host and, for a socket, a port of
  // digits as well. Socket flag and port travel as a pair because lift3 combines three signals and
  // four are needed.
  completeWhile(p3, lift3(
                        [](bool local, const std::string& h, std::pair<bool, std::string> sp) {
                          return local || (nonEmpty(h) && (!sp.first || isInteger(sp.second)));
                        },
                        isLocal, host,
                        lift2([](bool s, const std::string& p) { return std::make_pair(s, p); },
                              isSocket, port)));

  // 4. Directories.
  GtkWidget* p4 = gtk_vbox_new(FALSE, 6);
  gtk_container_set_border_width(GTK_CONTAINER(p4), 12);
  gtk_box_pack_start(GTK_BOX(p4),
                     wrappedLabel("Please select the two directories that you want to synchronize."),
                     FALSE, FALSE, 0);
  GtkWidget* shellNote = wrappedLabel(
      "The second directory is relative to your home directory on the remote machine.");
  GtkWidget* socketNote = wrappedLabel(
      "The second directory is relative to the working directory of the Parivo server running on "
      "the remote machine.");
  gtk_box_pack_start(GTK_BOX(p4), shellNote, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(p4), socketNote, FALSE, FALSE, 0);
  GtkWidget* t4 = fieldTable(2, 2);
  GtkWidget* first =
      gtk_file_chooser_button_new("First Directory", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  GtkWidget* second =
      gtk_file_chooser_button_new("Second Directory", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  GtkWidget* remoteEntry = fieldEntry();
  GtkWidget* firstLabel = mnemonicLabel("_First directory:", first);
  GtkWidget* secondLabel = mnemonicLabel("Se_cond directory:", second);
  GtkWidget* remoteLabel = mnemonicLabel("_Remote directory:", remoteEntry);
  attach(t4, firstLabel, 0, 0);
  attach(t4, first, 1, 0, true);
  attach(t4, secondLabel, 0, 1);
  attach(t4, second, 1, 1, true);
  // Again one place for two alternatives: the chooser for a second local directory, or the text
  // field for a remote one, since a chooser cannot look into another machine.
  attach(t4, remoteLabel, 0, 1);
  attach(t4, remoteEntry, 1, 1, true);
  gtk_box_pack_start(GTK_BOX(p4), indented(t4), FALSE, FALSE, 0);
  iter(
      [first](bool local) {
        gtk_file_chooser_button_set_title(GTK_FILE_CHOOSER_BUTTON(first),
                                          local ? "First Directory" : "Local Directory");
      },
      isLocal);
  label_underlined(GTK_LABEL(firstLabel), lift([](bool local) {
                     return std::string(local ? "_First directory:" : "_Local directory:");
                   },
                                               isLocal));
  auto firstDir = lift(noneToEmpty, file_chooser(GTK_FILE_CHOOSER(first)));
  auto secondLocal = lift(noneToEmpty, file_chooser(GTK_FILE_CHOOSER(second)));
  auto remoteDir = entry(GTK_ENTRY(remoteEntry));
  // The second directory comes from whichever of the two fields is in use, so the rest of the
  // assistant need not ask.
  auto secondDir = lift3([](bool local, const std::string& l,
                            const std::string& r) { return local ? l : r; },
                         isLocal, secondLocal, remoteDir);
  addPage(p4, GTK_ASSISTANT_PAGE_CONTENT, "Directory Selection");
  // Two local directories must differ. This also keeps the page closed at the start, when both are
  // still empty and therefore equal. For a remote one there is no such test, as equal paths on two
  // machines are fine.
  completeWhile(p4, lift3([](bool local, const std::string& f,
                             const std::string& s) { return !local || f != s; },
                          isLocal, firstDir, secondDir));

  // 5. Options: none on Windows, where the page is left out.
  auto fat = const_(false);
  // Where the page is left out, fat keeps its constant false, and the code that saves the profile
  // need not know the difference.
  if (Util::osType() != Util::OsType::Win32) {
    GtkWidget* p5 = gtk_vbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(p5), 18);
    GtkWidget* fatBox = gtk_vbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(fatBox),
                       wrappedLabel("Select the following option if one of your directory is on a "
                                    "FAT partition.  This is typically the case for a USB stick."),
                       FALSE, FALSE, 0);
    GtkWidget* fatButton =
        gtk_check_button_new_with_mnemonic("Synchronization involving a _FAT partition");
    gtk_box_pack_start(GTK_BOX(fatBox), indented(fatButton), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p5), fatBox, FALSE, FALSE, 0);
    fat = toggle_button(GTK_TOGGLE_BUTTON(fatButton));
    addPage(p5, GTK_ASSISTANT_PAGE_CONTENT, "Specific Options");
    gtk_assistant_set_page_complete(as, p5, TRUE);
  }

  // 6. Done.
  GtkWidget* done = gtk_label_new(
      "You have now finished filling in the profile.\n\nClick \"Apply\" to create it.");
  gtk_misc_set_padding(GTK_MISC(done), 12, 12);
  addPage(done, GTK_ASSISTANT_PAGE_CONFIRM, "Done");
  gtk_assistant_set_page_complete(as, done, TRUE);

  // Reads the signals at the moment of saving, so it sees what the fields hold then.
  auto saveProfile = [=] {
    newProfile p{.description = state(description),
                 .kind = state(kind),
                 .host = state(host),
                 .user = state(user),
                 .port = state(port),
                 .compression = state(compression),
                 .firstDir = state(firstDir),
                 .secondDir = state(secondDir),
                 .fat = state(fat)};
    try {
      writeNewProfile(state(name), newProfileText(p));
      *result = state(name);
    } catch (const Util::Transient&) {
      // The reason is shown, then the assistant closes; result stays empty, and the profile
      // manager does not refresh its list.
      okBox(GTK_WINDOW(a), "Could not save profile", GTK_MESSAGE_ERROR,
            exceptionText(std::current_exception()));
    } catch (const Failure::SystemFailure&) {
      okBox(GTK_WINDOW(a), "Could not save profile", GTK_MESSAGE_ERROR,
            exceptionText(std::current_exception()));
    }
    gtk_widget_destroy(a);
  };
  connect(a, "cancel", [a] { gtk_widget_destroy(a); });
  // GTK's assistant reports close after Apply on its last page, while Cancel reports cancel.
  // Saving is therefore tied to close and does not happen when the user gives up.
  connect(a, "close", saveProfile);
  // Escape cancels, as it closes a dialog; an assistant has no key for it.
  connectEvent(a, "key-press-event", [a] {
    // The handler gets no event, so the current one is asked for. This is a copy that has to be
    // freed, which is done after its key has been looked at.
    GdkEvent* e = gtk_get_current_event();
    bool escape = e && e->type == GDK_KEY_PRESS && e->key.keyval == GDK_Escape &&
                  !(e->key.state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK));
    if (e) gdk_event_free(e);
    if (!escape) return false;
    g_signal_emit_by_name(a, "cancel");
    return true;
  });
  gtk_widget_show_all(a);
  // Visibility follows the signals once everything is shown.
  show(exists, profileExists);
  show(conf, lift([](bool b) { return !b; }, isLocal));
  show(userLabel, notSocket);
  show(userEntry, notSocket);
  show(portLabel, isSocket);
  show(portEntry, isSocket);
  show(compText, isSSH);
  show(compIndent, isSSH);
  show(shellNote, lift2([](bool l, bool s) { return !l && !s; }, isLocal, isSocket));
  show(socketNote, isSocket);
  auto notLocal = lift([](bool b) { return !b; }, isLocal);
  show(secondLabel, isLocal);
  show(second, isLocal);
  show(remoteLabel, notLocal);
  show(remoteEntry, notLocal);
  runUntilDestroyed(a);
  return *result;
}

}  // namespace Uigtk2

// ---- The preference editor ----

namespace Uigtk2 {

namespace {

// A list store of text columns and, last, an integer key into a table of
// program values kept beside it.
GtkListStore* textStore(int textColumns, bool withKey) {
  std::vector<GType> types(static_cast<std::size_t>(textColumns), G_TYPE_STRING);
  if (withKey) types.push_back(G_TYPE_INT);
  // The caller owns the store and drops its reference once a view holds one.
  return gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
}

void addTextColumn(GtkTreeView* v, const char* title, int column) {
  GtkCellRenderer* r = gtk_cell_renderer_text_new();
  gtk_tree_view_append_column(
      v, gtk_tree_view_column_new_with_attributes(title, r, "text", column, nullptr));
}

std::string textAt(GtkTreeModel* m, GtkTreeIter* it, int column) {
  gchar* t = nullptr;
  // The model hands out a copy of the text, which is freed here. Freeing a null pointer is
  // harmless, so an empty cell needs no test of its own.
  gtk_tree_model_get(m, it, column, &t, -1);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

int intAt(GtkTreeModel* m, GtkTreeIter* it, int column) {
  gint v = 0;
  gtk_tree_model_get(m, it, column, &v, -1);
  return v;
}

// False when there is no reference or its row is gone. The iterator belongs to the model of the
// reference, which for a sorted view is the sorted model and not the store beneath it.
bool iterOf(const rowRef& r, GtkTreeIter* it) {
  if (!r.ref || !gtk_tree_row_reference_valid(r.ref.get())) return false;
  GtkTreePath* p = gtk_tree_row_reference_get_path(r.ref.get());
  bool ok = gtk_tree_model_get_iter(gtk_tree_row_reference_get_model(r.ref.get()), it, p);
  gtk_tree_path_free(p);
  return ok;
}

// The list editor of the value dialog.
struct listEditor {
  GtkListStore* store;
  GtkTreeView* view;
  GtkEntry* item;
  // Reads the second column, which holds the values as they are; the first holds the form made
  // displayable for the screen. The order is that of the rows, which the user can change.
  std::vector<std::string> values() const {
    std::vector<std::string> v;
    GtkTreeIter it;
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it))
      v.push_back(textAt(m, &it, 1));
    return v;
  }
};

listEditor buildListEditor(GtkWidget* table, const std::vector<std::string>& values) {
  // Fills rows 3 and 4 of the value dialog's table: the list with its buttons, and the entry that
  // Add and Edit take their text from.
  GtkListStore* store = textStore(2, false);
  for (const auto& v : values) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, Unicode::protect(v).c_str(), 1, v.c_str(), -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The view holds a reference from now on, so the store lives as long as the dialog and the raw
  // pointers in the handlers remain good.
  g_object_unref(store);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
  gtk_tree_view_set_reorderable(GTK_TREE_VIEW(view), TRUE);
  addTextColumn(GTK_TREE_VIEW(view), "", 0);
  GtkWidget* vl = mnemonicLabel("V_alue:", view);
  gtk_misc_set_alignment(GTK_MISC(vl), 0, 0);
  attach(table, vl, 0, 3);
  attach(table, scrolled(view, 400, 200), 1, 3, true);
  GtkWidget* buttons = buttonColumn();
  GtkWidget* add = stockButton(buttons, GTK_STOCK_ADD);
  GtkWidget* remove = stockButton(buttons, GTK_STOCK_REMOVE);
  GtkWidget* edit = stockButton(buttons, GTK_STOCK_EDIT);
  GtkWidget* up = stockButton(buttons, GTK_STOCK_GO_UP);
  GtkWidget* down = stockButton(buttons, GTK_STOCK_GO_DOWN);
  gtk_table_attach(GTK_TABLE(table), buttons, 2, 3, 3, 4, GTK_FILL, GTK_FILL, 0, 0);
  GtkWidget* itemEntry = gtk_entry_new();
  attach(table, mnemonicLabel("Edited _item:", itemEntry), 0, 4);
  attach(table, itemEntry, 1, 4, true);
  listEditor le{store, GTK_TREE_VIEW(view), GTK_ENTRY(itemEntry)};
  GtkTreeView* tv = GTK_TREE_VIEW(view);
  auto selection = tree_view_selection(tv);
  auto itemText = entry(GTK_ENTRY(itemEntry));
  set_sensitive(remove, lift([](const std::vector<rowRef>& s) { return !s.empty(); }, selection));
  set_sensitive(edit, lift2(
                          [](const std::vector<rowRef>& s, const std::string& t) {
                            GtkTreeIter it;
                            if (s.size() != 1 || !iterOf(s[0], &it)) return false;
                            GtkTreeModel* m = gtk_tree_row_reference_get_model(s[0].ref.get());
                            // Edit is offered when it would change something: one row is selected
                            // and the entry's text differs from it.
                            return textAt(m, &it, 1) != t;
                          },
                          selection, itemText));
  // Worked example with three rows: on row 0 only Down is possible, on row 2 only Up. It is also
  // called by hand after a move, because moving a row does not change what is selected and so
  // sends no event.
  auto updateUpDown = [tv, up, down] {
    auto s = current_tree_view_selection(tv);
    bool u = false, d = false;
    GtkTreeIter it;
    if (s.size() == 1 && iterOf(s[0], &it)) {
      GtkTreeModel* m = gtk_tree_view_get_model(tv);
      int i = (*s[0].path())[0];
      u = i > 0;
      d = i + 1 < gtk_tree_model_iter_n_children(m, nullptr);
    }
    gtk_widget_set_sensitive(up, u);
    gtk_widget_set_sensitive(down, d);
  };
  iter_ev([updateUpDown](const std::vector<rowRef>&) { updateUpDown(); },
          tree_view_selection_changed(tv));
  // Copies the selected value into the entry, where it can be changed and written back with Edit
  // or added as another item.
  iter_ev(
      [itemEntry](const std::vector<rowRef>& s) {
        GtkTreeIter it;
        if (s.size() != 1 || !iterOf(s[0], &it)) return;
        GtkTreeModel* m = gtk_tree_row_reference_get_model(s[0].ref.get());
        gtk_entry_set_text(GTK_ENTRY(itemEntry), textAt(m, &it, 1).c_str());
      },
      tree_view_selection_changed(tv));
  auto selectIter = [tv](GtkTreeIter* it) {
    GtkTreePath* p = gtk_tree_model_get_path(gtk_tree_view_get_model(tv), it);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(tv), p);
    gtk_tree_view_scroll_to_cell(tv, p, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(p);
  };
  // Appends the entry's text and selects the new row. Clicking Add and pressing Enter in the entry
  // do the same.
  auto addItem = [store, itemEntry, selectIter] {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    const char* t = gtk_entry_get_text(GTK_ENTRY(itemEntry));
    gtk_list_store_set(store, &it, 0, t, 1, t, -1);
    selectIter(&it);
  };
  connect(add, "clicked", addItem);
  connect(itemEntry, "activate", addItem);
  connect(remove, "clicked", [tv, store, selectIter, updateUpDown] {
    auto s = current_tree_view_selection(tv);
    GtkTreeIter it;
    if (s.size() != 1 || !iterOf(s[0], &it)) return;
    // The neighbour to select is found and selected before the row goes, the next one or else the
    // one before, so that Remove can be pressed repeatedly.
    GtkTreeIter other = it;
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    int i = (*s[0].path())[0];
    if (gtk_tree_model_iter_next(m, &other))
      selectIter(&other);
    else if (i > 0 && gtk_tree_model_iter_nth_child(m, &other, nullptr, i - 1))
      selectIter(&other);
    gtk_list_store_remove(store, &it);
    updateUpDown();
  });
  connect(edit, "clicked", [tv, store, itemEntry] {
    auto s = current_tree_view_selection(tv);
    GtkTreeIter it;
    if (s.size() != 1 || !iterOf(s[0], &it)) return;
    const char* t = gtk_entry_get_text(GTK_ENTRY(itemEntry));
    gtk_list_store_set(store, &it, 0, t, 1, t, -1);
  });
  auto move = [tv, store, updateUpDown](int by) {
    auto s = current_tree_view_selection(tv);
    GtkTreeIter it, other;
    if (s.size() != 1 || !iterOf(s[0], &it)) return;
    int i = (*s[0].path())[0];
    // Both ends are refused: a negative place by the first test, one past the last row by the
    // model, which finds no such child.
    if (i + by < 0 || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &other, nullptr, i + by))
      return;
    gtk_list_store_swap(store, &it, &other);
    GtkTreePath* p = gtk_tree_model_get_path(GTK_TREE_MODEL(store), &it);
    gtk_tree_view_scroll_to_cell(tv, p, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(p);
    updateUpDown();
  };
  connect(up, "clicked", [move] { move(-1); });
  connect(down, "clicked", [move] { move(1); });
  return le;
}

}  // namespace

std::optional<std::vector<std::string>> editPreference(GtkWindow* parent, const std::string& name,
                                                       Prefs::typeTag tag,
                                                       const std::vector<std::string>& values) {
  // Shows one preference with its value and waits. The result is the new list of values, or empty
  // when the user cancelled; an empty list inside the result means that a list preference was left
  // without items.
  GtkWidget* d = newDialog(parent, "Edit the Preference");
  WidgetGuard guard(d);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_box_set_spacing(GTK_BOX(content), 6);
  GtkWidget* table = fieldTable(5, 3);
  gtk_box_pack_start(GTK_BOX(content), table, TRUE, TRUE, 0);
  auto row = [table](int r, const std::string& l, const std::string& v) {
    attach(table, leftLabel(l), 0, r);
    GtkWidget* vl = leftLabel(v);
    gtk_label_set_selectable(GTK_LABEL(vl), TRUE);
    attach(table, vl, 1, r, true);
  };
  row(0, "Preference:", Unicode::protect(name));
  row(1, "Description:", Prefs::documentation(name).doc);
  row(2, "Type:", nameOfType(tag));
  // How to read the answer depends on the kind of field built below. It is called after OK, while
  // the guard still keeps the widgets alive.
  std::function<std::vector<std::string>()> result;
  std::string firstValue = values.empty() ? "" : values[0];
  switch (tag) {
    case Prefs::typeTag::BOOL:
    case Prefs::typeTag::BOOLDEF: {
      attach(table, leftLabel("Value:"), 0, 3);
      GtkWidget* box = gtk_hbutton_box_new();
      gtk_button_box_set_layout(GTK_BUTTON_BOX(box), GTK_BUTTONBOX_START);
      GtkWidget* yes = gtk_radio_button_new_with_mnemonic(nullptr, "_True");
      GtkWidget* no = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(yes), "_False");
      gtk_box_pack_start(GTK_BOX(box), yes, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), no, FALSE, FALSE, 0);
      // "true" and "yes" choose the first button. Other texts, and no value at all, choose the
      // second.
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(firstValue == "true" || firstValue == "yes" ? yes : no),
                                   TRUE);
      attach(table, box, 1, 3, true);
      result = [yes] {
        return std::vector<std::string>{gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(yes)) ? "true"
                                                                                             : "false"};
      };
      break;
    }
    case Prefs::typeTag::INT:
    case Prefs::typeTag::STRING: {
      GtkWidget* e = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(e), firstValue.c_str());
      gtk_entry_set_width_chars(GTK_ENTRY(e), 40);
      gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
      attach(table, mnemonicLabel("V_alue:", e), 0, 3);
      attach(table, e, 1, 3, true);
      result = [e] { return std::vector<std::string>{gtk_entry_get_text(GTK_ENTRY(e))}; };
      break;
    }
    default: {
      // Lists come here, and so do custom and unknown types, whose several values are edited as
      // plain texts.
      listEditor le = buildListEditor(table, values);
      result = [le] { return le.values(); };
    }
  }
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  gtk_widget_show_all(d);
  if (runDialog(GTK_DIALOG(d)) != GTK_RESPONSE_OK) return std::nullopt;
  return result();
}

namespace {

// The names the add dialog offers without "Show all preferences".
bool offeredByDefault(const std::string& n) {
  static const std::set<std::string> skipped = {"auto",  "doc",        "silent",
                                                "terse", "testserver", "version"};
  // These two describe the profile itself, so they are offered whatever their documentation says.
  // Of the rest the basic ones are offered, less the names in the set above.
  if (n == "label" || n == "key") return true;
  return Prefs::documentation(n).basic && !skipped.count(n);
}

GtkListStore* nameStore(const std::vector<std::string>& names) {
  GtkListStore* s = textStore(1, false);
  for (const auto& n : names) {
    GtkTreeIter it;
    gtk_list_store_append(s, &it);
    gtk_list_store_set(s, &it, 0, n.c_str(), -1);
  }
  return s;
}

// The text of column 0 of the one selected row.
std::optional<std::string> selectedText(const std::vector<rowRef>& s, int column) {
  GtkTreeIter it;
  if (s.size() != 1 || !iterOf(s[0], &it)) return std::nullopt;
  // The text is that of the model the view shows at the moment, so this works for a plain store as
  // well as for a sorted one.
  return textAt(gtk_tree_row_reference_get_model(s[0].ref.get()), &it, column);
}

}  // namespace

std::optional<std::string> addPreference(GtkWindow* parent) {
  GtkWidget* d = newDialog(parent, "Add a Preference");
  WidgetGuard guard(d);
  GtkWidget* paned = gtk_vpaned_new();
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), paned, TRUE, TRUE, 0);
  GtkWidget* top = gtk_vbox_new(FALSE, 6);
  gtk_paned_pack1(GTK_PANED(paned), top, TRUE, FALSE);
  // Two lists of names, the full one and the basic one. The check button exchanges the view's
  // model, which is simpler than adding and removing rows and clears the selection with it.
  std::vector<std::string> all = Prefs::list(), basic;
  for (const auto& n : all)
    if (offeredByDefault(n)) basic.push_back(n);
  GtkListStore* fullList = nameStore(all);
  GtkListStore* basicList = nameStore(basic);
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(basicList));
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
  addTextColumn(GTK_TREE_VIEW(view), "", 0);
  gtk_box_pack_start(GTK_BOX(top), mnemonicLabel("_Preferences:", view), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(top), scrolled(view, 400, 200), TRUE, TRUE, 0);
  GtkWidget* showAll = gtk_check_button_new_with_mnemonic("_Show all preferences");
  gtk_box_pack_start(GTK_BOX(top), showAll, FALSE, FALSE, 0);
  iter(
      [view, fullList, basicList](bool on) {
        gtk_tree_view_set_model(GTK_TREE_VIEW(view),
                                GTK_TREE_MODEL(on ? fullList : basicList));
      },
      toggle_button(GTK_TOGGLE_BUTTON(showAll)));
  // The view keeps the shown store; the dialog keeps both until it goes.
  struct Unref {
    GtkListStore* a;
    GtkListStore* b;
    ~Unref() {
      g_object_unref(a);
      g_object_unref(b);
    }
  } unref{fullList, basicList};
  auto update = documentPreference([paned](GtkWidget* w) {
    gtk_paned_pack2(GTK_PANED(paned), w, FALSE, TRUE);
  });
  auto selection = tree_view_selection(GTK_TREE_VIEW(view));
  iter([update](const std::vector<rowRef>& s) { update(selectedText(s, 0)); }, selection);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
  GtkWidget* add = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_ADD, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  set_sensitive(add, lift([](const std::vector<rowRef>& s) { return !s.empty(); }, selection));
  // A double click on a name counts as pressing Add: it sends the same response, which ends
  // runDialog.
  connect(view, "row-activated", [d] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); });
  gtk_widget_show_all(d);
  if (runDialog(GTK_DIALOG(d)) != GTK_RESPONSE_OK) return std::nullopt;
  // Read before the guard destroys the dialog with its view.
  return selectedText(current_tree_view_selection(GTK_TREE_VIEW(view)), 0);
}

void editProfile(GtkWindow* parent, const std::string& profile) {
  // Read before anything is shown: a profile that cannot be read fails here.
  std::vector<prefEntry> initial = profileEntries(Prefs::readAFile(profile));
  // Edits a profile in place and returns when the window is closed. Changes are collected in the
  // entries and the store, and reach the file with Apply or OK.
  GtkWidget* d = newDialog(parent, Pprintf::sprintf("%s - Profile Editor", profile));
  GtkWindow* dw = GTK_WINDOW(d);
  GtkWidget* paned = gtk_vpaned_new();
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(d))), paned, TRUE, TRUE, 0);
  GtkWidget* top = gtk_vbox_new(FALSE, 6);
  gtk_paned_pack1(GTK_PANED(paned), top, TRUE, FALSE);
  // Entries live beside the store, keyed by its last column.
  struct Entries {
    std::map<int, prefEntry> byKey;
    // Counts up and does not go back, so the key of a deleted entry is not given to a new one.
    int next = 0;
  };
  auto entries = std::make_shared<Entries>();
  GtkListStore* store = textStore(3, true);
  auto appendRow = [store, entries](const prefEntry& e) {
    // Keeps the two halves together: the entry in the map and the row that names it by its key in
    // the last column. The other columns are for the eye alone.
    int k = entries->next++;
    entries->byKey[k] = e;
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, Unicode::protect(e.name).c_str(), 1,
                       nameOfType(e.tag).c_str(), 2, formatValue(e.values).c_str(), 3, k, -1);
  };
  for (const auto& e : initial) appendRow(e);
  // The view shows a sorted layer over the store. The store keeps its own order, first as read and
  // then as added, and that is the order in which the file is written.
  GtkTreeModel* sorted = gtk_tree_model_sort_new_with_model(GTK_TREE_MODEL(store));
  gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(sorted), 0, GTK_SORT_ASCENDING);
  GtkWidget* view = gtk_tree_view_new_with_model(sorted);
  g_object_unref(sorted);
  addTextColumn(GTK_TREE_VIEW(view), "Name", 0);
  gtk_tree_view_column_set_sort_column_id(gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0), 0);
  addTextColumn(GTK_TREE_VIEW(view), "Type", 1);
  addTextColumn(GTK_TREE_VIEW(view), "Value", 2);
  gtk_box_pack_start(GTK_BOX(top), mnemonicLabel("_Preferences:", view), FALSE, FALSE, 0);
  GtkWidget* hb = gtk_hbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(top), hb, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(hb), scrolled(view, 600, 300), TRUE, TRUE, 0);
  GtkWidget* buttons = buttonColumn();
  gtk_box_pack_start(GTK_BOX(hb), buttons, FALSE, FALSE, 0);
  GtkWidget* addB = stockButton(buttons, GTK_STOCK_ADD);
  GtkWidget* editB = stockButton(buttons, GTK_STOCK_EDIT);
  GtkWidget* delB = stockButton(buttons, GTK_STOCK_DELETE);
  auto update = documentPreference([paned](GtkWidget* w) {
    gtk_paned_pack2(GTK_PANED(paned), w, FALSE, TRUE);
  });
  GtkTreeView* tv = GTK_TREE_VIEW(view);
  auto selection = tree_view_selection(tv);
  auto anySelected = lift([](const std::vector<rowRef>& s) { return !s.empty(); }, selection);
  set_sensitive(editB, anySelected);
  set_sensitive(delB, anySelected);
  iter([update](const std::vector<rowRef>& s) { update(selectedText(s, 0)); }, selection);
  auto [modified, setModified] = make(false);

  // The store row of a selected (sorted) row.
  auto storeIter = [sorted](const rowRef& r, GtkTreeIter* child) {
    // The selection gives rows of the sorted layer, whose iterators mean nothing to the store.
    // They are converted before the store is read or changed.
    GtkTreeIter it;
    if (!iterOf(r, &it)) return false;
    gtk_tree_model_sort_convert_iter_to_child_iter(GTK_TREE_MODEL_SORT(sorted), child, &it);
    return true;
  };
  // The iterator is taken by value. A list store's iterators stay valid while the row exists, so
  // it can still be used after the question has been answered.
  auto removeRow = [store, entries, dw, setModified = setModified](GtkTreeIter it) {
    int k = intAt(GTK_TREE_MODEL(store), &it, 3);
    if (!twoBox(dw, "Preference Deletion", GTK_STOCK_DELETE, GTK_STOCK_CANCEL,
                Pprintf::sprintf("Do you really want to delete preference %s?",
                                 Unicode::protect(entries->byKey[k].name)),
                GTK_STOCK_DIALOG_QUESTION))
      return;
    entries->byKey.erase(k);
    gtk_list_store_remove(store, &it);
    setModified(true);
  };
  auto editRow = [store, entries, dw, removeRow, setModified = setModified](GtkTreeIter it) {
    int k = intAt(GTK_TREE_MODEL(store), &it, 3);
    prefEntry e = entries->byKey[k];
    auto r = editPreference(dw, e.name, e.tag, e.values);
    if (!r) return;
    // A list without items cannot be written to a profile, so it is treated as a wish to delete
    // the preference, with the same question.
    if (r->empty()) return removeRow(it);
    // Confirming the dialog without a change does not count as a modification, so Apply stays as
    // it was.
    if (*r == e.values) return;
    entries->byKey[k].values = *r;
    gtk_list_store_set(store, &it, 2, formatValue(*r).c_str(), -1);
    setModified(true);
  };
  auto editSelected = [tv, storeIter, editRow] {
    auto s = current_tree_view_selection(tv);
    GtkTreeIter it;
    if (s.size() == 1 && storeIter(s[0], &it)) editRow(it);
  };
  connect(editB, "clicked", editSelected);
  connect(view, "row-activated", editSelected);
  connect(delB, "clicked", [tv, storeIter, removeRow] {
    auto s = current_tree_view_selection(tv);
    GtkTreeIter it;
    if (s.size() == 1 && storeIter(s[0], &it)) removeRow(it);
  });
  connect(addB, "clicked",
          [dw, store, entries, editRow, appendRow, setModified = setModified] {
            auto n = addPreference(dw);
            if (!n) return;
            GtkTreeIter it;
            GtkTreeModel* m = GTK_TREE_MODEL(store);
            // A preference that the profile already has is opened for editing instead of getting a
            // second row of the same name, since profileEntries gathers one entry for a name.
            for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok;
                 ok = gtk_tree_model_iter_next(m, &it))
              if (entries->byKey[intAt(m, &it, 3)].name == *n) return editRow(it);
            Prefs::typeTag tag = Prefs::typ(*n);
            // The value dialog sits on the editor like every other child of it.
            auto r = editPreference(dw, *n, tag, defaultValue(tag));
            if (!r || r->empty()) return;
            appendRow({*n, tag, *r});
            setModified(true);
          });
  // Writes the store, in store order, over the profile; a failure keeps the
  // old profile whole and Apply available.
  auto applyCommand = [store, entries, dw, profile, modified = modified,
                       setModified = setModified] {
    // Without changes nothing is written, so OK on an untouched profile leaves the file alone.
    if (!state(modified)) return;
    std::vector<prefEntry> rows;
    GtkTreeIter it;
    GtkTreeModel* m = GTK_TREE_MODEL(store);
    for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it))
      rows.push_back(entries->byKey[intAt(m, &it, 3)]);
    try {
      replaceFileContents(Prefs::profilePathname(profile), profileText(rows));
      // Lowers the flag only after the file has been replaced. Apply follows the signal and is
      // greyed out.
      setModified(false);
    } catch (const Failure::SystemFailure&) {
      okBox(dw, "Could not save profile", GTK_MESSAGE_ERROR, exceptionText(std::current_exception()));
    } catch (const Util::Transient&) {
      okBox(dw, "Could not save profile", GTK_MESSAGE_ERROR, exceptionText(std::current_exception()));
    }
  };
  GtkWidget* apply = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_APPLY, GTK_RESPONSE_APPLY);
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  set_sensitive(apply, modified);
  // The buttons act themselves (Apply leaves the editor open); nobody
  // listens to the dialog's responses.
  connect(apply, "clicked", applyCommand);
  connect(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  connect(ok, "clicked", [d, applyCommand] {
    applyCommand();
    gtk_widget_destroy(d);
  });
  connectEvent(d, "delete-event", [d] {
    gtk_widget_destroy(d);
    return true;
  });
  // The sorted layer holds the store and the view holds the layer, so the handlers' plain pointers
  // are good until the dialog is destroyed.
  g_object_unref(store);
  gtk_widget_show_all(d);
  runUntilDestroyed(d);
}

// ---- The profile manager ----

std::optional<std::string> getProfile(bool startUp) {
  // Lets the user choose, create, change and delete profiles, and waits until the dialog is gone.
  // The result is the name of the chosen profile; empty means cancelled. At the start-up the
  // cancel button reads Quit.
  GtkWidget* d = newDialog(hasToplevelWindow() ? toplevelWindow() : nullptr, "Profile Selection");
  GtkWindow* dw = GTK_WINDOW(d);
  gtk_window_set_default_size(dw, 550, -1);
  // Tells Open from the other ways of closing, which all end in the same destroy signal.
  auto accepted = std::make_shared<bool>(false);
  GtkWidget* cancel = gtk_button_new_from_stock(startUp ? GTK_STOCK_QUIT : GTK_STOCK_CANCEL);
  GtkWidget* open = gtk_button_new_from_stock(GTK_STOCK_OPEN);
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(d));
  gtk_box_pack_start(GTK_BOX(area), cancel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), open, FALSE, FALSE, 0);
  gtk_widget_set_can_default(open, TRUE);
  gtk_widget_grab_default(open);
  gtk_widget_set_sensitive(open, FALSE);
  connect(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  auto openAction = [d, accepted] {
    *accepted = true;
    gtk_widget_destroy(d);
  };
  connect(open, "clicked", openAction);
  connectEvent(d, "delete-event", [d] {
    gtk_widget_destroy(d);
    return true;
  });
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_box_set_spacing(GTK_BOX(content), 18);
  GtkWidget* top = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(content), indented(top), TRUE, TRUE, 0);
  // Columns: name, description, key into the scanned profiles kept beside.
  GtkListStore* store = textStore(2, true);
  // The profiles behind the rows; a row's last column is the index into this vector. It is shared,
  // because the handlers need it as long as the dialog lives.
  auto profiles = std::make_shared<std::vector<scannedProfile>>();
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  addTextColumn(GTK_TREE_VIEW(view), "Profile", 0);
  addTextColumn(GTK_TREE_VIEW(view), "Description", 1);
  gtk_box_pack_start(GTK_BOX(top), mnemonicLabel("Select a _profile:", view), FALSE, FALSE, 0);
  GtkWidget* hb = gtk_hbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(top), hb, TRUE, TRUE, 0);
  GtkWidget* sw = scrolled(view, -1, 300);
  gtk_box_pack_start(GTK_BOX(hb), sw, TRUE, TRUE, 0);
  GtkWidget* buttons = buttonColumn();
  gtk_box_pack_start(GTK_BOX(hb), buttons, FALSE, FALSE, 0);
  GtkWidget* addB = stockButton(buttons, GTK_STOCK_ADD);
  GtkWidget* editB = stockButton(buttons, GTK_STOCK_EDIT);
  GtkWidget* delB = stockButton(buttons, GTK_STOCK_DELETE);
  GtkWidget* summaryBox = gtk_vbox_new(FALSE, 6);
  gtk_box_pack_start(GTK_BOX(content), summaryBox, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(summaryBox), leftLabel("<b>Summary</b>", true), FALSE, FALSE, 0);
  GtkWidget* summary = fieldTable(2, 2);
  gtk_widget_set_sensitive(summary, FALSE);
  gtk_box_pack_start(GTK_BOX(summaryBox), indented(summary), FALSE, FALSE, 0);
  attach(summary, leftLabel("First root:"), 0, 0);
  attach(summary, leftLabel("Second root:"), 0, 1);
  GtkWidget* root1 = leftLabel("");
  GtkWidget* root2 = leftLabel("");
  gtk_label_set_selectable(GTK_LABEL(root1), TRUE);
  gtk_label_set_selectable(GTK_LABEL(root2), TRUE);
  attach(summary, root1, 1, 0, true);
  attach(summary, root2, 1, 1, true);

  GtkTreeView* tv = GTK_TREE_VIEW(view);
  auto selection = tree_view_selection(tv);
  auto anySelected = lift([](const std::vector<rowRef>& s) { return !s.empty(); }, selection);
  // From the selected row to its profile. A row that has gone or a key outside the vector gives
  // none instead of an error, as may happen while the list is being refilled.
  auto selectedProfile = lift(
      [profiles](const std::vector<rowRef>& s) -> std::optional<scannedProfile> {
        GtkTreeIter it;
        if (s.size() != 1 || !iterOf(s[0], &it)) return std::nullopt;
        int k = intAt(gtk_tree_row_reference_get_model(s[0].ref.get()), &it, 2);
        if (k < 0 || static_cast<std::size_t>(k) >= profiles->size()) return std::nullopt;
        return (*profiles)[static_cast<std::size_t>(k)];
      },
      selection);
  iter(
      [root1, root2, summary](const std::optional<scannedProfile>& p) {
        // The summary has two lines, so it is shown for a profile with exactly two roots and is
        // otherwise empty and greyed out.
        bool two = p && p->second.roots.size() == 2;
        gtk_label_set_text(GTK_LABEL(root1), two ? Unicode::protect(p->second.roots[0]).c_str() : "");
        gtk_label_set_text(GTK_LABEL(root2), two ? Unicode::protect(p->second.roots[1]).c_str() : "");
        gtk_widget_set_sensitive(summary, two);
      },
      selectedProfile);
  set_sensitive(open, anySelected);
  set_sensitive(editB, anySelected);
  set_sensitive(delB, anySelected);

  auto fillLst = [store, profiles, tv](const std::optional<std::string>& select) {
    // Reads the directory again, so that a profile just created or edited appears as it is on
    // disk. The name passed in is selected again afterwards; without one nothing is.
    scanProfiles();
    gtk_list_store_clear(store);
    std::vector<scannedProfile> sorted = scannedProfiles();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    *profiles = sorted;
    // The vector has been replaced just above. That has to come first, because selecting a row
    // below sends an event, and selectedProfile then looks the row's key up in it.
    for (std::size_t i = 0; i < sorted.size(); i++) {
      const auto& [p, info] = sorted[i];
      GtkTreeIter it;
      gtk_list_store_append(store, &it);
      gtk_list_store_set(store, &it, 0, Unicode::protect(p).c_str(), 1,
                         Unicode::protect(info.label.value_or("")).c_str(), 2,
                         static_cast<gint>(i), -1);
      if (select && *select == p) {
        GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(store), &it);
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(tv), path);
        gtk_tree_view_scroll_to_cell(tv, path, gtk_tree_view_get_column(tv, 0), FALSE, 0, 0);
        gtk_tree_path_free(path);
      }
    }
  };
  connect(addB, "clicked", [dw, fillLst] {
    if (auto p = createProfile(dw)) fillLst(p);
  });
  connect(editB, "clicked", [dw, fillLst, selectedProfile] {
    if (auto p = state(selectedProfile)) {
      std::string name = p->first;
      editProfile(dw, name);
      fillLst(name);
    }
  });
  connect(delB, "clicked", [dw, store, selectedProfile, tv] {
    auto p = state(selectedProfile);
    if (!p) return;
    // Taken before the question is asked. The row reference follows its row, so it still names the
    // right one when the answer comes.
    auto s = current_tree_view_selection(tv);
    if (!twoBox(dw, "Profile Deletion", GTK_STOCK_DELETE, GTK_STOCK_CANCEL,
                Pprintf::sprintf("Do you really want to delete profile %s?", transcode(p->first)),
                GTK_STOCK_DIALOG_QUESTION))
      return;
    try {
      // The file goes first and the row after it. The vector keeps its entry, so the keys of the
      // other rows need no renumbering.
      deleteProfileFile(p->first);
    } catch (const Util::Transient&) {
      // Nothing is removed from the list, and the user learns why.
      okBox(dw, "Profile Deletion", GTK_MESSAGE_ERROR, exceptionText(std::current_exception()));
      return;
    }
    GtkTreeIter it;
    if (s.size() == 1 && iterOf(s[0], &it)) gtk_list_store_remove(store, &it);
  });
  connect(view, "row-activated", openAction);
  fillLst(std::nullopt);
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(d);
  // Set when the dialog is being destroyed and not on Open, so that the button and a double click
  // on a row share one path, and cancelling leaves it empty.
  auto result = std::make_shared<std::optional<std::string>>();
  // Read before the widgets go with the dialog.
  connect(d, "destroy", [result, accepted, selectedProfile] {
    if (*accepted)
      if (auto p = state(selectedProfile)) *result = p->first;
  });
  runUntilDestroyed(d);
  return *result;
}

}  // namespace Uigtk2
