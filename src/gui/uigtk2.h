// The graphical interface of parivo-gtk, as the rest of the program sees it:
// the start operation the link step hands to the driver, the interplay of
// GTK's main loop with the cooperative event loop, the busy flag that keeps
// a second command from starting, the fatal-error dialog and the text
// conversions for display. No GTK type appears here, so that the link step
// never sees a GTK header; the widgets and dialogs are in uigtk2_gtk.h.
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

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lwt/lwt.h"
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
// is busy, please wait.." in the status line and does nothing.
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

void init();

}  // namespace Uigtk2
