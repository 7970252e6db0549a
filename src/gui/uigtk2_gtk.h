// The widgets and dialogs of the graphical interface, with their GTK types:
// for the window's own sources and their tests only (the link step uses
// uigtk2.h). Every dialog is modal and transient for the main window, is
// built anew by each call and destroyed before the call returns, unless it
// says it stays open.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "gui/uigtk2.h"

namespace Uigtk2 {

// ---------------------------------------------------------------------------
// Start-up state.

// True once GTK is initialised (the window can show dialogs).
bool gtkReady();
// Initialises GTK with the checking form; the text of the failure when no
// display can be opened.
std::optional<std::string> initGtk();

// The main window, parent of every dialog. toplevelWindow before one was
// stored is an internal error; hasToplevelWindow tells.
void setToplevelWindow(GtkWindow* w);
GtkWindow* toplevelWindow();
bool hasToplevelWindow();

// The application icon (48 by 48, with alpha) and the busy cursor, made on
// first use.
GdkPixbuf* icon();
GdkCursor* busyCursor();
// Busy cursor on, and the default cursor back on, the widget's GDK window.
// Nothing on a Windows host.
void make_busy(GtkWidget* w);
void make_interactive(GtkWidget* w);

// Shared fonts, made on first use.
const PangoFontDescription* fontMonospace();
const PangoFontDescription* fontBold();
const PangoFontDescription* fontItalic();

// ---------------------------------------------------------------------------
// Signals and loops.

// Connects f to the signal under the guard of GTK callbacks; f lives as
// long as the connection. For signals whose handler returns nothing.
gulong connect(gpointer instance, const char* signal, std::function<void()> f);
// For event signals: the handler's result says whether the event was
// handled.
gulong connectEvent(gpointer instance, const char* signal, std::function<bool()> f);

// A nested main loop of GLib's default context. run returns after quit, or
// throws the pending exit request.
class NestedLoop {
 public:
  NestedLoop();
  ~NestedLoop();
  NestedLoop(const NestedLoop&) = delete;
  NestedLoop& operator=(const NestedLoop&) = delete;
  void run();
  void quit();

 private:
  GMainLoop* loop_;
};

// Runs the dialog modally until it gets a response, is closed from its
// frame (GTK_RESPONSE_DELETE_EVENT) or is destroyed (GTK_RESPONSE_NONE);
// shows it first. Leaves the dialog alive.
int runDialog(GtkDialog* d);

// Destroys a widget when the scope ends, unless it is already gone.
class WidgetGuard {
 public:
  explicit WidgetGuard(GtkWidget* w);
  ~WidgetGuard();
  WidgetGuard(const WidgetGuard&) = delete;
  WidgetGuard& operator=(const WidgetGuard&) = delete;
  GtkWidget* get() const { return w_; }

 private:
  GtkWidget* w_;
  bool destroyed_ = false;
};

// ---------------------------------------------------------------------------
// Menu items with accelerator paths.

class gMenuFactory {
 public:
  explicit gMenuFactory(GtkMenuShell* menu, GtkAccelGroup* accel_group = nullptr,
                        std::string accel_path = "<DEFAULT ROOT>/",
                        GdkModifierType accel_modi = GDK_CONTROL_MASK,
                        GtkAccelFlags accel_flags = GTK_ACCEL_VISIBLE);
  ~gMenuFactory();
  gMenuFactory(const gMenuFactory&) = delete;
  gMenuFactory& operator=(const gMenuFactory&) = delete;

  GtkMenuShell* menu() const { return menu_; }
  GtkAccelGroup* accel_group() const { return group_; }
  const std::string& accel_path() const { return prefix_; }

  // Appends the item, gives it the accelerator path of the prefix and the
  // label without underscores (entered in GTK's accelerator map with the
  // key the first time the path is seen) and connects the callback.
  void bind(GtkWidget* item, const std::string& label, guint key = 0,
            std::optional<GdkModifierType> modi = std::nullopt,
            std::function<void()> callback = nullptr);
  GtkWidget* add_item(const std::string& label, guint key = 0,
                      std::optional<GdkModifierType> modi = std::nullopt,
                      std::function<void()> callback = nullptr, GtkWidget* submenu = nullptr);
  // The callback gets the item's state after each activation.
  GtkWidget* add_check_item(const std::string& label, bool active = false, guint key = 0,
                            std::optional<GdkModifierType> modi = std::nullopt,
                            std::function<void(bool)> callback = nullptr);
  // With a stock id, the stock item's label and icon; its own accelerator
  // key, when it has one, wins over the given key. An unknown stock id
  // gives an item that is not bound.
  GtkWidget* add_image_item(GtkWidget* image = nullptr, const std::string& label = "",
                            const std::string& stock = "", guint key = 0,
                            std::optional<GdkModifierType> modi = std::nullopt,
                            std::function<void()> callback = nullptr);
  void add_separator();
  std::pair<GtkWidget*, GtkWidget*> add_submenu(const std::string& label);  // (submenu, item)
  GtkWidget* replace_submenu(GtkWidget* item);

 private:
  GtkMenuShell* menu_;
  GtkAccelGroup* group_;
  std::string prefix_;
  GdkModifierType modi_;
  GtkAccelFlags flags_;
};

// The accelerator path bind gives a label under a prefix.
std::string accelPath(const std::string& prefix, const std::string& label);

// ---------------------------------------------------------------------------
// A word-wrapping text view in a vertically scrolled window, sized in
// characters and lines of its font.

class scrolled_text {
 public:
  scrolled_text(int width, int height, std::function<void(GtkWidget*)> packing = nullptr,
                bool show = true);
  GtkWidget* widget() const { return scrolled_; }
  GtkTextView* text() const { return view_; }
  // Replaces the whole content.
  void insert(const std::string& s);
  void show();

 private:
  GtkWidget* scrolled_;
  GtkTextView* view_;
};

// ---------------------------------------------------------------------------
// Standard dialogs.

void okBox(GtkWindow* parent, const std::string& title, GtkMessageType type,
           const std::string& message);
// True when answered with the first button.
bool twoBox(GtkWindow* parent, const std::string& title, const char* firstStock,
            const char* secondStock, const std::string& message,
            const char* icon = GTK_STOCK_DIALOG_WARNING);
// A warning: with `batch` off, OK goes on and any other answer ends the
// program; with `batch` on, the box stays open and the call returns.
void warnBox(GtkWindow* parent, const std::string& title, const std::string& message);
// A text window that stays open; the close action defaults to destroying.
void messageBox(const std::string& title, const std::string& message,
                std::function<void(GtkWidget*)> action = nullptr);
// A question whose details can be looked at first; true for Apply.
bool twoBoxAdvanced(GtkWindow* parent, const std::string& title, const std::string& message,
                    const std::string& details, const std::string& detailsLabel);
void summaryBox(GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<void(GtkTextView*)>& filler);

// True while the Premature-exit question or a modal warning is open.
bool exitDialogOpen();

// The widgets' share of the module's initialisation.
void initWidgets();

}  // namespace Uigtk2
