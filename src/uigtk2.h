// The graphical interface of parivo-gtk, as the rest of the program sees it:
// the start operation the link step hands to the driver, the interplay of
// GTK's main loop with the cooperative event loop, the busy flag that keeps
// a second command from starting, the fatal-error dialog and the text
// conversions for display. No GTK type appears here, so that the link step
// never sees a GTK header; the widgets and dialogs, with their GTK types, are
// declared at the end, for the window's own sources and tests only.
//
// Everything runs on the one thread that runs the program's logic (the
// large-stack thread of Lwt_unix::runOnLogicStack), which is also where GTK
// is initialised. There are no locks: nesting is the normal case. A command
// runs inside a GTK callback and drives the cooperative event loop; gtk_sync
// and the tick thread let GTK process its events from inside that loop, so
// further GTK callbacks run nested inside the command.
//
// Ending the program: library code never calls exit (see
// docs/ARCHITECTURE.md). Code below a GTK callback cannot throw through
// GTK's C frames, so the guard around every callback turns an exit request
// (Util::ExitRequest) into a pending exit, quits every loop this module runs,
// and the request is thrown again as soon as control is back in C++ code
// that called into GTK: the loop runners, gtk_sync, and the start-up.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "lwt/lwt.h"
#include "path.h"
#include "putil.h"
#include "uicommon.h"

