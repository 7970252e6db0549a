// The graphical interface's start-up and the integration of GTK's main loop
// with the cooperative event loop; see uigtk2.h.
#include "uigtk2.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "case.h"
#include "globals.h"
#include "pixmaps.h"
#include "lwt/lwt_unix.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "startup.h"
#include "putil.h"
#include "system/failure.h"
#include "strings.h"
#include "system/system.h"
#include "uicommon.h"
#include "uitext.h"
#include "unicode.h"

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
  // The Premature-exit question or a modal warning is open.
  bool exitDialogOpen = false;
  // Accelerator paths already entered in GTK's accelerator map.
  std::unordered_set<std::string> accelPaths;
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
  ExitDialogScope() { st().exitDialogOpen = true; }
  ~ExitDialogScope() { st().exitDialogOpen = false; }
};

// The shared layout of the alerts: a dialog without a title of its own
// holding an icon and, beside it, the title as a bold first line over the
// message. Returns the dialog and the column the text is in.
std::pair<GtkWidget*, GtkWidget*> alertLayout(GtkWindow* parent, const char* stock,
                                              const std::string& title,
                                              const std::string& message) {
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
  std::string markup = primaryText(title) + "\n\n" + escapeMarkup(message);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  gtk_widget_show_all(hbox);
  return {d, column};
}

// Appends the code point's UTF-8 form.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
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

std::string transcodeDoc(std::string_view s) {
  std::string out;
  out.reserve(1024);
  for (unsigned char b : s) appendUtf8(out, codeTable[b]);
  return out;
}

std::string transcode(std::string_view s) {
  if (Case::unicodeEnc()) return Unicode::protect(s);
  return glibConvert(s, [](const gchar* t, gssize n, gsize* w, GError** e) {
    return g_locale_to_utf8(t, n, nullptr, w, e);
  });
}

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

std::string primaryText(std::string_view s) {
  return "<span weight=\"bold\" size=\"larger\">" + escapeMarkup(s) + "</span>";
}

// ---------------------------------------------------------------------------
// Menu items.

std::string accelPath(const std::string& prefix, const std::string& label) {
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
  if (accel_group) g_object_ref(group_);
}

gMenuFactory::~gMenuFactory() {
  g_object_unref(group_);
}

void gMenuFactory::bind(GtkWidget* item, const std::string& label, guint key,
                        std::optional<GdkModifierType> modi, std::function<void()> callback) {
  gtk_menu_shell_append(menu_, item);
  std::string path = accelPath(prefix_, label);
  // The first item bound to a path fixes its accelerator; a menu built
  // again keeps the keys it had.
  if (st().accelPaths.insert(path).second)
    gtk_accel_map_add_entry(path.c_str(), key, modi.value_or(modi_));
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
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), active);
  std::function<void()> onActivate;
  if (callback)
    onActivate = [item, callback] {
      callback(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE);
    };
  bind(item, label, key, modi, std::move(onActivate));
  return item;
}

GtkWidget* gMenuFactory::add_image_item(GtkWidget* image, const std::string& label,
                                        const std::string& stock, guint key,
                                        std::optional<GdkModifierType> modi,
                                        std::function<void()> callback) {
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
  bind(item, label.empty() ? stockLabel : label, si.keyval == 0 ? key : 0, modi,
       std::move(callback));
  return item;
}

void gMenuFactory::add_separator() {
  gtk_menu_shell_append(menu_, gtk_separator_menu_item_new());
}

std::pair<GtkWidget*, GtkWidget*> gMenuFactory::add_submenu(const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  gtk_menu_shell_append(menu_, item);
  GtkWidget* sub = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  return {sub, item};
}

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
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  view_ = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_text_view_set_wrap_mode(view_, GTK_WRAP_WORD);
  gtk_container_add(GTK_CONTAINER(scrolled_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (packing) packing(scrolled_);
  // The size in characters and lines of the view's own font.
  PangoContext* ctx = gtk_widget_get_pango_context(GTK_WIDGET(view_));
  PangoFontMetrics* m = pango_context_get_metrics(ctx, gtk_widget_get_style(GTK_WIDGET(view_))->font_desc,
                                                  pango_context_get_language(ctx));
  int charWidth = pango_font_metrics_get_approximate_char_width(m);
  int lineHeight = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
  pango_font_metrics_unref(m);
  gtk_widget_set_size_request(GTK_WIDGET(view_), PANGO_PIXELS(width * charWidth),
                              PANGO_PIXELS(height * lineHeight));
  if (showIt) show();
}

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
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                        message.c_str());
  WidgetGuard guard(d);
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  runDialog(GTK_DIALOG(d));
}

