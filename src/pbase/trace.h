// Routing of everything the program tells the user apart from failures:
// plain messages, the two-part status line, log entries and debug traces. A
// server forwards them to its client through a hook.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pbase/prefs.h"

namespace Trace {

enum class msgKind { Msg, StatusMajor, StatusMinor, Log };
// Travels as its number (a server forwards messages to its client).
constexpr int marshalEnumCount(msgKind) {
  return 4;
}
using msg = std::pair<msgKind, std::string>;

struct timer {
  std::string name;
  double start = 0.0;
};

// Cells.
bool runningAsServer();
void setRunningAsServer(bool b);
using Forwarder = std::function<void(const msg&)>;
void setMessageForwarder(Forwarder f);
using Displayer = std::function<void(const std::string&)>;
void setMessageDisplayer(Displayer d);
// The displayer a client starts with: the text and a line end through
// Util::msg, nothing under `terse`, in a server only while debugging.
void defaultMessageDisplayer(const std::string& t);
using StatusFormatter = std::function<std::string(const std::string&, const std::string&)>;
void setStatusFormatter(StatusFormatter f);
std::string defaultStatusFormatter(const std::string& major, const std::string& minor);
bool sendLogToStderr();
void setSendLogToStderr(bool b);

// The module's preferences.
const Prefs::pref<std::vector<std::string>>& debugmods();
const Prefs::pref<bool>& debugtimes();
const Prefs::pref<bool>& logging();
const Prefs::pref<System::fspath>& logfile();
const Prefs::pref<bool>& terse();
const Prefs::pref<bool>& timers();

// The file the log goes to now: the `logfile` preference, or, while it is
// empty, "parivo.log" in the home directory. Computed when asked, so that a
// missing home directory only matters to a process that writes a log.
System::fspath logFileName();

void message(const std::string& s);
void status(const std::string& s);
void statusDetail(const std::string& s);
void log(const std::string& s);
void logverbose(const std::string& s);
void displayMessage(const msg& m);
void displayMessageLocally(const msg& m);

bool enabled(const std::string& category);
void enable(const std::string& category, bool flag);
void debug(const std::string& category, const std::function<void()>& thunk);

timer startTimer(const std::string& name);
void showTimer(const timer& t);

void init();

}  // namespace Trace