namespace Uigtk2 {

// The user-interface implementation of the graphical build: start below,
// default interface Graphic.
Uicommon::UI Body();

// Runs the program in the given interface and ends the process (by
// Util::ExitRequest). Text, or Graphic where no window can be opened (not
// a Windows host and DISPLAY unset or empty), runs the text interface
// without a word; otherwise the window starts.
[[noreturn]] void start(Uicommon::interface i);

// DISPLAY set and not empty, or a Windows host.
bool displayAvailable();

// ---------------------------------------------------------------------------
// What the graphical start-up borrows from modules written beside this one.
// Each is a stand-in until the link step fills it; the names say what the
// real one is.
struct Links {
  // Uitext's start: the text interface. The stand-in says that the text
  // interface is not linked in and ends with status 1, as parivo-text does
  // today.
  std::function<void(Uicommon::interface)> textStart;
  // Uicommon::exn2string: the text of a failure that is neither Fatal nor
  // Transient.
  std::function<std::string(std::exception_ptr)> exn2string;
  // Uicommon::uiInit with this interface's callbacks (fatalError,
  // displayWaitMessage, getProfile, getFirstRoot, getSecondRoot,
  // getPassword). The stand-in applies the command line.
  std::function<void()> uiInit;
  // Uicommon::contactingServerMsg.
  std::function<std::string()> contactingServerMsg;
  // Update::unlockArchives, run to completion by doExit.
  std::function<Lwt::thread<void>()> unlockArchives;
  // The main window's construction; returns the first-display action. The
  // stand-in opens an empty window with the program's title and icon.
  std::function<std::function<void()>()> createToplevelWindow;
  // The profile scan that fills the shortcut keys.
  std::function<void()> scanProfiles;
  // Strings::manualSections, for the documentation window.
  struct section {
    std::string key, title, text;
  };
  std::function<std::vector<section>()> manualSections;
};
Links& links();

// ---------------------------------------------------------------------------
// Event-loop integration.

// Processes GTK's pending events when forced, on the first call, or when
// more than 0.05 seconds have passed since the last processing; runs the
// sync hook first. Throws the pending exit request, if one arose.
void gtk_sync(bool forced);
// Forced gtk_sync, then 0.05 seconds of sleep, for ever (until an exit is
// pending). Started once by the graphical start-up.
Lwt::thread<void> tick();
// Run by gtk_sync before it processes events (the pulse of a progress bar).
void setSyncHook(std::optional<std::function<void()>> h);

// Where gtk_sync reads the time and how it processes one event: the wall
// clock and one non-blocking iteration of GLib's main context (true when it
// dispatched something). Tests put a fake clock and pump in place; the
// returned value is the previous pair. lastSyncTime goes back to 0.
struct SyncSources {
  std::function<double()> now;
  std::function<bool()> pump;
};
SyncSources replaceSyncSources(SyncSources s);

// The busy flag: true while a command run through getLock is in progress.
bool busy();
// Runs the command unless another is running; then it shows "Synchronizer
// is busy, please wait.." in the status line and does nothing. Once the
// command has given the lock up, the buttons of the selection follow what
// it changed in the list (see updateButtons).
void getLock(const std::function<void()>& command);

// The selection of the item list: the selected rows, and the row when
// exactly one is selected.
std::set<int>& selectedRows();
std::optional<int> currentRow();

// The pending exit, set by an exit request that arose below a GTK callback.
std::optional<int> pendingExit();
// Records an exit request and quits every loop this module runs. The first
// request's status wins.
void requestExit(int code);
// For tests that run one after the other in a process: no exit pending.
void clearPendingExitForTesting();

// Runs f under the guard of GTK callbacks: a failure that escapes it is
// shown in the "Fatal error" dialog (the bare message of Util::Transient
// and Util::Fatal, otherwise the text of exn2string) and ends the program
// with status 1; an exit request becomes the pending exit. Never throws.
void guarded(const std::function<void()>& f) noexcept;

// "parivo" with its first letter in upper case: the main window's title.
const std::string& myNameCapitalized();

// Debug lines of the interface (category "ui").
void debug(const std::function<void()>& thunk);

// ---------------------------------------------------------------------------
// Dialogs with GTK-free faces.

// Logs the message, shows it in the "Fatal error" dialog and ends the
// program with status 1 whichever way the dialog is dismissed. Before GTK
// is initialised (or where it could not be) the message goes to standard
// error as "Fatal error: %s".
[[noreturn]] void fatalError(const std::string& message);

// The wait message of the shared start-up: busy cursor on the main window,
// then "Contacting server..." in the status line.
void displayWaitMessage();

// Ends the program with status 0, after the archives are unlocked.
[[noreturn]] void doExit();
// The Quit commands: exits at once unless a command runs; then asks first.
// Returns when the user says no, or when an exit question is already open.
void safeExit();

// The documentation window, showing the manual section of the topic key.
void documentation(const std::string& topic);

// ---------------------------------------------------------------------------
// Texts made displayable (all return UTF-8).

// Byte to code point for transcodeDoc: Windows-1252, with 0 as a blank and
// the five bytes that code page leaves out as U+1234.
extern const char32_t codeTable[256];
std::string transcodeDoc(std::string_view s);
std::string transcode(std::string_view s);
std::string transcodeFilename(std::string_view s);
std::string escapeMarkup(std::string_view s);
// The text as a bold, larger first line of a dialog.
std::string primaryText(std::string_view s);

// ---------------------------------------------------------------------------
// The main window's items and the commands its menus and buttons run.

// One item of the list: the item as reconciliation made it (commands change
// only its direction), its transfer counts and, once propagated, its
// outcome. Row i of the list shows element i of items().
struct itemOutcome {
  bool succeeded = true;
  std::string message;  // of a failure
  std::optional<std::string> mergeDetails;
};
struct itemState {
  Common::reconItem reconItem;
  Putil::Filesize::t transferred = 0;
  Putil::Filesize::t toTransfer = 0;
  std::optional<itemOutcome> outcome;
};
std::vector<itemState>& items();

// The paths handed to update detection at every rescan (paths to scan,
// postponed paths); empty: the whole replicas.
using recheckPaths = std::pair<std::vector<Path::t>, std::vector<Path::t>>;
std::optional<recheckPaths>& pathsToRecheck();

// The commands of the detection, synchronization, profile, item-action,
// diff, ignore and sort work, which the menus and buttons run. Each is a
// stand-in until the module that owns it fills it: the detection,
// synchronization, profile, action, diff and ignore stand-ins only write a
// debug line; doAction applies the operation to each selected row's item
// and redraws it; sortAndRedisplay runs the sort and refills the list;
// clearMainWindow empties the list and makes the five groups insensitive.
// The direction commands (the four actions and doAction) change nothing
// while a command runs; diffCmd runs under getLock, and so do the ignore
// and sort commands of the menus that call addRegExpByPath and
// sortAndRedisplay.
struct Commands {
  std::function<void()> detectCmd;
  std::function<void()> synchronize;
  std::function<void()> reloadProfile;
  std::function<void(const std::string&)> loadProfile;
  // The profile dialog outside the start-up; none when cancelled.
  std::function<std::optional<std::string>()> getProfile;
  std::function<void()> clearMainWindow;
  std::function<void()> rightAction, leftAction, questionAction, mergeAction;
  std::function<void()> diffCmd;
  std::function<void(std::function<std::string(const Path::t&)>)> addRegExpByPath;
  std::function<void(std::function<void()>)> sortAndRedisplay;
  std::function<void(std::function<void(Common::reconItem&)>)> doAction;
};
Commands& commands();
// Puts the window's own detection, synchronization, profile, direction,
// diff, ignore and sort commands in place of the stand-ins (the start-up
// does it when it builds the window; tests call it themselves).
void installMainCommands();

// The status line after a synchronization with these counts of failed,
// partially transferred and skipped items.
std::string synchronizationStatus(int failures, int partial, int skipped);
// The message of the summary box for the same counts.
std::string summaryMessage(int failures, int partial, int skipped);

// ---------------------------------------------------------------------------
// Texts and decisions of the main window, without GTK.

// The window title and the profile label for a profile name (empty: none)
// and the `label` preference.
struct profileTexts {
  std::string title, label;
  bool operator==(const profileTexts&) const = default;
};
profileTexts profileTitle(const std::string& profile, const std::string& label);

// The labels of the two direction items of the Actions menu, for the host
// names of the two roots (both empty while the window is built).
std::pair<std::string, std::string> directionLabels(const std::string& host1,
                                                    const std::string& host2);

// The five column titles for the header text of Uicommon::roots2string.
std::vector<std::string> columnTitles(const std::string& header);
// The list's height in pixels for the font's ascent and descent (Pango
// units) and the `height` preference: one line more than `height` lines,
// and a margin.
int listHeight(int ascent, int descent, int height);

// The pictures of the action column and of the status column.
enum class picture { Failure, Success, Merge, Ignore, RightArrow, LeftArrow };
struct iconChoice {
  picture pic;
  std::string colour;  // six hexadecimal digits; empty for the fixed pictures
  bool operator==(const iconChoice&) const = default;
};
// The icon of an action; changed: the user changed the proposed direction.
iconChoice actionIcon(const Uicommon::action& a, bool changed);
// A difference whose direction is not the proposed one.
bool directionChanged(const Common::reconItem& ri);
// 0: not propagated (or a problem, or skipped), 1: succeeded, 2: failed.
int statusOf(const itemState& it);
// The status column during a transfer: "start " before the first byte or
// for an empty item, else the percentage; preceded by the debug text and
// "/" when progress debugging is on.
std::string itemProgressText(const itemState& it, bool debugProgress, const std::string& debug);

// "major  minor", the major part padded to 30 characters.
std::string formatStatus(const std::string& major, const std::string& minor);
// "%02d:%02d remaining" for a percentage done after elapsed seconds.
std::string remainingText(double elapsed, double percent);
// The smoothed transfer rate after d more seconds that brought bytes more.
double smoothRate(double rate, double bytes, double d);

// Rates (bytes per second) and byte counts as the statistics show them.
std::string rate2str(double v);
std::string kib2str(double v);

// One bar graph of the statistics window: the last width samples, one
// pixel column each, drawn up to the scale (the smallest of minScale times a
// power of 1.5 that is not below the largest sample).
class statsGraph {
 public:
  statsGraph(int width, int height);
  enum class drawing { None, Redraw, Scroll };
  // Records a sample; says how the picture is to follow (None while not
  // active).
  drawing push(double v);
  // The scale for the largest sample, set anew.
  void rescale();
  // Pixels of a value at the scale.
  int scaleOf(double v) const;
  // The grey (16-bit) of pixel k of the ramp between the heights lo and hi.
  static int rampGrey(int k, int lo, int hi);
  int width() const { return width_; }
  int height() const { return height_; }
  double max() const { return max_; }
  double scale() const { return scale_; }
  const std::vector<double>& data() const { return data_; }
  bool active = false;
  double minScale = 1.0;

