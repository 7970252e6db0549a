// The bottom of the program: its two failure kinds and their texts, console
// messages and the status line, the hook cells higher layers fill, and a few
// string, time and system facts.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pbase/pprintf.h"
#include "system/failure.h"
#include "system/system_types.h"

namespace Util {

// Ends the current run; reaches an interface or a server mode.
class Fatal : public std::exception {
 public:
  explicit Fatal(std::string m) : msg_(std::move(m)) {}
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Confined to one path or item: the item fails and the run goes on.
class Transient : public std::exception {
 public:
  explicit Transient(std::string m) : msg_(std::move(m)) {}
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Asks the program to end with this exit status: thrown where the library
// decides the process is done (a usage error), caught only by main, so that
// every destructor on the way runs (terminal modes, locks, temporary files).
// Deliberately not a std::exception: a handler for failures never takes it.
struct ExitRequest {
  int code;
};

enum class FailureKind { Fatal, Transient };

// Runs f; converts the system's failures into the target kind with the texts
// the user sees. Failures the conversion does not know pass unchanged. The
// operation's name is a view: these wrap calls made for every file, and a
// literal name must not be copied into a string at each of them; its text is
// made only when a failure is converted.
namespace detail {
[[noreturn]] void convertCurrent(std::string_view op, FailureKind kind);
}
template <typename F>
auto convertUnixErrorsToFatal(std::string_view op, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    detail::convertCurrent(op, FailureKind::Fatal);
  }
}
template <typename F>
auto convertUnixErrorsToTransient(std::string_view op, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    detail::convertCurrent(op, FailureKind::Transient);
  }
}

[[noreturn]] void encodeException(const std::string& op, FailureKind kind, std::exception_ptr e);

template <typename F>
void ignoreTransientErrors(F&& f) {
  try {
    f();
  } catch (const Transient&) {
  }
}

// The message of a program failure, or the generic form of any other.
std::string printException(std::exception_ptr e);
std::string process_status_to_string(const System::ProcessStatus& s);

// Texts from outside the program (a peer's messages, its host name, file
// names, bytes of a damaged file) made safe to show on a terminal or in a
// window: control characters (C0 but, where line breaks are kept, line
// feed, tab and carriage return; DEL; the C1 range) and bytes that are not
// UTF-8 are written in the escaped form of System_generic::escaped, so
// they cannot move the cursor, rewrite the screen or set a terminal's
// modes. Every other character, UTF-8 included, is kept as it is.
std::string displayable(std::string_view s, bool keepLineBreaks = true);
// A name on one line (a file name): line breaks escaped too.
inline std::string displayableName(std::string_view s) {
  return displayable(s, false);
}
// The longest text from outside that is shown whole; a longer one (a
// peer's error text of megabytes) is cut there, with a note.
inline constexpr std::size_t kMaxShownText = 16 * 1024;
std::string cutForDisplay(std::string_view s, std::size_t max = kMaxShownText);

// Console output. What reaches the console goes through displayable.
void msgv(Pprintf::Format fmt, std::initializer_list<Pprintf::Arg> args);
template <typename... A>
void msg(Pprintf::Format fmt, const A&... a) {
  msgv(fmt, {Pprintf::Arg(a)...});
}
// The status line: one line on standard output, taken away before other
// text and drawn again after it. It is drawn only when standard output is a
// terminal; elsewhere the text is only kept.
void set_infos(const std::string& s);
const std::string& infos();
// Whether set_infos draws anything: a caller that would make a new text for
// every block copied asks this first.
bool infosDrawn();
void warn(const std::string& s);
// A trace of the category: text() prints it, and runs only when the category
// is traced. The check comes first and costs no allocation, so calls may sit
// on hot paths.
namespace detail {
using DebugEnabled = bool (*)(std::string_view category);
extern DebugEnabled gDebugEnabled;
void debugPrint(std::string_view category, const std::function<void()>& text);
}  // namespace detail
template <typename F>
void debug(std::string_view category, F&& text) {
  if (detail::gDebugEnabled != nullptr && !detail::gDebugEnabled(category)) return;
  detail::debugPrint(category, std::function<void()>(std::forward<F>(text)));
}

// Runs f, then cleanup, and returns f's result. When a Transient arises from
// f, cleanup runs (its failures made fatal) and the Transient goes on. A
// cleanup that itself failed is never run a second time.
template <typename F, typename C>
auto finalize(F&& f, C&& cleanup) -> decltype(f()) {
  bool cleanupStarted = false;
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      cleanupStarted = true;
      cleanup();
    } else {
      auto r = f();
      cleanupStarted = true;
      cleanup();
      return r;
    }
  } catch (const Transient&) {
    debug("exn", [] { msg("Exception caught by finalize\n"); });
    if (!cleanupStarted) convertUnixErrorsToFatal("finalize", [&] { cleanup(); });
    throw;
  }
}

