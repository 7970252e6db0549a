// The graphical interface's start-up and the integration of GTK's main loop
// with the cooperative event loop; see uigtk2.h.
#include "gui/uigtk2.h"

#include <gtk/gtk.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "gui/pixmaps.h"
#include "gui/uigtk2_gtk.h"
#include "lwt/lwt_unix.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "putil.h"
#include "system/failure.h"
#include "strings.h"
#include "system/system.h"
#include "uicommon.h"
#include "uitext.h"

namespace Uigtk2 {
namespace {

struct State {
  Links links;
  std::string myNameCapitalized;
  bool gtkReady = false;
  GtkWindow* toplevel = nullptr;
  GdkPixbuf* icon = nullptr;
  GdkCursor* busyCursor = nullptr;
  PangoFontDescription* fonts[3] = {nullptr, nullptr, nullptr};
  bool busy = false;
  std::optional<std::function<void()>> syncHook;
  double lastSyncTime = 0.0;
  SyncSources sync;
  std::set<int> selectedRows;
  std::optional<int> pendingExit;
  // The loops this module runs, innermost last: an exit request quits them
  // all.
  std::vector<GMainLoop*> loops;
  std::optional<Lwt::thread<void>> tickThread;
};

State*& statePtr() {
  static State* s = nullptr;
  return s;
}

State& st() {
  PV_ASSERT(statePtr() != nullptr);
  return *statePtr();
}

// The stand-in for the main window: the title and the icon, and Quit when
// closed.
std::function<void()> placeholderWindow() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), myNameCapitalized().c_str());
  gtk_window_set_icon(GTK_WINDOW(w), icon());
  gtk_window_set_default_size(GTK_WINDOW(w), 600, 300);
  connectEvent(w, "delete-event", [] {
    safeExit();
    return true;
  });
  setToplevelWindow(GTK_WINDOW(w));
  gtk_widget_show_all(w);
  return [] {};
}

// The modules the window stands on. The root and profile dialogs come with
// the main window; until then a missing root ends the start-up through the
// fatal-error dialog, and the default profile is used.
Links realLinks() {
  Links l;
  l.textStart = [](Uicommon::interface i) { Uitext::start(i); };
  l.exn2string = [](std::exception_ptr e) { return Uicommon::exn2string(e); };
  l.uiInit = [] {
    Uicommon::uiCallbacks cb;
    cb.startupError = [](const std::string& m) { fatalError(m); };
    cb.displayWaitMessage = [] { displayWaitMessage(); };
    cb.getProfile = [] { return std::optional<std::string>("default"); };
    auto noRoot = []() -> std::optional<std::string> {
      fatalError("Two roots are needed: give them on the command line or in a profile.");
    };
    cb.getFirstRoot = noRoot;
    cb.getSecondRoot = noRoot;
    Uicommon::uiInit(cb);
  };
  l.contactingServerMsg = [] { return Uicommon::contactingServerMsg(); };
  l.unlockArchives = [] { return Lwt::return_unit(); };
  l.createToplevelWindow = placeholderWindow;
  l.scanProfiles = [] {};
  l.manualSections = [] {
    std::vector<Links::section> all;
    for (const Strings::section& s : Strings::manualSections())
      all.push_back({s.key, s.title, s.text});
    return all;
  };
  return l;
}

SyncSources defaultSyncSources() {
  return {[] { return Util::time(); },
          [] { return g_main_context_iteration(nullptr, FALSE) != FALSE; }};
}

[[noreturn]] void throwPendingExit() {
  throw Util::ExitRequest{*st().pendingExit};
}

// The failure's text as the fatal-error dialog shows it.
std::string failureText(std::exception_ptr e) {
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
  delete static_cast<F*>(data);
}

// Connected swapped, so that the callable comes first whatever arguments
// the signal has.
void runVoid(gpointer data) {
  guarded(*static_cast<std::function<void()>*>(data));
}

gboolean runEvent(gpointer data) {
  bool handled = false;
  guarded([&] { handled = (*static_cast<std::function<bool()>*>(data))(); });
  return handled ? TRUE : FALSE;
}

}  // namespace