 private:
  int width_, height_;
  double max_ = 0.0, scale_ = 1.0;
  std::vector<double> data_;
};

// The sampling of the connection's byte counters every `delay` seconds:
// running until stopped, then ten more samples.
class statsSampler {
 public:
  std::function<double()> sent = [] { return 0.0; };
  std::function<double()> received = [] { return 0.0; };
  static constexpr double delay = 0.5;
  // True when a timeout is to be added (sampling was stopped).
  [[nodiscard]] bool start();
  void stop();
  // One sample: push gets the rates for the graphs (0: sent, 1: received).
  // False when the timeout is to end.
  bool sample(const std::function<void(int, double)>& push);
  int countdown = 0;  // 0: stopped, -1: until stopped, n: n more samples
  double lastSent = 0.0, lastReceived = 0.0;
  double graphSendRate = 0.0, graphReceiveRate = 0.0;
  double tableSendRate = 0.0, tableReceiveRate = 0.0;
};
// The nine cells of the statistics table, row after row (client, server,
// total), for the sampler and the two file-data counters.
std::vector<std::string> statsTable(const statsSampler& s, double clientData, double serverData);
// Bytes of file data written on the client's and the server's side.
double& clientFileData();
double& serverFileData();

void init();
// Every module of the graphical program initialized once, in order: the
// core's list (Startup::initAll), then Pixmaps, then this module. The
// graphical link step and the window's tests call it.
void initProgram();

}  // namespace Uigtk2