// Hook cells, replaced and never emptied.
using WarnPrinter = std::function<void(const std::string&)>;
using DebugPrinter = std::function<void(const std::string&, const std::function<void()>&)>;
void setWarnPrinter(WarnPrinter p);
void setDebugPrinter(DebugPrinter p);
// Which categories are traced; without it every trace reaches the printer,
// which then decides.
void setDebugEnabled(detail::DebugEnabled f);
bool hasDebugPrinter();

// System facts and files.
enum class OsType { Win32, Unix };
OsType osType();
bool isCygwin();
// For tests of platform-dependent texts: pretend to be another platform.
void setOsTypeForTesting(OsType t, bool cygwin);

std::string homeDir();
// A server started without HOME works in the directory it was started in:
// its files of the home directory (the commit log) go there too.
void setHomeWhenUnbound(const std::string& dir);
std::string fileInHomeDir(const std::string& name);
void supplyFileInParivoDirFn(std::function<std::string(const std::string&)> f);
std::string fileInParivoDir(const std::string& name);
double time();
std::tm localtime(double t);

// Text operations, all on bytes.
bool startswith(std::string_view s, std::string_view prefix);
bool endswith(std::string_view s, std::string_view suffix);
std::optional<std::size_t> findsubstring(std::string_view pattern, std::string_view s);
std::string replacesubstring(std::string_view s, std::string_view pattern, std::string_view repl);
std::string replacesubstrings(std::string_view s,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
std::string removeTrailingCR(std::string_view s);
std::string trimWhitespace(std::string_view s);
std::vector<std::string> splitIntoWords(std::string_view s, char sep);
std::vector<std::string> splitIntoWordsByString(std::string_view s, std::string_view sep);
std::string padto(std::size_t width, std::string_view s);
std::string truncateString(std::string_view s, int width);
// 'A'-'Z', 0xC0-0xD6 and 0xD8-0xDE moved 32 up; every other byte unchanged.
unsigned char latin1Lower(unsigned char c);
// Bytes compared after Latin-1 lowering, then the shorter first.
int nocase_cmp(std::string_view a, std::string_view b);
std::string percent2string(double p);
std::string time2string(double t);
std::string monthname(int m);

// Sets and maps of texts in byte-wise order (a proper prefix first);
// std::string's comparison is already byte-wise over unsigned bytes.
using StringSet = std::set<std::string>;
template <typename V>
using StringMap = std::map<std::string, V>;

void init();

// A module's state cell: filled by the module's initializer and kept for
// the life of the process (never destroyed, so no order of exit matters).
// Every module's State is a type of its own, so each has its own cell.
template <typename S>
S*& stateCell() {
  static S* s = nullptr;
  return s;
}
// The state of a module whose initializer has run.
template <typename S>
S& initialized(S* s) {
  PV_ASSERT(s != nullptr);
  return *s;
}

}  // namespace Util