Links& links() {
  return st().links;
}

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
  if (st().gtkReady) return std::nullopt;
  // GTK sees only the program's name: the options are the program's own.
  std::string name = ProjectInfo::myName();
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
  if (i == Uicommon::interface::Text || !displayAvailable()) {
    st().links.textStart(Uicommon::interface::Text);
    throw Util::ExitRequest{0};
  }
  underGuard([] {
    if (auto failure = initGtk()) throw Util::Fatal(*failure);
    Util::setWarnPrinter([](const std::string& w) {
      warnBox(hasToplevelWindow() ? toplevelWindow() : nullptr, "Warning", w);
    });
    // Every handler this interface connects goes through connect or
    // connectEvent, which put it under the guard.
    st().tickThread = tick();
    auto firstDisplay = st().links.createToplevelWindow();
    st().links.uiInit();
    st().links.scanProfiles();
    firstDisplay();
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
  s.lastSyncTime = t;
  if (s.syncHook) (*s.syncHook)();
  while (!s.pendingExit && s.sync.pump()) {
  }
  if (s.pendingExit) throwPendingExit();
}

Lwt::thread<void> tick() {
  // A loop, not a chain of threads: it runs for the whole life of the
  // program and must not grow.
  while (!st().pendingExit) {
    gtk_sync(true);
    auto pause = Lwt_unix::sleep(0.05);
    co_await pause;
  }
}

void setSyncHook(std::optional<std::function<void()>> h) {
  st().syncHook = std::move(h);
}

SyncSources replaceSyncSources(SyncSources s) {
  std::swap(st().sync, s);
  st().lastSyncTime = 0.0;
  return s;
}

bool busy() {
  return st().busy;
}

void getLock(const std::function<void()>& command) {
  State& s = st();
  if (s.busy) {
    Trace::status("Synchronizer is busy, please wait..");
    return;
  }
  // A failure of the command goes on to the callback guard, which ends the
  // program; the flag is cleared on the way all the same.
  struct Clear {
    ~Clear() { st().busy = false; }
  } clear;
  s.busy = true;
  command();
}

std::set<int>& selectedRows() {
  return st().selectedRows;
}

std::optional<int> currentRow() {
  const auto& r = st().selectedRows;
  if (r.size() != 1) return std::nullopt;
  return *r.begin();
}

std::optional<int> pendingExit() {
  return st().pendingExit;
}

void requestExit(int code) {
  State& s = st();
  if (!s.pendingExit) s.pendingExit = code;
  for (GMainLoop* l : s.loops) g_main_loop_quit(l);
}

void clearPendingExitForTesting() {
  st().pendingExit.reset();
}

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

gulong connect(gpointer instance, const char* signal, std::function<void()> f) {
  auto* data = new std::function<void()>(std::move(f));
  return g_signal_connect_data(instance, signal, G_CALLBACK(runVoid), data,
                               freeClosure<std::function<void()>>, G_CONNECT_SWAPPED);
}

gulong connectEvent(gpointer instance, const char* signal, std::function<bool()> f) {
  auto* data = new std::function<bool()>(std::move(f));
  return g_signal_connect_data(instance, signal, G_CALLBACK(runEvent), data,
                               freeClosure<std::function<bool()>>, G_CONNECT_SWAPPED);
}

NestedLoop::NestedLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

NestedLoop::~NestedLoop() {
  g_main_loop_unref(loop_);
}

void NestedLoop::run() {
  State& s = st();
  if (s.pendingExit) throwPendingExit();
  s.loops.push_back(loop_);
  g_main_loop_run(loop_);
  s.loops.pop_back();
  if (s.pendingExit) throwPendingExit();
}

void NestedLoop::quit() {
  g_main_loop_quit(loop_);
}

int runDialog(GtkDialog* d) {
  struct Run {
    NestedLoop loop;
    int response = GTK_RESPONSE_NONE;
    bool done = false;
    void finish(int r) {
      if (done) return;
      done = true;
      response = r;
      loop.quit();
    }
  } run;
  g_object_ref(d);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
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

WidgetGuard::WidgetGuard(GtkWidget* w) : w_(w) {
  g_object_ref_sink(w_);
  g_signal_connect(w_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }),
                   &destroyed_);
}

WidgetGuard::~WidgetGuard() {
  if (!destroyed_) gtk_widget_destroy(w_);
  g_object_unref(w_);
}

// ---------------------------------------------------------------------------
// The main window, icon, cursor and fonts.

void setToplevelWindow(GtkWindow* w) {
  st().toplevel = w;
}

GtkWindow* toplevelWindow() {
  PV_ASSERT(st().toplevel != nullptr);
  return st().toplevel;
}

bool hasToplevelWindow() {
  return st().toplevel != nullptr;
}

GdkPixbuf* icon() {
  State& s = st();
  if (!s.icon) {
    s.icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    guchar* px = gdk_pixbuf_get_pixels(s.icon);
    int stride = gdk_pixbuf_get_rowstride(s.icon);
    const std::string& data = Pixmaps::iconData();
    for (int row = 0; row < 48; row++) std::memcpy(px + row * stride, data.data() + row * 192, 192);
  }
  return s.icon;
}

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
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_set_cursor(g, busyCursor());
}

void make_interactive(GtkWidget* w) {
  if (Util::osType() == Util::OsType::Win32) return;
  if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_set_cursor(g, nullptr);
}

namespace {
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

void init() {
  if (statePtr()) return;
  statePtr() = new State();
  State& s = *statePtr();
  s.links = realLinks();
  s.sync = defaultSyncSources();
  s.myNameCapitalized = Putil::programName();
  if (!s.myNameCapitalized.empty())
    s.myNameCapitalized[0] = static_cast<char>(
        std::toupper(static_cast<unsigned char>(s.myNameCapitalized[0])));
  initWidgets();
}

}  // namespace Uigtk2