// ---------------------------------------------------------------------------
// The widgets and dialogs of the graphical interface, with their GTK types:
// for the window's own sources and their tests only (the link step
// leaves them out). Every dialog is modal and transient for the main window, is
// built anew by each call and destroyed before the call returns, unless it
// says it stays open.
// The window's library and its tests are compiled with PARIVO_UIGTK2_GTK;
// without it (the link step) this header has no GTK type.
#ifdef PARIVO_UIGTK2_GTK

#include <gtk/gtk.h>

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
// A word-wrapping, read-only text view in a vertically scrolled window,
// sized in characters and lines of its font.

class scrolled_text {
 public:
  scrolled_text(int width, int height, std::function<void(GtkWidget*)> packing = nullptr,
                bool show = true);
  GtkWidget* widget() const { return scrolled_; }
  GtkTextView* text() const { return view_; }
  // Replaces the whole content.
  void insert(const std::string& s);
  void show();
  // Requests the size of the characters and lines of the view's font as it
  // is now (after the font was changed).
  void sizeInFont(int width, int height);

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

// ---------------------------------------------------------------------------
// The main window.

// The sensitivity groups: menu items and buttons enabled together.
enum class group { action, diff, go, rescan, detail };
void grAdd(group g, GtkWidget* w);
void grSet(group g, bool on);
void grDisactivateAll();

// Builds the main window once and returns the first-display action.
std::function<void()> createToplevelWindow();
void displayNewProfileLabel();
// (Re)builds the Actions menu; init: neutral labels, before the roots are
// known.
void buildActionMenu(bool init);
// Adds a profile shortcut item (the digit key) after "Change _Profile...".
void fastProf(const std::string& profile, int key);
// Replaces the profile shortcut items by those of profileKeys.
void rebuildProfileShortcuts();
// The "Re_check Unsynchronized Items" command.
void recheckUnsynchronized();

// The main window's widgets, for the window's own code and its tests.
struct mainWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* profileLabel = nullptr;
  GtkWidget* toolbar = nullptr;
  GtkCList* list = nullptr;
  GtkWidget* listScroll = nullptr;
  GtkTextView* details = nullptr;
  GtkStatusbar* statusBar = nullptr;
  GtkProgressBar* progress = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* statistics = nullptr;
};
const mainWidgets& mainWindow();
bool hasMainWindow();