bool twoBox(GtkWindow* parent, const std::string& title, const char* firstStock,
            const char* secondStock, const std::string& message, const char* icon) {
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
  std::string text = transcode(message);
  if (!Prefs::read(Globals::batch())) {
    bool goOn;
    {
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
  connect(d, "response", [d] { gtk_widget_destroy(d); });
  gtk_widget_show(d);
}

void messageBox(const std::string& title, const std::string& message,
                std::function<void(GtkWidget*)> action) {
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
    action(d);
    return true;
  });
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  scrolled_text t(80, 20, [content](GtkWidget* w) {
    gtk_box_pack_start(GTK_BOX(content), w, TRUE, TRUE, 0);
  });
  t.insert(message);
  gtk_widget_show_all(d);
}

bool twoBoxAdvanced(GtkWindow* parent, const std::string& title, const std::string& message,
                    const std::string& details, const std::string& detailsLabel) {
  // The loop outlives the dialog, whose destruction quits it.
  NestedLoop loop;
  GtkWidget* d = alertLayout(parent, GTK_STOCK_DIALOG_QUESTION, title, message).first;
  WidgetGuard guard(d);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), detailsLabel.c_str(), GTK_RESPONSE_HELP);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_APPLY, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  auto result = std::make_shared<bool>(false);
  auto response = std::make_shared<int>(GTK_RESPONSE_NONE);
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
  NestedLoop loop;
  auto [d, column] = alertLayout(parent, GTK_STOCK_DIALOG_INFO, title, message);
  WidgetGuard guard(d);
  GtkWidget* expander = gtk_expander_new("Show details");
  gtk_box_pack_start(GTK_BOX(column), expander, TRUE, TRUE, 0);
  scrolled_text t(60, 10, [expander](GtkWidget* w) { gtk_container_add(GTK_CONTAINER(expander), w); });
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
  auto unlock = links().unlockArchives();
  Lwt_unix::run(unlock);
  throw Util::ExitRequest{0};
}

void safeExit() {
  if (st().exitDialogOpen) return;
  ExitDialogScope open;
  if (!busy()) throw Util::ExitRequest{0};
  if (twoBox(hasToplevelWindow() ? toplevelWindow() : nullptr, "Premature exit", GTK_STOCK_YES,
             GTK_STOCK_NO, "Parivo is working, exit anyway ?"))
    throw Util::ExitRequest{0};
}

void displayWaitMessage() {
  if (hasToplevelWindow()) make_busy(GTK_WIDGET(toplevelWindow()));
  Trace::status(links().contactingServerMsg());
}

// ---------------------------------------------------------------------------
// The fatal-error dialog.

void fatalError(const std::string& message) {
  Trace::log(message + "\n");
  // Without GTK (no display could be opened, or the failure came before
  // GTK was started) there is no dialog to show.
  if (!gtkReady()) {
    Util::msg("Fatal error: %s\n", message);
    throw Util::ExitRequest{1};
  }
  GtkWidget* d = gtk_dialog_new();
  WidgetGuard guard(d);
  gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
  // Before the main window exists the dialog stands alone.
  if (hasToplevelWindow()) gtk_window_set_transient_for(GTK_WINDOW(d), toplevelWindow());
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(d), 6);
  gtk_window_set_title(GTK_WINDOW(d), "");
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_box_set_spacing(GTK_BOX(content), 12);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 6);
  gtk_box_pack_start(GTK_BOX(content), hbox, TRUE, TRUE, 0);
  GtkWidget* image = gtk_image_new_from_stock(GTK_STOCK_DIALOG_ERROR, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* column = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(hbox), column, TRUE, TRUE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  std::string markup = primaryText("Fatal error") + "\n\n" + escapeMarkup(transcode(message));
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  gtk_widget_show_all(hbox);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  runDialog(GTK_DIALOG(d));
  throw Util::ExitRequest{1};
}

// ---------------------------------------------------------------------------
// The documentation window.

void documentation(const std::string& topic) {
  std::vector<Links::section> all = links().manualSections();
  std::vector<std::pair<std::string, std::string>> listed;  // (title, converted text)
  std::optional<std::string> text;
  std::optional<std::size_t> shown;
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
  auto view = std::make_shared<scrolled_text>(
      80, 20, [content](GtkWidget* w) { gtk_box_pack_start(GTK_BOX(content), w, TRUE, TRUE, 0); });
  view->insert(*text);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [title, body] : listed) {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    std::string shownText = body;
    connect(item, "activate", [view, shownText] { view->insert(shownText); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_option_menu_set_menu(GTK_OPTION_MENU(options), menu);
  gtk_option_menu_set_history(GTK_OPTION_MENU(options), static_cast<guint>(shown.value_or(0)));
  gtk_widget_show_all(d);
}

}  // namespace Uigtk2