// The item list.
void sizeMainWindow();
void setMainWindowColumnHeaders(const std::string& header);
Uicommon::itemColumns columnsOf(int row);
void displayMain();
void redisplay(int row);
void fastRedisplay(int row);
void displayArrow(int listRow, int index, const Uicommon::action& a);
void displayStatusIcon(int listRow, int status);
void select(int row, bool scroll);
void makeRowVisible(int row);
void nextInteresting();
// The item commands' parts. updateCurrent reads the selection back from
// the list (below 300 rows; from there on the selection handlers' record is
// trusted). doActionOnRow changes one row's direction and redraws it,
// unless the row was propagated or is a problem. ignoreAndRedisplay drops
// the rows now ignored, keeping a single selection on its item;
// sortAndRedisplay sorts stably with the sort settings in force and clears
// the selection.
void updateCurrent();
void doActionOnRow(const std::function<void(Common::reconItem&)>& op, int row);
void ignoreAndRedisplay();
void sortAndRedisplay();
void selectSomethingIfPossible();
void updateDetails();
// Leaves the groups alone while a command holds the lock, and marks them
// for getLock to update once the command gives the lock up.
void updateButtons();
// Sets or drops that mark (a synchronization leaves the groups off).
void markButtonsStale(bool stale);
bool actionPossible(int row);
void showDetCommand();
void displayStatus(const std::string& text);
void showProgress(Putil::ItemId::t id, Putil::Filesize::t bytes, const std::string& debug);
void initGlobalProgress(Putil::Filesize::t total);
void showGlobalProgress(Putil::Filesize::t bytes);
void displayGlobalProgress(double percent);
// The progress bar pulses with every status message while set.
void setPulsing(bool on);

// The statistics window, built once (hidden) with the main window; start
// and stop control the sampling.
struct statisticsWindow {
  GtkWidget* window = nullptr;
  std::function<void()> start, stop;
};
statisticsWindow statistics();
statsSampler& statisticsSampler();
std::pair<statsGraph*, statsGraph*> statisticsGraphs();

// The modal file-selection dialog: OK hands the chosen name to the callback
// after the dialog is gone; Cancel leaves it uncalled.
void file_dialog(GtkWindow* parent, const std::string& title,
                 std::function<void(const std::string&)> callback,
                 const std::optional<std::string>& initial);

}  // namespace Uigtk2

#endif  // PARIVO_UIGTK2_GTK

// ===========================================================================
// Reactive signals, the preference documentation pane, the profile-creation
// assistant, the preference editor and the profile manager.
//
// The dialogs tie their widgets together with small reactive values instead
// of hand-written handlers: a signal holds a value and tells its observers
// when it changes (newest observer first, depth first, at once); an event
// tells them every time. Nothing is ever unregistered: a derived value lives
// as long as its sources. What the dialogs compute (the markup of the
// documentation, the bytes of a new profile, the editor's entries and the
// text it writes, the profile scan) is plain code here, testable without a
// display.
#include <memory>
#include <type_traits>

#include "pbase/prefs.h"

namespace Uigtk2 {

template <class T>
class signal {
  struct cell {
    T value;
    std::vector<std::function<void(const T&)>> observers;  // oldest first
  };

 public:
  using observer = std::function<void(const T&)>;
  explicit signal(T v) : c_(std::make_shared<cell>(cell{std::move(v), {}})) {}
  const T& state() const { return c_->value; }
  void addObserver(observer f) const { c_->observers.push_back(std::move(f)); }
  // Stores v and tells the observers, newest first, unless v equals the
  // current value. The list is copied first: an observer may add observers.
  void set(const T& v) const {
    if (c_->value == v) return;
    c_->value = v;
    auto obs = c_->observers;
    for (auto it = obs.rbegin(); it != obs.rend(); ++it) (*it)(v);
  }

  // How a derived signal reads a source other than the one whose observer
  // runs. Held strongly, two sources of one derived signal (or a source and
  // a signal derived from it) would keep each other alive for ever; held
  // weakly, a source that is gone has the last value its observer saw, which
  // is final, since only its setter, which holds it, could change it.
  class reader {
   public:
    explicit reader(const signal& s)
        : w_(s.c_), last_(std::make_shared<T>(s.state())) {}
    T get() const {
      if (auto c = w_.lock()) return c->value;
      return *last_;
    }
    void saw(const T& v) const { *last_ = v; }

   private:
    std::weak_ptr<cell> w_;
    std::shared_ptr<T> last_;
  };

 private:
  std::shared_ptr<cell> c_;
};

template <class T>
using setter = std::function<void(const T&)>;

template <class T>
std::pair<signal<T>, setter<T>> make(T v) {
  signal<T> s(std::move(v));
  return {s, [s](const T& x) { s.set(x); }};
}
template <class T>
signal<T> const_(T v) {
  return signal<T>(std::move(v));
}
template <class T>
void add_observer(const signal<T>& s, typename signal<T>::observer f) {
  s.addObserver(std::move(f));
}
template <class T>
const T& state(const signal<T>& s) {
  return s.state();
}
template <class F, class T>
auto lift(F f, const signal<T>& s) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  signal<R> d(f(s.state()));
  s.addObserver([d, f](const T& v) { d.set(f(v)); });
  return d;
}
template <class F, class A, class B>
auto lift2(F f, const signal<A>& a, const signal<B>& b) {
  using R = std::decay_t<std::invoke_result_t<F&, const A&, const B&>>;
  signal<R> d(f(a.state(), b.state()));
  typename signal<A>::reader ra(a);
  typename signal<B>::reader rb(b);
  a.addObserver([d, f, ra, rb](const A& v) {
    ra.saw(v);
    d.set(f(v, rb.get()));
  });
  b.addObserver([d, f, ra, rb](const B& v) {
    rb.saw(v);
    d.set(f(ra.get(), v));
  });
  return d;
}
template <class F, class A, class B, class C>
auto lift3(F f, const signal<A>& a, const signal<B>& b, const signal<C>& c) {
  using R = std::decay_t<std::invoke_result_t<F&, const A&, const B&, const C&>>;
  signal<R> d(f(a.state(), b.state(), c.state()));
  typename signal<A>::reader ra(a);
  typename signal<B>::reader rb(b);
  typename signal<C>::reader rc(c);
  a.addObserver([d, f, ra, rb, rc](const A& v) {
    ra.saw(v);
    d.set(f(v, rb.get(), rc.get()));
  });
  b.addObserver([d, f, ra, rb, rc](const B& v) {
    rb.saw(v);
    d.set(f(ra.get(), v, rc.get()));
  });
  c.addObserver([d, f, ra, rb, rc](const C& v) {
    rc.saw(v);
    d.set(f(ra.get(), rb.get(), v));
  });
  return d;
}
template <class T, class F>
void iter(F f, const signal<T>& s) {
  f(s.state());
  s.addObserver(std::move(f));
}

template <class T>
class event {
 public:
  using observer = std::function<void(const T&)>;
  event() : obs_(std::make_shared<std::vector<observer>>()) {}
  void addObserver(observer f) const { obs_->push_back(std::move(f)); }
  void trigger(const T& v) const {
    auto obs = *obs_;
    for (auto it = obs.rbegin(); it != obs.rend(); ++it) (*it)(v);
  }

 private:
  std::shared_ptr<std::vector<observer>> obs_;
};
template <class T>
std::pair<event<T>, std::function<void(const T&)>> make_event() {
  event<T> e;
  return {e, [e](const T& v) { e.trigger(v); }};
}
template <class T>
void add_ev_observer(const event<T>& e, typename event<T>::observer f) {
  e.addObserver(std::move(f));
}
template <class T>
signal<T> hold(T v, const event<T>& e) {
  signal<T> s(std::move(v));
  e.addObserver([s](const T& x) { s.set(x); });
  return s;
}
template <class T, class F>
void iter_ev(F f, const event<T>& e) {
  e.addObserver(std::move(f));
}
template <class F, class T>
auto lift_ev(F f, const event<T>& e) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  event<R> d;
  e.addObserver([d, f](const T& v) { d.trigger(f(v)); });
  return d;
}

// ---- The documentation pane's markup ----

// The preference registry's documentation notation ({\em x}, \ARG{x}, \par,
// ...) turned into markup of <i>, <tt> and entities; every character of the
// documentation itself arrives as an entity.
std::string formatDoc(std::string_view text);
// The runs of plain text of such markup, each with the names of the tags
// open around it, innermost first (unknown tag names open a level without a
// tag; unknown entities insert nothing).
struct markupRun {
  std::string text;
  std::vector<std::string> tags;
  bool operator==(const markupRun&) const = default;
};
std::vector<markupRun> markupRuns(std::string_view markup,
                                  const std::vector<std::string>& knownTags);
// The short description as shown: its first character in upper case.
std::string capitalizeFirst(std::string s);

// ---- The profile-creation assistant ----

enum class connectionKind { Local, SSH, RSH, SOCKET };
bool nonEmpty(const std::string& s);
bool isInteger(const std::string& s);
std::string noneToEmpty(const std::optional<std::string>& s);
// What makes a name unusable as a profile name: empty, or a directory
// separator (the file would be outside the program directory). nullopt: fine.
std::optional<std::string> profileNameProblem(const std::string& name);
struct newProfile {
  std::string description{};
  connectionKind kind = connectionKind::Local;
  std::string host{}, user{}, port{};
  bool compression = true;
  std::string firstDir{}, secondDir{};
  bool fat = false;
};
// The bytes of the new profile; Util::Transient when a value holds a line
// break (it would add lines of its own to the profile).
std::string newProfileText(const newProfile& p);
// Creates the profile of that name exclusively (an existing file is never
// replaced) with the text; system failures propagate.
void writeNewProfile(const std::string& name, const std::string& text);

// ---- The preference editor ----

struct prefEntry {
  std::string name;
  Prefs::typeTag tag = Prefs::typeTag::UNKNOWN;
  std::vector<std::string> values;
  bool operator==(const prefEntry&) const = default;
};
std::string nameOfType(Prefs::typeTag t);
std::vector<std::string> defaultValue(Prefs::typeTag t);
std::string formatValue(const std::vector<std::string>& values);
// The entries the editor lists for the lines of a profile (and of the files
// it includes): canonical names in name order, single values reduced to the
// last one, three-valued preferences left at default or auto dropped.
std::vector<prefEntry> profileEntries(const std::vector<Prefs::profileLine>& lines);
// The text the editor writes for its entries, in store order;
// Util::Transient for a line break in a value.
std::string profileText(const std::vector<prefEntry>& entries);
// Replaces the file with the text: written to a new file beside it that is
// then renamed over it, so that a failed write leaves the old file whole.
void replaceFileContents(const System::fspath& path, const std::string& text);

// ---- The profile manager ----

struct profileInfo {
  std::vector<std::string> roots;
  std::optional<std::string> label;
  bool operator==(const profileInfo&) const = default;
};
using scannedProfile = std::pair<std::string, profileInfo>;
// The names of the program directory's files matching "*.prf", no dot
// names, in byte order.
std::vector<std::string> profileFiles();
// The profiles with a shortcut digit: slot i holds the profile whose `key`
// is i, with what the scan read of it; filled by the profile scan.
std::array<std::optional<scannedProfile>, 10>& profileKeys();
// Records a profile's shortcut digit in profileKeys; Util::Fatal for a key
// that is not one digit or is taken.
void provideProfileKey(const std::string& fileName, const std::string& keyText,
                       const std::string& profile, const profileInfo& info);
// Reads every profile again and refills profileKeys.
void scanProfiles();
const std::vector<scannedProfile>& scannedProfiles();
// Deletes the file of the profile, which must be a .prf file of the program
// directory; Util::Transient with the reason otherwise or when the system
// refuses.
void deleteProfileFile(const std::string& profile);

// ---- The start-up dialogs: roots and passwords ----

// The two "Root selection" dialogs the start-up shows when neither the
// profile nor the command line gives a root: the root text, or none when
// the user gave no answer (the start-up then ends with status 0). The
// second dialog's Quit leaves the program through safeExit.
std::optional<std::string> getFirstRoot();
std::optional<std::string> getSecondRoot();
// The remote shell's question (password, key passphrase, host key) for the
// root, asked in a modal dialog whose entry hides what is typed. The answer
// is a secret: it is returned and never logged. Quit or closing the dialog
// runs safeExit; "" when that returns.
std::string getPassword(const std::string& rootName, const std::string& prompt);

// The help texts of the two root dialogs, with the program's name in them.
const std::string& firstRootHelp();
const std::string& secondRootHelp();

// Which fields of the second root dialog a kind of root uses.
struct rootFieldSensitivity {
  bool host, user, port, browse;
  bool operator==(const rootFieldSensitivity&) const = default;
};
rootFieldSensitivity sensitivityOf(connectionKind k);
// The second dialog's fields, all read whatever their sensitivity.
struct rootFields {
  std::string directory{}, user{}, host{}, port{};
};
// The root text the second dialog's OK builds; Util::Transient with the
// text of the error box that refuses the fields.
std::string secondRootText(connectionKind k, const rootFields& f);

}  // namespace Uigtk2

#ifdef PARIVO_UIGTK2_GTK
namespace Uigtk2 {

// A selected row of a tree view; equal when it points at the same path.
struct rowRef {
  std::shared_ptr<GtkTreeRowReference> ref;
  std::optional<std::vector<int>> path() const;
  bool operator==(const rowRef& o) const { return path() == o.path(); }
};

signal<std::string> entry(GtkEntry* e);
signal<int> text_combo(GtkComboBox* c);
signal<bool> toggle_button(GtkToggleButton* b);
signal<std::optional<std::string>> file_chooser(GtkFileChooser* c);
std::vector<rowRef> current_tree_view_selection(GtkTreeView* v);
event<std::vector<rowRef>> tree_view_selection_changed(GtkTreeView* v);
signal<std::vector<rowRef>> tree_view_selection(GtkTreeView* v);
void label(GtkLabel* l, const signal<std::string>& s);
void label_underlined(GtkLabel* l, const signal<std::string>& s);
void label_markup(GtkLabel* l, const signal<std::string>& s);
void show(GtkWidget* w, const signal<bool>& s);
void set_sensitive(GtkWidget* w, const signal<bool>& s);
// A wrapping label asks for the width it was first given (less a margin),
// not for its whole text's width.
void adjustSize(GtkLabel* l);

// The documentation pane: packs its box with `packing`; the returned update
// shows a preference's documentation (nullopt: empties and greys it).
std::function<void(const std::optional<std::string>&)> documentPreference(
    const std::function<void(GtkWidget*)>& packing);
using tagTable = std::vector<std::pair<std::string, GtkTextTag*>>;
void insertMarkup(const tagTable& tags, GtkTextView* view, const std::string& markup);

// The assistant; the name of the profile it created.
std::optional<std::string> createProfile(GtkWindow* parent);

// The preference editor and its dialogs.
void editProfile(GtkWindow* parent, const std::string& profile);
std::optional<std::vector<std::string>> editPreference(GtkWindow* parent, const std::string& name,
                                                       Prefs::typeTag tag,
                                                       const std::vector<std::string>& values);
std::optional<std::string> addPreference(GtkWindow* parent);

// The profile selection dialog: the chosen profile, or nullopt. The main
// commands take it from here (the start-up's profile callback, Change
// Profile).
std::optional<std::string> getProfile(bool startUp);

}  // namespace Uigtk2
#endif  // PARIVO_UIGTK2_GTK
